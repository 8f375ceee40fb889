// The agent manager: the server side of the channel to the tray agent. The
// listener and the message handling come with the agent channel; for now it
// has its record and event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kova_server_core_io_loop.h"

struct __KOVA_CLIENT_CONTEXT;

enum __KOVA_AGENT_STATE : uint16_t {
    KOVA_AGENT_STATE_NONE = 0,  // no agent has announced itself since the server started
    KOVA_AGENT_STATE_ONLINE = 1,
    KOVA_AGENT_STATE_OFFLINE = 2,
};

enum : uint16_t {
    KOVA_AGENT_CONNECT_STATUS_NONE = 0,
    KOVA_AGENT_CONNECT_STATUS_CONNECTED = 1,
    KOVA_AGENT_CONNECT_STATUS_DISCONNECTED = 2,
};

struct __AGENT_MANAGER {
    kova_io_loop m_event_loop;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint16_t> m_agent_state{KOVA_AGENT_STATE_NONE};
};

int kova_server_core_agent_manager_init();
int kova_server_core_agent_manager_cleanup();

__KOVA_AGENT_STATE kova_server_core_agent_manager_get_agent_state();
void kova_server_core_agent_manager_set_agent_state(__KOVA_AGENT_STATE state);
const char* kova_server_core_agent_manager_agent_state_to_string(uint16_t state);

// Tells the agent the connect status of one client; -1 while no agent is connected.
int kova_server_core_agent_send_connect_status_notification(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                            uint16_t status,
                                                            const std::shared_ptr<__AGENT_MANAGER>& agent_manager);
// Sends the agent the display list of the connected client.
void kova_server_core_agent_manager_send_display_changed_notification();
