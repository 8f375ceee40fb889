// Text helpers of the multiplexer simulator: numbers in options and scripts,
// and values quoted for its one-line log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Parses a whole decimal or 0x-hexadecimal integer (optionally negative) in
// [min, max]. False for anything else, trailing characters included.
bool kova_usbmux_sim_parse_number(const std::string& text, int64_t min, int64_t max, int64_t* value);

// Splits at runs of spaces and tabs (a trailing CR is whitespace too).
std::vector<std::string> kova_usbmux_sim_split_words(const std::string& line);

// The text in double quotes with ", \ and control bytes escaped, so that a
// value never breaks a log line.
std::string kova_usbmux_sim_quote(const std::string& text);

// The 16 bits of `value` with their two bytes exchanged (51112 <-> 43207).
inline uint16_t kova_usbmux_sim_swap16(uint16_t value) {
    return static_cast<uint16_t>(((value & 0xffu) << 8) | (value >> 8));
}
