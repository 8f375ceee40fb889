// Fixed places of the system, each of which one environment variable may
// override so that tests run in isolation and an unprivileged user can run the
// system. Nothing else of the system's own configuration comes from the
// environment.
#pragma once

#include <cstdint>
#include <string>

namespace kova_settings {

// The system's own data folder, used where this process may write it.
extern const char* const KOVA_SYSTEM_DATA_DIR;  // "/usr/local/corvane/Slatework"

// Folder of logs, configuration.ini and downloads, the one lookup that every
// program uses: KOVA_DATA_DIR when set; else the system's folder when it is
// writable or could be created by this process (a daemon run by root); else
// the user's own state folder, $XDG_STATE_HOME/slatework
// (~/.local/state/slatework). Only looks: creating it is the caller's.
std::string data_dir();
// The choice above for a given system folder and user state folder.
std::string choose_data_dir(const std::string& system_folder, const std::string& user_folder);
// $XDG_STATE_HOME/slatework, or ~/.local/state/slatework (relative
// XDG_STATE_HOME values are ignored, as the XDG rules ask).
std::string user_state_dir();
// Local socket of the USB multiplexing daemon (KOVA_USBMUXD_SOCKET).
std::string usbmuxd_socket();
// TCP port of the agent channel (KOVA_AGENT_PORT).
uint16_t agent_port();
// TCP port of the proc channel (KOVA_PROC_PORT).
uint16_t proc_port();
// Display backend asked for: "x11", "virtual" or empty for the default (KOVA_PLATFORM).
std::string platform();
// Description of the virtual backend's screens, empty for its default (KOVA_VIRTUAL_SCREENS).
std::string virtual_screens();

// Parses a decimal TCP port 1..65535; false for anything else.
bool parse_port(const char* text, uint16_t* port);

}  // namespace kova_settings
