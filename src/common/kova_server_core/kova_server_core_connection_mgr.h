// The connection manager: owner of the device clients and of the event loop
// that runs every device socket completion. The multiplexer listener and the
// Android enumeration come with the transports.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "kova_server_core_io_loop.h"
#include "server_header.h"

enum : uint16_t {
    KOVA_CONNMGR_STATE_STOPPED = 0,
    KOVA_CONNMGR_STATE_RUNNING = 1,
};

struct __CONNECTION_MANAGER {
    kova_io_loop m_event_loop;
    std::atomic<uint16_t> m_state{KOVA_CONNMGR_STATE_RUNNING};
    uint32_t m_usbmux_tag = 1;
    std::atomic<uint32_t> m_next_client_id{0};
    std::list<std::shared_ptr<__KOVA_CLIENT_CONTEXT>> m_client_list;
    std::mutex m_client_list_lock;  // the registry lock
    // The Android enumeration thread, or none; guarded by m_adb_enum_lock.
    std::shared_ptr<boost::thread> m_adb_enum_thread;
    std::mutex m_adb_enum_lock;
};

int kova_server_core_connection_manager_init();
void kova_server_core_connection_manager_start();
void kova_server_core_connection_manager_cleanup();
