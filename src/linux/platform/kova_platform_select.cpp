// Picks the process's display backend once: KOVA_PLATFORM when set, else X11
// when $DISPLAY reaches a server, else the virtual screens.
#include <cstdlib>
#include <mutex>

#include "kova_logger.h"
#include "kova_platform.h"
#include "kova_settings.h"
#include "virtual/kova_virtual_platform.h"
#include "x11/kova_x11_platform.h"

namespace {

std::mutex g_choice_mutex;
std::string g_picked;  // set once kova_platform_get() has opened a backend

std::string display_variable() {
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

std::string decide() {
    std::string asked = kova_settings::platform();
    if (asked == "x11" || asked == "virtual") return asked;
    if (!asked.empty())
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "KOVA_PLATFORM \"%s\" unknown, choosing by DISPLAY",
                 asked.c_str());
    return !display_variable().empty() && kova_x11_display_reachable() ? "x11" : "virtual";
}

kova_platform* open_platform() {
    std::unique_ptr<kova_platform> platform;
    std::string choice = decide();
    if (choice == "x11") {
        platform = kova_x11_platform_open();
        if (!platform)
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                     "platform: x11 cannot open DISPLAY=%s, using virtual", display_variable().c_str());
    }
    if (!platform) platform = std::make_unique<kova_virtual_platform>();
    if (std::string(platform->name()) == "x11")
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "platform: x11 (DISPLAY=%s)",
                 display_variable().c_str());
    else
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "platform: virtual");
    {
        std::lock_guard<std::mutex> lock(g_choice_mutex);
        g_picked = platform->name();
    }
    // Lives until the process ends: observers and streams may use it from any thread until then.
    return platform.release();
}

}  // namespace

kova_platform& kova_platform_get() {
    static kova_platform* platform = open_platform();
    return *platform;
}

std::string kova_platform_choice() {
    {
        std::lock_guard<std::mutex> lock(g_choice_mutex);
        if (!g_picked.empty()) return g_picked;
    }
    return decide();
}

kova_virtual_platform* kova_virtual_platform_active() {
    return dynamic_cast<kova_virtual_platform*>(&kova_platform_get());
}
