// The window-system events input injection posts: each is created without a
// source, filled in the window system's field order, posted at the HID tap
// and released at once.
#include "kova_logger.h"
#include "kova_platform_events.h"
#include "kova_server_core_hid_manager.h"

namespace {

// The pen's identity in proximity events: a pen of one vendor's tablet.
constexpr int64_t kVendorId = 0x1970;
constexpr int64_t kTabletId = 0x1971;
constexpr int64_t kPointerSerial = 0x22807271;
constexpr int64_t kVendorUniqueId = 0x10480222807271;
constexpr int64_t kCapabilityMask = 0x17C7;
constexpr int64_t kPointerTypePen = 1;

// Every composer ends here: the event is posted at the HID tap and its handle released straight
// after, so no event outlives the call that made it.
void post_and_release(kova_event* event) {
    kova_event_post(KOVA_EVENT_TAP_HID, event);
    kova_event_release(event);
}

// Magnify and rotation share this and differ only in kind and flags. The fields are set as kind,
// location, phase, value. Flags are touched only when non-zero, so magnify's 0 leaves the event's
// flags as created.
void post_gesture(int64_t kind, int phase, float value, float x, float y, uint64_t flags) {
    kova_event* event = kova_event_create(KOVA_EVENT_GESTURE);
    // A failed creation posts nothing and reports nothing; every composer in this file does the
    // same.
    if (!event) return;
    kova_event_set_integer_value_field(event, KOVA_FIELD_GESTURE_KIND, kind);
    kova_event_set_location(event, x, y);
    kova_event_set_integer_value_field(event, KOVA_FIELD_GESTURE_PHASE, phase);
    kova_event_set_double_value_field(event, KOVA_FIELD_GESTURE_VALUE, value);
    if (flags) kova_event_set_flags(event, flags);
    post_and_release(event);
}

}  // namespace

// Only the location and `enter` change between calls, because the identity fields below are the
// same every time. The disconnect path passes enter 0 at the pen's last position, right after its
// pen-up.
void set_proximity_using_type(float x, float y, int enter) {
    kova_event* event = kova_event_create(KOVA_EVENT_TABLET_PROXIMITY);
    if (!event) return;
    kova_event_set_location(event, x, y);
    // The loop below writes these in array order, so this list fixes the order of the field
    // writes; the device and pointer IDs stay 0.
    const std::pair<int, int64_t> fields[] = {
        {KOVA_FIELD_PROXIMITY_DEVICE_ID, 0},
        {KOVA_FIELD_PROXIMITY_VENDOR_ID, kVendorId},
        {KOVA_FIELD_PROXIMITY_TABLET_ID, kTabletId},
        {KOVA_FIELD_PROXIMITY_POINTER_ID, 0},
        {KOVA_FIELD_PROXIMITY_SYSTEM_TABLET_ID, 1},
        {KOVA_FIELD_PROXIMITY_VENDOR_POINTER_TYPE, 0},
        {KOVA_FIELD_PROXIMITY_VENDOR_POINTER_SERIAL, kPointerSerial},
        {KOVA_FIELD_PROXIMITY_VENDOR_UNIQUE_ID, kVendorUniqueId},
        {KOVA_FIELD_PROXIMITY_CAPABILITY_MASK, kCapabilityMask},
        {KOVA_FIELD_PROXIMITY_POINTER_TYPE, kPointerTypePen},
        {KOVA_FIELD_PROXIMITY_ENTER, enter},
    };
    for (const auto& field : fields) kova_event_set_integer_value_field(event, field.first, field.second);
    post_and_release(event);
}

void set_stylus_input(int event_type, int click_state, float x, float y, float pressure, float x_tilt, float y_tilt) {
    kova_event* event = kova_event_create(event_type);
    if (!event) return;
    // The tablet-point subtype makes this mouse event carry the tablet fields set below, in
    // addition to its position and click state.
    kova_event_set_integer_value_field(event, KOVA_FIELD_MOUSE_SUBTYPE, KOVA_MOUSE_SUBTYPE_TABLET_POINT);
    kova_event_set_location(event, x, y);
    kova_event_set_integer_value_field(event, KOVA_FIELD_MOUSE_EVENT_NUMBER, 0);
    kova_event_set_integer_value_field(event, KOVA_FIELD_MOUSE_CLICK_STATE, click_state);
    kova_event_set_integer_value_field(event, KOVA_FIELD_MOUSE_BUTTON_NUMBER, 0);
    kova_event_set_double_value_field(event, KOVA_FIELD_MOUSE_PRESSURE, pressure);
    kova_event_set_integer_value_field(event, KOVA_FIELD_TABLET_DEVICE_ID, 0);
    // The tablet point is the desktop position truncated toward zero (512.7 becomes 512), while
    // the event location keeps the fraction.
    kova_event_set_integer_value_field(event, KOVA_FIELD_TABLET_POINT_X, static_cast<int64_t>(x));
    kova_event_set_integer_value_field(event, KOVA_FIELD_TABLET_POINT_Y, static_cast<int64_t>(y));
    kova_event_set_integer_value_field(event, KOVA_FIELD_TABLET_POINT_Z, 0);
    // Buttons stay 1 on every stylus event, including the zero-pressure release posted at
    // disconnect; only the event type and pressure differ between press and release.
    kova_event_set_integer_value_field(event, KOVA_FIELD_TABLET_POINT_BUTTONS, 1);
    kova_event_set_double_value_field(event, KOVA_FIELD_TABLET_PRESSURE, pressure);
    kova_event_set_double_value_field(event, KOVA_FIELD_TABLET_TILT_X, x_tilt);
    kova_event_set_double_value_field(event, KOVA_FIELD_TABLET_TILT_Y, y_tilt);
    kova_event_set_double_value_field(event, KOVA_FIELD_TABLET_ROTATION, 0.0);
    kova_event_set_double_value_field(event, KOVA_FIELD_TABLET_TANGENTIAL_PRESSURE, 0.0);
    kova_event_set_integer_value_field(event, KOVA_FIELD_TABLET_VENDOR_1, 0);
    kova_event_set_integer_value_field(event, KOVA_FIELD_TABLET_VENDOR_2, 0);
    kova_event_set_integer_value_field(event, KOVA_FIELD_TABLET_VENDOR_3, 0);
    post_and_release(event);
    // This is logged only after a post; a failed creation has already returned above.
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_HID,
             "event_type: %d, xpos: %3.3f, ypos: %3.3f, pressure: %3.3f, xtilt: %3.3f, ytilt: %3.3f", event_type, x, y,
             pressure, x_tilt, y_tilt);
}

// A plain mouse event at the finger's position with no subtype or tablet fields; the caller
// supplies the click state, and the disconnect release passes 1.
void set_touch_input(int event_type, int click_state, float x, float y) {
    kova_event* event = kova_event_create(event_type);
    if (!event) return;
    kova_event_set_location(event, x, y);
    kova_event_set_integer_value_field(event, KOVA_FIELD_MOUSE_EVENT_NUMBER, 0);
    kova_event_set_integer_value_field(event, KOVA_FIELD_MOUSE_BUTTON_NUMBER, 0);
    kova_event_set_integer_value_field(event, KOVA_FIELD_MOUSE_CLICK_STATE, click_state);
    post_and_release(event);
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_HID, "event_type: %d, xpos: %3.3f, ypos: %3.3f", event_type, x, y);
}

void gesture_scroll(int phase, int32_t horizontal, int32_t vertical) {
    kova_event* event = kova_event_create(KOVA_EVENT_SCROLL_WHEEL);
    if (!event) return;
    // A continuous scroll with no momentum phase. The axes are reversed from the parameter order:
    // `vertical` goes to axis 1 and `horizontal` to axis 2, so gesture_scroll(phase, 0, 5) puts 5
    // on axis 1.
    kova_event_set_integer_value_field(event, KOVA_FIELD_SCROLL_IS_CONTINUOUS, 1);
    kova_event_set_integer_value_field(event, KOVA_FIELD_SCROLL_PHASE, phase);
    kova_event_set_integer_value_field(event, KOVA_FIELD_SCROLL_MOMENTUM_PHASE, 0);
    kova_event_set_integer_value_field(event, KOVA_FIELD_SCROLL_DELTA_AXIS_1, vertical);
    kova_event_set_integer_value_field(event, KOVA_FIELD_SCROLL_DELTA_AXIS_2, horizontal);
    post_and_release(event);
}

void gesture_magnify(int phase, float value, float x, float y) {
    post_gesture(KOVA_GESTURE_KIND_MAGNIFY, phase, value, x, y, 0);
}

void gesture_rotation(int phase, float value, float x, float y) {
    // Only rotation carries the non-coalesced flag; magnify above posts with no flags.
    post_gesture(KOVA_GESTURE_KIND_ROTATE, phase, value, x, y, KOVA_EVENT_FLAG_NON_COALESCED);
}
