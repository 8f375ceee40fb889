// Starting and stopping the server daemon and the display helper by process
// name. The process operations come in through a table so that the rules
// (how long to wait, when to give up) are tested without real processes.
#pragma once

#include <functional>
#include <string>
#include <vector>

extern const char* const KOVA_AGENT_DAEMON_NAME;  // "kova_server_daemon"
extern const char* const KOVA_AGENT_PROC_NAME;    // "kova_server_proc"

constexpr int KOVA_AGENT_DAEMON_POLLS = 20;
constexpr unsigned KOVA_AGENT_DAEMON_POLL_US = 500000;

struct kova_agent_process_ops {
    std::function<bool(const char* name)> is_running;
    std::function<bool(const char* name)> close_by_name;  // SIGTERM to every process of that name
    std::function<bool(const std::string& path)> start;   // starts the program, without waiting
    std::function<void(unsigned microseconds)> sleep_us;
};

// The process utilities and a real sleep.
kova_agent_process_ops kova_agent_system_process_ops();

enum kova_agent_daemon_result {
    KOVA_AGENT_DAEMON_STARTED,       // a new daemon runs
    KOVA_AGENT_DAEMON_NOT_STARTED,   // started, but never seen running
    KOVA_AGENT_DAEMON_NOT_STOPPED,   // an old daemon would not end; none started
};

// Ends a daemon that already runs (waiting up to 20 polls), starts
// "<resource_dir>/kova_server_daemon" and waits up to 20 polls for it.
kova_agent_daemon_result kova_agent_start_server_daemon(const kova_agent_process_ops& ops,
                                                        const std::string& resource_dir);
// Ends the named process when it runs.
void kova_agent_stop_process(const kova_agent_process_ops& ops, const char* name);
// Ends the daemon, waits (up to 20 polls) until it is gone, then ends the
// display helper: a daemon still shutting down would start a new helper in
// place of one ended too early.
void kova_agent_stop_server(const kova_agent_process_ops& ops);

// Starts the program at `path` with `arguments`, no shell involved, and reaps
// it when it ends. False when it could not be started.
bool kova_agent_start_program(const std::string& path, const std::vector<std::string>& arguments = {});
// The folder that holds the running program: where its companions live.
std::string kova_agent_resource_dir();
