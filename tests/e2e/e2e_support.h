// Whole-system runs for tests: the programs started as a user would start
// them, each with its output captured in a file of the test's folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace kova_test {

// A started program; ended (SIGTERM, then SIGKILL) when it goes out of scope.
class program {
public:
    program(const std::vector<std::string>& argv, const std::string& output_path);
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

// Parses the one JSON line the device simulator prints with --json.
boost::property_tree::ptree parse_json(const std::string& text);

}  // namespace kova_test
