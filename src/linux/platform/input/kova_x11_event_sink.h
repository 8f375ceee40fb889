// The X11 sink with its pen tablet's seams replaced (tests).
#pragma once

#include <memory>

#include "kova_platform_events.h"
#include "kova_uinput_tablet.h"

std::shared_ptr<kova_event_sink> kova_event_sink_create_x11_with(const char* display_name,
                                                                 const kova_pen_tablet_seams& seams);
