// Records shared by the modules of the server core.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/thread.hpp>

#include "kova_export.h"
#include "kova_server_core_device_protocol.h"
#include "kova_server_core_socket.h"

struct __AGENT_MANAGER;
struct __CONNECTION_MANAGER;
struct __PROC_MANAGER;

constexpr uint16_t KOVA_DEFAULT_FRAME_RATE = 60;
constexpr size_t KOVA_CLIENT_RECEIVE_BUFFER_SIZE = 1024;

enum __KOVA_CLIENT_TARGET_TYPE : int16_t {
    KOVA_CLIENT_TARGET_TYPE_USB = 1,
    KOVA_CLIENT_TARGET_TYPE_WIFI = 2,  // named by the protocol, never implemented
};

enum __KOVA_CLIENT_STATE : int16_t {
    KOVA_CLIENT_STATE_NONE = 0,
    KOVA_CLIENT_STATE_ATTACHED = 1,
    KOVA_CLIENT_STATE_CONNECTING = 2,
    KOVA_CLIENT_STATE_CONNECTED = 3,
    KOVA_CLIENT_STATE_CONNECT_COMPLETE = 4,
    KOVA_CLIENT_STATE_RELEASED = 5,
};

enum : uint16_t {
    KOVA_CLIENT_TYPE_USBMUX = 0x1,
    KOVA_CLIENT_TYPE_ADB = 0x2,
};

#pragma pack(push, 1)
struct __KOVA_CLIENT_USB_INFO {
    uint32_t device_id;
    uint32_t product_id;
    uint32_t location_id;
    char serial_number[256];  // NUL-padded; the client's name in logs
};
#pragma pack(pop)
static_assert(sizeof(__KOVA_CLIENT_USB_INFO) == 268, "USB information is 268 bytes");

struct __KOVA_CLIENT_SOCKET {
    std::unique_ptr<KOVA_SOCKET> m_control_socket;
    std::unique_ptr<KOVA_SOCKET> m_data_socket;
    __KOVA_CONNECT_PORT m_data_port_info = {};
};

// The client's one connection target: its state, its connect threads, its
// sockets and their receive buffers.
struct __KOVA_CLIENT_TARGET {
    int16_t m_client_state = KOVA_CLIENT_STATE_NONE;
    std::mutex m_target_lock;  // guards m_client_state
    std::unique_ptr<boost::thread> m_control_connect_thread;
    std::unique_ptr<boost::thread> m_data_connect_thread;
    __KOVA_CLIENT_SOCKET m_client_socket;
    std::shared_ptr<kova_receive_buffer> m_control_buffer =
        std::make_shared<kova_receive_buffer>(KOVA_CLIENT_RECEIVE_BUFFER_SIZE);
    std::shared_ptr<kova_receive_buffer> m_data_buffer =
        std::make_shared<kova_receive_buffer>(KOVA_CLIENT_RECEIVE_BUFFER_SIZE);
};

// Per-device record, always held through shared pointers: every thread and
// every asynchronous operation that works for the client holds one. Members
// are added by the modules that own them.
struct __KOVA_CLIENT_CONTEXT {
    // Keeps the event loop that the sockets below belong to alive as long as
    // they are (declared first, so it is released after them).
    std::shared_ptr<__CONNECTION_MANAGER> m_connection_manager;
    uint32_t m_client_id = 0;
    uint16_t m_client_type = 0;
    __KOVA_CLIENT_USB_INFO m_usb_info = {};
    __KOVA_CLIENT_TARGET m_target;
    uint32_t m_network_key = 0;
    int32_t m_adb_forward_error_count = 0;
    uint32_t m_control_retry_mark = 0;
    __KOVA_CLIENT_INFO m_client_info = {};
    __KOVA_STYLUS_INFO m_stylus_info = {};
    char16_t m_display_name[KOVA_DISPLAY_NAME_UNITS] = {};
    __KOVA_DISPLAY_INFO m_display_info = {};
    int16_t display_scaling = 0;
    uint32_t m_timing_1 = 0;
    uint32_t m_timing_2 = 0;
    uint32_t m_spt = 0;
    uint32_t m_dpt = 0;
    uint16_t m_frame_rate = KOVA_DEFAULT_FRAME_RATE;
    uint32_t m_frame_interval_ms = 1000 / KOVA_DEFAULT_FRAME_RATE;
    uint32_t m_frame_interval_us = (1000 / KOVA_DEFAULT_FRAME_RATE) * 1000;
    uint32_t m_encode_mode = 2;
    std::unique_ptr<boost::thread> m_keep_alive_thread;
    std::mutex m_keep_alive_lock;  // serialises keep-alive start and stop
    uint32_t right_click_detect_time = 1000;
};

// The serial number, bounded, for log lines.
std::string kova_client_serial(const __KOVA_CLIENT_CONTEXT& client);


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
