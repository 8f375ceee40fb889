// The pen tablet on GNOME. mutter's remote desktop has no tablet device, so
// pressure and tilt come through the uinput tablet, which mutter reads with
// libinput like any tablet plugged in. It is kept only once mutter has it:
// mutter's InputMapping interface names its devices by event node, and
// answers with the monitor it maps the tablet's axes to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kova_gnome_bus.h"
#include "kova_platform_events.h"
#include "kova_uinput_tablet.h"

constexpr const char* KOVA_MUTTER_INPUT_MAPPING = "org.gnome.Mutter.InputMapping";

// What mutter says of one device node.
struct kova_gnome_tablet_mapping {
    enum class state {
        no_answer,  // mutter has no InputMapping interface (or the bus failed)
        unknown,    // mutter has no such device (yet)
        unmapped,   // mutter has it, its axes span the whole layout
        mapped,     // mutter has it, its axes span the rectangle below
    };
    state answer = state::no_answer;
    int x = 0;  // layout coordinates of the monitor it is mapped to
    int y = 0;
    int width = 0;
    int height = 0;
};

// Asks mutter (GetDeviceMapping) about `node`.
kova_gnome_tablet_mapping kova_gnome_query_tablet_mapping(kova_gnome_bus* bus, const std::string& node);

// How the GNOME sink gets its tablet: creating it, and asking mutter about it.
struct kova_gnome_pen_seams {
    std::function<std::unique_ptr<kova_pen_device>()> create;
    std::function<kova_gnome_tablet_mapping(kova_gnome_bus* bus, const std::string& node)> mapping;
    std::chrono::milliseconds wait{2000};
    std::chrono::milliseconds poll{20};
};

// The real ones: a uinput tablet, and mutter's GetDeviceMapping.
kova_gnome_pen_seams kova_gnome_pen_default_seams();

// The tablet, once mutter on `bus` has it (with its mapping in `mapping`).
// mutter adds it when udev announces it: until the wait ends this polls.
// When mutter never has it (headless, or no session of the machine's seat),
// or has no InputMapping interface, the device is destroyed and null
// returned, with one log line: the pen then drives the remote pointer.
std::unique_ptr<kova_pen_device> kova_pen_tablet_for_gnome(kova_gnome_bus* bus, const kova_gnome_pen_seams& seams,
                                                           kova_gnome_tablet_mapping* mapping);

// The axis value of layout coordinate `position` on an area of `size` units
// from `origin`, as mutter scales the tablet's range onto it.
int kova_gnome_pen_axis(double position, int origin, int size);

// A GNOME sink whose tablet comes through `seams` (tests).
std::shared_ptr<kova_event_sink> kova_event_sink_create_gnome_with(const kova_gnome_pen_seams& seams);
