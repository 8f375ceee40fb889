/*
 * Runs the HID manager's lifecycle and tidies up after a client. Init installs the event sink that
 * all later posting reaches. Cleanup first has that sink let go of what it holds, then drops it.
 * On disconnect, under the client's m_input_lock, any pen, finger or gesture left open is ended
 * with synthetic events, the input state is reset, and the sink lets go of held keys.
 */
#include "kova_server_core_hid_manager.h"

#include <mutex>

#include "kova_logger.h"
#include "kova_platform_events.h"

namespace {

// Ends whatever the pen and the fingers left open, so that nothing stays
// pressed on the desktop once the device is gone.
void release_open_input(__KOVA_CLIENT_CONTEXT& client) {
    // The pen-up (click state 1, zero pressure and tilt) is posted before the proximity leave,
    // both at the last pen position, so the pen lifts before it leaves.
    if (client.m_stylus_pressed) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "pen still pressed, releasing at %3.3f, %3.3f",
                 client.m_stylus_last_x, client.m_stylus_last_y);
        set_stylus_input(KOVA_EVENT_LEFT_MOUSE_UP, 1, client.m_stylus_last_x, client.m_stylus_last_y, 0.0f, 0.0f, 0.0f);
        set_proximity_using_type(client.m_stylus_last_x, client.m_stylus_last_y, 0);
    }
    // A held finger counts only in single-touch mode; in multi-touch mode the contact belongs to a
    // gesture handled below.
    if (client.m_touch_mode == TOUCH_MODE_SINGLE && client.m_touch_pressed) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "finger still down, releasing at %3.3f, %3.3f",
                 client.m_touch_last_x, client.m_touch_last_y);
        set_touch_input(KOVA_EVENT_LEFT_MOUSE_UP, 1, client.m_touch_last_x, client.m_touch_last_y);
    }
    if (client.m_touch_mode != TOUCH_MODE_MULTI) return;
    // At most one gesture is ended, the one the multi-touch mode names, and only when its phase
    // counter is 2 or more; a scroll ends with zero deltas.
    if (client.m_multi_touch_mode == MULTI_TOUCH_MODE_SCROLL && client.m_scroll_phase >= 2) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "scroll still open, ended");
        gesture_scroll(KOVA_PHASE_ENDED, 0, 0);
    } else if (client.m_multi_touch_mode == MULTI_TOUCH_MODE_MAGNIFY && client.m_magnify_phase >= 2) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "magnify still open, ended");
        // Magnify and rotation end with value 0 at their last stored position or centre, so the
        // ending adds no further change.
        gesture_magnify(KOVA_PHASE_ENDED, 0.0f, client.m_magnify_last_x, client.m_magnify_last_y);
    } else if (client.m_multi_touch_mode == MULTI_TOUCH_MODE_ROTATION && client.m_rotation_phase >= 2) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "rotation still open, ended");
        gesture_rotation(KOVA_PHASE_ENDED, 0.0f, client.m_rotation_center_x, client.m_rotation_center_y);
    }
}

// The state a new contact or gesture starts from; the last release times stay.
void reset_input_state(const kova_hid_client& client) {
    // The pressed flags are cleared so that a later disconnect finds nothing open and posts no
    // second release.
    client->m_stylus_pressed = 0;
    client->m_stylus_moved = 0;
    client->m_stylus_anchor_x = client->m_stylus_anchor_y = 0.0f;
    kova_server_core_hid_manager_set_multi_touch_mode(client, MULTI_TOUCH_MODE_NONE);
    kova_server_core_hid_manager_set_touch_mode(client, TOUCH_MODE_DETECT);
    client->m_touch_pressed = 0;
    client->m_touch_moved = 0;
    client->m_touch_anchor_x = client->m_touch_anchor_y = 0.0f;
}

}  // namespace

// The sink is chosen by the caller before the first event: an X sink creates
// its pen tablet and waits for the X server to take it, which must not hold up
// (or lose) the first stroke.
int kova_server_core_hid_manager_init(std::shared_ptr<kova_event_sink> sink) {
    kova_event_sink_set(std::move(sink));
    return 0;
}

int kova_server_core_hid_manager_cleanup() {
    // Held keys are let go before the sink is dropped. With no sink set, only the clear runs, so a
    // second cleanup does nothing more.
    if (std::shared_ptr<kova_event_sink> sink = kova_event_sink_peek()) sink->release_held();
    kova_event_sink_set(nullptr);
    return 0;
}

int kova_server_core_hid_manager_set_library_functions() { return 0; }

// Fixed ranges: positions 0..32767 on both axes, pressure 0..4095, and tilt -9000..9000 on each
// axis. The struct is filled locally and copied to `info` in one store.
int32_t kova_server_core_hid_manager_cvvhidbuslib_get_stylus_boundary(__KOVA_STYLUS_BOUNDARY_INFO* info) {
    __KOVA_STYLUS_BOUNDARY_INFO ranges;
    ranges.x_min = 0;
    ranges.y_min = 0;
    ranges.pressure_min = 0;
    ranges.tilt_x_min = -9000;
    ranges.tilt_y_min = -9000;
    ranges.x_max = KOVA_NORMALIZED_MAX;
    ranges.y_max = KOVA_NORMALIZED_MAX;
    ranges.pressure_max = 4095;
    ranges.tilt_x_max = 9000;
    ranges.tilt_y_max = 9000;
    *info = ranges;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "stylus boundary information. coordinate X : %d ~ %d",
             ranges.x_min, ranges.x_max);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "stylus boundary information. coordinate Y : %d ~ %d",
             ranges.y_min, ranges.y_max);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "stylus boundary information. Tip Pressure : %d ~ %d",
             ranges.pressure_min, ranges.pressure_max);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "stylus boundary information. X Tilt : %d ~ %d",
             ranges.tilt_x_min, ranges.tilt_x_max);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "stylus boundary information. Y Tilt : %d ~ %d",
             ranges.tilt_y_min, ranges.tilt_y_max);
    return 0;
}

// Contact IDs 1..255, positions 0..32767, two active contacts, and `reserved` set to 0.
int32_t kova_server_core_hid_manager_cvvhidbuslib_get_touch_boundary(__KOVA_TOUCH_BOUNDARY_INFO* info) {
    __KOVA_TOUCH_BOUNDARY_INFO ranges;
    ranges.contact_id_min = 1;
    ranges.contact_id_max = 255;
    ranges.x_min = 0;
    ranges.x_max = KOVA_NORMALIZED_MAX;
    ranges.y_min = 0;
    ranges.y_max = KOVA_NORMALIZED_MAX;
    ranges.active_contact_count = 2;
    ranges.reserved = 0;
    *info = ranges;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "touch boundary information. contact_id : %d ~ %d",
             ranges.contact_id_min, ranges.contact_id_max);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "touch boundary information. coordinate X : %d ~ %d",
             ranges.x_min, ranges.x_max);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "touch boundary information. coordinate Y : %d ~ %d",
             ranges.y_min, ranges.y_max);
    // This prints the active count and `reserved` as a range, so it reads "2 ~ 0".
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "touch boundary information. active contact count : %d ~ %d",
             ranges.active_contact_count, ranges.reserved);
    return 0;
}

void kova_server_core_hid_manager_client_disconnected(const kova_hid_client& client) {
    // A null client does nothing, not even the sink release.
    if (!client) return;
    {
        // One lock covers both steps, so no data-port record can slip in between ending the open
        // input and resetting the state.
        std::lock_guard<std::mutex> lock(client->m_input_lock);
        // Ending must come first, because it reads the pressed flags, modes and last positions
        // that the reset clears.
        release_open_input(*client);
        reset_input_state(client);
    }
    // Keys are not tracked per client here: the sink knows what it holds down.
    if (std::shared_ptr<kova_event_sink> sink = kova_event_sink_peek()) sink->release_held();
}
