// Text and number helpers: the 16-bit text fields of the device records and
// the strict number syntax of options and input files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reads the UTF-16 text of a record field of `units` units at `field` (any
// alignment: records are packed), stopping after `length` units or at the
// first NUL. Unpaired surrogates become U+FFFD.
std::string kova_device_sim_read_utf16_field(const uint8_t* field, size_t units, uint32_t length);

// Converts UTF-8 to UTF-16; false when `text` is not valid UTF-8.
bool kova_device_sim_utf8_to_utf16(const std::string& text, std::u16string* units);

// Writes `text` into a field of `units` units at `field`, zero-filling the
// rest; false (and nothing written) when it does not fit.
bool kova_device_sim_write_utf16_field(uint8_t* field, size_t units, const std::u16string& text);

// Decimal (optionally signed) or 0x hexadecimal integer within [min, max],
// the whole text and nothing else.
bool kova_device_sim_parse_integer(const std::string& text, int64_t min, int64_t max, int64_t* value);

// A finite decimal number of seconds within [min, max].
bool kova_device_sim_parse_seconds(const std::string& text, double min, double max, double* seconds);
