/*
 * Builds and keeps the user's XDG autostart desktop entry for the agent. The entry path comes from
 * the environment and the Exec line from kova_desktop_exec_value. kova_autostart_set either
 * removes the entry or writes kova_autostart_entry_text through a temporary file, and
 * kova_autostart_enabled reads the state back by scanning the entry's lines.
 */
#include "kova_agent_autostart.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

std::string kova_autostart_entry_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/") / ".config";
    }
    return (base / "autostart" / "kova_agent.desktop").string();
}

std::string kova_desktop_exec_value(const std::string& path) {
    std::string value;
    for (char c : path) value += c == '%' ? std::string("%%") : std::string(1, c);
    // '%' is doubled before this check, so /opt/x%y, which has none of the listed characters,
    // comes back bare as /opt/x%%y.
    if (value.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) return value;
    // Inside quotes a backslash, quote, backtick and dollar are escaped; the
    // escaping backslash is itself escaped once more by the string rules.
    std::string quoted = "\"";
    // Example: /opt/my app/a$ needs quotes for its space and becomes "/opt/my app/a\\$", the
    // dollar led by two backslashes.
    for (char c : value) {
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '\\') quoted += "\\\\\\";
        quoted += c;
    }
    return quoted + "\"";
}

std::string kova_autostart_entry_text(const std::string& program_path) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Slatework\n"
           "Comment=Use your tablet as a pen display for this computer\n"
           "Exec=" + kova_desktop_exec_value(program_path) + "\n"
           "Icon=kova_agent\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool kova_autostart_enabled(const std::string& entry_path) {
    std::ifstream file(entry_path);
    if (!file) return false;
    std::string line;
    while (std::getline(file, line))
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    return true;
}

bool kova_autostart_set(const std::string& entry_path, const std::string& program_path, bool enabled,
                        std::string* error) {
    std::error_code ec;
    if (!enabled) {
        // std::filesystem::remove does not treat a missing entry as an error, so turning the entry
        // off twice succeeds.
        fs::remove(entry_path, ec);
        if (ec) *error = ec.message();
        return !ec;
    }
    fs::create_directories(fs::path(entry_path).parent_path(), ec);
    // Written beside and renamed: a session starting meanwhile never reads half an entry.
    const std::string temporary = entry_path + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << kova_autostart_entry_text(program_path);
        if (!file.flush()) {
            *error = "cannot write " + temporary;
            return false;
        }
    }
    fs::rename(temporary, entry_path, ec);
    if (ec) {
        *error = ec.message();
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}
