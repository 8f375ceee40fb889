// The X screen's RandR monitors as the platform's screens.
//
// Display ids: the atom of the monitor's name, which the X server keeps for
// its whole life, so an unchanged layout reads back with the same ids and a
// monitor keeps its id while others come and go. Without RandR monitors the
// whole root window is one screen with id 1.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kova_platform.h"

struct kova_x11_monitor {
    uint32_t display_id = 0;
    std::string name;
    int x = 0;  // root window pixels, origin top left
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

// The monitors of the default screen, the RandR primary first (else RandR
// order). An output's automatic monitor that user-defined monitors overlap is
// left out: they replace it.
std::vector<kova_x11_monitor> kova_x11_read_monitors(Display* display);
// Screens in points (scale 1) with the origin at the bottom left of the first
// monitor: a monitor directly above it gets y = its height.
std::vector<kova_screen> kova_x11_monitor_screens(const std::vector<kova_x11_monitor>& monitors);
// The monitor with that id, or null.
const kova_x11_monitor* kova_x11_find_monitor(const std::vector<kova_x11_monitor>& monitors, uint32_t display_id);
