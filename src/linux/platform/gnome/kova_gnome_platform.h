// The GNOME backend (mutter on Wayland): DisplayConfig's logical monitors as
// screens, ScreenCast and PipeWire for display streams and images,
// MonitorsChanged and PowerSaveMode for the notifications, and USB
// interfaces from udev as on X11.
#pragma once

#include <memory>
#include <vector>

#include "kova_gnome_bus.h"
#include "kova_gnome_monitors.h"
#include "kova_platform.h"

// Opens the backend on the session bus; null (logged) when mutter does not answer.
std::unique_ptr<kova_platform> kova_gnome_platform_open();
// Whether mutter's display interface answers on the session bus now.
bool kova_gnome_reachable();
// Reads mutter's monitors over `bus`; false (logged) when it cannot.
bool kova_gnome_read_monitors(kova_gnome_bus* bus, std::vector<kova_gnome_monitor>* monitors);
