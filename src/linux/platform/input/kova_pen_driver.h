// The pen on a tablet device: the sinks' tablet events as proximity, contact
// and samples of the device. Where a point lands is the sink's to say (axis
// values for its window system's layout); what the pen does there is this.
#pragma once

#include <memory>

#include "kova_platform_events.h"
#include "kova_uinput_tablet.h"

class kova_pen_driver {
public:
    explicit kova_pen_driver(std::unique_ptr<kova_pen_device> device) : m_device(std::move(device)) {}

    // A tablet point (moved, down, dragged or up) at axis values x and y.
    void point(const kova_event& event, int axis_x, int axis_y);
    // A proximity event: entering at x and y, or leaving (lifting first).
    void proximity(const kova_event& event, int axis_x, int axis_y);
    // Lifts the pen and ends its proximity (the device going away).
    void release();

    // Whether the event is the pen's (a tablet point), which a driver takes instead of the pointer.
    static bool is_tablet_point(const kova_event& event) {
        return event.integer_field(KOVA_FIELD_MOUSE_SUBTYPE) == KOVA_MOUSE_SUBTYPE_TABLET_POINT;
    }

private:
    void take_sample(const kova_event& event, int axis_x, int axis_y, bool contact);
    void write(kova_pen_action action);

    std::unique_ptr<kova_pen_device> m_device;
    bool m_in_proximity = false;
    bool m_touching = false;
    kova_pen_sample m_sample;
};
