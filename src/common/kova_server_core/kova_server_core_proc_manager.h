// The helper-process (proc) manager: owns the link to the display helper and
// the system's display list. Its channel, supervision and producer come with
// the display helper; until then no helper answers and the list stays empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kova_server_core_device_protocol.h"
#include "kova_server_core_io_loop.h"

struct __KOVA_CLIENT_CONTEXT;

enum __KOVA_PROC_STATE : uint16_t {
    KOVA_PROC_STATE_NONE = 0,
    KOVA_PROC_STATE_CONNECTED = 1,
    KOVA_PROC_STATE_DISCONNECTED = 2,
};

// Status of a helper request that got no answer.
constexpr uint16_t KOVA_PROC_NO_RESPONSE = 1;

struct PROC_CONTEXT {
    // Serialises display reconfiguration for the whole core: start- and
    // stop-display, the agent's display and frame-rate choices, display changes.
    std::mutex m_reconfig_lock;
};

struct __PROC_MANAGER {
    kova_io_loop m_event_loop;
    PROC_CONTEXT m_proc_context;
    std::atomic<uint16_t> m_proc_state{KOVA_PROC_STATE_NONE};
    uint32_t m_supported_encode_modes = 0;
    __KOVA_DISPLAY_LIST m_display_list = {};  // last list from the helper; zero while none
    uint8_t m_display_list_received = 0;
    std::mutex m_display_list_lock;  // guards m_display_list
    std::atomic<uint32_t> m_request_seqnum{1};
    std::atomic<uint32_t> m_filemap_id{0};
};

int kova_server_core_proc_manager_init();
int kova_server_core_proc_manager_start();
int kova_server_core_proc_manager_cleanup();

// Asks the helper for the record of the named display: 0, the helper's
// status (9: no such display), or KOVA_PROC_NO_RESPONSE.
uint16_t kova_server_core_proc_manager_get_display_info(const std::shared_ptr<__PROC_MANAGER>& proc_manager,
                                                        const std::u16string& display_name, __KOVA_DISPLAY_INFO* info);
// Asks the helper to switch the named display to width x height.
uint16_t kova_server_core_proc_manager_change_display_settings_sync(const std::shared_ptr<__PROC_MANAGER>& proc_manager,
                                                                    const std::u16string& display_name, int width, int height);
// Tells the helper which display is streamed; only while it is connected.
void kova_server_core_proc_manager_send_set_display_mapping_notification(const std::u16string& display_name);

// Interruptible sleeps (boost::thread interruption points).
void kova_server_core_msleep(unsigned milliseconds);
void kova_server_core_usleep(unsigned microseconds);
