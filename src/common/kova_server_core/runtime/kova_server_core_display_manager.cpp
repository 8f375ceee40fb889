#include "kova_server_core_display_manager.h"

#include "kova_logger.h"

namespace {

// The caller's function name and line are forwarded, so each log entry points at the stub that was
// actually called.
int32_t disabled(const char* function, uint32_t line) {
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, function, line, "VDISPIDD disabled");
    return 0;
}

}  // namespace

int32_t kova_server_core_display_manager_init() { return disabled(__func__, __LINE__); }
int32_t kova_server_core_display_manager_cleanup() { return disabled(__func__, __LINE__); }
int32_t kova_server_core_display_manager_virtual_display_available() { return disabled(__func__, __LINE__); }
int32_t kova_server_core_display_manager_virtual_display_exists() { return disabled(__func__, __LINE__); }
int32_t kova_server_core_display_manager_enable_virtual_display() { return disabled(__func__, __LINE__); }
int32_t kova_server_core_display_manager_disable_virtual_display() { return disabled(__func__, __LINE__); }
int32_t kova_server_core_display_manager_get_virtual_display(void*) { return 0; }
int32_t kova_server_core_display_manager_set_virtual_display(const void*) { return 0; }
