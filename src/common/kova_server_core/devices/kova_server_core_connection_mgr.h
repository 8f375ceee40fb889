// The connection manager: owner of the device clients and of the event loop
// that runs every device socket completion. The multiplexer listener and the
// Android enumeration come with the transports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/deadline_timer.hpp>

#include "kova_server_core_backoff.h"
#include "kova_server_core_io_loop.h"
#include "kova_server_core_registry.h"
#include "kova_server_core_usbmux.h"
#include "server_header.h"

// m_state: the manager's life and the listen connection's progress.
enum : uint16_t {
    KOVA_CONNMGR_STATE_STOPPED = 0,     // cleanup has begun; nothing leaves it
    KOVA_CONNMGR_STATE_IDLE = 1,        // at construction and after a refused Listen
    KOVA_CONNMGR_STATE_CONNECTING = 2,  // a listen thread runs
    KOVA_CONNMGR_STATE_LISTENING = 3,   // the listen connection reports devices
    KOVA_CONNMGR_STATE_RETRY_WAIT = 4,  // the daemon could not be reached; the retry timer runs
};

struct __CONNECTION_MANAGER {
    kova_io_loop m_event_loop;
    std::atomic<uint16_t> m_state{KOVA_CONNMGR_STATE_IDLE};
    // Multiplexer: the next request tag of any Listen or Connect, the listen
    // connection with its thread (its reader keeps its own buffers), the retry
    // timer and the last connect failure (log suppression).
    std::atomic<uint32_t> m_usbmux_tag{1};
    KOVA_SOCKET m_amds_socket{m_event_loop.m_io_context};
    std::unique_ptr<boost::thread> m_amds_thread;
    std::mutex m_amds_thread_lock;  // guards m_amds_thread: starts come from several threads
    boost::asio::deadline_timer m_amds_retry_timer{m_event_loop.m_io_context};
    bool m_amds_retry_armed = false;  // a retry wait is pending; event thread only
    // The wait before the next attempt when the daemon could not be reached:
    // 250 ms at first, growing to 5 s; a listen connection made starts over.
    kova_backoff m_amds_retry_backoff{std::chrono::milliseconds(250), std::chrono::milliseconds(5000)};
    std::atomic<int32_t> m_amds_last_connect_error{0};
    std::atomic<uint32_t> m_next_client_id{0};
    kova_client_registry m_clients;
    // Detached clients whose connect threads are being waited for off the
    // event loop (a thread may be in an exchange with the multiplexer).
    std::mutex m_client_cleanup_lock;
    std::condition_variable m_client_cleanups_done;
    int m_client_cleanups = 0;
    // The Android enumeration thread, or none; guarded by m_adb_enum_lock.
    std::shared_ptr<boost::thread> m_adb_enum_thread;
    // Enumeration threads whose function has not returned yet (one, or two
    // for a moment when a stop came from the thread itself).
    std::atomic<int> m_adb_enum_threads{0};
    std::mutex m_adb_enum_lock;
};

int kova_server_core_connection_manager_init();
void kova_server_core_connection_manager_start();
void kova_server_core_connection_manager_cleanup();
