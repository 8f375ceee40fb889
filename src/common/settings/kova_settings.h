// Fixed places of the system, each of which one environment variable may
// override so that tests run in isolation and an unprivileged user can run the
// system. Nothing else of the system's own configuration comes from the
// environment.
#pragma once

#include <cstdint>
#include <string>

namespace kova_settings {

// Folder of logs, configuration.ini and downloads (KOVA_DATA_DIR).
std::string data_dir();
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
