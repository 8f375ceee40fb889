/*
 * Reads each setting from one environment variable and falls back to a fixed default when the
 * variable is unset, empty or, for ports, not a valid port. The data folder is picked from an
 * override, the system folder and a per-user state folder. The system folder wins only when the
 * nearest existing folder on its way gives this process write and search permission.
 */
#include "kova_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace kova_settings {
namespace {

// Empty counts as unset, so KOVA_PLATFORM="" gives the same fallback as no variable.
std::string text_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return (value && *value) ? std::string(value) : std::string(fallback);
}

// A malformed override is ignored rather than half-applied: the default port
// is the one every peer expects.
uint16_t port_or(const char* name, uint16_t fallback) {
    uint16_t port = 0;
    return parse_port(std::getenv(name), &port) ? port : fallback;
}

// Whether this process could write into `folder`, or create it: the nearest
// folder that exists decides (write and search permission there).
bool writable_or_creatable(const std::filesystem::path& folder) {
    std::error_code ec;
    // Walks up until something exists. For example, with only /usr/local present, the system
    // folder is judged by W_OK|X_OK on /usr/local. A relative path ends at an empty parent and
    // yields false; an existing non-folder yields false.
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        std::filesystem::file_status status = std::filesystem::status(at, ec);
        if (std::filesystem::exists(status)) return std::filesystem::is_directory(status) && access(at.c_str(), W_OK | X_OK) == 0;
        if (at == at.parent_path()) break;
    }
    return false;
}

std::string home_dir() {
    const char* home = std::getenv("HOME");
    // Only an absolute HOME is used; otherwise the password entry's home, and /tmp when even that
    // lookup fails.
    if (home && *home == '/') return home;
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/tmp";
}

}  // namespace

const char* const KOVA_SYSTEM_DATA_DIR = "/usr/local/corvane/Slatework";

std::string user_state_dir() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base = (state && *state == '/') ? std::string(state) : home_dir() + "/.local/state";
    return base + "/slatework";
}

std::string choose_data_dir(const std::string& system_folder, const std::string& user_folder) {
    return writable_or_creatable(system_folder) ? system_folder : user_folder;
}

std::string data_dir() {
    const char* value = std::getenv("KOVA_DATA_DIR");
    if (value && *value) return value;
    return choose_data_dir(KOVA_SYSTEM_DATA_DIR, user_state_dir());
}

bool parse_port(const char* text, uint16_t* port) {
    // The first character must be a digit, which rejects the leading spaces and signs strtoul
    // would accept, such as " 80" or "-1".
    if (!text || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // "8080x" fails on the trailing x, "70000" is above 65535, "0" is rejected, and errno catches
    // overflow of unsigned long.
    if (errno != 0 || *end != '\0' || value == 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

std::string usbmuxd_socket() { return text_or("KOVA_USBMUXD_SOCKET", "/var/run/usbmuxd"); }
uint16_t agent_port() { return port_or("KOVA_AGENT_PORT", 18819); }
uint16_t proc_port() { return port_or("KOVA_PROC_PORT", 18809); }
std::string platform() { return text_or("KOVA_PLATFORM", ""); }
std::string virtual_screens() { return text_or("KOVA_VIRTUAL_SCREENS", ""); }

}  // namespace kova_settings
