/*
 * Turns the agent protocol's records into the command-line agent's output. Each formatter has a
 * plain form made of 'key: value' or per-display lines, and a JSON form of one object followed by
 * a newline. Text fields are fixed-size UTF-16 arrays decoded through agent_cli_text; numbers go
 * into JSON unquoted, and strings go through kova_json_string.
 */
#include "agent_cli_format.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kova_server_agent.h"
#include "kova_tool_json.h"

// Reads at most `units` UTF-16 units from the field, then converts them to UTF-8; callers pass the
// field's length in units.
std::string agent_cli_text(const void* field, size_t units) {
    return kova_server_agent_utf16_to_utf8(kova_read_text16(field, units));
}

std::string agent_cli_connect_status_name(uint16_t status) {
    // Any value outside the three known states shows as unknown rather than failing.
    switch (status) {
        case KOVA_AGENT_CONNECT_STATUS_NONE: return "no device";
        case KOVA_AGENT_CONNECT_STATUS_CONNECTED: return "connected";
        case KOVA_AGENT_CONNECT_STATUS_DISCONNECTED: return "disconnected";
        default: return "unknown";
    }
}

std::string agent_cli_format_connect_status(const __KOVA_NOTI_AGENT_CONNECT_STATUS& record, bool json) {
    const __KOVA_CLIENT_INFO& info = record.client_info;
    // 256 and 128 are the lengths, in UTF-16 units, of the client name and uuid fields;
    // agent_cli_format_client_info uses the same lengths.
    std::string name = agent_cli_text(info.client_name, 256);
    std::string uuid = agent_cli_text(info.client_uuid, 128);
    std::string status = std::to_string(record.connect_status);
    // The JSON form always carries every key, even with no device; connect_status is the raw
    // number and state its name.
    if (json)
        return kova_json_object()
                   .add("connect_status", status)
                   .add("state", kova_json_string(agent_cli_connect_status_name(record.connect_status)))
                   .add("device", kova_json_string(name))
                   .add("uuid", kova_json_string(uuid))
                   .add("app_type", std::to_string(info.client_app_type))
                   .add("display_scaling", std::to_string(record.display_scaling))
                   .add("frame_rate", std::to_string(record.frame_rate))
                   .text() +
               "\n";
    std::string text = "connect_status: " + status + " (" + agent_cli_connect_status_name(record.connect_status) + ")\n";
    // With no device, the plain form stops after the status line and leaves out the client fields.
    if (record.connect_status == KOVA_AGENT_CONNECT_STATUS_NONE) return text;
    return text + "device: " + name + "\nuuid: " + uuid + "\ndisplay_scaling: " +
           std::to_string(record.display_scaling) + "\nframe_rate: " + std::to_string(record.frame_rate) + "\n";
}

size_t agent_cli_display_count(const __KOVA_DISPLAY_LIST& list) {
    // The count field arrives from the device, so it is capped at the array's capacity: any count
    // above KOVA_DISPLAY_LIST_MAX gives KOVA_DISPLAY_LIST_MAX, which keeps callers' index loops
    // inside the array.
    return std::min<size_t>(list.display_info_count, KOVA_DISPLAY_LIST_MAX);
}

std::string agent_cli_format_displays(const __KOVA_DISPLAY_LIST& list, bool json) {
    std::string text;
    std::vector<std::string> records;
    for (size_t i = 0; i < agent_cli_display_count(list); ++i) {
        __KOVA_DISPLAY_INFO info;
        std::memcpy(&info, &list.display_info[i], sizeof(info));
        std::string name = agent_cli_text(info.display_name, KOVA_DISPLAY_NAME_UNITS);
        std::string size = std::to_string(info.width) + "x" + std::to_string(info.height);
        if (json) {
            records.push_back(kova_json_object()
                                  .add("index", std::to_string(i))
                                  .add("name", kova_json_string(name))
                                  .add("width", std::to_string(info.width))
                                  .add("height", std::to_string(info.height))
                                  .add("primary", kova_json_bool(info.primary))
                                  .add("selected", kova_json_bool(info.selected))
                                  .text());
        } else {
            // For example, display 0 that is selected, named DP-1, 1920 by 1080 and primary gives
            // the line '* 0 DP-1 1920x1080 primary'.
            text += std::string(info.selected ? "* " : "  ") + std::to_string(i) + " " + name + " " + size +
                    (info.primary ? " primary" : "") + "\n";
        }
    }
    // JSON wraps all records in one object under 'displays', an empty array when there are none;
    // the plain form of an empty list is an empty string.
    return json ? kova_json_object().add("displays", kova_json_array(records)).text() + "\n" : text;
}

std::string agent_cli_format_client_info(const __KOVA_CLIENT_INFO& info, bool json) {
    std::string name = agent_cli_text(info.client_name, 256);
    std::string uuid = agent_cli_text(info.client_uuid, 128);
    if (json)
        return kova_json_object()
                   .add("app_type", std::to_string(info.client_app_type))
                   .add("uuid", kova_json_string(uuid))
                   .add("name", kova_json_string(name))
                   .text() +
               "\n";
    return "app_type: " + std::to_string(info.client_app_type) + "\nuuid: " + uuid + "\nname: " + name + "\n";
}
