// The update check on the update information text: which package this
// program should move to, if any. Toolkit-free; every step logs its refusal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kova_updater.h"

// The update format this program reads.
constexpr char KOVA_UPDATE_INFO_VERSION[] = "1.0.2";

struct kova_update_environment {
    std::string os_id;            // os-release ID
    std::string os_version;       // major.minor
    std::string language;         // the user's first preferred language ("ko-KR")
    std::string program_version;  // this program's version
};

struct kova_update_offer {
    std::string version;
    std::string location;
    std::optional<std::string> sha256;  // lower-case hex; none: offered as a link only
    std::vector<std::string> summaries;
};

// Parses `text` (none: the fetch failed) and answers the offer when a newer
// version than the program's own fits this system; logs why not otherwise.
std::optional<kova_update_offer> kova_update_check(kova_updater& updater, const std::optional<std::string>& text,
                                                   const kova_update_environment& environment);

// True for an absolute https URL with a host.
bool kova_update_is_https(const std::string& url);
// The package's file name: the URL path's last component when it is a plain
// file name ending in ".deb" (nothing that could leave the download folder or
// be opened as anything but a package); none otherwise.
std::optional<std::string> kova_update_file_name(const std::string& url);
// True for exactly 64 hex digits.
bool kova_update_is_sha256(const std::string& text);
