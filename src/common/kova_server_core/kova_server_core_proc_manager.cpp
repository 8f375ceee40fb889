/*
 * Covers the lifecycle of the helper-process manager, the display requests that go to the helper,
 * and interruptible sleep helpers. init publishes the manager in g_context only after its event
 * loop has started. start only checks that the manager exists. cleanup stops the loop before it
 * drops the global pointer. The display requests get no answer and change nothing.
 */
#include "kova_server_core_proc_manager.h"


#include "kova_logger.h"
#include "server_header.h"

int kova_server_core_proc_manager_init() {
    try {
        auto manager = std::make_shared<__PROC_MANAGER>();
        // If make_shared or start throws, -1 is returned and g_context keeps whatever manager it
        // held before.
        manager->m_event_loop.start();
        g_context.m_proc_manager = manager;
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "proc_manager allocate failed: %s", e.what());
        return -1;
    }
    return 0;
}

int kova_server_core_proc_manager_start() {
    if (!g_context.m_proc_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "proc_manager not allocated");
        return -1;
    }
    return 0;
}

int kova_server_core_proc_manager_cleanup() {
    std::shared_ptr<__PROC_MANAGER> manager = g_context.m_proc_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "proc_manager not initialized");
        return -1;
    }
    KOVA_LOG_ENTER();
    manager->m_event_loop.stop(1000);
    g_context.m_proc_manager.reset();
    KOVA_LOG_LEAVE();
    return 0;
}

// The channel to the helper comes with the display helper process; until it
// exists no request can be written, so none gets a response.
uint16_t kova_server_core_proc_manager_get_display_info(const std::shared_ptr<__PROC_MANAGER>& proc_manager,
                                                        const std::u16string&, __KOVA_DISPLAY_INFO*) {
    if (proc_manager) KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "socket is not opened");
    // info is never written, so a caller must check the status before reading it.
    return KOVA_PROC_NO_RESPONSE;
}

uint16_t kova_server_core_proc_manager_change_display_settings_sync(const std::shared_ptr<__PROC_MANAGER>& proc_manager,
                                                                    const std::u16string&, int, int) {
    if (!proc_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "proc_manager == NULL");
        // A missing manager yields 7, not KOVA_PROC_NO_RESPONSE, so callers can tell the two cases
        // apart.
        return 7;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "socket is not opened");
    return KOVA_PROC_NO_RESPONSE;
}

void kova_server_core_proc_manager_send_set_display_mapping_notification(const std::u16string&) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "proc not ready");
}

void kova_server_core_msleep(unsigned milliseconds) {
    // Both sleeps are boost interruption points, so an interrupt from stop_thread ends a sleeping
    // worker with thread_interrupted.
    boost::this_thread::sleep_for(boost::chrono::milliseconds(milliseconds));
}

void kova_server_core_usleep(unsigned microseconds) {
    boost::this_thread::sleep_for(boost::chrono::microseconds(microseconds));
}
