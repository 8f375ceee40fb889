// Running commands and collecting their output (server core only).
#pragma once

#include <string>
#include <vector>

// Runs the program at `path` directly with `arguments` (none when null): no
// shell, so no argument can change the command. True with the standard output
// text when it exits with status 0; false with an explanation in `error`.
bool runProcess(const std::string& path, const std::vector<std::string>* arguments, std::string* output,
                std::string* error);

// How runProcessWith starts its program, beyond runProcess.
struct kova_process_launch {
    // When set, exactly this open file runs (kova_spawn_fd); the path then only names it.
    int program_fd = -1;
    // Environment variables the child gets on top of ours, "NAME=VALUE"; and names it does not get.
    std::vector<std::string> set_environment;
    std::vector<std::string> unset_environment;
};
bool runProcessWith(const std::string& path, const std::vector<std::string>* arguments,
                    const kova_process_launch& launch, std::string* output, std::string* error);

// Runs `command` through /bin/bash -c; `arguments` is not used. True with the
// standard output text on status 0, false with the standard error text.
bool execute_command(const std::string& command, const std::vector<std::string>* arguments, std::string* output,
                     std::string* error);
