/*
 * Turns tablet events into pen actions written to the device, tracking proximity and contact so
 * that the device sees enter before any motion, down before drag, and up before leave. Each method
 * copies position, pressure and tilt from the event into one reused sample, then writes the action
 * built from it.
 */
#include "kova_pen_driver.h"

#include <algorithm>
#include <cmath>

namespace {

// The window system's tilt already leans right and towards the user for
// positive values, as the kernel's tablet axes do.
int tilt_degrees(double tilt) {
    if (std::isnan(tilt)) return 0;
    // Clamped to ±1 and then scaled, so a tilt of 0.5 becomes 45 degrees; NaN, which clamp would
    // pass through unchanged, becomes 0.
    return static_cast<int>(std::lround(std::clamp(tilt, -1.0, 1.0) * KOVA_UINPUT_TILT_MAX));
}

}  // namespace

void kova_pen_driver::write(kova_pen_action action) { m_device->write(kova_uinput_pen_records(action, m_sample)); }

// A contact's pressure never below the tip-down floor, so that contact follows the pen record, not pressure.
void kova_pen_driver::take_sample(const kova_event& event, int axis_x, int axis_y, bool contact) {
    m_sample.x = axis_x;
    m_sample.y = axis_y;
    m_sample.pressure = contact ? kova_uinput_contact_pressure(event.double_field(KOVA_FIELD_TABLET_PRESSURE)) : 0;
    m_sample.tilt_x = tilt_degrees(event.double_field(KOVA_FIELD_TABLET_TILT_X));
    m_sample.tilt_y = tilt_degrees(event.double_field(KOVA_FIELD_TABLET_TILT_Y));
}

void kova_pen_driver::point(const kova_event& event, int axis_x, int axis_y) {
    // The entering sample carries no pressure, whatever the event's type.
    if (!m_in_proximity) {
        take_sample(event, axis_x, axis_y, false);
        write(kova_pen_action::enter);
        m_in_proximity = true;
    }
    switch (event.type) {
        case KOVA_EVENT_MOUSE_MOVED:
            take_sample(event, axis_x, axis_y, m_touching);
            write(m_touching ? kova_pen_action::drag : kova_pen_action::hover);
            break;
        case KOVA_EVENT_LEFT_MOUSE_DOWN:
        case KOVA_EVENT_LEFT_MOUSE_DRAGGED:
            take_sample(event, axis_x, axis_y, true);
            // A press while already touching is written as a drag, so a repeated press never
            // writes a second tip down.
            write(m_touching ? kova_pen_action::drag : kova_pen_action::down);
            m_touching = true;
            break;
        case KOVA_EVENT_LEFT_MOUSE_UP:
            take_sample(event, axis_x, axis_y, false);
            // An up without a prior down writes nothing, though the sample is still refreshed.
            if (m_touching) write(kova_pen_action::up);
            m_touching = false;
            break;
    }
}

void kova_pen_driver::proximity(const kova_event& event, int axis_x, int axis_y) {
    if (event.integer_field(KOVA_FIELD_PROXIMITY_ENTER) != 0) {
        // A second enter is ignored; a field value of 0 means leaving instead.
        if (m_in_proximity) return;
        take_sample(event, axis_x, axis_y, false);
        write(kova_pen_action::enter);
        m_in_proximity = true;
        return;
    }
    release();
}

void kova_pen_driver::release() {
    if (m_touching) write(kova_pen_action::up);
    if (m_in_proximity) write(kova_pen_action::leave);
    m_touching = m_in_proximity = false;
}
