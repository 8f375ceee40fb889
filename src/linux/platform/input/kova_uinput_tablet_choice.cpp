// Whether the pen goes through the uinput tablet: only when the X server
// being served takes the device as one of its XInput devices.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <thread>

#include "kova_logger.h"
#include "kova_uinput_tablet.h"

bool kova_x11_lists_input_device(Display* display, const std::string& name) {
    int opcode, event_base, error_base;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) return false;
    int major = 2, minor = 0;
    if (XIQueryVersion(display, &major, &minor) != Success) return false;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    bool listed = false;
    for (int i = 0; i < count && !listed; ++i) {
        const std::string device = devices[i].name ? devices[i].name : "";
        listed = device == name || device.rfind(name + " ", 0) == 0;
    }
    if (devices) XIFreeDeviceInfo(devices);
    return listed;
}

namespace {

const char* server_name(Display* display) { return display ? DisplayString(display) : "(none)"; }

}  // namespace

kova_pen_tablet_seams kova_pen_tablet_default_seams() {
    kova_pen_tablet_seams seams;
    seams.create = []() -> std::unique_ptr<kova_pen_device> { return kova_uinput_tablet::open(); };
    seams.x_lists = kova_x11_lists_input_device;
    return seams;
}

std::unique_ptr<kova_pen_device> kova_pen_tablet_for_x(Display* display, const kova_pen_tablet_seams& seams) {
    std::unique_ptr<kova_pen_device> tablet = seams.create();
    if (!tablet) return nullptr;
    // The X server adds the device when udev announces it: wait for that
    // here, so that the first stroke is not written to a device nobody reads.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + seams.wait;
    for (;;) {
        if (seams.x_lists(display, KOVA_UINPUT_TABLET_NAME)) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID,
                     "X server %s lists \"%s\" (after %lld ms): the pen draws with pressure and tilt",
                     server_name(display), KOVA_UINPUT_TABLET_NAME, static_cast<long long>(waited.count()));
            return tablet;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(seams.poll);
    }
    tablet.reset();
    KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_HID,
             "X server %s does not list \"%s\" within %lld ms (it does not read this machine's input devices, as "
             "Xvfb, Xvnc or a remote display): tablet removed, the pen drives the X pointer through XTest",
             server_name(display), KOVA_UINPUT_TABLET_NAME, static_cast<long long>(seams.wait.count()));
    return nullptr;
}
