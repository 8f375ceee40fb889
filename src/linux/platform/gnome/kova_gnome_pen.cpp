/*
 * Creates the uinput pen tablet for GNOME and keeps it only once mutter reports the device through
 * its InputMapping interface. It also converts layout coordinates into tablet axis values.
 * kova_pen_tablet_for_gnome creates the device through the seams, then polls the seams' mapping
 * query with the device's event node. Polling stops when mutter answers mapped or unmapped, gives
 * no answer, or the wait runs out. kova_gnome_query_tablet_mapping turns the GetDeviceMapping
 * reply, or a known D-Bus error name, into one of the four answer states. The seams let tests
 * replace both the device and the query.
 */
#include "kova_gnome_pen.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include "kova_logger.h"

namespace {

constexpr const char* kInputMappingPath = "/org/gnome/Mutter/InputMapping";
// GDBus names a GIOError it has no D-Bus name for by its code: mutter answers
// G_IO_ERROR_INVALID_DATA (35) for a device it does not have, and
// G_IO_ERROR_NOT_FOUND (1) for one it has but maps to no monitor.
constexpr const char* kNoSuchDevice = "org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code35";
constexpr const char* kNotMapped = "org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code1";

// Text for log lines; the fallback covers a value outside the enum.
const char* state_name(kova_gnome_tablet_mapping::state answer) {
    switch (answer) {
        case kova_gnome_tablet_mapping::state::no_answer: return "no answer";
        case kova_gnome_tablet_mapping::state::unknown: return "unknown";
        case kova_gnome_tablet_mapping::state::unmapped: return "not mapped to a monitor";
        case kova_gnome_tablet_mapping::state::mapped: return "mapped";
    }
    return "?";
}

}  // namespace

kova_gnome_tablet_mapping kova_gnome_query_tablet_mapping(kova_gnome_bus* bus, const std::string& node) {
    kova_gnome_tablet_mapping mapping;
    // The node travels as an object path ("/dev/input/event7" is one).
    if (!bus || !sd_bus_object_path_is_valid(node.c_str())) return mapping;
    bus->run([&](sd_bus* connection) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(connection, KOVA_MUTTER_INPUT_MAPPING, kInputMappingPath, KOVA_MUTTER_INPUT_MAPPING,
                                   "GetDeviceMapping", &error, &reply, "o", node.c_str());
        if (r >= 0) {
            int x, y, width, height;
            // A rectangle without positive width and height counts as malformed, as does an
            // unreadable reply; both leave the answer at no_answer.
            if (sd_bus_message_read(reply, "(iiii)", &x, &y, &width, &height) >= 0 && width > 0 && height > 0) {
                mapping.answer = kova_gnome_tablet_mapping::state::mapped;
                mapping.x = x;
                mapping.y = y;
                mapping.width = width;
                mapping.height = height;
            } else {
                KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_HID, "GetDeviceMapping of %s: malformed reply",
                         node.c_str());
            }
        } else if (sd_bus_error_has_name(&error, kNoSuchDevice)) {
            mapping.answer = kova_gnome_tablet_mapping::state::unknown;
        } else if (sd_bus_error_has_name(&error, kNotMapped)) {
            mapping.answer = kova_gnome_tablet_mapping::state::unmapped;
        } else {
            // Any other error, including mutter lacking the interface, leaves no_answer, which the
            // caller takes as a reason to stop waiting.
            kova_gnome_log_call_error("GetDeviceMapping", &error, r);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        // The lambda's result is not used; the answer travels back through mapping.
        return 0;
    });
    return mapping;
}

kova_gnome_pen_seams kova_gnome_pen_default_seams() {
    kova_gnome_pen_seams seams;
    // The defaults keep the struct's 2000 ms wait and 20 ms poll.
    seams.create = []() -> std::unique_ptr<kova_pen_device> { return kova_uinput_tablet::open(); };
    seams.mapping = kova_gnome_query_tablet_mapping;
    return seams;
}

std::unique_ptr<kova_pen_device> kova_pen_tablet_for_gnome(kova_gnome_bus* bus, const kova_gnome_pen_seams& seams,
                                                           kova_gnome_tablet_mapping* mapping) {
    *mapping = kova_gnome_tablet_mapping();
    // The mapping was reset just above, so any null return leaves the caller with no_answer and a
    // zero rectangle. A failed create returns before any query.
    std::unique_ptr<kova_pen_device> tablet = seams.create();
    if (!tablet) return nullptr;
    const std::string node = tablet->device_node();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + seams.wait;
    kova_gnome_tablet_mapping answer;
    // An empty node cannot be asked about, so the loop is skipped and the tablet dropped. unknown
    // is the only answer that keeps polling, since mutter may not have added the device yet. With
    // the default seams that is one query about every 20 ms for up to 2000 ms, roughly a hundred
    // queries.
    while (!node.empty()) {
        answer = seams.mapping(bus, node);
        if (answer.answer == kova_gnome_tablet_mapping::state::mapped ||
            answer.answer == kova_gnome_tablet_mapping::state::unmapped) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID,
                     "mutter reads \"%s\" (%s, after %lld ms, %s %d,%d %dx%d): the pen draws with pressure and tilt",
                     KOVA_UINPUT_TABLET_NAME, node.c_str(), static_cast<long long>(waited.count()),
                     state_name(answer.answer), answer.x, answer.y, answer.width, answer.height);
            *mapping = answer;
            return tablet;
        }
        // Without the interface, waiting tells nothing more.
        if (answer.answer == kova_gnome_tablet_mapping::state::no_answer) break;
        // The deadline is checked only after a query, so with a node at least one query is made
        // even when the wait is zero.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(seams.poll);
    }
    // Reached after no_answer, after the deadline with unknown, or with no event node; in each
    // case the device is destroyed.
    tablet.reset();
    KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_HID,
             "mutter does not read \"%s\" (%s: %s within %lld ms; a headless mutter reads no input devices): "
             "tablet removed, the pen drives the pointer through the remote desktop",
             KOVA_UINPUT_TABLET_NAME, node.empty() ? "event node unknown" : node.c_str(), state_name(answer.answer),
             static_cast<long long>(seams.wait.count()));
    return nullptr;
}

int kova_gnome_pen_axis(double position, int origin, int size) {
    // Floors the offset from the origin to whole layout units, clamps it to between -1 and
    // INT_MAX/2, and maps NaN to 0 before the uinput scaling. Example: position 100.7 with origin
    // 50 gives 50; position 10 gives -40, clamped to -1; an enormous position stays within int.
    const double unit = std::floor(position - origin);
    const int clamped = std::isnan(unit) ? 0 : static_cast<int>(std::clamp(unit, -1.0, double(INT_MAX / 2)));
    return kova_uinput_axis_value(clamped, size);
}
