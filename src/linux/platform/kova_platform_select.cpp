// Picks the process's display backend once: KOVA_PLATFORM when set, else by
// the desktop session: GNOME on Wayland when mutter answers, X11 when DISPLAY
// is set, the virtual screens only when there is no desktop session at all.
// A desktop that is set but does not answer is retried, never replaced.
#include <cstdlib>
#include <mutex>

#include "kova_logger.h"
#include "kova_platform.h"
#include "kova_platform_retry.h"
#include "kova_settings.h"
#include "virtual/kova_virtual_platform.h"
#ifdef KOVA_WITH_X11
#include "x11/kova_x11_platform.h"
#endif
#ifdef KOVA_WITH_GNOME
#include "gnome/kova_gnome_platform.h"
#endif

namespace {

std::mutex g_choice_mutex;
std::string g_picked;  // set once kova_platform_get() has opened a backend

struct choice {
    std::string backend;
    std::string why;
};

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool x11_built() {
#ifdef KOVA_WITH_X11
    return true;
#else
    return false;
#endif
}

bool gnome_built() {
#ifdef KOVA_WITH_GNOME
    return true;
#else
    return false;
#endif
}

bool mutter_answers() {
#ifdef KOVA_WITH_GNOME
    return kova_gnome_reachable();
#else
    return false;
#endif
}

choice decide() {
    std::string asked = kova_settings::platform();
    if (asked == "x11" || asked == "virtual" || asked == "gnome") return {asked, "KOVA_PLATFORM=" + asked};
    if (!asked.empty())
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL,
                 "KOVA_PLATFORM \"%s\" unknown, choosing by the desktop session", asked.c_str());
    const std::string display = variable("DISPLAY");
    const std::string wayland_display = variable("WAYLAND_DISPLAY");
    const bool wayland = variable("XDG_SESSION_TYPE") == "wayland" || !wayland_display.empty();
    if (wayland) {
        const bool gnome_desktop = variable("XDG_CURRENT_DESKTOP").find("GNOME") != std::string::npos;
        if (gnome_built() && mutter_answers())
            return {"gnome", "Wayland session, WAYLAND_DISPLAY=" + wayland_display + ", mutter answers"};
        if (gnome_built() && gnome_desktop)
            return {"gnome", "Wayland session of GNOME, WAYLAND_DISPLAY=" + wayland_display};
        if (x11_built() && !display.empty())
            return {"x11", "Wayland session without mutter, X11 through DISPLAY=" + display +
                               " reaches X clients only"};
        return {gnome_built() ? "gnome" : "x11", "Wayland session, WAYLAND_DISPLAY=" + wayland_display};
    }
    if (!display.empty() && !x11_built() && mutter_answers())
        return {"gnome", "DISPLAY=" + display + ", a build without x11, mutter answers"};
    if (!display.empty()) return {"x11", "DISPLAY=" + display};
    return {"virtual", "no desktop session (neither DISPLAY nor WAYLAND_DISPLAY)"};
}

// Quiet while the desktop does not answer: the retrying platform logs that.
std::unique_ptr<kova_platform> open_desktop(const std::string& backend) {
    if (backend == "x11") {
#ifdef KOVA_WITH_X11
        return kova_x11_display_reachable() ? kova_x11_platform_open() : nullptr;
#else
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "platform: this build has no x11 backend");
        return nullptr;
#endif
    }
#ifdef KOVA_WITH_GNOME
    return kova_gnome_reachable() ? kova_gnome_platform_open() : nullptr;
#else
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "platform: this build has no gnome backend");
    return nullptr;
#endif
}

kova_platform* open_platform() {
    choice chosen = decide();
    std::unique_ptr<kova_platform> platform;
    if (chosen.backend == "virtual") {
        platform = std::make_unique<kova_virtual_platform>();
    } else {
        std::string backend = chosen.backend;
        platform = std::make_unique<kova_retrying_platform>(backend, chosen.why,
                                                            [backend] { return open_desktop(backend); });
        // Opens now when it can; else it logs the fault and keeps trying.
        static_cast<kova_retrying_platform*>(platform.get())->backend();
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "platform: %s (%s)", platform->name(), chosen.why.c_str());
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
    return decide().backend;
}

kova_virtual_platform* kova_virtual_platform_active() {
    return dynamic_cast<kova_virtual_platform*>(&kova_platform_get());
}
