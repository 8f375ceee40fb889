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

// A TCP port on loopback that was free a moment ago.
uint16_t free_port();

// Processes whose program is the file at `path`.
std::vector<pid_t> programs_at(const std::string& path);
// Ends them (SIGTERM, then SIGKILL after 5 s): the core never ends the display
// helper it starts, so tests that run the core end it themselves.
void end_programs_at(const std::string& path);

}  // namespace kova_test
