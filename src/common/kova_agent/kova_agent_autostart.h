// "Start at login": the user's own autostart entry for the tray, written to
// $XDG_CONFIG_HOME/autostart (~/.config/autostart), never one for every user.
// It is on once the user has started the tray; turning it off is remembered
// by the caller, so that a later start does not bring the entry back.
#pragma once

#include <string>

// $XDG_CONFIG_HOME/autostart/kova_agent.desktop, or ~/.config/autostart/… .
std::string kova_autostart_entry_path();

// The entry's text for the program at `program_path`.
std::string kova_autostart_entry_text(const std::string& program_path);

// An Exec value for `path`: quoted when it holds spaces or quotes, '%'
// doubled (a single one starts a field code).
std::string kova_desktop_exec_value(const std::string& path);

// True when the entry exists and is not hidden.
bool kova_autostart_enabled(const std::string& entry_path);

// Writes (replacing) or removes the entry; false with the reason when that failed.
bool kova_autostart_set(const std::string& entry_path, const std::string& program_path, bool enabled,
                        std::string* error);
