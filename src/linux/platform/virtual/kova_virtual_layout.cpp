/*
 * Turns the KOVA_VIRTUAL_SCREENS list text into screen specs, and those specs into screen frames.
 * kova_virtual_parse_layout trims the text, splits it at commas and hands each trimmed item to
 * parse_screen. parse_screen splits the item at 'x' and '@', then checks the size with
 * parse_dimension and the scale with parse_scale. The first bad item ends the parse and leaves the
 * caller's layout untouched. kova_virtual_layout_screens then places parsed specs left to right in
 * points.
 */
#include "kova_virtual_layout.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// Accepts only one to five decimal digits, so no sign, space or '+' reaches strtoul and the value
// stays within 99999; "0" or "000" is refused.
bool parse_dimension(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    unsigned long number = std::strtoul(text.c_str(), nullptr, 10);
    if (number == 0) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

bool parse_scale(const std::string& text, double* scale) {
    // The leading-digit test refuses a sign, '.', space, "inf" or "nan" before strtod sees them.
    // end must reach the terminator, so "2x" fails, and the accepted range is above 0 up to 4.
    if (text.empty() || text.size() > 8 || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !(value > 0) || value > 4) return false;
    *scale = value;
    return true;
}

bool parse_screen(const std::string& item, kova_virtual_screen_spec* entry, std::string* error) {
    size_t at = item.find('@');
    // With no '@', at is npos, and substr keeps the whole item as the size.
    std::string size = item.substr(0, at);
    size_t x = size.find('x');
    if (x == std::string::npos || !parse_dimension(size.substr(0, x), &entry->width) ||
        !parse_dimension(size.substr(x + 1), &entry->height)) {
        *error = "bad size \"" + size + "\"";
        return false;
    }
    entry->scale = 1.0;
    if (at != std::string::npos && !parse_scale(item.substr(at + 1), &entry->scale)) {
        *error = "bad scale \"" + item.substr(at + 1) + "\"";
        return false;
    }
    // The image must have whole pixel dimensions and fit a consumer's frame buffer.
    double pixel_width = entry->width * entry->scale;
    double pixel_height = entry->height * entry->scale;
    if (pixel_width != std::floor(pixel_width) || pixel_height != std::floor(pixel_height)) {
        *error = "\"" + item + "\" is not a whole number of pixels";
        return false;
    }
    if (pixel_width * pixel_height > static_cast<double>(KOVA_VIRTUAL_MAX_PIXELS) || pixel_width > 16384 ||
        pixel_height > 16384) {
        *error = "\"" + item + "\" is too large";
        return false;
    }
    return true;
}

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace

bool kova_virtual_parse_layout(const std::string& text, std::vector<kova_virtual_screen_spec>* layout,
                               std::string* error) {
    std::vector<kova_virtual_screen_spec> result;
    std::string rest = trimmed(text);
    if (rest.empty()) {
        *error = "empty";
        return false;
    }
    size_t start = 0;
    for (;;) {
        size_t comma = rest.find(',', start);
        // A trailing or doubled comma yields an empty item, which parse_screen refuses as a bad
        // size.
        std::string item = trimmed(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        kova_virtual_screen_spec entry;
        if (!parse_screen(item, &entry, error)) return false;
        result.push_back(entry);
        // The count is checked after each push, so the 17th screen ends the parse.
        if (result.size() > KOVA_VIRTUAL_MAX_SCREENS) {
            *error = "more than " + std::to_string(KOVA_VIRTUAL_MAX_SCREENS) + " screens";
            return false;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *layout = std::move(result);
    return true;
}

std::vector<kova_virtual_screen_spec> kova_virtual_default_layout() {
    kova_virtual_screen_spec entry;
    entry.width = 1920;
    entry.height = 1080;
    return {entry};
}

std::vector<kova_screen> kova_virtual_layout_screens(const std::vector<kova_virtual_screen_spec>& layout) {
    std::vector<kova_screen> screens;
    double x = 0;
    // Example: 1920x1080 then 1280x800 gives frames (0,0,1920,1080) and (1920,280,1280,800); a
    // later screen taller than the primary gets a negative y.
    double primary_height = layout.empty() ? 0 : layout[0].height;
    for (size_t i = 0; i < layout.size(); ++i) {
        kova_screen screen;
        screen.display_id = static_cast<uint32_t>(i + 1);
        // Top edges aligned with the primary's: y counts up from its bottom.
        screen.frame = {x, primary_height - layout[i].height, static_cast<double>(layout[i].width),
                        static_cast<double>(layout[i].height)};
        screen.backing_scale_factor = layout[i].scale;
        screens.push_back(screen);
        x += layout[i].width;
    }
    return screens;
}
