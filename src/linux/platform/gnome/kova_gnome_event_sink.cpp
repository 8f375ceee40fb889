// The GNOME sink: pointer, buttons, smooth scroll and keys through mutter's
// RemoteDesktop, on a session of its own whose screen cast records every
// monitor (nobody reads those streams: they give absolute positions a
// monitor to be relative to). The session opens with the first event and
// closes when the client that drove it goes away (release_held), so GNOME
// shows its remote-control indicator only while a device is in use. Pen
// points go to the uinput tablet instead where mutter reads one.
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "kova_click_count.h"
#include "kova_gnome_bus.h"
#include "kova_gnome_keys.h"
#include "kova_gnome_monitors.h"
#include "kova_gnome_pen.h"
#include "kova_gnome_platform.h"
#include "kova_gnome_screencast.h"
#include "kova_hid_keys.h"
#include "kova_logger.h"
#include "kova_pen_driver.h"
#include "kova_platform_events.h"

namespace {

constexpr const char* KOVA_RD_SESSION = "org.gnome.Mutter.RemoteDesktop.Session";
// NotifyPointerAxis: 10.0 is one wheel step. Scroll deltas arrive divided
// (one unit per 15 points of finger travel) and three of them make a step.
constexpr double kAxisPerStep = 10.0;
constexpr double kScrollUnitsPerStep = 3.0;
constexpr uint32_t kAxisFinish = 1;
constexpr uint32_t kAxisSourceWheel = 2;
constexpr uint32_t kAxisSourceFinger = 4;
// Magnify values are fractions of the current size; one Control+wheel step
// zooms most applications by about a tenth.
constexpr double kMagnifyPerStep = 0.1;
constexpr double kStepSlack = 1e-6;
constexpr int kMaxStepsPerEvent = 50;
constexpr auto kMonitorLifetime = std::chrono::milliseconds(500);

class gnome_event_sink : public kova_event_sink {
public:
    explicit gnome_event_sink(kova_gnome_pen_seams pen_seams) : m_pen_seams(std::move(pen_seams)) {}
    ~gnome_event_sink() override {
        release_held();
        std::lock_guard<std::mutex> lock(m_lock);
        close_session();
    }

    const char* name() const override { return "gnome"; }

    void post(int, const kova_event& event) override {
        std::lock_guard<std::mutex> lock(m_lock);
        switch (event.type) {
            case KOVA_EVENT_LEFT_MOUSE_DOWN:
            case KOVA_EVENT_LEFT_MOUSE_UP:
            case KOVA_EVENT_MOUSE_MOVED:
            case KOVA_EVENT_LEFT_MOUSE_DRAGGED:
                // Wayland clients count clicks by time, as X clients do.
                if (kova_is_repeated_click(event)) return;
                if (!(kova_pen_driver::is_tablet_point(event) && pen_event(event))) pointer_event(event);
                break;
            case KOVA_EVENT_TABLET_PROXIMITY: pen_proximity(event); break;
            case KOVA_EVENT_SCROLL_WHEEL: scroll_event(event); break;
            case KOVA_EVENT_GESTURE: gesture_event(event); break;
            case KOVA_EVENT_KEY_DOWN:
            case KOVA_EVENT_KEY_UP: key_event(event); break;
            default:
                KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_HID, "event type %d not posted to GNOME", event.type);
        }
    }

    void release_held() override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_pen) m_pen->release();
        if (session_open()) {
            for (uint32_t button : m_held_buttons) notify("NotifyPointerButton", "ib", static_cast<int>(button), 0);
            for (uint32_t key : m_held_keys) notify("NotifyKeyboardKeycode", "ub", key, 0);
            if (!m_held_buttons.empty() || !m_held_keys.empty())
                KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "released %zu buttons and %zu keys held down",
                         m_held_buttons.size(), m_held_keys.size());
        }
        m_held_buttons.clear();
        m_held_keys.clear();
        m_magnify_rest = 0.0;
        // mutter drops the session's virtual devices with it, and GNOME its indicator.
        close_session();
    }

private:
    // ---- the session

    bool session_open() const { return !m_session.empty() && !(m_cast && m_cast->closed()); }

    // The bus with mutter on it; a desktop that does not answer is logged and tried again later.
    bool bus_ready() {
        if (m_bus) return true;
        auto now = std::chrono::steady_clock::now();
        if (m_bus_tried && now - m_bus_last_try < std::chrono::seconds(3)) return false;
        m_bus_tried = true;
        m_bus_last_try = now;
        auto bus = kova_gnome_bus::open(false);
        if (bus && bus->name_has_owner(KOVA_MUTTER_REMOTE_DESKTOP)) {
            m_bus = std::move(bus);
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "GNOME event sink reaches mutter's remote desktop");
            // Once per sink, as the X11 sink does when it opens: a tablet mutter did not take stays gone.
            if (!m_pen_decided) {
                m_pen_decided = true;
                std::unique_ptr<kova_pen_device> tablet = kova_pen_tablet_for_gnome(m_bus.get(), m_pen_seams, &m_mapping);
                if (tablet) {
                    m_pen_node = tablet->device_node();
                    m_pen = std::make_unique<kova_pen_driver>(std::move(tablet));
                }
            }
            return true;
        }
        if (now - m_bus_last_error >= std::chrono::seconds(60) || !m_bus_error_logged) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_HID,
                     "mutter's remote desktop does not answer: input is not posted; trying again");
            m_bus_last_error = now;
            m_bus_error_logged = true;
        }
        return false;
    }

    void close_session() {
        if (!m_bus) return;
        if (!m_session.empty() && !(m_cast && m_cast->closed()))
            kova_gnome_call_simple(m_bus.get(), KOVA_MUTTER_REMOTE_DESKTOP, m_session, KOVA_RD_SESSION, "Stop",
                                   nullptr);
        m_cast.reset();
        m_streams.clear();
        m_session.clear();
    }

    // The monitors, read again when older than half a second. A new set of
    // monitors counts in m_monitor_sets (the session's streams follow it),
    // any change of their places in m_layouts (the pen's mapping follows it).
    void refresh_monitors() {
        auto now = std::chrono::steady_clock::now();
        if (m_monitors_read && now - m_monitors_time < kMonitorLifetime) return;
        std::vector<kova_gnome_monitor> monitors;
        if (!kova_gnome_read_monitors(m_bus.get(), &monitors)) return;
        m_monitors_time = now;
        m_monitors_read = true;
        auto connectors = [](const std::vector<kova_gnome_monitor>& list) {
            std::set<std::string> names;
            for (const auto& monitor : list) names.insert(monitor.connector);
            return names;
        };
        auto places = [](const std::vector<kova_gnome_monitor>& list) {
            std::vector<std::tuple<std::string, int, int, int, int>> all;
            for (const auto& monitor : list)
                all.emplace_back(monitor.connector, monitor.x, monitor.y, monitor.width, monitor.height);
            return all;
        };
        if (connectors(monitors) != connectors(m_monitors)) ++m_monitor_sets;
        if (places(monitors) != places(m_monitors)) ++m_layouts;
        m_monitors = std::move(monitors);
    }

    bool open_session() {
        m_session = kova_gnome_call_for_path(m_bus.get(), KOVA_MUTTER_REMOTE_DESKTOP, "/org/gnome/Mutter/RemoteDesktop",
                                             KOVA_MUTTER_REMOTE_DESKTOP, "CreateSession", nullptr);
        if (m_session.empty()) return false;
        std::string id;
        m_bus->run([&](sd_bus* bus) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            char* text = nullptr;
            int r = sd_bus_get_property_string(bus, KOVA_MUTTER_REMOTE_DESKTOP, m_session.c_str(), KOVA_RD_SESSION,
                                               "SessionId", &error, &text);
            if (r < 0) kova_gnome_log_call_error("reading SessionId", &error, r);
            if (text) id = text;
            free(text);
            sd_bus_error_free(&error);
            return r;
        });
        if (!id.empty()) m_cast = kova_gnome_screencast::create(m_bus.get(), id);
        bool ok = m_cast != nullptr;
        for (const auto& monitor : m_monitors) {
            if (!ok) break;
            std::string stream = m_cast->record_monitor(monitor.connector, KOVA_GNOME_CURSOR_HIDDEN);
            ok = !stream.empty();
            m_streams[monitor.connector] = stream;
        }
        ok = ok && kova_gnome_call_simple(m_bus.get(), KOVA_MUTTER_REMOTE_DESKTOP, m_session, KOVA_RD_SESSION, "Start",
                                          nullptr) == KOVA_PLATFORM_OK;
        if (!ok) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_HID, "remote desktop session could not start");
            close_session();
            return false;
        }
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "remote desktop session %s on %zu monitor(s)",
                 m_session.c_str(), m_monitors.size());
        return true;
    }

    // A session whose streams cover today's monitors; false (logged) when mutter refuses one.
    bool ready() {
        if (!bus_ready()) return false;
        refresh_monitors();
        const bool changed = m_session_monitor_set != m_monitor_sets;
        if (session_open() && !changed) return true;
        if (!m_session.empty()) {
            // The monitors changed (or mutter closed the session): held keys do not survive it.
            m_held_buttons.clear();
            m_held_keys.clear();
            close_session();
        }
        auto now = std::chrono::steady_clock::now();
        if (m_failed && now - m_last_attempt < std::chrono::seconds(1)) return false;  // no storm of tries
        m_last_attempt = now;
        m_session_monitor_set = m_monitor_sets;
        m_failed = !open_session();
        return !m_failed;
    }

    static int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        if (error) kova_gnome_log_call_error(static_cast<const char*>(userdata), error, -EIO);
        return 0;
    }

    // Sends one notification (numbers only) without waiting; mutter's refusal is logged when it comes.
    template <typename... Args>
    void notify(const char* member, const char* types, Args... args) {
        std::string session = m_session;
        m_bus->post([session, member, types, args...](sd_bus* bus) {
            if (!bus) return;
            int r = sd_bus_call_method_async(bus, nullptr, KOVA_MUTTER_REMOTE_DESKTOP, session.c_str(),
                                             KOVA_RD_SESSION, member, &gnome_event_sink::on_reply,
                                             const_cast<char*>(member), types, args...);
            if (r < 0) kova_gnome_log_call_error(member, nullptr, r);
        });
    }

    // ---- pointer

    // Desktop points (origin at the primary's top left) to a monitor's stream pixels.
    bool stream_point(double x, double y, std::string* stream, double* stream_x, double* stream_y) {
        if (m_monitors.empty()) return false;
        const kova_gnome_monitor& primary = m_monitors.front();
        double layout_x = primary.x + x, layout_y = primary.y + y;
        const kova_gnome_monitor* target = nullptr;
        double best = INFINITY;
        for (const auto& monitor : m_monitors) {
            // Outside every monitor the nearest one takes the point, at its edge.
            double dx = std::max({monitor.x - layout_x, 0.0, layout_x - (monitor.x + monitor.width - 1)});
            double dy = std::max({monitor.y - layout_y, 0.0, layout_y - (monitor.y + monitor.height - 1)});
            double distance = dx * dx + dy * dy;
            if (distance < best) {
                best = distance;
                target = &monitor;
            }
        }
        auto found = m_streams.find(target->connector);
        if (found == m_streams.end()) return false;
        *stream = found->second;
        double local_x = std::clamp(layout_x - target->x, 0.0, static_cast<double>(target->width) - 1e-3);
        double local_y = std::clamp(layout_y - target->y, 0.0, static_cast<double>(target->height) - 1e-3);
        *stream_x = local_x * target->scale;
        *stream_y = local_y * target->scale;
        return true;
    }

    void move_to(const kova_event& event) {
        std::string stream;
        double x = 0, y = 0;
        if (!std::isfinite(event.x) || !std::isfinite(event.y) || !stream_point(event.x, event.y, &stream, &x, &y))
            return;
        // The stream path travels as text: the queued call keeps its own copy.
        auto path = std::make_shared<std::string>(stream);
        m_bus->post([session = m_session, path, x, y](sd_bus* bus) {
            if (!bus) return;
            int r = sd_bus_call_method_async(
                bus, nullptr, KOVA_MUTTER_REMOTE_DESKTOP, session.c_str(), KOVA_RD_SESSION,
                "NotifyPointerMotionAbsolute", &gnome_event_sink::on_reply,
                const_cast<char*>("NotifyPointerMotionAbsolute"), "sdd", path->c_str(), x, y);
            if (r < 0) kova_gnome_log_call_error("NotifyPointerMotionAbsolute", nullptr, r);
        });
    }

    void pointer_event(const kova_event& event) {
        if (!ready()) return;
        if (event.has_location) move_to(event);
        if (event.type == KOVA_EVENT_LEFT_MOUSE_DOWN && m_held_buttons.insert(BTN_LEFT).second)
            notify("NotifyPointerButton", "ib", static_cast<int>(BTN_LEFT), 1);
        // A stray release would confuse clients.
        if (event.type == KOVA_EVENT_LEFT_MOUSE_UP && m_held_buttons.erase(BTN_LEFT) > 0)
            notify("NotifyPointerButton", "ib", static_cast<int>(BTN_LEFT), 0);
    }

    // ---- pen tablet

    // The layout point of a desktop point as the tablet's axis values: on the
    // monitor mutter maps the tablet to, else across the whole layout.
    bool pen_axes(const kova_event& event, int* axis_x, int* axis_y) {
        refresh_monitors();
        if (m_monitors.empty() || !std::isfinite(event.x) || !std::isfinite(event.y)) return false;
        if (m_mapping_layout != m_layouts) {
            // The monitors moved: mutter maps the tablet anew.
            kova_gnome_tablet_mapping mapping = m_pen_seams.mapping(m_bus.get(), m_pen_node);
            if (mapping.answer == kova_gnome_tablet_mapping::state::mapped ||
                mapping.answer == kova_gnome_tablet_mapping::state::unmapped)
                m_mapping = mapping;
            m_mapping_layout = m_layouts;
        }
        int left = 0, top = 0, width = 0, height = 0;
        if (m_mapping.answer == kova_gnome_tablet_mapping::state::mapped) {
            left = m_mapping.x;
            top = m_mapping.y;
            width = m_mapping.width;
            height = m_mapping.height;
        } else {
            // mutter's layout starts at 0,0; an unmapped tablet spans all of it.
            for (const auto& monitor : m_monitors) {
                width = std::max(width, monitor.x + monitor.width);
                height = std::max(height, monitor.y + monitor.height);
            }
        }
        const kova_gnome_monitor& primary = m_monitors.front();
        *axis_x = kova_gnome_pen_axis(primary.x + event.x, left, width);
        *axis_y = kova_gnome_pen_axis(primary.y + event.y, top, height);
        return true;
    }

    // False when there is no tablet: the event then drives the remote pointer.
    bool pen_event(const kova_event& event) {
        if (!bus_ready() || !m_pen) return false;
        int x, y;
        if (!pen_axes(event, &x, &y)) return false;
        m_pen->point(event, x, y);
        return true;
    }

    void pen_proximity(const kova_event& event) {
        if (!bus_ready() || !m_pen) return;  // the remote pointer has no proximity: it alone follows the pen
        int x = 0, y = 0;
        if (event.has_location) pen_axes(event, &x, &y);
        m_pen->proximity(event, x, y);
    }

    // ---- scroll and gestures

    void scroll_event(const kova_event& event) {
        if (!ready()) return;
        const int64_t phase = event.integer_field(KOVA_FIELD_SCROLL_PHASE);
        const bool continuous = event.integer_field(KOVA_FIELD_SCROLL_IS_CONTINUOUS) != 0;
        const uint32_t source = continuous ? kAxisSourceFinger : kAxisSourceWheel;
        if (phase == KOVA_PHASE_BEGAN) return;
        if (phase == KOVA_PHASE_ENDED) {
            // Kinetic scrolling in clients starts from here.
            if (continuous) notify("NotifyPointerAxis", "ddu", 0.0, 0.0, kAxisFinish | source);
            return;
        }
        const double per_unit = kAxisPerStep / (continuous ? kScrollUnitsPerStep : 1.0);
        // Positive deltas scroll up and left, as a wheel turned away from the user; Wayland counts down and right.
        double dy = -static_cast<double>(event.integer_field(KOVA_FIELD_SCROLL_DELTA_AXIS_1)) * per_unit;
        double dx = -static_cast<double>(event.integer_field(KOVA_FIELD_SCROLL_DELTA_AXIS_2)) * per_unit;
        const double limit = kMaxStepsPerEvent * kAxisPerStep;
        if (std::fabs(dx) > limit || std::fabs(dy) > limit) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_HID, "scroll of %.0f, %.0f in one event, clamped", dx, dy);
            dx = std::clamp(dx, -limit, limit);
            dy = std::clamp(dy, -limit, limit);
        }
        if (dx != 0.0 || dy != 0.0) notify("NotifyPointerAxis", "ddu", dx, dy, source);
    }

    void gesture_event(const kova_event& event) {
        const int64_t kind = event.integer_field(KOVA_FIELD_GESTURE_KIND);
        if (kind == KOVA_GESTURE_KIND_ROTATE) {
            if (!m_rotation_logged)
                KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID,
                         "rotation gestures have no remote desktop counterpart and are not posted");
            m_rotation_logged = true;
            return;
        }
        if (kind != KOVA_GESTURE_KIND_MAGNIFY) return;
        // The ended event repeats the last value: it must not zoom twice.
        if (event.integer_field(KOVA_FIELD_GESTURE_PHASE) != KOVA_PHASE_CHANGED) {
            m_magnify_rest = 0.0;
            return;
        }
        m_magnify_rest += event.double_field(KOVA_FIELD_GESTURE_VALUE);
        double steps = std::trunc(m_magnify_rest / kMagnifyPerStep + (m_magnify_rest >= 0 ? kStepSlack : -kStepSlack));
        if (steps == 0 || !ready()) return;
        m_magnify_rest -= steps * kMagnifyPerStep;
        steps = std::clamp(steps, -double(kMaxStepsPerEvent), double(kMaxStepsPerEvent));
        if (event.has_location) move_to(event);  // zoom where the fingers are
        // Control with the wheel is the desktop's zoom; growing is a wheel turned away (up).
        const bool hold = m_held_keys.count(KEY_LEFTCTRL) == 0;
        if (hold) notify("NotifyKeyboardKeycode", "ub", static_cast<uint32_t>(KEY_LEFTCTRL), 1);
        notify("NotifyPointerAxisDiscrete", "ui", 0u, static_cast<int>(-steps));
        if (hold) notify("NotifyKeyboardKeycode", "ub", static_cast<uint32_t>(KEY_LEFTCTRL), 0);
    }

    // ---- keys

    void key_event(const kova_event& event) {
        // The physical key when the event names it, else the one the Mac key code stands for.
        uint32_t key = event.hid_usage != 0 ? static_cast<uint32_t>(kova_evdev_key_for_hid_usage(event.hid_usage)) : 0;
        if (key == 0) key = kova_gnome_evdev_for_mac_key(event.key_code);
        if (key == 0) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_HID, "key code %u (usage 0x%02x) has no evdev key, not posted",
                     event.key_code, event.hid_usage);
            return;
        }
        if (!ready()) return;
        if (event.key_down)
            m_held_keys.insert(key);
        else if (m_held_keys.erase(key) == 0)
            return;  // never pressed here (or lost with a closed session)
        notify("NotifyKeyboardKeycode", "ub", key, event.key_down ? 1 : 0);
    }

    std::mutex m_lock;  // one event at a time, in order
    std::unique_ptr<kova_gnome_bus> m_bus;
    bool m_bus_tried = false;
    bool m_bus_error_logged = false;
    std::chrono::steady_clock::time_point m_bus_last_try;
    std::chrono::steady_clock::time_point m_bus_last_error;
    std::string m_session;
    std::unique_ptr<kova_gnome_screencast> m_cast;
    std::map<std::string, std::string> m_streams;  // connector -> stream object path
    std::vector<kova_gnome_monitor> m_monitors;
    bool m_monitors_read = false;
    std::chrono::steady_clock::time_point m_monitors_time;
    bool m_failed = false;
    std::chrono::steady_clock::time_point m_last_attempt;
    uint64_t m_monitor_sets = 0;         // sets of monitors seen
    uint64_t m_session_monitor_set = 0;  // the set the session's streams cover
    uint64_t m_layouts = 0;              // layouts seen
    std::set<uint32_t> m_held_buttons;
    std::set<uint32_t> m_held_keys;
    double m_magnify_rest = 0.0;
    bool m_rotation_logged = false;
    kova_gnome_pen_seams m_pen_seams;
    bool m_pen_decided = false;
    std::unique_ptr<kova_pen_driver> m_pen;  // null: the pen drives the remote pointer
    std::string m_pen_node;
    kova_gnome_tablet_mapping m_mapping;
    uint64_t m_mapping_layout = 0;  // the layout m_mapping was read for
};

}  // namespace

std::shared_ptr<kova_event_sink> kova_event_sink_create_gnome_with(const kova_gnome_pen_seams& seams) {
    // The bus and the session open with the first event, and again after mutter comes back.
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "GNOME event sink through mutter's remote desktop");
    return std::make_shared<gnome_event_sink>(seams);
}

std::shared_ptr<kova_event_sink> kova_event_sink_create_gnome() {
    return kova_event_sink_create_gnome_with(kova_gnome_pen_default_seams());
}
