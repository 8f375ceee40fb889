// The agent manager: the server side of the channel to the tray agent. The
// listener and the message handling come with the agent channel; for now it
// has its record and event loop.
#pragma once

#include <atomic>

#include "kova_server_core_io_loop.h"

struct __AGENT_MANAGER {
    kova_io_loop m_event_loop;
    std::atomic<bool> m_stopping{false};
};

int kova_server_core_agent_manager_init();
int kova_server_core_agent_manager_cleanup();
