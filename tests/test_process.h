// Programs started by tests, and free loopback ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kova_test {

// A started program; ended (SIGTERM, then SIGKILL) when it goes out of scope.
class program {
public:
    // A bare argv[0] is looked up in PATH.
    program(std::vector<std::string> argv, const std::string& output_path);
    ~program();
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    pid_t pid() const { return m_pid; }
    // The exit status, or -1 when it has not ended within `timeout`.
    int wait(std::chrono::milliseconds timeout);
    void terminate();

private:
    pid_t m_pid = -1;
};

// As the user `nobody` (the caller must be root): `count` times, connects to
// 127.0.0.1:port, sends `message` and closes at once. The child's exit status:
// 0 when every connection was made, 10 when it could not switch user, 11
// when a connection failed; -1 when it could not be started.
int connect_send_close_as_nobody(uint16_t port, const std::vector<uint8_t>& message, int count);
// The uid and gid of `nobody`, false without such a user.
bool nobody_ids(uid_t* uid, gid_t* gid);

// A program run as `nobody` (the caller must be root), its output discarded;
// ended (SIGKILL) and reaped when it goes out of scope.
class nobody_program {
public:
    explicit nobody_program(const std::vector<std::string>& argv);
    ~nobody_program();
    nobody_program(const nobody_program&) = delete;
    nobody_program& operator=(const nobody_program&) = delete;
    pid_t pid() const { return m_pid; }
    bool running() const;
    void kill_and_wait();

private:
    pid_t m_pid = -1;
};

// A TCP listener on 127.0.0.1:`port` held by a child process, as `nobody`
// when `as_nobody` (the caller must be root), else as the caller; it counts
// the connections it accepts. Ended when it goes out of scope.
class port_listener {
public:
    port_listener(uint16_t port, bool as_nobody);
    ~port_listener();
    port_listener(const port_listener&) = delete;
    port_listener& operator=(const port_listener&) = delete;
    // True once the child listens (false when it could not).
    bool listening() const { return m_listening; }
    // Connections accepted so far.
    int accepted();

private:
    pid_t m_pid = -1;
    int m_report = -1;  // the child writes one byte per state: 'L' listening, 'C' per connection
    bool m_listening = false;
    int m_accepted = 0;
};

// Copies the program at `source` to `folder`/`name` where `nobody` may run it
// (the folder, its parent and the copy made 0755); the copy's path.
std::string copy_for_nobody(const std::string& source, const std::string& folder, const std::string& name);

// A TCP port on loopback that was free a moment ago.
uint16_t free_port();

// Processes whose program is the file at `path`.
std::vector<pid_t> programs_at(const std::string& path);
// Ends them (SIGTERM, then SIGKILL after 5 s): the core never ends the display
// helper it starts, so tests that run the core end it themselves.
void end_programs_at(const std::string& path);

}  // namespace kova_test
