// Why the server did not come up, found once the tray could not reach it, and
// the one text that tells the user so: the cause and where the log is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

enum class kova_start_cause {
    other_user,          // another user's process serves the agent port
    data_folder,         // the data folder cannot be written
    port_taken,          // another program of ours holds the agent port
    daemon_not_running,  // the daemon did not start, or ended at once
    no_answer,           // the daemon runs but does not answer
};

struct kova_start_failure {
    kova_start_cause cause = kova_start_cause::no_answer;
    uint16_t port = 0;
    long owner_uid = -1;     // other_user
    std::string folder;      // data_folder
    std::string reason;      // data_folder: what the system said
    std::string program;     // port_taken: the holder's name, when it can be seen
    std::string log_place;   // where the daemon's (or, without one, the tray's) log is
};

// The uid of a process of another user that listens on `port` (loopback or
// any address), or nullopt when none does. The agent must not start a
// second server beside it, nor talk to it.
std::optional<long> kova_agent_port_foreign_owner(uint16_t port);

// Whether something other than this user's daemon holds the agent port:
// another user's process (other_user) or another program of ours
// (port_taken); nullopt when the port is free or the daemon's.
std::optional<kova_start_failure> kova_agent_check_port_holder(uint16_t port, const std::string& data_folder,
                                                               const std::string& daemon_dir);

// True when this user may write `folder`, or create it (the nearest folder
// that exists decides); else false with the system's reason.
bool kova_agent_folder_writable(const std::string& folder, std::string* reason);

// Where the log of the program `name` is: NAME-0.log in the data folder when
// it can be written, else in `fallback_folder` (the logger's own fallback)
// when that can, else the system log.
std::string kova_agent_log_place(const std::string& data_folder, const std::string& fallback_folder,
                                 const std::string& name);

// Finds the cause, in the order that explains the most: another user, the data
// folder, the port, the daemon. `daemon_dir` holds kova_server_daemon.
kova_start_failure kova_agent_diagnose_start(uint16_t port, const std::string& data_folder,
                                             const std::string& daemon_dir, bool daemon_running);

// The user's text (string table): the cause, a line break, the log's place.
std::string kova_agent_start_failure_text(const kova_start_failure& failure);
