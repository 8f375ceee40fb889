#include "agent_cli_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kova_server_agent.h"

std::string agent_cli_json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string agent_cli_text(const void* field, size_t units) {
    return kova_server_agent_utf16_to_utf8(kova_read_text16(field, units));
}

std::string agent_cli_connect_status_name(uint16_t status) {
    switch (status) {
        case KOVA_AGENT_CONNECT_STATUS_NONE: return "no device";
        case KOVA_AGENT_CONNECT_STATUS_CONNECTED: return "connected";
        case KOVA_AGENT_CONNECT_STATUS_DISCONNECTED: return "disconnected";
        default: return "unknown";
    }
}

std::string agent_cli_format_connect_status(const __KOVA_NOTI_AGENT_CONNECT_STATUS& record, bool json) {
    const __KOVA_CLIENT_INFO& info = record.client_info;
    std::string name = agent_cli_text(info.client_name, 256);
    std::string uuid = agent_cli_text(info.client_uuid, 128);
    std::string status = std::to_string(record.connect_status);
    if (json)
        return "{\"connect_status\":" + status + ",\"state\":" +
               agent_cli_json_string(agent_cli_connect_status_name(record.connect_status)) +
               ",\"device\":" + agent_cli_json_string(name) + ",\"uuid\":" + agent_cli_json_string(uuid) +
               ",\"app_type\":" + std::to_string(info.client_app_type) +
               ",\"display_scaling\":" + std::to_string(record.display_scaling) +
               ",\"frame_rate\":" + std::to_string(record.frame_rate) + "}\n";
    std::string text = "connect_status: " + status + " (" + agent_cli_connect_status_name(record.connect_status) + ")\n";
    if (record.connect_status == KOVA_AGENT_CONNECT_STATUS_NONE) return text;
    return text + "device: " + name + "\nuuid: " + uuid + "\ndisplay_scaling: " +
           std::to_string(record.display_scaling) + "\nframe_rate: " + std::to_string(record.frame_rate) + "\n";
}

size_t agent_cli_display_count(const __KOVA_DISPLAY_LIST& list) {
    return std::min<size_t>(list.display_info_count, KOVA_DISPLAY_LIST_MAX);
}

std::string agent_cli_format_displays(const __KOVA_DISPLAY_LIST& list, bool json) {
    std::string text = json ? "{\"displays\":[" : "";
    for (size_t i = 0; i < agent_cli_display_count(list); ++i) {
        __KOVA_DISPLAY_INFO info;
        std::memcpy(&info, &list.display_info[i], sizeof(info));
        std::string name = agent_cli_text(info.display_name, KOVA_DISPLAY_NAME_UNITS);
        std::string size = std::to_string(info.width) + "x" + std::to_string(info.height);
        if (json) {
            text += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i) + ",\"name\":" +
                    agent_cli_json_string(name) + ",\"width\":" + std::to_string(info.width) +
                    ",\"height\":" + std::to_string(info.height) + ",\"primary\":" + (info.primary ? "true" : "false") +
                    ",\"selected\":" + (info.selected ? "true" : "false") + "}";
        } else {
            text += std::string(info.selected ? "* " : "  ") + std::to_string(i) + " " + name + " " + size +
                    (info.primary ? " primary" : "") + "\n";
        }
    }
    return json ? text + "]}\n" : text;
}

std::string agent_cli_format_client_info(const __KOVA_CLIENT_INFO& info, bool json) {
    std::string name = agent_cli_text(info.client_name, 256);
    std::string uuid = agent_cli_text(info.client_uuid, 128);
    if (json)
        return "{\"app_type\":" + std::to_string(info.client_app_type) + ",\"uuid\":" + agent_cli_json_string(uuid) +
               ",\"name\":" + agent_cli_json_string(name) + "}\n";
    return "app_type: " + std::to_string(info.client_app_type) + "\nuuid: " + uuid + "\nname: " + name + "\n";
}
