#include "kova_server_core_connection_mgr.h"

#include "kova_logger.h"
#include "kova_server_core_adb.h"
#include "kova_server_core_client.h"
#include "kova_server_core_usbmux.h"

int kova_server_core_connection_manager_init() {
    try {
        auto manager = std::make_shared<__CONNECTION_MANAGER>();
        g_context.m_connection_manager = manager;
        manager->m_event_loop.start();
        kova_server_core_usbmux_register_transport();
        kova_server_core_adb_register_transport();
    } catch (const std::exception& e) {
        g_context.m_connection_manager.reset();
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connection manager is null. (%s)", e.what());
        return -1;
    }
    return 0;
}

void kova_server_core_connection_manager_start() {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connection manager is null.");
        return;
    }
    kova_server_core_muxd_start_amds_connect_thread(manager);
    // Android devices need no multiplexer: look for them from the start.
    kova_server_core_adb_start_enum_thread(manager);
}

void kova_server_core_connection_manager_cleanup() {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connection manager is null.");
        return;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "==>");
    // From here on no error handler may start a reconnection.
    manager->m_state = KOVA_CONNMGR_STATE_STOPPED;
    kova_server_core_muxd_stop_amds_connect_thread(manager);
    kova_server_core_adb_stop_enum_thread(manager);
    std::vector<kova_client_ptr> removed = kova_server_core_client_list_cleanup();
    // Detached clients whose cleanup finishes on the event loop need it running.
    kova_server_core_muxd_wait_client_cleanups(manager);
    kova_server_core_adb_close_adb_process();
    manager->m_event_loop.stop(1000);
    // No handler runs any more: nothing can start a thread after this pass.
    for (const kova_client_ptr& client : removed) kova_server_core_client_stop_threads(client);
    g_context.m_connection_manager.reset();
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "<==");
}
