/*
 * Brings the managers up in a fixed order: display, config, HID with retries, proc, connection,
 * then the proc and connection starts, then agent. A failure at any step runs every cleanup,
 * whatever the flags. Cleanup undoes only the flagged managers, in the reverse order, and closes
 * logging last. All calls go through a table of manager ops, so tests can swap in their own.
 */
#include "kova_server_core_public.h"

#include "kova_logger.h"
#include "kova_platform.h"
#include "kova_platform_events.h"
#include "kova_server_core_agent_handlers.h"
#include "kova_server_core_conf_manager.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_display_manager.h"
#include "kova_server_core_hid_manager.h"
#include "kova_server_core_proc_display.h"

namespace {

// Lines carry the name of the entry point the host called.
constexpr char kInit[] = "kova_server_core_init";
constexpr char kCleanup[] = "kova_server_core_cleanup";

// Logs under the init entry point's name and returns the failing code unchanged, so the host's
// init call returns that manager's own code.
int fail(const kova_server_core_manager_ops& ops, const char* what, int code) {
    CVDebugPrint(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, kInit, __LINE__, "%s failed %d", what, code);
    // Undo everything, whatever the flags and however far init came: every
    // cleanup is safe on a manager that never started.
    ops.agent_cleanup();
    // Cleanups run in the reverse of init's order: agent and proc first, display last.
    ops.proc_cleanup();
    ops.connection_cleanup();
    ops.hid_cleanup();
    ops.config_cleanup();
    ops.display_cleanup();
    return code;
}

// The HID manager is the one manager that gets time to come up.
int init_hid_with_retry(const kova_server_core_manager_ops& ops) {
    for (int attempt = 0;; ++attempt) {
        int result = ops.hid_init();
        // Only the low 16 bits decide success: a result of 0x10000 counts as 0 and returns 0.
        if (static_cast<int16_t>(result) == 0) return 0;
        CVDebugPrint(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, kInit, __LINE__,
                     "hid_manager_init failed %d, retry : %d", result, attempt);
        // Each failed attempt is cleaned up before the next one, including the last, so the later
        // hid_cleanup in fail finds a manager already cleaned.
        ops.hid_cleanup();
        // With 120 attempts and 500 ms between them, the loop waits 119 times, about 59.5 s plus
        // the init calls, then returns the last attempt's result.
        if (attempt + 1 >= KOVA_HID_INIT_ATTEMPTS) return result;
        ops.msleep(KOVA_HID_INIT_RETRY_MS);
    }
}

}  // namespace

const kova_server_core_manager_ops& kova_server_core_default_manager_ops() {
    // Built once on the first call (a function-local static), and every later call gets the same
    // table.
    static const kova_server_core_manager_ops ops = {
        kova_server_core_display_manager_init,
        kova_server_core_display_manager_cleanup,
        kova_server_core_config_manager_init,
        kova_server_core_config_manager_cleanup,
        // The process's own desktop: the backend chosen for this session.
        [] { return kova_server_core_hid_manager_init(kova_event_sink_get()); },
        kova_server_core_hid_manager_cleanup,
        kova_server_core_proc_manager_init,
        [] { return kova_server_core_proc_manager_start(kova_platform_get()); },
        kova_server_core_proc_manager_cleanup,
        kova_server_core_connection_manager_init,
        [] { kova_server_core_connection_manager_start(); return 0; },
        [] { kova_server_core_connection_manager_cleanup(); return 0; },
        kova_server_core_agent_manager_init,
        kova_server_core_agent_manager_cleanup,
        kova_server_core_msleep,
    };
    return ops;
}

int kova_server_core_init_with(const kova_server_core_manager_ops& ops, int flags) {
    int result = 0;
    // A manager whose flag is clear is skipped and leaves result at 0; the assignment only happens
    // when the flag is set.
    if ((flags & KOVA_INIT_DISPLAY_MANAGER) && (result = ops.display_init()) != 0)
        return fail(ops, "display_manager_init", result);
    if ((flags & KOVA_INIT_CONFIG_MANAGER) && (result = ops.config_init()) != 0)
        return fail(ops, "config_manager_init", result);
    if ((flags & KOVA_INIT_HID_MANAGER) && (result = init_hid_with_retry(ops)) != 0)
        return fail(ops, "hid_manager_init", result);
    if ((flags & KOVA_INIT_PROC_MANAGER) && (result = ops.proc_init()) != 0)
        return fail(ops, "proc_manager_init", result);
    if ((flags & KOVA_INIT_CONNECTION_MANAGER) && (result = ops.connection_init()) != 0)
        return fail(ops, "connection_manager_init", result);
    // The helper and the multiplexer thread start whatever the flags.
    if ((result = ops.proc_start()) != 0) return fail(ops, "proc_manager_start", result);
    ops.connection_start();  // the multiplexer thread retries by itself
    // The agent comes up last, after the helper and the connection thread are already running.
    if ((flags & KOVA_INIT_AGENT_MANAGER) && (result = ops.agent_init()) != 0)
        return fail(ops, "agent_manager_init", result);
    return 0;
}

void kova_server_core_cleanup_with(const kova_server_core_manager_ops& ops, int flags) {
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, kCleanup, __LINE__, "==>");
    // Only flagged managers are cleaned, in the same reverse order fail uses; a flag that init
    // never acted on still triggers that manager's cleanup.
    if (flags & KOVA_INIT_AGENT_MANAGER) ops.agent_cleanup();
    if (flags & KOVA_INIT_PROC_MANAGER) ops.proc_cleanup();
    if (flags & KOVA_INIT_CONNECTION_MANAGER) ops.connection_cleanup();
    if (flags & KOVA_INIT_HID_MANAGER) ops.hid_cleanup();
    if (flags & KOVA_INIT_CONFIG_MANAGER) ops.config_cleanup();
    if (flags & KOVA_INIT_DISPLAY_MANAGER) ops.display_cleanup();
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, kCleanup, __LINE__, "<==");
    // Runs after the closing "<==" line, so that line still reaches the log.
    CVDebugCleanup();
}

extern "C" int kova_server_core_init(int flags) {
    return kova_server_core_init_with(kova_server_core_default_manager_ops(), flags);
}

extern "C" void kova_server_core_cleanup(int flags) {
    kova_server_core_cleanup_with(kova_server_core_default_manager_ops(), flags);
}
