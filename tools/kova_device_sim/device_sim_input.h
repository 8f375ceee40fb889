// Input files: the pen, touch and keyboard records that the simulator sends
// on the data port, one record (or pause) per line.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// One line of an input file: a data message to send, or a pause.
struct device_sim_input_record {
    unsigned line = 0;
    uint16_t message_id = 0;    // 100 stylus, 101 touch, 103 keyboard; 0 for a pause
    std::vector<uint8_t> body;  // the packed record, exactly as sent
    uint32_t sleep_ms = 0;      // pause before the next record (message_id 0)
};

// Parses one line. 1: `record` filled; 0: blank line or comment; -1: `error`
// says what is wrong (without file name and line number).
int kova_device_sim_parse_input_line(const std::string& line, device_sim_input_record* record, std::string* error);

// Parses a whole stream; `name` prefixes errors as "NAME:LINE: reason".
int kova_device_sim_parse_input(std::istream& stream, const std::string& name,
                                std::vector<device_sim_input_record>* records, std::string* error);

// Reads and parses a file; 0, or -1 with `error` naming the file (and line).
int kova_device_sim_load_input(const std::string& path, std::vector<device_sim_input_record>* records,
                               std::string* error);
