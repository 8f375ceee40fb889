// The X11 display backend: RandR monitors as screens, MIT-SHM capture with
// DAMAGE dirty rectangles, RandR and DPMS notifications, and USB interfaces
// from udev.
#pragma once

#include <memory>

#include "kova_platform.h"

// Opens the backend on $DISPLAY; null (logged) when no X server answers.
std::unique_ptr<kova_platform> kova_x11_platform_open();
// Whether $DISPLAY names an X server that accepts a connection now.
bool kova_x11_display_reachable();
