// USB interfaces from udev: those present, and those that come and go.
// Used on the notification loop's thread only (after construction).
#pragma once

#include <functional>
#include <set>
#include <string>

struct udev;
struct udev_monitor;

class kova_x11_usb_watch {
public:
    // Lists the interfaces present and starts listening; without udev it
    // logs once and reports nothing.
    kova_x11_usb_watch();
    ~kova_x11_usb_watch();
    kova_x11_usb_watch(const kova_x11_usb_watch&) = delete;
    kova_x11_usb_watch& operator=(const kova_x11_usb_watch&) = delete;

    // Descriptor to poll; -1 without udev.
    int fd() const;
    // Reads one pending event; calls `changed` for an interface added or removed.
    void read_event(const std::function<void(bool added, const std::string& name)>& changed);
    // The interfaces present, by kernel name (e.g. "1-1:1.0").
    const std::set<std::string>& present() const { return m_present; }

private:
    void list_present();

    struct udev* m_udev = nullptr;
    struct udev_monitor* m_monitor = nullptr;
    std::set<std::string> m_present;
};
