// The JSON the command-line tools print: compact, fields in the order they
// are added, UTF-8 text passed through and control characters escaped.
#pragma once

#include <string>
#include <vector>

// A JSON string literal, quotes included.
std::string kova_json_string(const std::string& text);
std::string kova_json_bool(bool value);
// A number with three decimals (seconds, frame rates): stable to compare.
std::string kova_json_fixed(double value);
// An array of values that are already JSON.
std::string kova_json_array(const std::vector<std::string>& values);

class kova_json_object {
public:
    // `value` must already be JSON (a literal, a number, an object).
    kova_json_object& add(const char* name, const std::string& value);
    std::string text() const { return "{" + m_text + "}"; }

private:
    std::string m_text;
};
