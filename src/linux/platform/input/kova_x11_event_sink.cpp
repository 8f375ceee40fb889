// The X11 sink: pointer, buttons, wheel and keys through XTest, and pen
// tablet points through a uinput tablet where the X server takes one.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "kova_click_count.h"
#include "kova_logger.h"
#include "kova_pen_driver.h"
#include "kova_platform_events.h"
#include "kova_uinput_tablet.h"
#include "kova_x11_display.h"
#include "kova_x11_event_sink.h"
#include "kova_x11_keycodes.h"
#include "kova_x11_keysyms.h"
#include "kova_x11_monitors.h"

namespace {

constexpr unsigned kLeftButton = 1;
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;
// Scroll deltas arrive already divided (one unit per 15 points of finger
// travel); three units make one wheel step, about the three lines X
// applications scroll per step.
constexpr double kScrollUnitsPerStep = 3.0;
// Magnify values are fractions of the current size; one Control+wheel step
// zooms most applications by about a tenth.
constexpr double kMagnifyPerStep = 0.1;
constexpr double kStepSlack = 1e-6;  // 0.1 summed ten times is a hair below 1.0
constexpr std::chrono::milliseconds kOriginLifetime{500};
constexpr int kMaxStepsPerEvent = 50;

class x11_event_sink : public kova_event_sink {
public:
    x11_event_sink(Display* display, std::unique_ptr<kova_pen_device> tablet)
        : m_display(display), m_pen(tablet ? std::make_unique<kova_pen_driver>(std::move(tablet)) : nullptr) {
        watch_server_changes();
    }

    ~x11_event_sink() override {
        release_held();
        std::lock_guard<std::mutex> lock(m_lock);
        m_pen.reset();
        kova_x11_close(m_display);
    }

    const char* name() const override { return "x11"; }
    bool lost() const override { return kova_x11_connection_lost(m_display); }

    void post(int, const kova_event& event) override {
        std::lock_guard<std::mutex> lock(m_lock);
        take_server_changes();
        switch (event.type) {
            case KOVA_EVENT_LEFT_MOUSE_DOWN:
            case KOVA_EVENT_LEFT_MOUSE_UP:
                if (kova_is_repeated_click(event)) return;
                if (!(is_tablet_point(event) && tablet_mouse_event(event))) pointer_event(event);
                break;
            case KOVA_EVENT_MOUSE_MOVED:
            case KOVA_EVENT_LEFT_MOUSE_DRAGGED:
                if (!(is_tablet_point(event) && tablet_mouse_event(event))) pointer_event(event);
                break;
            case KOVA_EVENT_TABLET_PROXIMITY: tablet_proximity(event); break;
            case KOVA_EVENT_SCROLL_WHEEL: scroll_event(event); break;
            case KOVA_EVENT_GESTURE: gesture_event(event); break;
            case KOVA_EVENT_KEY_DOWN:
            case KOVA_EVENT_KEY_UP: key_event(event); break;
            default:
                KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_HID, "event type %d not posted to X", event.type);
                return;
        }
        XFlush(m_display);
    }

    void release_held() override {
        std::lock_guard<std::mutex> lock(m_lock);
        for (unsigned button : m_held_buttons) XTestFakeButtonEvent(m_display, button, False, CurrentTime);
        for (KeyCode key : m_held_keys) XTestFakeKeyEvent(m_display, key, False, CurrentTime);
        if (!m_held_buttons.empty() || !m_held_keys.empty())
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "released %zu buttons and %zu keys held down",
                     m_held_buttons.size(), m_held_keys.size());
        m_held_buttons.clear();
        m_held_keys.clear();
        if (m_pen) m_pen->release();
        m_scroll_rest_x = m_scroll_rest_y = m_magnify_rest = 0.0;
        XSync(m_display, False);
    }

private:
    // Layout and keyboard changes arrive as events on this connection, so
    // that the next event after an xrandr or setxkbmap already uses them.
    void watch_server_changes() {
        const Window root = DefaultRootWindow(m_display);
        XSelectInput(m_display, root, StructureNotifyMask);
        int error_base;
        if (XRRQueryExtension(m_display, &m_randr_event_base, &error_base))
            XRRSelectInput(m_display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        int opcode, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(m_display, &opcode, &m_xkb_event_base, &error_base, &major, &minor))
            XkbSelectEvents(m_display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbNamesNotifyMask,
                            XkbNewKeyboardNotifyMask | XkbNamesNotifyMask);
        XFlush(m_display);
    }

    // Reads what arrived without waiting: any XKB notice means the keycodes
    // may have moved; anything else is the root or its monitors changing.
    void take_server_changes() {
        while (XEventsQueued(m_display, QueuedAfterReading) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (m_xkb_event_base >= 0 && event.type == m_xkb_event_base)
                m_keycodes.reset();
            else
                m_origin_read = false;
        }
    }

    static bool is_tablet_point(const kova_event& event) { return kova_pen_driver::is_tablet_point(event); }

    // Desktop points have their origin at the top left of the first screen
    // of the platform's list (the primary monitor); X root coordinates at
    // the root window's. Monitors and the root's size may change at any
    // time: they are read again after a RandR or root notice, and at the
    // latest when half a second old.
    void read_layout() {
        const auto now = std::chrono::steady_clock::now();
        if (m_origin_read && now - m_origin_time <= kOriginLifetime) return;
        std::vector<kova_x11_monitor> monitors = kova_x11_read_monitors(m_display);
        m_origin_x = monitors.empty() ? 0 : monitors.front().x;
        m_origin_y = monitors.empty() ? 0 : monitors.front().y;
        Window root;
        int x, y;
        unsigned width, height, border, depth;
        if (XGetGeometry(m_display, DefaultRootWindow(m_display), &root, &x, &y, &width, &height, &border, &depth)) {
            m_root_width = static_cast<int>(width);
            m_root_height = static_cast<int>(height);
        }
        m_origin_time = now;
        m_origin_read = true;
    }

    void primary_origin(int* x, int* y) {
        read_layout();
        *x = m_origin_x;
        *y = m_origin_y;
    }

    static int to_root(double origin, double point) {
        double value = std::round(origin + point);
        if (!(value >= -32768.0)) return -32768;  // also NaN
        return static_cast<int>(std::min(value, 32767.0));
    }

    void root_point(const kova_event& event, int* x, int* y) {
        int origin_x, origin_y;
        primary_origin(&origin_x, &origin_y);
        *x = to_root(origin_x, event.x);
        *y = to_root(origin_y, event.y);
    }

    void press(unsigned button) {
        if (!m_held_buttons.insert(button).second) return;
        XTestFakeButtonEvent(m_display, button, True, CurrentTime);
    }

    void release(unsigned button) {
        if (m_held_buttons.erase(button) == 0) return;  // a stray release would confuse X clients
        XTestFakeButtonEvent(m_display, button, False, CurrentTime);
    }

    void click(unsigned button, int count) {
        for (int i = 0; i < count; ++i) {
            XTestFakeButtonEvent(m_display, button, True, CurrentTime);
            XTestFakeButtonEvent(m_display, button, False, CurrentTime);
        }
    }

    void pointer_event(const kova_event& event) {
        if (event.has_location) {
            int x, y;
            root_point(event, &x, &y);
            XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
        }
        if (event.type == KOVA_EVENT_LEFT_MOUSE_DOWN) press(kLeftButton);
        if (event.type == KOVA_EVENT_LEFT_MOUSE_UP) release(kLeftButton);
    }

    // ---- pen tablet

    // The root pixel the XTest path would use, as the tablet's axis values for the root's current size.
    void pen_axes(const kova_event& event, int* axis_x, int* axis_y) {
        int x, y;
        root_point(event, &x, &y);
        *axis_x = kova_uinput_axis_value(x, m_root_width);
        *axis_y = kova_uinput_axis_value(y, m_root_height);
    }

    // False when there is no tablet: the event then drives the X pointer.
    bool tablet_mouse_event(const kova_event& event) {
        if (!m_pen) return false;
        int x, y;
        pen_axes(event, &x, &y);
        m_pen->point(event, x, y);
        return true;
    }

    void tablet_proximity(const kova_event& event) {
        if (!m_pen) return;  // X has no proximity: the pointer alone follows the pen
        int x, y;
        pen_axes(event, &x, &y);
        m_pen->proximity(event, x, y);
    }

    // ---- wheel and gestures

    // Takes whole steps out of `rest`, clicking `positive` or `negative` once
    // per step. A wild delta (a display record with absurd sizes) would
    // otherwise hold the receive path in a flood of clicks: beyond
    // kMaxStepsPerEvent the rest is dropped.
    void wheel_steps(double* rest, double step, unsigned positive, unsigned negative) {
        const double whole = std::trunc(*rest / step + (*rest >= 0 ? kStepSlack : -kStepSlack));
        if (whole == 0) return;
        if (std::fabs(whole) > kMaxStepsPerEvent) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_HID, "%.0f wheel steps in one event, %d posted", whole,
                     kMaxStepsPerEvent);
            click(whole > 0 ? positive : negative, kMaxStepsPerEvent);
            *rest = 0.0;
            return;
        }
        click(whole > 0 ? positive : negative, static_cast<int>(std::fabs(whole)));
        *rest -= whole * step;
    }

    void scroll_event(const kova_event& event) {
        const int64_t phase = event.integer_field(KOVA_FIELD_SCROLL_PHASE);
        if (phase == KOVA_PHASE_BEGAN || phase == KOVA_PHASE_ENDED) {
            m_scroll_rest_x = m_scroll_rest_y = 0.0;
            return;
        }
        const bool continuous = event.integer_field(KOVA_FIELD_SCROLL_IS_CONTINUOUS) != 0;
        const double step = continuous ? kScrollUnitsPerStep : 1.0;
        // Positive deltas scroll up and left, as a wheel turned away from the user.
        m_scroll_rest_y += static_cast<double>(event.integer_field(KOVA_FIELD_SCROLL_DELTA_AXIS_1));
        m_scroll_rest_x += static_cast<double>(event.integer_field(KOVA_FIELD_SCROLL_DELTA_AXIS_2));
        wheel_steps(&m_scroll_rest_y, step, kWheelUp, kWheelDown);
        wheel_steps(&m_scroll_rest_x, step, kWheelLeft, kWheelRight);
    }

    void gesture_event(const kova_event& event) {
        const int64_t kind = event.integer_field(KOVA_FIELD_GESTURE_KIND);
        if (kind == KOVA_GESTURE_KIND_ROTATE) {
            if (!m_rotation_logged)
                KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID,
                         "rotation gestures have no X11 counterpart and are not posted");
            m_rotation_logged = true;
            return;
        }
        if (kind != KOVA_GESTURE_KIND_MAGNIFY) return;
        const int64_t phase = event.integer_field(KOVA_FIELD_GESTURE_PHASE);
        // The ended event repeats the last value: it must not zoom twice.
        if (phase != KOVA_PHASE_CHANGED) {
            m_magnify_rest = 0.0;
            return;
        }
        m_magnify_rest += event.double_field(KOVA_FIELD_GESTURE_VALUE);
        if (std::fabs(m_magnify_rest) + kStepSlack < kMagnifyPerStep) return;
        if (event.has_location) pointer_event(event);  // zoom where the fingers are
        // Control with the wheel is the desktop's zoom.
        KeyCode control = XKeysymToKeycode(m_display, XK_Control_L);
        const bool hold = control != 0 && m_held_keys.count(control) == 0;
        if (hold) XTestFakeKeyEvent(m_display, control, True, CurrentTime);
        wheel_steps(&m_magnify_rest, kMagnifyPerStep, kWheelUp, kWheelDown);
        if (hold) XTestFakeKeyEvent(m_display, control, False, CurrentTime);
    }

    // ---- keys

    // The physical key, so that the desktop's own layout decides the
    // character; an event without one gets the US layout's key for its code.
    KeyCode keycode_for(const kova_event& event) {
        if (event.hid_usage != 0) {
            if (!m_keycodes) m_keycodes = std::make_unique<kova_x11_keycodes>(m_display);
            return static_cast<KeyCode>(m_keycodes->keycode_for_evdev(kova_evdev_key_for_hid_usage(event.hid_usage)));
        }
        const unsigned long keysym = kova_x11_keysym_for_mac_key(event.key_code);
        return keysym ? XKeysymToKeycode(m_display, keysym) : 0;
    }

    void key_event(const kova_event& event) {
        const KeyCode key = keycode_for(event);
        if (key == 0) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_HID, "key code %u (usage 0x%02x) has no X key, not posted",
                     event.key_code, event.hid_usage);
            return;
        }
        if (event.key_down)
            m_held_keys.insert(key);
        else
            m_held_keys.erase(key);
        XTestFakeKeyEvent(m_display, key, event.key_down ? True : False, CurrentTime);
    }

    std::mutex m_lock;  // one thread at a time on the connection
    Display* m_display;
    int m_randr_event_base = -1;
    int m_xkb_event_base = -1;
    bool m_origin_read = false;
    int m_origin_x = 0;
    int m_origin_y = 0;
    std::chrono::steady_clock::time_point m_origin_time;
    std::set<unsigned> m_held_buttons;
    std::set<KeyCode> m_held_keys;
    std::unique_ptr<kova_x11_keycodes> m_keycodes;  // read at the first key
    double m_scroll_rest_x = 0.0;
    double m_scroll_rest_y = 0.0;
    double m_magnify_rest = 0.0;
    bool m_rotation_logged = false;
    int m_root_width = 0;
    int m_root_height = 0;
    std::unique_ptr<kova_pen_driver> m_pen;  // null: the pen drives the X pointer
};

}  // namespace

std::shared_ptr<kova_event_sink> kova_event_sink_create_x11_with(const char* display_name,
                                                                 const kova_pen_tablet_seams& seams) {
    Display* display = kova_x11_open(display_name);
    if (!display) return nullptr;
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_HID, "X server %s has no XTEST extension",
                 DisplayString(display));
        kova_x11_close(display);
        return nullptr;
    }
    // Fake input must reach the desktop even while another client grabs the server.
    XTestGrabControl(display, True);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "X11 event sink on %s, XTEST %d.%d", DisplayString(display),
             major, minor);
    std::unique_ptr<kova_pen_device> tablet = kova_pen_tablet_for_x(display, seams);
    return std::make_shared<x11_event_sink>(display, std::move(tablet));
}

std::shared_ptr<kova_event_sink> kova_event_sink_create_x11(const char* display_name) {
    return kova_event_sink_create_x11_with(display_name, kova_pen_tablet_default_seams());
}
