// Stylus injection: the pen state machine and the double-click rule.
#include <cstring>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "kova_logger.h"
#include "kova_platform_events.h"
#include "kova_server_core_hid_manager.h"

namespace {

// Zero in both coordinates is the "no anchor" marker that set_stylus_input writes back after each
// release.
bool anchor_unset(const __KOVA_CLIENT_CONTEXT& client) {
    return client.m_stylus_anchor_x == 0.0f && client.m_stylus_anchor_y == 0.0f;
}

void log_pen(float x, float y, float pressure, float x_tilt, float y_tilt) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_HID, "xpos: %4.2f, ypos: %4.2f, pressure: %1.3f, xtilt: %1.3f, ytilt: %1.3f",
             x, y, pressure, x_tilt, y_tilt);
}

// Maps the raw range -9000..9000 linearly onto -1..1; for example 4500 gives (13500 * 2 / 18000) -
// 1 = 0.5, and 0 gives 0.
float convert_tilt(int16_t tilt) {
    return static_cast<float>((tilt + 9000) * 2.0 / 18000.0) - 1.0f;
}

}  // namespace

void kova_server_core_hid_manager_convert_stylus_input(const kova_hid_client& client, const __KOVA_STYLUS_EVENT* event,
                                                       float* x, float* y, float* pressure, float* x_tilt,
                                                       float* y_tilt) {
    __KOVA_STYLUS_EVENT record;
    std::memcpy(&record, event, sizeof record);
    kova_server_core_hid_manager_convert_position(client->m_display_info, record.x, record.y, x, y);
    *pressure = static_cast<float>(record.pressure / 4095.0);
    // The device's y tilt points the other way round.
    const int16_t negated_y_tilt = static_cast<int16_t>(-record.tilt_y);
    *x_tilt = convert_tilt(record.tilt_x);
    *y_tilt = convert_tilt(negated_y_tilt);
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_HID, "x_tilt: %d, xtilt: %f, y_tilt: %d, ytilt: %f", record.tilt_x,
             *x_tilt, negated_y_tilt, *y_tilt);
}

// Only down and up matter: a down moves the anchor to the press point, and an up stamps the
// release time that the next double-click check compares against. Other event types change
// nothing.
void kova_server_core_hid_manager_record_stylus_event(const kova_hid_client& client, int event_type, float x, float y) {
    if (event_type == KOVA_EVENT_LEFT_MOUSE_DOWN) {
        client->m_stylus_anchor_x = x;
        client->m_stylus_anchor_y = y;
    } else if (event_type == KOVA_EVENT_LEFT_MOUSE_UP) {
        client->m_stylus_last_up_time = boost::posix_time::microsec_clock::local_time();
    }
}

// Shared with one-finger touch: a release soon after the previous one, with
// no contact seen in between, becomes a double click.
void kova_hid_process_double_click(int event_type, const boost::posix_time::ptime& last_up_time, bool moved, float x,
                                   float y) {
    // Only releases are checked, and a last-up time of not_a_date_time means no release has been
    // stamped yet, so the first release can never double.
    if (event_type != KOVA_EVENT_LEFT_MOUSE_UP || last_up_time.is_not_a_date_time()) return;
    const int64_t elapsed =
        (boost::posix_time::microsec_clock::local_time() - last_up_time).total_microseconds();
    if (elapsed > KOVA_DOUBLE_CLICK_LIMIT_US) return;
    // Callers set "moved" on every contact event and clear it after each release, so it is set
    // whenever any contact was reported between the two releases.
    if (moved) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_HID, "position changed, do not process double click");
        return;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "process double click, diff: %d (ms), xpos: %f, ypos: %f",
             static_cast<int>(elapsed / 1000), x, y);
    // The synthetic pair passes 2 as the second argument, where ordinary single clicks pass 1.
    set_touch_input(KOVA_EVENT_LEFT_MOUSE_DOWN, 2, x, y);
    set_touch_input(KOVA_EVENT_LEFT_MOUSE_UP, 2, x, y);
}

void kova_server_core_hid_manager_process_stylus_gesture(const kova_hid_client& client, int event_type, float x,
                                                         float y) {
    kova_hid_process_double_click(event_type, client->m_stylus_last_up_time, client->m_stylus_moved != 0, x, y);
}

void kova_server_core_hid_manager_set_stylus_input(const kova_hid_client& client, const __KOVA_STYLUS_EVENT* event) {
    // The same m_input_lock field guards touch input, so stylus and touch updates of one client
    // never interleave.
    std::lock_guard<std::mutex> lock(client->m_input_lock);
    __KOVA_STYLUS_EVENT record;
    std::memcpy(&record, event, sizeof record);
    float x, y, p, tx, ty;
    kova_server_core_hid_manager_convert_stylus_input(client, &record, &x, &y, &p, &tx, &ty);
    log_pen(x, y, p, tx, ty);
    // On the first report after a release the anchor is zero, so the current point becomes the
    // anchor and the logged move difference below is 0.
    if (anchor_unset(*client)) kova_server_core_hid_manager_record_stylus_event(client, KOVA_EVENT_LEFT_MOUSE_DOWN, x, y);

    int type;
    // A nonzero attr is treated as pen contact, and zero as the pen leaving.
    if (record.attr != 0) {
        if (client->m_stylus_moved == 0) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_HID, "position changed, x_diff: %f, y_diff: %f",
                     x - client->m_stylus_anchor_x, y - client->m_stylus_anchor_y);
            client->m_stylus_moved = 1;
            client->m_stylus_anchor_x = x;
            client->m_stylus_anchor_y = y;
        }
        // The first contact report after a release turns proximity on and sends a move then a
        // press. Later contact reports become drags.
        if (client->m_stylus_pressed == 1) {
            // A drag without pressure is the pen lifting off: nothing to draw.
            if (p != 0.0f) set_stylus_input(KOVA_EVENT_LEFT_MOUSE_DRAGGED, 1, x, y, p, tx, ty);
            log_pen(x, y, p, tx, ty);
            type = KOVA_EVENT_LEFT_MOUSE_DRAGGED;
        } else {
            client->m_stylus_pressed = 1;
            set_proximity_using_type(x, y, 1);
            set_stylus_input(KOVA_EVENT_MOUSE_MOVED, 1, x, y, p, tx, ty);
            set_stylus_input(KOVA_EVENT_LEFT_MOUSE_DOWN, 1, x, y, p, tx, ty);
            type = KOVA_EVENT_LEFT_MOUSE_DOWN;
        }
    } else {
        // A release with no press reported yet still sends a down first, so the host always
        // receives a complete click.
        if (client->m_stylus_pressed == 0) {
            set_proximity_using_type(x, y, 1);
            set_stylus_input(KOVA_EVENT_LEFT_MOUSE_DOWN, 1, x, y, p, tx, ty);
        }
        set_stylus_input(KOVA_EVENT_LEFT_MOUSE_UP, 1, x, y, p, tx, ty);
        set_proximity_using_type(x, y, 0);
        type = KOVA_EVENT_LEFT_MOUSE_UP;
    }
    // The double-click check must run before the record call, because the record call overwrites
    // m_stylus_last_up_time with the current release. Swapping them would always measure an
    // elapsed time near zero.
    kova_server_core_hid_manager_process_stylus_gesture(client, type, x, y);
    kova_server_core_hid_manager_record_stylus_event(client, type, x, y);
    client->m_stylus_last_x = x;
    client->m_stylus_last_y = y;
    // Resetting after each release makes the next contact start as a fresh press, with
    // anchor_unset true again.
    if (record.attr == 0) {
        client->m_stylus_pressed = 0;
        client->m_stylus_moved = 0;
        client->m_stylus_anchor_x = 0.0f;
        client->m_stylus_anchor_y = 0.0f;
    }
}
