// Captures one RandR monitor for a display stream, on the stream's thread
// with a connection of its own: MIT-SHM images of the monitor's part of the
// root window, DAMAGE for the dirty rectangles (whole-display rectangles
// without it), and the cursor drawn in when asked for.
#pragma once

#include <memory>
#include <string>

#include "kova_platform_support.h"
#include "kova_x11_monitors.h"

// A frame source for `monitor` of the X server `display_name`; null (logged)
// when the server cannot serve it.
std::unique_ptr<kova_frame_source> kova_x11_open_frame_source(const std::string& display_name,
                                                              const kova_x11_monitor& monitor, bool show_cursor);
