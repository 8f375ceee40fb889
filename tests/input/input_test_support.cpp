/*
 * Builds the fixtures the input tests share: clients with a known display, stylus, touch and
 * keyboard records filled from plain values, and two scopes. recording_scope installs a recording
 * event sink for its lifetime and removes it on destruction, so tests read back the events posted
 * in between. log_capture points the logger at a temporary folder and searches the process's first
 * log file there.
 */
#include "input_test_support.h"

#include <cstring>

#include "kova_logger.h"

namespace kova_input_test {

// A 32767 x 32767 display at the origin makes the desktop conversion return the normalized numbers
// unchanged, so tests can compare event x and y with record values.
kova_hid_client make_client() {
    auto client = std::make_shared<__KOVA_CLIENT_CONTEXT>();
    set_display(*client, 0, 0, 32767, 32767);
    return client;
}

// width, aw and sw are given the same value, as are the heights, so whichever size the mapping
// reads, it sees the same one.
void set_display(__KOVA_CLIENT_CONTEXT& client, int px, int py, int width, int height) {
    __KOVA_DISPLAY_INFO info = {};
    info.px = px;
    info.py = py;
    info.width = info.aw = info.sw = width;
    info.height = info.ah = info.sh = height;
    client.m_display_info = info;
}

__KOVA_STYLUS_EVENT stylus(uint8_t attr, uint16_t x, uint16_t y, uint16_t pressure, int16_t tilt_x, int16_t tilt_y) {
    __KOVA_STYLUS_EVENT event = {};
    event.attr = attr;
    event.x = x;
    event.y = y;
    event.pressure = pressure;
    event.tilt_x = tilt_x;
    event.tilt_y = tilt_y;
    return event;
}

// The whole record is zeroed before filling. The count is taken from every finger given, while at
// most two contacts are stored.
__KOVA_DATA_TOUCH_EVENT touch(std::vector<finger> fingers) {
    __KOVA_DATA_TOUCH_EVENT event;
    std::memset(&event, 0, sizeof event);
    event.touch.count = static_cast<uint8_t>(fingers.size());
    for (size_t i = 0; i < fingers.size() && i < 2; ++i) {
        __KOVA_TOUCH_CONTACT contact = {};
        contact.state = fingers[i].state;
        contact.id = fingers[i].id;
        contact.x = fingers[i].x;
        contact.y = fingers[i].y;
        std::memcpy(&event.touch.contacts[i], &contact, sizeof contact);
    }
    return event;
}

__KOVA_KEYBOARD_EVENT keys(uint8_t modifier, std::vector<uint8_t> usages, bool release) {
    __KOVA_KEYBOARD_EVENT event = {};
    event.modifier = modifier;
    // The record has six key slots, so usages beyond the sixth are dropped.
    for (size_t i = 0; i < usages.size() && i < 6; ++i) event.keys[i] = usages[i];
    event.release = release ? 1 : 0;
    return event;
}

recording_scope::recording_scope() : m_sink(std::make_shared<kova_recording_event_sink>()) {
    kova_event_sink_set(m_sink);
}

recording_scope::~recording_scope() { kova_event_sink_set(nullptr); }

std::vector<int> recording_scope::types() const {
    std::vector<int> types;
    for (const kova_event& event : events()) types.push_back(event.type);
    return types;
}

log_capture::log_capture() { CVDebugSetManualLogPath(m_dir.path().c_str()); }

std::vector<std::string> log_capture::lines_containing(const std::string& text) const {
    std::vector<std::string> found;
    // The file searched is the process name followed by "-0.log" inside the captured folder.
    for (const std::string& line : kova_test::read_lines(m_dir.file(kova_logger_process_name() + "-0.log")))
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

}  // namespace kova_input_test
