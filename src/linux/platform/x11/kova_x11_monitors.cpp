/*
 * Reads the default screen's monitors through RandR 1.5 monitor queries, leaving out automatic
 * monitors that a user-defined monitor overlaps and putting the primary first. When RandR offers
 * no usable monitor, the whole screen becomes one monitor with id 1. The remaining functions turn
 * that list into platform screens at scale 1 and look a monitor up by its id.
 */
#include "kova_x11_monitors.h"

#include <X11/extensions/Xrandr.h>

#include "kova_logger.h"
#include "kova_platform_support.h"
#include "kova_x11_display.h"

namespace {

std::string atom_name(Display* display, Atom atom) {
    // None gives an empty name without asking the server.
    if (atom == None) return "";
    char* text = XGetAtomName(display, atom);
    std::string name = text ? text : "";
    if (text) XFree(text);
    return name;
}

// Edges that only touch do not overlap: a at x 0 width 1920 and b at x 1920 fail 1920 < 1920.
bool overlap(const XRRMonitorInfo& a, const XRRMonitorInfo& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Monitors defined by the user (xrandr --setmonitor) split the screen their
// own way; an output's automatic monitor under them would show it twice.
bool overlaps_user_monitor(const XRRMonitorInfo* infos, int count, const XRRMonitorInfo& automatic) {
    for (int i = 0; i < count; ++i) {
        if (!infos[i].automatic && overlap(infos[i], automatic)) return true;
    }
    return false;
}

std::vector<kova_x11_monitor> randr_monitors(Display* display, Window root) {
    std::vector<kova_x11_monitor> monitors;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Monitor queries need RandR 1.5; an older server or a missing extension yields an empty list,
    // and the caller falls back to the root window.
    if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
        major < 1 || (major == 1 && minor < 5))
        return monitors;
    // error_code() syncs first, so an X error from XRRGetMonitors is seen before infos is trusted.
    kova_x11_error_trap trap(display);
    int count = 0;
    XRRMonitorInfo* infos = XRRGetMonitors(display, root, True, &count);
    if (trap.error_code("XRRGetMonitors") != 0 || !infos) return monitors;
    for (int i = 0; i < count; ++i) {
        if (infos[i].automatic && overlaps_user_monitor(infos, count, infos[i])) continue;
        kova_x11_monitor monitor;
        // A monitor with no name atom takes its index plus one, so the third one gets 3.
        monitor.display_id =
            infos[i].name != None ? static_cast<uint32_t>(infos[i].name) : static_cast<uint32_t>(i + 1);
        monitor.name = atom_name(display, infos[i].name);
        monitor.x = infos[i].x;
        monitor.y = infos[i].y;
        monitor.width = infos[i].width;
        monitor.height = infos[i].height;
        monitor.primary = infos[i].primary;
        if (monitor.width <= 0 || monitor.height <= 0) continue;
        // The primary leads; the others keep the server's order.
        if (monitor.primary)
            monitors.insert(monitors.begin(), monitor);
        else
            monitors.push_back(monitor);
    }
    // Names were already copied into each monitor, so the array can go.
    XRRFreeMonitors(infos);
    return monitors;
}

}  // namespace

std::vector<kova_x11_monitor> kova_x11_read_monitors(Display* display) {
    Window root = DefaultRootWindow(display);
    std::vector<kova_x11_monitor> monitors = randr_monitors(display, root);
    if (!monitors.empty()) return monitors;
    kova_x11_monitor whole;
    whole.display_id = 1;
    whole.name = "root";
    whole.width = DisplayWidth(display, DefaultScreen(display));
    whole.height = DisplayHeight(display, DefaultScreen(display));
    whole.primary = true;
    return {whole};
}

std::vector<kova_screen> kova_x11_monitor_screens(const std::vector<kova_x11_monitor>& monitors) {
    // Every monitor gets scale 1.0, so points equal pixels.
    return kova_monitor_screens(monitors, [](const kova_x11_monitor&) { return 1.0; });
}

// The pointer points into `monitors` and is valid only while that vector is unchanged.
const kova_x11_monitor* kova_x11_find_monitor(const std::vector<kova_x11_monitor>& monitors, uint32_t display_id) {
    for (const auto& monitor : monitors) {
        if (monitor.display_id == display_id) return &monitor;
    }
    return nullptr;
}
