// Records shared by the modules of the server core.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/property_tree/ptree.hpp>

#include "kova_export.h"

enum __KOVA_CLIENT_APP_TYPE : uint16_t {
    KOVA_CLIENT_APP_TYPE_SLATEWORK = 1,  // pen display app
    KOVA_CLIENT_APP_TYPE_TANDRI = 2,     // second-monitor app
};

#pragma pack(push, 1)
// The device app's identity, as sent in set-client-info.
struct __KOVA_CLIENT_INFO {
    uint16_t client_app_type;
    char16_t client_uuid[128];
    uint32_t client_name_length;
    char16_t client_name[256];
};
#pragma pack(pop)
static_assert(sizeof(__KOVA_CLIENT_INFO) == 774, "client information is 774 bytes on the wire");

constexpr size_t KOVA_DISPLAY_NAME_UNITS = 256;
constexpr uint16_t KOVA_DEFAULT_FRAME_RATE = 60;

// Per-device record, always held through shared pointers. Members are added
// by the modules that own them.
struct __KOVA_CLIENT_CONTEXT {
    uint32_t m_client_id = 0;
    uint16_t m_client_type = 0;
    __KOVA_CLIENT_INFO m_client_info = {};
    char16_t m_display_name[KOVA_DISPLAY_NAME_UNITS] = {};
    int16_t display_scaling = 0;
    uint16_t m_frame_rate = KOVA_DEFAULT_FRAME_RATE;
    uint32_t m_frame_interval_ms = 1000 / KOVA_DEFAULT_FRAME_RATE;
    uint32_t m_frame_interval_us = (1000 / KOVA_DEFAULT_FRAME_RATE) * 1000;
    uint32_t right_click_detect_time = 1000;
};

struct __AGENT_MANAGER;
struct __CONNECTION_MANAGER;
struct __PROC_MANAGER;

// The library's process-wide record of its managers and configuration.
struct GLOBAL_CONTEXT {
    std::shared_ptr<__AGENT_MANAGER> m_agent_manager;
    std::shared_ptr<__CONNECTION_MANAGER> m_connection_manager;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> m_agent_acceptor;
    std::shared_ptr<__PROC_MANAGER> m_proc_manager;
    std::string m_config_path;
    boost::property_tree::ptree m_config_tree;
    // Guards the configuration tree and every save of it.
    std::mutex m_config_lock;
};

extern GLOBAL_CONTEXT g_context;
