// What the server tells the agent about the devices, callable from any
// thread: each message is handed to the agent manager's event loop.
#pragma once

#include <cstdint>
#include <memory>

#include "kova_server_core_agent_manager.h"
#include "kova_server_core_usbmux.h"

// Tells the agent the connect status of one client; -1 while no agent is connected.
int kova_server_core_agent_send_connect_status_notification(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                            uint16_t status,
                                                            const std::shared_ptr<__AGENT_MANAGER>& agent_manager);
// The connect status of the registry as a whole: the client in state 4, or status 0.
void kova_server_core_agent_manager_send_connect_status_notification();
// Sends the agent the display list of the client in state 4; nothing when there is none.
void kova_server_core_agent_manager_send_display_changed_notification();
// Tells the agent the multiplexer's availability.
void kova_server_core_agent_send_amds_state_notification(__KOVA_AMDS_STATE state);

// ---- builders and lookups

// Fills `response` (20 + 774 bytes) from the registry; its message_length is 0 unless the status is 0.
void kova_server_agent_build_get_client_info_response(uint8_t* response);
void kova_server_agent_build_connect_status_notification(const __KOVA_CLIENT_INFO* client_info, uint16_t status,
                                                         __KOVA_NOTI_AGENT_CONNECT_STATUS* notification);
void kova_server_agent_build_amds_state_notification(__KOVA_NOTI_AMDS_STATE* notification, uint16_t state);
// The first client in `client_state`: 0 with its information, 8 for an empty
// registry, 9 when no client is in that state.
uint32_t kova_server_agent_get_client_info_from_client_list(__KOVA_CLIENT_INFO* client_info, int16_t client_state);
