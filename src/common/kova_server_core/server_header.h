// Records shared by the modules of the server core.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/property_tree/ptree.hpp>

#include "kova_export.h"
#include "kova_server_core_device_protocol.h"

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
