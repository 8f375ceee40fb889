/*
 * Runs the launch steps in a fixed order and skips the update check when update_skipped says so.
 * When the connection fails, process_start_failure runs and the display menu is never filled.
 */
#include "kova_agent_launch.h"

#include "kova_logger.h"

bool kova_agent_launch(kova_agent_launch_steps& steps) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "==>");
    steps.init_vars();
    steps.load_prefs();
    steps.load_language_table();
    steps.start_server_daemon();
    steps.init_tray_menu();
    steps.register_notification();
    if (!steps.update_skipped()) steps.start_update_check();
    if (!steps.connect_to_server_core()) {
        steps.process_start_failure();
        return false;
    }
    steps.fill_display_menu();
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "<==");
    return true;
}
