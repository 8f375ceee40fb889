// The helper-process (proc) manager: owns the link to the display helper.
// Its channel, supervision and producer come with the display helper; for now
// it has its record and event loop.
#pragma once

#include <atomic>
#include <cstdint>

#include "kova_server_core_io_loop.h"

enum __KOVA_PROC_STATE : uint16_t {
    KOVA_PROC_STATE_NONE = 0,
    KOVA_PROC_STATE_CONNECTED = 1,
    KOVA_PROC_STATE_DISCONNECTED = 2,
};

struct __PROC_MANAGER {
    kova_io_loop m_event_loop;
    uint16_t m_proc_state = KOVA_PROC_STATE_NONE;
    uint32_t m_supported_encode_modes = 0;
    std::atomic<uint32_t> m_request_seqnum{1};
    std::atomic<uint32_t> m_filemap_id{0};
};

int kova_server_core_proc_manager_init();
int kova_server_core_proc_manager_start();
int kova_server_core_proc_manager_cleanup();

// Interruptible sleeps (boost::thread interruption points).
void kova_server_core_msleep(unsigned milliseconds);
void kova_server_core_usleep(unsigned microseconds);
