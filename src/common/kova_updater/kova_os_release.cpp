/*
 * Finds the release ID and a major.minor version by scanning os-release lines of the form
 * KEY=value and stripping one pair of matching quotes; a missing file or key leaves the defaults.
 */
#include "kova_os_release.h"

#include <cctype>
#include <fstream>

namespace {

std::string unquoted(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

unsigned long leading_number(const std::string& text, size_t* position) {
    unsigned long value = 0;
    // Stops once the value reaches 100000000: "1234567890.5" yields 123456789, no dot follows, and
    // the result is "123456789.0".
    while (*position < text.size() && std::isdigit(static_cast<unsigned char>(text[*position])) && value < 100000000UL)
        value = value * 10 + static_cast<unsigned long>(text[(*position)++] - '0');
    return value;
}

}  // namespace

std::string kova_major_minor(const std::string& version_id) {
    size_t position = 0;
    if (version_id.empty() || !std::isdigit(static_cast<unsigned char>(version_id[0]))) return "0.0";
    unsigned long major = leading_number(version_id, &position), minor = 0;
    if (position < version_id.size() && version_id[position] == '.') {
        ++position;
        minor = leading_number(version_id, &position);
    }
    return std::to_string(major) + "." + std::to_string(minor);
}

kova_os_release kova_read_os_release(const std::string& path) {
    std::ifstream file(path.empty() ? "/etc/os-release" : path);
    // Only the default path falls back, and only when the first file could not be opened.
    if (!file && path.empty()) file.open("/usr/lib/os-release");
    kova_os_release release{"", "0.0"};
    std::string line;
    while (std::getline(file, line)) {
        // A later line with the same key overwrites an earlier one.
        if (line.rfind("ID=", 0) == 0) release.id = unquoted(line.substr(3));
        if (line.rfind("VERSION_ID=", 0) == 0) release.version = kova_major_minor(unquoted(line.substr(11)));
    }
    return release;
}
