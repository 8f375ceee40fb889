// The virtual backend's screen layout and its text form.
//
// KOVA_VIRTUAL_SCREENS is a comma-separated list of `WxH[@scale]`, e.g.
// "1920x1080,1280x800@2": W x H is the screen's frame in points, scale its
// backing scale factor (1 when left out), so its image is W*scale x H*scale
// pixels. Screens sit left to right with their top edges aligned; the first
// is the primary. A value starting with '@' names a file holding such a list;
// SIGUSR1 makes the backend read that file again. A missing or malformed
// value gives one 1920x1080 screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kova_platform.h"

struct kova_virtual_screen_spec {
    uint32_t width = 0;   // points
    uint32_t height = 0;  // points
    double scale = 1.0;   // backing scale factor

    size_t pixel_width() const { return static_cast<size_t>(width * scale); }
    size_t pixel_height() const { return static_cast<size_t>(height * scale); }
    bool operator==(const kova_virtual_screen_spec& other) const {
        return width == other.width && height == other.height && scale == other.scale;
    }
};

// Largest image of one virtual screen, in pixels: 8K, what consumers' frame buffers hold.
constexpr size_t KOVA_VIRTUAL_MAX_PIXELS = 7680u * 4320u;
constexpr size_t KOVA_VIRTUAL_MAX_SCREENS = 16;

// Parses the list form; false (with `error` saying why) for anything malformed.
bool kova_virtual_parse_layout(const std::string& text, std::vector<kova_virtual_screen_spec>* layout,
                               std::string* error);
// One 1920x1080 screen at scale 1.
std::vector<kova_virtual_screen_spec> kova_virtual_default_layout();
// The screens of a layout: ids 1, 2, ... in order, frames in points with the
// origin at the bottom left of the first screen.
std::vector<kova_screen> kova_virtual_layout_screens(const std::vector<kova_virtual_screen_spec>& layout);
