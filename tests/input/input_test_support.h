// Shared pieces of the input tests: a client with a known display, records
// built from plain values, and the events a recording sink kept.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kova_platform_events.h"
#include "kova_server_core_hid_manager.h"
#include "test_support.h"

namespace kova_input_test {

// A client whose display maps normalized positions 1:1 onto desktop points
// (32767 x 32767 points at the origin), unless the test sets another.
kova_hid_client make_client();
// A display of `width` x `height` pixels and points at desktop origin (px, py).
void set_display(__KOVA_CLIENT_CONTEXT& client, int px, int py, int width, int height);

__KOVA_STYLUS_EVENT stylus(uint8_t attr, uint16_t x, uint16_t y, uint16_t pressure = 2048, int16_t tilt_x = 0,
                           int16_t tilt_y = 0);

struct finger {
    uint8_t state;  // 0 lifted, 1 touching
    uint8_t id;
    uint16_t x;
    uint16_t y;
};
__KOVA_DATA_TOUCH_EVENT touch(std::vector<finger> fingers);
__KOVA_KEYBOARD_EVENT keys(uint8_t modifier, std::vector<uint8_t> usages, bool release);

// A recording sink installed as the process's sink while the object lives.
class recording_scope {
public:
    recording_scope();
    ~recording_scope();
    std::vector<kova_event> events() const { return m_sink->events(); }
    std::vector<int> types() const;
    void clear() { m_sink->clear(); }
    kova_recording_event_sink& sink() { return *m_sink; }

private:
    std::shared_ptr<kova_recording_event_sink> m_sink;
};

// Log lines of this process written while the object lives, in a folder of its own.
class log_capture {
public:
    log_capture();
    std::vector<std::string> lines_containing(const std::string& text) const;

private:
    kova_test::temp_dir m_dir;
};

}  // namespace kova_input_test
