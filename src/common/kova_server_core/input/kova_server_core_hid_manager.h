// Input injection: the HID manager's lifecycle (input is posted through the
// platform's event interface, whose sink is chosen at start), the
// value ranges the device is told, the mapping of device positions to desktop
// points, and the pen, touch and keyboard records turned into desktop events.
//
// The pen and touch entry points run on the client's data-port receive path
// and take the client's m_input_lock (the functions they call expect it held),
// so the disconnect hook may run on any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "kova_platform_events.h"
#include "kova_server_core_device_protocol.h"
#include "server_header.h"

using kova_hid_client = std::shared_ptr<__KOVA_CLIENT_CONTEXT>;

// Full scale of normalized pen and touch positions.
constexpr uint16_t KOVA_NORMALIZED_MAX = 32767;
// A release within this many microseconds of the previous one may be a double click.
constexpr int64_t KOVA_DOUBLE_CLICK_LIMIT_US = 499999;

enum : int16_t {
    KOVA_DISPLAY_SCALING_NONE = 0,
    KOVA_DISPLAY_SCALING_MAR = 1,  // aspect-fit
    KOVA_DISPLAY_SCALING_CI = 2,   // centred
};

// ---- lifecycle and boundaries

// Starts the subsystem: input from now on is posted to `sink` (chosen before
// the first event: an X sink sets up its pen tablet as it is made); always 0.
int kova_server_core_hid_manager_init(std::shared_ptr<kova_event_sink> sink);
// Stops the subsystem: lets go of anything the event sink still holds down,
// and lets go of the sink.
int kova_server_core_hid_manager_cleanup();
int kova_server_core_hid_manager_set_library_functions();

// Fill the ranges the device's input must keep to, log them; always 0.
int32_t kova_server_core_hid_manager_cvvhidbuslib_get_stylus_boundary(__KOVA_STYLUS_BOUNDARY_INFO* info);
int32_t kova_server_core_hid_manager_cvvhidbuslib_get_touch_boundary(__KOVA_TOUCH_BOUNDARY_INFO* info);

// The client's data and control sessions ended: posts the release of a pen or
// finger still down and the ended event of an open gesture, resets the input
// state, and has the sink let go of every key and button it holds.
void kova_server_core_hid_manager_client_disconnected(const kova_hid_client& client);

// ---- position mapping

// Rewrites a normalized position in place through the client's display
// scaling; results are kept within 0..32767.
void update_input_position(const kova_hid_client& client, uint16_t* x, uint16_t* y);
void update_input_position_with_mar(const __KOVA_DISPLAY_INFO& info, uint16_t* x, uint16_t* y);
void update_input_position_with_ci(const __KOVA_DISPLAY_INFO& info, uint16_t* x, uint16_t* y);
// The preferred entry's size (the first flagged entry, else the first); 0 without entries.
uint32_t get_display_preferred_width(const __KOVA_DISPLAY_INFO& info);
uint32_t get_display_preferred_height(const __KOVA_DISPLAY_INFO& info);
// A normalized position on the client's display in desktop points.
void kova_server_core_hid_manager_convert_position(const __KOVA_DISPLAY_INFO& info, uint16_t nx, uint16_t ny,
                                                   float* x, float* y);

// ---- event composition (posted at the HID tap, released at once)

void set_proximity_using_type(float x, float y, int enter);
void set_stylus_input(int event_type, int click_state, float x, float y, float pressure, float x_tilt, float y_tilt);
void set_touch_input(int event_type, int click_state, float x, float y);
void gesture_scroll(int phase, int32_t horizontal, int32_t vertical);
void gesture_magnify(int phase, float value, float x, float y);
void gesture_rotation(int phase, float value, float x, float y);

// ---- pen

// One pen record (position already adapted): the pen state machine.
void kova_server_core_hid_manager_set_stylus_input(const kova_hid_client& client, const __KOVA_STYLUS_EVENT* event);
void kova_server_core_hid_manager_convert_stylus_input(const kova_hid_client& client, const __KOVA_STYLUS_EVENT* event,
                                                       float* x, float* y, float* pressure, float* x_tilt,
                                                       float* y_tilt);
void kova_server_core_hid_manager_record_stylus_event(const kova_hid_client& client, int event_type, float x, float y);
void kova_server_core_hid_manager_process_stylus_gesture(const kova_hid_client& client, int event_type, float x,
                                                         float y);
// The double-click rule shared by pen and one-finger touch: on a release
// (type 2) within the limit of the previous release, and with no contact seen
// since, posts a press and a release with click state 2.
void kova_hid_process_double_click(int event_type, const boost::posix_time::ptime& last_up_time, bool moved, float x,
                                   float y);

// ---- touch

// One touch record (positions already adapted): the gesture recognizer.
void kova_server_core_hid_manager_set_touch_input(const kova_hid_client& client, const __KOVA_DATA_TOUCH_EVENT* event);
void kova_server_core_hid_manager_set_touch_mode(const kova_hid_client& client, __TOUCH_MODE mode);
void kova_server_core_hid_manager_set_multi_touch_mode(const kova_hid_client& client, __MULTI_TOUCH_MODE mode);
// Contacts in desktop points.
void kova_server_core_hid_manager_convert_single_pos(const kova_hid_client& client,
                                                     const __KOVA_DATA_TOUCH_EVENT* event, float* x, float* y);
void kova_server_core_hid_manager_convert_multi_pos(const kova_hid_client& client, const __KOVA_DATA_TOUCH_EVENT* event,
                                                    float* x1, float* y1, float* x2, float* y2);
// Both contacts present and touching (state neither 0 nor 6).
bool is_multi_touch_valid(const __KOVA_DATA_TOUCH_EVENT* event);
// Classifies one two-finger record against the first sample: 0 or a gesture.
int get_multi_touch_mode(const kova_hid_client& client, const __KOVA_DATA_TOUCH_EVENT* event);
// True once both tracked fingers have reported state 0.
bool multi_touch_ended(const kova_hid_client& client, const __KOVA_DATA_TOUCH_EVENT* event);
float kova_server_core_hid_manager_get_magnify(const kova_hid_client& client, const __KOVA_DATA_TOUCH_EVENT* event);
float kova_server_core_hid_manager_get_rotation(const kova_hid_client& client, const __KOVA_DATA_TOUCH_EVENT* event);

// ---- keyboard

// The working record of one keyboard record: modifier flags, key slots, release flag.
enum : int {
    KOVA_KEYBOARD_INPUT_CONTROL = 0,
    KOVA_KEYBOARD_INPUT_SHIFT = 1,
    KOVA_KEYBOARD_INPUT_OPTION = 2,
    KOVA_KEYBOARD_INPUT_COMMAND = 3,
    KOVA_KEYBOARD_INPUT_KEYS = 4,
    KOVA_KEYBOARD_INPUT_RELEASE = 10,
};
using __KEYBOARD_INPUT = uint8_t[11];

constexpr uint8_t KOVA_KEY_CODE_NONE = 200;
constexpr uint8_t KOVA_KEY_CODE_CONTROL = 59;
constexpr uint8_t KOVA_KEY_CODE_OPTION = 58;
constexpr uint8_t KOVA_KEY_CODE_SHIFT = 56;
constexpr uint8_t KOVA_KEY_CODE_COMMAND = 55;

// The Mac virtual key code of a HID keyboard-page usage; KOVA_KEY_CODE_NONE when unmapped.
uint8_t kova_server_core_hid_manager_key_code(uint8_t usage);
// One keyboard record; the client is not used.
void kova_server_core_hid_manager_set_keyboard_input(const kova_hid_client& client,
                                                     const __KOVA_KEYBOARD_EVENT* event);
void kova_server_core_hid_manager_KeyInput(__KEYBOARD_INPUT input);
// `usages` are the six slots as received: each posted key also names its physical key.
void kova_server_core_hid_manager_KeyPress(const __KEYBOARD_INPUT input, const uint8_t usages[6]);
void kova_server_core_hid_manager_KeyUp(const __KEYBOARD_INPUT input, const uint8_t usages[6]);
