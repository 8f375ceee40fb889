/*
 * Turns script text into a time-ordered list of simulator events. kova_usbmux_sim_load_script
 * reads a file whole and hands it to kova_usbmux_sim_parse_script. The parser skips blank and #
 * lines and has parse_line check one 'at MS COMMAND ...' line at a time. The first bad line stops
 * parsing with a "NAME:LINE: reason" message. kova_usbmux_sim_event_name maps a kind back to its
 * script word for log lines.
 */
#include "usbmux_sim_script.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "usbmux_sim_text.h"

namespace {

// Picks singular or plural for error messages: 1 gives "1 value" and 3 gives "3 values".
std::string count_text(size_t count) { return std::to_string(count) + (count == 1 ? " value" : " values"); }

// The shared number parser checks the range before the value is narrowed, so the cast below cannot
// wrap. `what` names the field in the message, and `value` is left untouched on failure.
bool parse_u32(const std::string& what, const std::string& text, uint32_t* value, std::string* error) {
    int64_t parsed;
    if (!kova_usbmux_sim_parse_number(text, 0, UINT32_MAX, &parsed)) {
        *error = what + " '" + text + "' is not a number in 0..4294967295";
        return false;
    }
    *value = static_cast<uint32_t>(parsed);
    return true;
}

// Parses one non-blank, non-comment line; the reason in `error`.
bool parse_line(const std::vector<std::string>& words, usbmux_sim_event* event, std::string* error) {
    // The caller passes only non-empty word lists, so words[0] exists even before the size checks
    // below.
    if (words[0] != "at") {
        *error = "expected 'at MS COMMAND ...', got '" + words[0] + "'";
        return false;
    }
    if (words.size() < 2) {
        *error = "'at' needs a time MS and a command";
        return false;
    }
    if (!kova_usbmux_sim_parse_number(words[1], 0, KOVA_USBMUX_SIM_SCRIPT_MAX_MS, &event->at_ms)) {
        *error = "MS '" + words[1] + "' is not a number of milliseconds in 0.." +
                 std::to_string(KOVA_USBMUX_SIM_SCRIPT_MAX_MS);
        return false;
    }
    if (words.size() < 3) {
        *error = "missing command after 'at " + words[1] +
                 "' (expected attach, detach, drop-listeners or refuse-connect)";
        return false;
    }
    const std::string& command = words[2];
    // Holds every word after the command word; each command checks its own count of these.
    const std::vector<std::string> values(words.begin() + 3, words.end());
    int64_t number;
    if (command == "attach") {
        event->kind = usbmux_sim_event_kind::attach;
        // PRODUCT and LOCATION come as a pair or not at all. "at 0 attach 7 ABC" leaves them as
        // the event's device already holds them, and three values are rejected.
        if (values.size() != 2 && values.size() != 4) {
            *error = "attach needs ID SERIAL [PRODUCT LOCATION], got " + count_text(values.size());
            return false;
        }
        if (!parse_u32("ID", values[0], &event->device.id, error)) return false;
        if (!kova_usbmux_sim_valid_serial(values[1], error)) return false;
        event->device.serial = values[1];
        if (values.size() == 4) {
            if (!parse_u32("PRODUCT", values[2], &event->device.product_id, error)) return false;
            if (!parse_u32("LOCATION", values[3], &event->device.location_id, error)) return false;
        }
        return true;
    }
    if (command == "detach") {
        event->kind = usbmux_sim_event_kind::detach;
        if (values.size() != 1) {
            *error = "detach needs 1 value (ID), got " + std::to_string(values.size());
            return false;
        }
        return parse_u32("ID", values[0], &event->device.id, error);
    }
    if (command == "drop-listeners") {
        event->kind = usbmux_sim_event_kind::drop_listeners;
        if (!values.empty()) {
            *error = "drop-listeners takes no values, got " + std::to_string(values.size());
            return false;
        }
        return true;
    }
    if (command == "refuse-connect") {
        event->kind = usbmux_sim_event_kind::refuse_connect;
        if (values.size() != 1) {
            *error = "refuse-connect needs 1 value (RESULT), got " + std::to_string(values.size());
            return false;
        }
        // Signed too, so that the client's handling of -1 can be tested.
        if (!kova_usbmux_sim_parse_number(values[0], INT32_MIN, UINT32_MAX, &number)) {
            *error = "RESULT '" + values[0] + "' is not a number in -2147483648..4294967295";
            return false;
        }
        // A 0 would read as an opened tunnel, so it cannot serve as a refusal. "-1" passes and is
        // stored as -1 in the 64-bit result.
        if (number == 0) {
            *error = "RESULT 0 means success and cannot refuse a Connect";
            return false;
        }
        event->result = number;
        return true;
    }
    *error = "unknown command '" + command + "' (expected attach, detach, drop-listeners or refuse-connect)";
    return false;
}

}  // namespace

// Line numbers count every line read, blank and comment lines included, so a reported LINE matches
// the file. Events are collected locally and moved out only at the end, so on error `events` keeps
// what it held.
int kova_usbmux_sim_parse_script(const std::string& text, const std::string& name,
                                 std::vector<usbmux_sim_event>* events, std::string* error) {
    std::vector<usbmux_sim_event> parsed;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const std::vector<std::string> words = kova_usbmux_sim_split_words(line);
        if (words.empty() || words[0][0] == '#') continue;
        usbmux_sim_event event;
        event.line = number;
        std::string reason;
        if (!parse_line(words, &event, &reason)) {
            *error = name + ":" + std::to_string(number) + ": " + reason;
            return -1;
        }
        parsed.push_back(event);
    }
    std::stable_sort(parsed.begin(), parsed.end(),
                     [](const usbmux_sim_event& a, const usbmux_sim_event& b) { return a.at_ms < b.at_ms; });
    *events = std::move(parsed);
    return 0;
}

// An empty file yields no events and returns 0.
int kova_usbmux_sim_load_script(const std::string& path, std::vector<usbmux_sim_event>* events, std::string* error) {
    struct stat info;
    // Only a stat that succeeds can reject here. A missing file falls through, so the open below
    // reports errno's reason.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        *error = "cannot read script '" + path + "': not a regular file";
        return -1;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read script '" + path + "': " + std::strerror(errno);
        return -1;
    }
    std::ostringstream text;
    text << file.rdbuf();
    // bad() catches a read failure during the copy. An empty file copies nothing, which marks
    // `text` and not `file`, so it still parses.
    if (file.bad()) {
        *error = "cannot read script '" + path + "'";
        return -1;
    }
    return kova_usbmux_sim_parse_script(text.str(), path, events, error);
}

const char* kova_usbmux_sim_event_name(usbmux_sim_event_kind kind) {
    switch (kind) {
    case usbmux_sim_event_kind::attach:
        return "attach";
    case usbmux_sim_event_kind::detach:
        return "detach";
    case usbmux_sim_event_kind::drop_listeners:
        return "drop-listeners";
    case usbmux_sim_event_kind::refuse_connect:
        return "refuse-connect";
    }
    // Reached only for a value outside the four enumerators, since every named kind returns above.
    return "?";
}
