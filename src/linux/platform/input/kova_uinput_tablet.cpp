// The uinput tablet's device: ioctls and writes on /dev/uinput.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kova_logger.h"
#include "kova_uinput_tablet.h"

namespace {

constexpr char kUinputPath[] = "/dev/uinput";
// Makes the unavailability warning appear once per process, across threads and across both failure
// points.
std::atomic<bool> g_unavailable_logged{false};

void log_unavailable(const char* what, int error) {
    if (g_unavailable_logged.exchange(true)) return;
    KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_HID,
             "%s %s failed: %s; pressure and tilt are unavailable, the pen drives the pointer "
             "(the udev rule %s gives the desktop's user %s)",
             what, kUinputPath, std::strerror(error), KOVA_UINPUT_UDEV_RULE, kUinputPath);
}

// Capability bits and axis ranges are set before UI_DEV_SETUP and UI_DEV_CREATE. The first failing
// ioctl stops the sequence and leaves its errno for the caller's log line.
bool create_device(int fd, const kova_uinput_tablet_description& description) {
    for (const kova_uinput_step& step : description.bits)
        if (ioctl(fd, step.request, step.value) < 0) return false;
    for (const uinput_abs_setup& axis : description.axes)
        if (ioctl(fd, UI_ABS_SETUP, &axis) < 0) return false;
    return ioctl(fd, UI_DEV_SETUP, &description.setup) >= 0 && ioctl(fd, UI_DEV_CREATE) >= 0;
}

// The event node the kernel gave the device: its input device in sysfs
// (named by UI_GET_SYSNAME) holds one "eventN" entry.
std::string event_node(int fd) {
    char name[64] = {};
    // The length passed keeps the last byte zero, so name stays terminated even when the kernel
    // fills the buffer.
    if (ioctl(fd, UI_GET_SYSNAME(sizeof name - 1), name) < 0) return {};
    const std::string folder = std::string("/sys/devices/virtual/input/") + name;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return {};
    std::string node;
    // Takes the first entry whose name starts with "event"; an empty result costs only the node in
    // the log line and in device_node().
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "event", 5) == 0) {
            node = std::string("/dev/input/") + entry->d_name;
            break;
        }
    }
    closedir(dir);
    return node;
}

}  // namespace

std::unique_ptr<kova_uinput_tablet> kova_uinput_tablet::open() {
    // Opened nonblocking, so a write that cannot complete fails instead of stalling; close-on-exec
    // keeps child processes from inheriting the descriptor.
    int fd = ::open(kUinputPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_unavailable("open", errno);
        return nullptr;
    }
    if (!create_device(fd, kova_uinput_tablet_describe())) {
        log_unavailable("creating a pen on", errno);
        ::close(fd);
        return nullptr;
    }
    // An unknown node is logged and kept empty, and the device is still returned.
    std::string node = event_node(fd);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "uinput pen tablet \"%s\" created (%s)", KOVA_UINPUT_TABLET_NAME,
             node.empty() ? "event node unknown" : node.c_str());
    return std::unique_ptr<kova_uinput_tablet>(new kova_uinput_tablet(fd, std::move(node)));
}

// The virtual device is destroyed before its descriptor is closed.
kova_uinput_tablet::~kova_uinput_tablet() {
    ioctl(m_fd, UI_DEV_DESTROY);
    ::close(m_fd);
}

bool kova_uinput_tablet::write(const std::vector<input_event>& records) {
    const size_t size = records.size() * sizeof(input_event);
    ssize_t written = ::write(m_fd, records.data(), size);
    // A short or failed write counts as refused and is not retried, so that action's records are
    // lost.
    if (written == static_cast<ssize_t>(size)) return true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_HID, "uinput write of %zu bytes: %zd (%s)", size, written,
             written < 0 ? std::strerror(errno) : "short");
    return false;
}
