#include "kova_server_core_agent_manager.h"

#include "kova_logger.h"
#include "server_header.h"

int kova_server_core_agent_manager_init() {
    try {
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
