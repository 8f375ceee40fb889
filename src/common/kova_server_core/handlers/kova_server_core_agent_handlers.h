// The agent's requests and notifications as the core handles them. They walk
// the device clients, so they sit above them; the agent channel below reaches
// them only through the table that the init here hands it.
#pragma once

#include <cstdint>

#include "kova_server_core_agent_manager.h"

// Creates the agent manager (kova_server_core_agent_channel_init) with the
// handlers below; 0, or -1 when it could not be created.
int kova_server_core_agent_manager_init();

void kova_server_core_agent_process_request_message(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                    const kova_agent_manager_ptr& agent_manager);
void kova_server_core_agent_process_notification_message(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                         const kova_agent_manager_ptr& agent_manager);
