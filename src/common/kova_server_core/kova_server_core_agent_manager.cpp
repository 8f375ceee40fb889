/*
 * Owns the one agent manager object held in g_context. Init creates it and starts its event loop,
 * and cleanup marks it stopping, stops the loop and drops the global reference. The other calls
 * each take a local shared_ptr copy of the global first, so the object outlives the call even if
 * cleanup resets the global meanwhile. The two notification senders check the manager and the
 * agent state but send nothing.
 */
#include "kova_server_core_agent_manager.h"

#include "kova_logger.h"
#include "server_header.h"

int kova_server_core_agent_manager_init() {
    try {
        // If anything throws, no manager is stored and -1 is returned.
        auto manager = std::make_shared<__AGENT_MANAGER>();
        manager->m_event_loop.start();
        g_context.m_agent_manager = manager;
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "agent_manager allocate failed: %s", e.what());
        return -1;
    }
    return 0;
}

int kova_server_core_agent_manager_cleanup() {
    // The local copy keeps the manager alive while its loop stops, even though the global is reset
    // afterwards.
    std::shared_ptr<__AGENT_MANAGER> manager = g_context.m_agent_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "agent_manager not initialized");
        return -1;
    }
    KOVA_LOG_ENTER();
    manager->m_stopping = true;
    manager->m_event_loop.stop(1000);
    g_context.m_agent_manager.reset();
    KOVA_LOG_LEAVE();
    return 0;
}

// A missing manager and an agent in state NONE both return KOVA_AGENT_STATE_NONE.
__KOVA_AGENT_STATE kova_server_core_agent_manager_get_agent_state() {
    std::shared_ptr<__AGENT_MANAGER> manager = g_context.m_agent_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_GENERAL, "agent_mgr is not valid");
        return KOVA_AGENT_STATE_NONE;
    }
    return static_cast<__KOVA_AGENT_STATE>(manager->m_agent_state.load());
}

void kova_server_core_agent_manager_set_agent_state(__KOVA_AGENT_STATE state) {
    // Without a manager the new state is dropped without a log.
    if (std::shared_ptr<__AGENT_MANAGER> manager = g_context.m_agent_manager) manager->m_agent_state = state;
}

const char* kova_server_core_agent_manager_agent_state_to_string(uint16_t state) {
    switch (state) {
        case KOVA_AGENT_STATE_NONE: return "NONE";
        case KOVA_AGENT_STATE_ONLINE: return "ONLINE";
        case KOVA_AGENT_STATE_OFFLINE: return "OFFLINE";
        default: return "UNKNOWN";
    }
}

// The agent's socket arrives with the agent channel; until an agent can
// connect there is no one to tell.
int kova_server_core_agent_send_connect_status_notification(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>&,
                                                            uint16_t status,
                                                            const std::shared_ptr<__AGENT_MANAGER>& agent_manager) {
    // Every path returns -1, with or without a manager.
    if (!agent_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "agent manager == null");
        return -1;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "agent is not connected (connect_status: %u)", status);
    return -1;
}

void kova_server_core_agent_manager_send_display_changed_notification() {
    std::shared_ptr<__AGENT_MANAGER> manager = g_context.m_agent_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_GENERAL, "agent_mgr is not valid");
        return;
    }
    uint16_t state = manager->m_agent_state;
    // Only an ONLINE agent gets past this check.
    if (state != KOVA_AGENT_STATE_ONLINE) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "agent_state: %d (%s), agent is not connected", state,
                 kova_server_core_agent_manager_agent_state_to_string(state));
        return;
    }
    if (!g_context.m_connection_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "conn_mgr is not vaild");
        return;
    }
}
