// A small X client for the video tests (kept apart: Xlib's macros clash with GoogleTest).
#pragma once

#include <cstdint>
#include <vector>

// Draws B, G, R, A pixels onto the root window of $DISPLAY at (0, 0); false when it cannot.
bool paint_root(const std::vector<uint8_t>& bgra, int width, int height);
