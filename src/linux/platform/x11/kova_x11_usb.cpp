/*
 * Keeps the set of USB interfaces by kernel name: the constructor lists those present through a
 * udev enumeration after starting a netlink monitor filtered to usb_interface devices, and each
 * read_event turns one monitor event into an added or removed callback. Because the monitor is
 * enabled before the listing, an interface appearing meanwhile can be both listed and announced;
 * the set suppresses such duplicates. Without udev or its monitor, fd() is -1 and read_event does
 * nothing.
 */
#include "kova_x11_usb.h"

#include <libudev.h>

#include <cstring>

#include "kova_logger.h"

kova_x11_usb_watch::kova_x11_usb_watch() {
    m_udev = udev_new();
    if (!m_udev) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_ADB, "udev not available: USB interfaces are not reported");
        return;
    }
    // The "udev" source delivers events after udev has processed the device, not the kernel's raw
    // ones.
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor || udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_interface") < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_ADB,
                 "udev monitor not available: USB interface changes are not reported");
        // On any monitor failure it is dropped, so fd() is -1, but the present interfaces are
        // still listed below.
        if (m_monitor) udev_monitor_unref(m_monitor);
        m_monitor = nullptr;
    }
    list_present();
}

kova_x11_usb_watch::~kova_x11_usb_watch() {
    if (m_monitor) udev_monitor_unref(m_monitor);
    if (m_udev) udev_unref(m_udev);
}

int kova_x11_usb_watch::fd() const {
    return m_monitor ? udev_monitor_get_fd(m_monitor) : -1;
}

void kova_x11_usb_watch::list_present() {
    struct udev_enumerate* enumerate = udev_enumerate_new(m_udev);
    if (!enumerate) return;
    udev_enumerate_add_match_subsystem(enumerate, "usb");
    udev_enumerate_add_match_property(enumerate, "DEVTYPE", "usb_interface");
    udev_enumerate_scan_devices(enumerate);
    for (struct udev_list_entry* entry = udev_enumerate_get_list_entry(enumerate); entry;
         entry = udev_list_entry_get_next(entry)) {
        struct udev_device* device = udev_device_new_from_syspath(m_udev, udev_list_entry_get_name(entry));
        if (!device) continue;
        const char* name = udev_device_get_sysname(device);
        // Keyed by sysname; a name seen twice stays once in the set.
        if (name) m_present.insert(name);
        udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_ADB, "%zu USB interface(s) present", m_present.size());
}

void kova_x11_usb_watch::read_event(const std::function<void(bool added, const std::string& name)>& changed) {
    if (!m_monitor) return;
    // Receives one device per call; null when nothing is pending.
    struct udev_device* device = udev_monitor_receive_device(m_monitor);
    if (!device) return;
    const char* action = udev_device_get_action(device);
    const char* sysname = udev_device_get_sysname(device);
    std::string name = sysname ? sysname : "";
    if (action && !name.empty()) {
        // An add is reported only for a name not yet in the set and a remove only for one in it;
        // other actions such as bind or change are ignored.
        if (std::strcmp(action, "add") == 0 && m_present.insert(name).second) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_ADB, "device added, deviceName: %s", name.c_str());
            changed(true, name);
        } else if (std::strcmp(action, "remove") == 0 && m_present.erase(name) > 0) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_ADB, "device removed, deviceName: %s", name.c_str());
            changed(false, name);
        }
    }
    udev_device_unref(device);
}
