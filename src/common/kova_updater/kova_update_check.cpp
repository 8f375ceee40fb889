/*
 * Decides whether the update information offers this system a newer package: it parses the text,
 * reads version, location and summaries from the package under the matching format, OS id and OS
 * version, then compares the version with the program's own. The reader keeps one current node
 * that every navigation step moves, so each read rebuilds the path from the root.
 */
#include "kova_update_check.h"

#include <algorithm>
#include <cctype>

#include "kova_logger.h"
#include "kova_version.h"

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A step that finds nothing leaves no node, so every read through it answers none.
kova_updater& package_of(kova_updater& updater, const kova_update_environment& environment) {
    return updater.tandri_update_info(KOVA_UPDATE_INFO_VERSION)
        .info(environment.os_id)
        .os_version(environment.os_version)
        .package();
}

}  // namespace

std::optional<kova_update_offer> kova_update_check(kova_updater& updater, const std::optional<std::string>& text,
                                                   const kova_update_environment& environment) {
    // A failed fetch becomes empty text, which does not parse, so the version read below logs and
    // refuses.
    updater.load_xml(text.value_or(std::string()));
    kova_update_offer offer;
    std::optional<std::string> version = package_of(updater, environment).version();
    if (!version) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "failed to get version from update xml");
        return std::nullopt;
    }
    std::optional<std::string> location = package_of(updater, environment).location();
    if (!location) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "failed to get location from update xml");
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> summaries;
    // "ko-KR" takes Korean while a bare "ko" takes English; a summary missing in the chosen
    // language refuses the offer even when the other exists.
    if (environment.language.find("ko-") != std::string::npos) {
        summaries = package_of(updater, environment).update_summary().korean().summary();
        if (!summaries) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "failed to get korean summary from update xml");
            return std::nullopt;
        }
    } else {
        summaries = package_of(updater, environment).update_summary().english().summary();
        if (!summaries) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "failed to get english summary from update xml");
            return std::nullopt;
        }
    }
    // Program "1.10" against offered "1.9" compares 10 with 9 and refuses; an equal version
    // refuses too.
    if (kova_version_compare(environment.program_version, *version) >= 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL,
                 "current_version: %s, latest_version: %s, equal or older version",
                 environment.program_version.c_str(), version->c_str());
        return std::nullopt;
    }
    offer.version = *version;
    offer.location = *location;
    offer.summaries = *summaries;
    // Without the element the offer carries no digest; with it the text is only lower-cased.
    if (std::optional<std::string> sha256 = package_of(updater, environment).sha256()) offer.sha256 = lower(*sha256);
    return offer;
}

bool kova_update_is_https(const std::string& url) {
    const std::string scheme = "https://";
    if (url.size() <= scheme.size() || lower(url.substr(0, scheme.size())) != scheme) return false;
    char first = url[scheme.size()];
    return first != '/' && first != '?' && first != '#';
}

std::optional<std::string> kova_update_file_name(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string extension = ".deb";
    if (name.size() <= extension.size() || name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return std::nullopt;
    if (!std::isalnum(static_cast<unsigned char>(name[0]))) return std::nullopt;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-' && c != '+' && c != '~') return std::nullopt;
    return name;
}

bool kova_update_is_sha256(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}
