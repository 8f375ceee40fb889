// Timed events that drive the simulator in tests, one per line:
//
//   at MS attach ID SERIAL [PRODUCT LOCATION]
//   at MS detach ID
//   at MS drop-listeners
//   at MS refuse-connect RESULT
//
// MS counts milliseconds from the simulator's start. Blank lines and lines
// starting with # are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usbmux_sim_devices.h"

// Latest event time accepted, one day.
constexpr int64_t KOVA_USBMUX_SIM_SCRIPT_MAX_MS = 86400000;

enum class usbmux_sim_event_kind { attach, detach, drop_listeners, refuse_connect };

struct usbmux_sim_event {
    int64_t at_ms = 0;
    usbmux_sim_event_kind kind = usbmux_sim_event_kind::attach;
    usbmux_sim_device device;  // attach: the whole device; detach: its id
    int64_t result = 0;        // refuse-connect: the Result number of the next Connect
    int line = 0;              // line number in the script, for the log
};

// Parses script text; `name` prefixes errors as "NAME:LINE: reason". The
// events come out ordered by time, lines with equal times in file order.
// 0, or -1 with the first error.
int kova_usbmux_sim_parse_script(const std::string& text, const std::string& name,
                                 std::vector<usbmux_sim_event>* events, std::string* error);

// Reads and parses the file at `path`.
int kova_usbmux_sim_load_script(const std::string& path, std::vector<usbmux_sim_event>* events, std::string* error);

// The command word of an event kind, as written in scripts.
const char* kova_usbmux_sim_event_name(usbmux_sim_event_kind kind);
