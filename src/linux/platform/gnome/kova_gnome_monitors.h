// mutter's logical monitors (org.gnome.Mutter.DisplayConfig.GetCurrentState)
// as the platform's screens.
//
// Display ids: a hash of the monitor's connector name ("Meta-0", "DP-1"),
// the same in every process and for as long as the connector exists, so the
// core and the display helper agree on them and a monitor keeps its id while
// others come and go.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kova_platform.h"

constexpr uint32_t KOVA_GNOME_LAYOUT_LOGICAL = 1;
constexpr uint32_t KOVA_GNOME_LAYOUT_PHYSICAL = 2;

struct kova_gnome_monitor {
    uint32_t display_id = 0;
    std::string connector;  // what ScreenCast.RecordMonitor takes
    int x = 0;              // layout coordinates, origin top left, y downwards
    int y = 0;
    int width = 0;          // layout units (logical, or pixels in the physical layout)
    int height = 0;
    int pixel_width = 0;    // the current mode, rotated as shown: the stream's size
    int pixel_height = 0;
    double scale = 1.0;     // pixels per layout unit
    bool primary = false;
};

uint32_t kova_gnome_display_id(const std::string& connector);

// Reads a GetCurrentState reply: the logical monitors, primary first (else
// mutter's order). False (logged) when the reply is malformed.
bool kova_gnome_parse_state(sd_bus_message* reply, std::vector<kova_gnome_monitor>* monitors);
// Screens in points with the origin at the bottom left of the primary; the
// backing scale is the monitor's pixels per layout unit.
std::vector<kova_screen> kova_gnome_monitor_screens(const std::vector<kova_gnome_monitor>& monitors);
const kova_gnome_monitor* kova_gnome_find_monitor(const std::vector<kova_gnome_monitor>& monitors, uint32_t display_id);
