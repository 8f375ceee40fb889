/*
 * Builds JSON text by joining strings: kova_json_string quotes and escapes text, the other helpers
 * format single values, and kova_json_object joins name/value pairs whose values the caller has
 * already rendered as JSON.
 */
#include "kova_tool_json.h"

#include <cstdio>

std::string kova_json_string(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);  // UTF-8 passes through: JSON text is UTF-8
                }
        }
    }
    return out + "\"";
}

std::string kova_json_bool(bool value) { return value ? "true" : "false"; }

std::string kova_json_fixed(double value) {
    char text[64];
    // Rounded to three decimals, e.g. 1.23456 prints as 1.235.
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string kova_json_array(const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
    return out + "]";
}

kova_json_object& kova_json_object::add(const char* name, const std::string& value) {
    m_text += (m_text.empty() ? "" : ",") + kova_json_string(name) + ":" + value;
    return *this;
}
