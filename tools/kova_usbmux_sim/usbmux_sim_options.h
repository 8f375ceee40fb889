// Command-line options of the multiplexer simulator.
#pragma once

#include <string>
#include <vector>

#include "usbmux_sim_devices.h"

struct usbmux_sim_options {
    std::string socket_path;                 // required
    std::vector<usbmux_sim_device> devices;  // attached from the start, in option order
    std::string script_path;                 // empty: no script
    bool help = false;
};

// Parses argv[1..argc-1]. 0 on success; -1 with a one-line reason in `error`.
// --socket is required unless --help is given.
int kova_usbmux_sim_parse_options(int argc, const char* const argv[], usbmux_sim_options* options,
                                  std::string* error);

// The --help text.
std::string kova_usbmux_sim_usage(const std::string& program);
