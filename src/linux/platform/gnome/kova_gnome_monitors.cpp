/*
 * Turns mutter's GetCurrentState reply into a list of lit logical monitors with stable display
 * ids, sizes in layout units and in pixels, and scales. A small reader wraps the sd-bus calls so
 * that the first failure sticks and every later call does nothing. That lets the parsers walk
 * deeply nested containers without checking each step, and test for success once at the end.
 * Physical monitors are read first into a map from connector to current mode size. Each logical
 * monitor is then matched to that map by its first connector. Finally the layout mode decides
 * whether width and height are pixels, or pixels divided by the scale.
 */
#include "kova_gnome_monitors.h"

#include <cmath>
#include <cstring>
#include <map>

#include "kova_logger.h"
#include "kova_platform_support.h"

namespace {

// Pixel size of a connector's current mode, before any rotation is applied.
struct mode_size {
    int width = 0;
    int height = 0;
};

// Positive results from sd-bus readers; the first failure ends the parse.
struct reader {
    sd_bus_message* m;
    // The last sd-bus result. Once it is negative, enter, exit and skip do nothing, and the error
    // stays here for the caller to report.
    int r = 0;
    bool ok() const { return r >= 0; }
    bool enter(char type, const char* contents) {
        if (r >= 0) r = sd_bus_message_enter_container(m, type, contents);
        // Returns false both on failure and on 0, which sd-bus returns at the end of an array. So
        // enter doubles as the loop condition for each element, and a 0 leaves ok() true.
        return r > 0;
    }
    void exit() {
        if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    void skip(const char* types) {
        if (r >= 0) r = sd_bus_message_skip(m, types);
    }
};

// Reads an a{sv}, handing each boolean or unsigned value whose key is wanted to `take`.
template <typename Take>
void read_properties(reader& in, Take take) {
    if (!in.enter('a', "{sv}")) return;
    while (in.enter('e', "sv")) {
        const char* key = nullptr;
        in.r = sd_bus_message_read(in.m, "s", &key);
        // The callback gets the reader positioned at the entry's variant, and must read or skip it
        // before the entry is exited. Both callbacks in this file consume the variant for every
        // key.
        if (in.ok()) take(in, std::string(key ? key : ""));
        in.exit();
    }
    in.exit();
}

// Reads a variant of the expected type; skips it when its type differs.
template <typename T>
bool read_variant(reader& in, const char* type, T* value) {
    const char* contents = nullptr;
    char kind = 0;
    if (in.ok()) in.r = sd_bus_message_peek_type(in.m, &kind, &contents);
    // A mismatched or unreadable variant is skipped here, so callers must not skip it again after
    // a false return.
    if (!in.ok() || !contents || std::string(contents) != type) {
        in.skip("v");
        return false;
    }
    if (!in.enter('v', type)) return false;
    // Reads with the signature's first letter. For "b", sd-bus fills an int, which is why
    // is-current is read into one.
    in.r = sd_bus_message_read_basic(in.m, type[0], value);
    in.exit();
    return in.ok();
}

// a((ssss)a(siiddada{sv})a{sv}): the current mode of every monitor by connector.
void read_monitors(reader& in, std::map<std::string, mode_size>* modes) {
    // Fills the map only; a monitor whose modes carry no is-current flag never enters it.
    if (!in.enter('a', "((ssss)a(siiddada{sv})a{sv})")) return;
    while (in.enter('r', "(ssss)a(siiddada{sv})a{sv}")) {
        const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
        if (in.enter('r', "ssss")) {
            in.r = sd_bus_message_read(in.m, "ssss", &connector, &vendor, &product, &serial);
            in.exit();
        }
        std::string name = connector ? connector : "";
        if (in.enter('a', "(siiddada{sv})")) {
            while (in.enter('r', "siiddada{sv}")) {
                const char* id = nullptr;
                int width = 0, height = 0;
                double refresh = 0, preferred_scale = 0;
                // The mode's id, refresh rate and preferred scale are read only to move past them,
                // and the supported-scales array is skipped whole.
                in.r = sd_bus_message_read(in.m, "siidd", &id, &width, &height, &refresh, &preferred_scale);
                in.skip("ad");
                bool current = false;
                read_properties(in, [&](reader& props, const std::string& key) {
                    int value = 0;
                    if (key == "is-current" && read_variant(props, "b", &value))
                        current = value != 0;
                    else if (key != "is-current")
                        props.skip("v");
                });
                // Only a mode flagged is-current is stored; if two were flagged, the later one
                // wins. Example: DP-1 whose current mode is 1920x1080 maps "DP-1" to {1920, 1080}.
                if (current) (*modes)[name] = {width, height};
                in.exit();
            }
            in.exit();
        }
        // The physical monitor's own properties are not needed.
        in.skip("a{sv}");
        in.exit();
    }
    in.exit();
}

}  // namespace

// Each byte is xored in and then multiplied, so the id depends only on the connector text. The top
// bit is masked off, and a hash of 0 becomes 1, so an id is never the 0 that a fresh
// kova_gnome_monitor holds.
uint32_t kova_gnome_display_id(const std::string& connector) {
    // FNV-1a, kept below 2^31 so that "display_%d" stays positive.
    uint32_t hash = 2166136261u;
    for (unsigned char c : connector) {
        hash ^= c;
        hash *= 16777619u;
    }
    hash &= 0x7FFFFFFFu;
    return hash ? hash : 1;
}

bool kova_gnome_parse_state(sd_bus_message* reply, std::vector<kova_gnome_monitor>* monitors) {
    reader in{reply};
    uint32_t serial = 0;
    // The configuration serial leads the reply and has to be read to reach the monitors.
    in.r = sd_bus_message_read(reply, "u", &serial);
    std::map<std::string, mode_size> modes;
    read_monitors(in, &modes);

    std::vector<kova_gnome_monitor> logical;
    if (in.enter('a', "(iiduba(ssss)a{sv})")) {
        while (in.enter('r', "iiduba(ssss)a{sv}")) {
            kova_gnome_monitor monitor;
            uint32_t transform = 0;
            int primary = 0;
            // Scale is mutter's scale for the logical monitor; transform is the rotation code
            // tested below.
            in.r = sd_bus_message_read(in.m, "iidub", &monitor.x, &monitor.y, &monitor.scale, &transform, &primary);
            monitor.primary = primary != 0;
            // Mirrored monitors share one logical monitor: the first one names it.
            if (in.enter('a', "(ssss)")) {
                while (in.enter('r', "ssss")) {
                    const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial_text = nullptr;
                    in.r = sd_bus_message_read(in.m, "ssss", &connector, &vendor, &product, &serial_text);
                    // The ok() check keeps a failed read from naming the monitor.
                    if (in.ok() && monitor.connector.empty() && connector) monitor.connector = connector;
                    in.exit();
                }
                in.exit();
            }
            in.skip("a{sv}");
            in.exit();
            auto mode = modes.find(monitor.connector);
            // A skipped monitor is left out of logical, so it never reaches the output.
            if (mode == modes.end()) continue;  // no current mode: not lit
            // Example: transform 1 with a 1920x1080 mode gives pixel_width 1080 and pixel_height
            // 1920; an even transform keeps 1920x1080.
            bool sideways = (transform % 2) == 1;  // 90 and 270 degrees, flipped or not
            monitor.pixel_width = sideways ? mode->second.height : mode->second.width;
            monitor.pixel_height = sideways ? mode->second.width : mode->second.height;
            monitor.display_id = kova_gnome_display_id(monitor.connector);
            logical.push_back(monitor);
        }
        in.exit();
    }
    uint32_t layout = KOVA_GNOME_LAYOUT_LOGICAL;
    // The reply's trailing properties may carry layout-mode; without it the layout counts as
    // logical. A layout-mode of another type leaves the default, having already been skipped by
    // read_variant.
    read_properties(in, [&](reader& props, const std::string& key) {
        if (key != "layout-mode" || !read_variant(props, "u", &layout)) {
            if (key != "layout-mode") props.skip("v");
        }
    });
    // One check covers the whole parse, because the reader stops at its first failure; -in.r turns
    // the negative errno into a message. On failure the caller's vector is left as it was.
    if (!in.ok()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "GetCurrentState reply not understood: %s",
                 std::strerror(-in.r));
        return false;
    }
    monitors->clear();
    for (auto& monitor : logical) {
        // A scale of zero or less would break the division below, so it is taken as 1.
        if (monitor.scale <= 0) monitor.scale = 1.0;
        if (layout == KOVA_GNOME_LAYOUT_PHYSICAL) {
            // The layout counts pixels: the scale only enlarges what clients draw.
            monitor.width = monitor.pixel_width;
            monitor.height = monitor.pixel_height;
            monitor.scale = 1.0;
        } else {
            // Example: 2560x1440 pixels at scale 2 give 1280x720 layout units. A width of 1366 at
            // scale 1.25 gives 1092.8, which rounds to 1093.
            monitor.width = static_cast<int>(std::lround(monitor.pixel_width / monitor.scale));
            monitor.height = static_cast<int>(std::lround(monitor.pixel_height / monitor.scale));
        }
        // Prepending keeps the primary first while the rest stay in reply order. If two were
        // flagged primary, the later one would lead.
        if (monitor.primary)
            monitors->insert(monitors->begin(), monitor);
        else
            monitors->push_back(monitor);
    }
    return true;
}

std::vector<kova_screen> kova_gnome_monitor_screens(const std::vector<kova_gnome_monitor>& monitors) {
    // Each monitor's scale becomes its screen's backing scale; the conversion to points is done by
    // kova_monitor_screens.
    return kova_monitor_screens(monitors, [](const kova_gnome_monitor& monitor) { return monitor.scale; });
}

const kova_gnome_monitor* kova_gnome_find_monitor(const std::vector<kova_gnome_monitor>& monitors,
                                                  uint32_t display_id) {
    // A linear scan, returning null when no monitor has the id. The returned pointer is valid only
    // while the vector is unchanged.
    for (const auto& monitor : monitors) {
        if (monitor.display_id == display_id) return &monitor;
    }
    return nullptr;
}
