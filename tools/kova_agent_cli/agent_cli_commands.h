// The command-line agent's commands, each a short conversation with the server.
#pragma once

#include <iosfwd>
#include <string>

enum agent_cli_exit : int {
    AGENT_CLI_OK = 0,
    AGENT_CLI_USAGE = 1,           // bad arguments
    AGENT_CLI_UNREACHABLE = 2,     // no server on the agent port
    AGENT_CLI_NO_DEVICE = 3,       // no device has completed its connection
    AGENT_CLI_UNKNOWN_DISPLAY = 4, // set-display with an index the device's list does not have
    AGENT_CLI_NO_ANSWER = 5,       // the server closed the channel or did not answer in time
};

struct agent_cli_options {
    std::string command;
    std::string argument;
    unsigned long value = 0;  // the parsed argument of set-display, set-scaling and set-frame-rate
    bool json = false;
    bool help = false;
};

// Parses the command line; false with a one-line reason in `error`.
bool agent_cli_parse(int argc, const char* const argv[], agent_cli_options* options, std::string* error);
std::string agent_cli_usage(const std::string& program);
// Runs the command: its exit status. Results go to `out`, the reason of a failure to `err` as one line.
int agent_cli_run(const agent_cli_options& options, std::ostream& out, std::ostream& err);
