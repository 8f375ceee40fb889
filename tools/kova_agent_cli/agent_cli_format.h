// What the command-line agent prints: plain lines for people, one JSON
// object per line with --json.
#pragma once

#include <string>

#include "kova_server_core_agent_protocol.h"

// The UTF-16 text of a record field, as UTF-8, up to its first NUL.
std::string agent_cli_text(const void* field, size_t units);

std::string agent_cli_connect_status_name(uint16_t status);
std::string agent_cli_format_connect_status(const __KOVA_NOTI_AGENT_CONNECT_STATUS& record, bool json);
// One line per display, the selected one marked with '*'; the index is what set-display takes.
std::string agent_cli_format_displays(const __KOVA_DISPLAY_LIST& list, bool json);
std::string agent_cli_format_client_info(const __KOVA_CLIENT_INFO& info, bool json);
// How many records of the list are valid.
size_t agent_cli_display_count(const __KOVA_DISPLAY_LIST& list);
