// Which system release a package must fit: os-release's ID and VERSION_ID.
#pragma once

#include <string>

struct kova_os_release {
    std::string id;       // "debian"; empty when unknown
    std::string version;  // VERSION_ID as major.minor: "12" is "12.0", "22.04" is "22.4"; "0.0" when unknown
};

// Reads `path`, or /etc/os-release then /usr/lib/os-release when empty.
kova_os_release kova_read_os_release(const std::string& path = "");
// "12" → "12.0", "22.04" → "22.4", "3.18.4" → "3.18"; "0.0" for text without a leading number.
std::string kova_major_minor(const std::string& version_id);
