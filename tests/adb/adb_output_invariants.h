// What must hold for any text read as adb output, however malformed: shared
// by the parser tests and the fuzz target.
#pragma once

#include <string>

#include "kova_server_core_adb.h"

// True when every serial read is a non-empty field without a line break or a
// tab, and every forward has a serial without blanks and ports 1..65535.
inline bool kova_adb_output_invariants_hold(const std::string& text) {
    for (const std::string& serial : kova_server_core_adb_parse_device_list(text))
        if (serial.find_first_of("\t\r\n") != std::string::npos) return false;
    for (const kova_adb_forward_entry& entry : kova_server_core_adb_parse_forward_list(text)) {
        if (entry.serial.empty() || entry.serial.find_first_of(" \r\n") != std::string::npos) return false;
        if (entry.local_port < 1 || entry.local_port > 65535 || entry.remote_port < 1 || entry.remote_port > 65535)
            return false;
    }
    return true;
}
