/*
 * Serves the platform from two X connections: m_query, shared by callers' threads under
 * m_query_mutex for screen lists, activity and still images, and m_events, used only on the main
 * loop's thread for root and RandR events, monitor polling and DPMS. kova_x11_platform_open opens
 * both on one server and then open() selects events and records the starting screens and power
 * level. run_main_loop waits on the event connection and, when present, the udev descriptor;
 * on_wakeup drains events, diffs the monitor list to notify reconfiguration observers and polls
 * DPMS once a second. Streams get a frame source built from the display name, paced by
 * kova_paced_stream. Losing either connection stops the loop.
 */
#include "kova_x11_platform.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "kova_logger.h"
#include "kova_platform_support.h"
#include "kova_x11_display.h"
#include "kova_x11_monitors.h"
#include "kova_x11_power.h"
#include "kova_x11_stream.h"
#include "kova_x11_usb.h"

// kova_x11_power_message_for relies on DPMS levels being numbered from On at 0 to Off at 3.
static_assert(DPMSModeOn == 0 && DPMSModeOff == 3, "kova_x11_power_message_for counts DPMS levels this way");

namespace {

// Period of the fallback monitor read and of the DPMS poll in on_wakeup.
constexpr auto KOVA_X11_POLL_PERIOD = std::chrono::seconds(1);

class x11_platform final : public kova_platform {
public:
    // The name is kept so frame sources reach the same server as m_query, and for logs.
    x11_platform(Display* query, Display* events)
        : m_query(query), m_events(events), m_display_name(DisplayString(query)) {}

    // kova_x11_close also drops each connection's lost mark before freeing it.
    ~x11_platform() override {
        kova_x11_close(m_events);
        kova_x11_close(m_query);
    }

    void open();

    const char* name() const override { return "x11"; }
    int get_screens(std::vector<kova_screen>* screens) override;
    bool is_display_active(uint32_t display_id) override;
    int is_zoomed(bool* zoomed) override {
        *zoomed = false;  // X has no window-server magnification to ask about
        return KOVA_PLATFORM_OK;
    }
    std::unique_ptr<kova_display_stream> create_display_stream(uint32_t display_id, size_t width, size_t height,
                                                               uint32_t pixel_format,
                                                               const kova_stream_properties& properties,
                                                               kova_stream_handler handler) override;
    int create_display_image(uint32_t display_id, kova_display_image* image) override;
    kova_subscription subscribe_reconfiguration(kova_reconfiguration_observer observer) override {
        return m_reconfiguration_observers.subscribe(std::move(observer));
    }
    kova_subscription subscribe_power(kova_power_observer observer) override {
        return m_power_observers.subscribe(std::move(observer));
    }
    kova_subscription subscribe_usb(kova_usb_observer observer) override;
    // Either connection breaking counts, since both lead to the same server.
    bool desktop_lost() override { return kova_x11_connection_lost(m_query) || kova_x11_connection_lost(m_events); }
    void run_main_loop() override;
    void stop_main_loop() override { m_loop.stop(); }

private:
    bool find_monitor(uint32_t display_id, kova_x11_monitor* monitor);
    CARD16 dpms_level(Display* display);
    void drain_events();
    void on_wakeup();
    void check_monitors();
    void check_power();

    Display* m_query;   // answers get_screens, images and activity; any thread, under m_query_mutex
    Display* m_events;  // RandR events and polling; the loop's thread only
    std::string m_display_name;
    std::mutex m_query_mutex;
    kova_main_loop m_loop;

    // -1 means RandR is absent; drain_events matches RandR event types only when this is 0 or
    // more.
    int m_randr_event_base = -1;
    bool m_has_dpms = false;
    // The loop's thread only:
    bool m_check_now = false;
    std::chrono::steady_clock::time_point m_last_poll;
    std::vector<kova_screen> m_screens;
    // Last level reported; check_power changes it only when a message goes out.
    CARD16 m_power_level = DPMSModeOn;
    kova_x11_usb_watch m_usb;

    kova_observer_list<kova_reconfiguration_observer> m_reconfiguration_observers;
    kova_observer_list<kova_power_observer> m_power_observers;
    kova_observer_list<kova_usb_observer> m_usb_observers;
};

// Must run before run_main_loop: it selects the events the loop waits for and records the starting
// state it compares against.
void x11_platform::open() {
    // `xrandr --setmonitor` sends no RandR event, only a ConfigureNotify of the root window.
    XSelectInput(m_events, DefaultRootWindow(m_events), StructureNotifyMask);
    int error_base = 0;
    if (XRRQueryExtension(m_events, &m_randr_event_base, &error_base)) {
        XRRSelectInput(m_events, DefaultRootWindow(m_events),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
        m_randr_event_base = -1;
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "RandR not available: the root window is one screen");
    }
    int dpms_event = 0, dpms_error = 0;
    // The extension alone is not enough; the server must also report the display as DPMS capable.
    m_has_dpms = DPMSQueryExtension(m_events, &dpms_event, &dpms_error) && DPMSCapable(m_events);
    if (!m_has_dpms)
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "DPMS not available: display power is not reported");
    else
        m_power_level = dpms_level(m_events);
    // Starting list, so the first check_monitors reports only changes made after open.
    m_screens = kova_x11_monitor_screens(kova_x11_read_monitors(m_events));
    m_last_poll = std::chrono::steady_clock::now();
    // Sends the event selections; nothing here waits for a reply.
    XFlush(m_events);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "x11 platform on %s: %zu screen(s)",
             m_display_name.c_str(), m_screens.size());
}

// A failed query or disabled DPMS reads as On, so the display then counts as powered.
CARD16 x11_platform::dpms_level(Display* display) {
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled) || !enabled) return DPMSModeOn;
    return level;
}

// Reads a fresh list each time under the lock; ids are name atoms, so a monitor is found by id
// even after others changed.
bool x11_platform::find_monitor(uint32_t display_id, kova_x11_monitor* monitor) {
    std::lock_guard<std::mutex> lock(m_query_mutex);
    auto monitors = kova_x11_read_monitors(m_query);
    const kova_x11_monitor* found = kova_x11_find_monitor(monitors, display_id);
    if (!found) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "no X monitor with display id %u", display_id);
        return false;
    }
    *monitor = *found;
    return true;
}

int x11_platform::get_screens(std::vector<kova_screen>* screens) {
    std::lock_guard<std::mutex> lock(m_query_mutex);
    // A lost connection answers with an empty list and an error instead of making calls on it.
    if (kova_x11_connection_lost(m_query)) {
        screens->clear();
        return KOVA_PLATFORM_ERROR;
    }
    *screens = kova_x11_monitor_screens(kova_x11_read_monitors(m_query));
    return KOVA_PLATFORM_OK;
}

bool x11_platform::is_display_active(uint32_t display_id) {
    std::lock_guard<std::mutex> lock(m_query_mutex);
    // The DPMS level belongs to the whole server, so every existing monitor is active or inactive
    // together; without DPMS, existing means active.
    auto monitors = kova_x11_read_monitors(m_query);
    if (!kova_x11_find_monitor(monitors, display_id)) return false;
    return !m_has_dpms || dpms_level(m_query) == DPMSModeOn;
}

std::unique_ptr<kova_display_stream> x11_platform::create_display_stream(uint32_t display_id, size_t width,
                                                                         size_t height, uint32_t pixel_format,
                                                                         const kova_stream_properties& properties,
                                                                         kova_stream_handler handler) {
    // Only BGRA is produced, matching the 32-bit layout the capture code accepts.
    if (pixel_format != KOVA_PIXEL_FORMAT_BGRA) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "pixel format 0x%08x not supported", pixel_format);
        return nullptr;
    }
    kova_x11_monitor monitor;
    if (!find_monitor(display_id, &monitor)) return nullptr;
    // Screens have scale 1, so a stream at the display's own size is all there is to ask for.
    if (width != static_cast<size_t>(monitor.width) || height != static_cast<size_t>(monitor.height)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "display %u is %dx%d pixels, stream of %zux%zu not supported", display_id, monitor.width,
                 monitor.height, width, height);
        return nullptr;
    }
    // The source is given the display name and the monitor's geometry, not m_query, so capture
    // does not take m_query_mutex.
    auto source = kova_x11_open_frame_source(m_display_name, monitor, properties.show_cursor);
    if (!source) return nullptr;
    std::string label = "x11/" + monitor.name;
    return std::make_unique<kova_paced_stream>(label, std::move(source), properties.minimum_frame_time,
                                               std::move(handler));
}

int x11_platform::create_display_image(uint32_t display_id, kova_display_image* image) {
    std::lock_guard<std::mutex> lock(m_query_mutex);
    auto monitors = kova_x11_read_monitors(m_query);
    const kova_x11_monitor* monitor = kova_x11_find_monitor(monitors, display_id);
    if (!monitor) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "no X monitor with display id %u", display_id);
        return KOVA_PLATFORM_NOT_FOUND;
    }
    // The trap syncs in error_code(), so a failing XGetImage is reported here and not to the
    // process-wide handler.
    kova_x11_error_trap trap(m_query);
    XImage* captured =
        XGetImage(m_query, DefaultRootWindow(m_query), monitor->x, monitor->y, static_cast<unsigned>(monitor->width),
                  static_cast<unsigned>(monitor->height), AllPlanes, ZPixmap);
    if (trap.error_code("XGetImage") != 0 || !captured) {
        if (captured) XDestroyImage(captured);
        return KOVA_PLATFORM_ERROR;
    }
    // Only 32-bit little-endian pixels with these masks are accepted: in memory each pixel is
    // blue, green, red, then an unused byte, which is BGRA once that byte is set.
    if (captured->bits_per_pixel != 32 || captured->byte_order != LSBFirst || captured->red_mask != 0xFF0000 ||
        captured->green_mask != 0xFF00 || captured->blue_mask != 0xFF) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "image format not supported: %d bits per pixel",
                 captured->bits_per_pixel);
        XDestroyImage(captured);
        return KOVA_PLATFORM_UNSUPPORTED;
    }
    image->width = static_cast<size_t>(monitor->width);
    image->height = static_cast<size_t>(monitor->height);
    // Rows are packed, while bytes_per_line may include padding, hence the copy row by row; 1920
    // pixels make 7680 bytes per row.
    image->bytes_per_row = image->width * 4;
    image->bits_per_pixel = 32;
    image->data.resize(image->bytes_per_row * image->height);
    for (size_t row = 0; row < image->height; ++row) {
        uint8_t* target = &image->data[row * image->bytes_per_row];
        std::memcpy(target, captured->data + row * static_cast<size_t>(captured->bytes_per_line), image->bytes_per_row);
        for (size_t x = 0; x < image->width; ++x) target[x * 4 + 3] = 0xFF;  // X leaves this byte undefined
    }
    XDestroyImage(captured);
    return KOVA_PLATFORM_OK;
}

// The wrapper drops changes until the posted task has reported the present interfaces; both run on
// the loop's thread, so a change before arming is already in present() and none is reported twice.
kova_subscription x11_platform::subscribe_usb(kova_usb_observer observer) {
    // The interfaces present first, then every change after them; both on the loop's thread.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    kova_subscription token = m_usb_observers.subscribe([armed, observer](bool added, const std::string& name) {
        if (armed->load()) observer(added, name);
    });
    std::weak_ptr<void> weak_token = token;
    m_loop.post([this, weak_token, armed, observer] {
        for (const auto& name : m_usb.present()) {
            // Checked before each name because an observer may drop its subscription midway; a
            // dropped token ends the listing.
            if (!weak_token.lock()) return;
            observer(true, name);
        }
        armed->store(true);
    });
    return token;
}

// XRRUpdateConfiguration keeps Xlib's cached screen size current, which the root fallback in
// kova_x11_read_monitors reads through DisplayWidth and DisplayHeight.
void x11_platform::drain_events() {
    while (XPending(m_events) > 0) {
        XEvent event;
        XNextEvent(m_events, &event);
        if (m_randr_event_base >= 0 &&
            (event.type == m_randr_event_base + RRScreenChangeNotify || event.type == m_randr_event_base + RRNotify)) {
            XRRUpdateConfiguration(&event);
            m_check_now = true;
        } else if (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(m_events)) {
            XRRUpdateConfiguration(&event);
            m_check_now = true;
        }
    }
}

void x11_platform::check_monitors() {
    // Read on m_events, which only this thread uses, so no lock is taken.
    std::vector<kova_screen> screens = kova_x11_monitor_screens(kova_x11_read_monitors(m_events));
    std::vector<kova_screen_change> changes = kova_screen_changes(m_screens, screens);
    // The new list is kept even when nothing changed, so the next comparison starts from it.
    m_screens = std::move(screens);
    if (!changes.empty()) kova_notify_reconfiguration(m_reconfiguration_observers, changes);
}

void x11_platform::check_power() {
    CARD16 level = dpms_level(m_events);
    kova_x11_power_message message;
    // When no message is due, m_power_level keeps its old value and the next poll compares against
    // that.
    if (!kova_x11_power_message_for(m_power_level, level, &message)) return;
    m_power_level = level;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "message_type: %x", message.type);
    m_power_observers.notify(message.type, message.has_argument, message.state_flags);
}

// Monitor changes come as RandR events or a root ConfigureNotify; the list is
// also read once a second in case a change comes with neither.
void x11_platform::on_wakeup() {
    // Checked first: calls on a lost connection do nothing, so draining or polling would only
    // report stale state.
    if (desktop_lost()) {
        // Nothing more comes from this server: whoever opened this backend opens a new one.
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "x11 platform: X server %s gone",
                 m_display_name.c_str());
        m_loop.stop();
        return;
    }
    drain_events();
    auto now = std::chrono::steady_clock::now();
    // Events arriving 0.3 s after a poll trigger a monitor check at once, while DPMS waits for the
    // full second.
    bool due = now - m_last_poll >= KOVA_X11_POLL_PERIOD;
    if (due || m_check_now) {
        m_check_now = false;
        check_monitors();
    }
    if (due) {
        m_last_poll = now;
        if (m_has_dpms) check_power();
    }
    // Sends anything queued during this wakeup so the server is not kept waiting.
    XFlush(m_events);
}

void x11_platform::run_main_loop() {
    std::vector<kova_loop_source> sources;
    // This source only drains events; the checks they call for run in on_wakeup.
    sources.push_back({ConnectionNumber(m_events), [this] { drain_events(); }});
    // A negative descriptor means no udev watch, and USB changes are then never reported.
    if (m_usb.fd() >= 0) {
        sources.push_back(
            {m_usb.fd(), [this] {
                 m_usb.read_event([this](bool added, const std::string& name) { m_usb_observers.notify(added, name); });
             }});
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "x11 platform loop runs");
    m_loop.run(sources, 250, [this] { on_wakeup(); });
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "x11 platform loop ended");
}

}  // namespace

// The event connection uses the name the first connection resolved, so both reach the same server
// even when $DISPLAY was unset.
std::unique_ptr<kova_platform> kova_x11_platform_open() {
    Display* query = kova_x11_open();
    if (!query) return nullptr;
    Display* events = kova_x11_open(DisplayString(query));
    if (!events) {
        kova_x11_close(query);
        return nullptr;
    }
    auto platform = std::make_unique<x11_platform>(query, events);
    // open() runs before the platform is returned, so callers always get selected events and a
    // starting screen list.
    platform->open();
    return platform;
}

// A plain XOpenDisplay, without the lost-connection handling of kova_x11_open, since the
// connection is closed at once; kova_x11_init still installs the process-wide handlers.
bool kova_x11_display_reachable() {
    kova_x11_init();
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}
