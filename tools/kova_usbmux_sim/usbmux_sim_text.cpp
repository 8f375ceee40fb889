/*
 * Parses integers for options and scripts, splits lines into words and quotes values for the log;
 * the three functions are independent and keep no state.
 */
#include "usbmux_sim_text.h"

#include <cstdio>

// Reads an optional minus, an optional 0x or 0X prefix, then at least one digit. An empty string,
// a bare "-" or any stray character gives false and leaves *value untouched.
bool kova_usbmux_sim_parse_number(const std::string& text, int64_t min, int64_t max, int64_t* value) {
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && text[pos] == '-') {
        negative = true;
        ++pos;
    }
    unsigned base = 10;
    // The prefix needs at least one character after it, so "0x" alone is read as decimal and fails
    // at the x.
    if (text.size() - pos > 2 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    if (pos >= text.size()) return false;
    // Accumulate the magnitude unsigned; the range check below rejects anything
    // that would not fit the signed result.
    uint64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Checked before multiplying: magnitude * base + digit fits only while magnitude is at
        // most (UINT64_MAX - digit) / base. For "0x1F" the magnitude goes 0, 1, then 1*16+15 = 31.
        if (magnitude > (UINT64_MAX - digit) / base) return false;
        magnitude = magnitude * base + digit;
    }
    int64_t result;
    if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        // The magnitude 2^63 has no positive int64_t to negate, so it maps straight to INT64_MIN,
        // as "-0x8000000000000000" does.
        result = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    } else {
        if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
        result = static_cast<int64_t>(magnitude);
    }
    if (result < min || result > max) return false;
    *value = result;
    return true;
}

std::vector<std::string> kova_usbmux_sim_split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        // Runs of separators never produce empty words, so a line of only whitespace yields an
        // empty vector.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

std::string kova_usbmux_sim_quote(const std::string& text) {
    std::string quoted = "\"";
    // Bytes are taken unsigned so that 0x80 and above pass through unchanged and are not caught by
    // the control-byte test. For a"b the result is "a\"b".
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}
