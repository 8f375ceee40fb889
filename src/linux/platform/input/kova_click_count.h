// Clicks on Linux desktops: X and Wayland applications count double clicks
// themselves, by the time and distance between presses, not by a click state.
#pragma once

#include "kova_platform_events.h"

// True for the press or release of a click-state-2 (or higher) pair, which
// follows a quick second click: posted, it would reach applications as one
// more click (a triple click), while the second click already counts as the
// double click. Logged at VERB; the sink drops the event.
bool kova_is_repeated_click(const kova_event& event);
