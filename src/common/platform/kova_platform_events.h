// Event posting: the window-system events that input injection composes
// (pointer, tablet, scroll, gesture and key events), created, filled, posted
// and released, and the sink that carries posted events into the desktop.
//
// Rules every sink keeps:
// - Locations are desktop points: global coordinates with the origin at the
//   top left of the primary screen, y growing downwards.
// - Event types and field ids are the window system's numbers (the
//   KOVA_EVENT_* constants below); a sink acts on the ones it understands and
//   ignores the rest.
// - post() may be called from any thread; a sink serialises its own work.
// - A sink remembers the keys and buttons it holds down, so that
//   release_held() can let go of them when the client that pressed them goes away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Event types.
enum : int {
    KOVA_EVENT_LEFT_MOUSE_DOWN = 1,
    KOVA_EVENT_LEFT_MOUSE_UP = 2,
    KOVA_EVENT_MOUSE_MOVED = 5,
    KOVA_EVENT_LEFT_MOUSE_DRAGGED = 6,
    KOVA_EVENT_KEY_DOWN = 10,
    KOVA_EVENT_KEY_UP = 11,
    KOVA_EVENT_SCROLL_WHEEL = 22,
    KOVA_EVENT_TABLET_PROXIMITY = 24,
    KOVA_EVENT_GESTURE = 29,
};

// Event fields by id.
enum : int {
    KOVA_FIELD_MOUSE_EVENT_NUMBER = 0,
    KOVA_FIELD_MOUSE_CLICK_STATE = 1,
    KOVA_FIELD_MOUSE_PRESSURE = 2,
    KOVA_FIELD_MOUSE_BUTTON_NUMBER = 3,
    KOVA_FIELD_MOUSE_SUBTYPE = 7,
    KOVA_FIELD_SCROLL_DELTA_AXIS_1 = 11,  // vertical
    KOVA_FIELD_SCROLL_DELTA_AXIS_2 = 12,  // horizontal
    KOVA_FIELD_TABLET_POINT_X = 15,
    KOVA_FIELD_TABLET_POINT_Y = 16,
    KOVA_FIELD_TABLET_POINT_Z = 17,
    KOVA_FIELD_TABLET_POINT_BUTTONS = 18,
    KOVA_FIELD_TABLET_PRESSURE = 19,
    KOVA_FIELD_TABLET_TILT_X = 20,
    KOVA_FIELD_TABLET_TILT_Y = 21,
    KOVA_FIELD_TABLET_ROTATION = 22,
    KOVA_FIELD_TABLET_TANGENTIAL_PRESSURE = 23,
    KOVA_FIELD_TABLET_DEVICE_ID = 24,
    KOVA_FIELD_TABLET_VENDOR_1 = 25,
    KOVA_FIELD_TABLET_VENDOR_2 = 26,
    KOVA_FIELD_TABLET_VENDOR_3 = 27,
    KOVA_FIELD_PROXIMITY_VENDOR_ID = 28,
    KOVA_FIELD_PROXIMITY_TABLET_ID = 29,
    KOVA_FIELD_PROXIMITY_POINTER_ID = 30,
    KOVA_FIELD_PROXIMITY_DEVICE_ID = 31,
    KOVA_FIELD_PROXIMITY_SYSTEM_TABLET_ID = 32,
    KOVA_FIELD_PROXIMITY_VENDOR_POINTER_TYPE = 33,
    KOVA_FIELD_PROXIMITY_VENDOR_POINTER_SERIAL = 34,
    KOVA_FIELD_PROXIMITY_VENDOR_UNIQUE_ID = 35,
    KOVA_FIELD_PROXIMITY_CAPABILITY_MASK = 36,
    KOVA_FIELD_PROXIMITY_POINTER_TYPE = 37,
    KOVA_FIELD_PROXIMITY_ENTER = 38,
    KOVA_FIELD_SCROLL_IS_CONTINUOUS = 88,
    KOVA_FIELD_SCROLL_PHASE = 99,
    KOVA_FIELD_GESTURE_KIND = 110,
    KOVA_FIELD_GESTURE_VALUE = 113,
    KOVA_FIELD_SCROLL_MOMENTUM_PHASE = 123,
    KOVA_FIELD_GESTURE_PHASE = 132,
};

// Values of the fields above that sinks interpret.
constexpr int64_t KOVA_MOUSE_SUBTYPE_TABLET_POINT = 1;
constexpr int64_t KOVA_GESTURE_KIND_ROTATE = 5;
constexpr int64_t KOVA_GESTURE_KIND_MAGNIFY = 8;
constexpr int KOVA_PHASE_BEGAN = 1;
constexpr int KOVA_PHASE_CHANGED = 2;
constexpr int KOVA_PHASE_ENDED = 4;
constexpr uint64_t KOVA_EVENT_FLAG_NON_COALESCED = 0x100;

constexpr int KOVA_EVENT_TAP_HID = 0;                 // the one tap events are posted at
constexpr int KOVA_EVENT_SOURCE_NONE = -1;            // created without an event source
constexpr int KOVA_EVENT_SOURCE_HID_SYSTEM_STATE = 1;

// One event as composed. Fields keep the order they were first set in; setting
// a field again replaces its value.
struct kova_event {
    int type = 0;
    bool has_location = false;
    double x = 0;  // desktop points
    double y = 0;
    std::vector<std::pair<int, int64_t>> integer_fields;
    std::vector<std::pair<int, double>> double_fields;
    uint64_t flags = 0;
    uint16_t key_code = 0;  // key events: the Mac virtual key code
    uint16_t hid_usage = 0;  // key events: the physical key as a HID keyboard-page usage, 0 when unknown
    bool key_down = false;
    int source_state = KOVA_EVENT_SOURCE_NONE;

    // The field's value, or 0 when it was never set.
    int64_t integer_field(int field) const;
    double double_field(int field) const;
    bool has_integer_field(int field) const;
};

// A new event of `type` without a location; null only when memory runs out.
kova_event* kova_event_create(int type);
// A key-down or key-up event made with an event source of `source_state`.
kova_event* kova_event_create_keyboard(int source_state, uint16_t key_code, bool key_down);
// Names the physical key of a key event, so that a sink can let the desktop's
// own layout decide the character.
void kova_event_set_hid_usage(kova_event* event, uint16_t usage);
void kova_event_set_location(kova_event* event, double x, double y);
void kova_event_set_integer_value_field(kova_event* event, int field, int64_t value);
void kova_event_set_double_value_field(kova_event* event, int field, double value);
void kova_event_set_flags(kova_event* event, uint64_t flags);
// Hands the event to the process's sink; the caller still owns it.
void kova_event_post(int tap, const kova_event* event);
void kova_event_release(kova_event* event);

class kova_event_sink {
public:
    virtual ~kova_event_sink() = default;
    virtual const char* name() const = 0;  // "recording", "x11" or "gnome"
    // Carries one posted event into the desktop; must not keep the reference.
    virtual void post(int tap, const kova_event& event) = 0;
    // Lets go of every key and button the sink holds down, and ends any pen
    // proximity it opened.
    virtual void release_held() = 0;
    // True once the desktop it posts to went away (its X server ended): the
    // next sink is chosen anew, for the desktop that comes back.
    virtual bool lost() const { return false; }
};

// Keeps every posted event with all its fields (the virtual backend's sink,
// and what tests read back). Bounded: past kMaxEvents the oldest half is dropped.
class kova_recording_event_sink : public kova_event_sink {
public:
    static constexpr size_t kMaxEvents = 1 << 16;

    struct entry {
        int tap;
        kova_event event;
        std::chrono::steady_clock::time_point posted;
    };

    const char* name() const override { return "recording"; }
    void post(int tap, const kova_event& event) override;
    void release_held() override;

    std::vector<entry> entries() const;
    std::vector<kova_event> events() const;
    size_t release_held_count() const;
    void clear();

private:
    mutable std::mutex m_lock;
    std::vector<entry> m_entries;
    size_t m_release_held_count = 0;
};

// The process's sink, chosen once by the same rule as the display backend
// (kova_platform_choice()): "virtual" records, "x11" posts through XTest (and a
// uinput pen tablet where the X server takes one), "gnome" through mutter's
// RemoteDesktop. The choice is logged.
std::shared_ptr<kova_event_sink> kova_event_sink_get();
// The process's sink if one was chosen or set already, else null (never opens one).
std::shared_ptr<kova_event_sink> kova_event_sink_peek();
// Replaces the process's sink (tests; a backend that knows better). Null restores the choice rule.
void kova_event_sink_set(std::shared_ptr<kova_event_sink> sink);
// An X11 sink on `display_name` (null: $DISPLAY); null (logged) when X cannot be reached.
std::shared_ptr<kova_event_sink> kova_event_sink_create_x11(const char* display_name);
// A GNOME sink posting through mutter's RemoteDesktop on the session bus
// (builds with the GNOME backend only). It reaches mutter with the first
// event, and keeps trying while mutter does not answer.
std::shared_ptr<kova_event_sink> kova_event_sink_create_gnome();
