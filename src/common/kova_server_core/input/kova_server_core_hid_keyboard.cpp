// Keyboard injection: HID boot-keyboard records to Mac virtual key codes,
// pressed and released with the modifiers around the ordinary keys. Each key
// event also names its physical key (the HID usage), so that a desktop whose
// keys are not Mac key codes can post the same key and let its layout decide.
#include <cstring>
#include <mutex>

#include <boost/thread/thread.hpp>

#include "kova_logger.h"
#include "kova_platform_events.h"
#include "kova_server_core_hid_manager.h"

namespace {

constexpr uint8_t N = KOVA_KEY_CODE_NONE;
constexpr int kLastUsage = 0x67;

// HID keyboard-page usage 0x00..0x67 to Mac virtual key code.
constexpr uint8_t kKeyTable[kLastUsage + 1] = {
    N,  N,  N,  N,  0,   11,  8,   2,    // 0x00
    14, 3,  5,  4,  34,  38,  40,  37,   // 0x08
    46, 45, 31, 35, 12,  15,  1,   17,   // 0x10
    32, 9,  13, 7,  16,  6,   18,  19,   // 0x18
    20, 21, 23, 22, 26,  28,  25,  29,   // 0x20
    36, 53, 51, 48, 49,  27,  24,  33,   // 0x28
    30, 42, 50, 41, 39,  50,  43,  47,   // 0x30
    44, N,  122, 120, 99, 118, 96, 97,   // 0x38
    98, 100, 101, 109, 103, 111, N, N,   // 0x40
    N,  N,  115, 116, 117, 119, 121, 124,  // 0x48
    123, 125, 126, 71, 75, 67, 78, 69,     // 0x50
    76, 83, 84, 85, 86, 87, 88, 89,        // 0x58
    91, 92, 82, 65, N, N, N, 81,           // 0x60
};

constexpr unsigned kKeySpacingUs = 1000;

// The modifiers' keys on the keyboard page: the left-hand ones.
constexpr uint8_t kUsageLeftControl = 0xE0;
constexpr uint8_t kUsageLeftShift = 0xE1;
constexpr uint8_t kUsageLeftOption = 0xE2;
constexpr uint8_t kUsageLeftCommand = 0xE3;
// The ISO key between left Shift and Z has no Mac key code in the table, yet
// most European layouts type characters of their own on it (< > | in German):
// it is posted with its usage alone, for desktops that post physical keys.
constexpr uint8_t kUsageIsoKey = 0x64;

void post_key(uint8_t key_code, uint8_t usage, bool key_down) {
    kova_event* event = kova_event_create_keyboard(KOVA_EVENT_SOURCE_HID_SYSTEM_STATE, key_code, key_down);
    if (event) {
        kova_event_set_hid_usage(event, usage);
        kova_event_post(KOVA_EVENT_TAP_HID, event);
        kova_event_release(event);
    }
    // Gives the window system time to see each key in order.
    boost::this_thread::sleep_for(boost::chrono::microseconds(kKeySpacingUs));
}

void post_keys(const __KEYBOARD_INPUT input, const uint8_t usages[6], bool key_down) {
    for (int slot = 0; slot < 6; ++slot) {
        const uint8_t code = input[KOVA_KEYBOARD_INPUT_KEYS + slot];
        if (code != KOVA_KEY_CODE_NONE || usages[slot] == kUsageIsoKey) post_key(code, usages[slot], key_down);
    }
}

}  // namespace

uint8_t kova_server_core_hid_manager_key_code(uint8_t usage) {
    const int8_t signed_usage = static_cast<int8_t>(usage);
    if (signed_usage < 0 || signed_usage > kLastUsage) return KOVA_KEY_CODE_NONE;
    return kKeyTable[signed_usage];
}

void kova_server_core_hid_manager_KeyPress(const __KEYBOARD_INPUT input, const uint8_t usages[6]) {
    if (input[KOVA_KEYBOARD_INPUT_CONTROL] == 1) post_key(KOVA_KEY_CODE_CONTROL, kUsageLeftControl, true);
    if (input[KOVA_KEYBOARD_INPUT_OPTION] == 1) post_key(KOVA_KEY_CODE_OPTION, kUsageLeftOption, true);
    if (input[KOVA_KEYBOARD_INPUT_SHIFT] == 1) post_key(KOVA_KEY_CODE_SHIFT, kUsageLeftShift, true);
    if (input[KOVA_KEYBOARD_INPUT_COMMAND] == 1) post_key(KOVA_KEY_CODE_COMMAND, kUsageLeftCommand, true);
    post_keys(input, usages, true);
}

void kova_server_core_hid_manager_KeyUp(const __KEYBOARD_INPUT input, const uint8_t usages[6]) {
    post_keys(input, usages, false);
    if (input[KOVA_KEYBOARD_INPUT_COMMAND] == 1) post_key(KOVA_KEY_CODE_COMMAND, kUsageLeftCommand, false);
    if (input[KOVA_KEYBOARD_INPUT_SHIFT] == 1) post_key(KOVA_KEY_CODE_SHIFT, kUsageLeftShift, false);
    if (input[KOVA_KEYBOARD_INPUT_CONTROL] == 1) post_key(KOVA_KEY_CODE_CONTROL, kUsageLeftControl, false);
    if (input[KOVA_KEYBOARD_INPUT_OPTION] == 1) post_key(KOVA_KEY_CODE_OPTION, kUsageLeftOption, false);
}

void kova_server_core_hid_manager_KeyInput(__KEYBOARD_INPUT input) {
    uint8_t usages[6];
    std::memcpy(usages, &input[KOVA_KEYBOARD_INPUT_KEYS], sizeof usages);
    for (int slot = 0; slot < 6; ++slot)
        input[KOVA_KEYBOARD_INPUT_KEYS + slot] = kova_server_core_hid_manager_key_code(input[KOVA_KEYBOARD_INPUT_KEYS + slot]);
    if (input[KOVA_KEYBOARD_INPUT_RELEASE] != 0)
        kova_server_core_hid_manager_KeyUp(input, usages);
    else
        kova_server_core_hid_manager_KeyPress(input, usages);
}

void kova_server_core_hid_manager_set_keyboard_input(const kova_hid_client&, const __KOVA_KEYBOARD_EVENT* event) {
    __KOVA_KEYBOARD_EVENT record;
    std::memcpy(&record, event, sizeof record);
    __KEYBOARD_INPUT input;
    input[KOVA_KEYBOARD_INPUT_CONTROL] = (record.modifier & KOVA_KEY_MODIFIER_CONTROL) ? 1 : 0;
    input[KOVA_KEYBOARD_INPUT_SHIFT] = (record.modifier & KOVA_KEY_MODIFIER_SHIFT) ? 1 : 0;
    input[KOVA_KEYBOARD_INPUT_OPTION] = (record.modifier & KOVA_KEY_MODIFIER_OPTION) ? 1 : 0;
    input[KOVA_KEYBOARD_INPUT_COMMAND] = (record.modifier & KOVA_KEY_MODIFIER_COMMAND) ? 1 : 0;
    std::memcpy(&input[KOVA_KEYBOARD_INPUT_KEYS], record.keys, sizeof record.keys);
    input[KOVA_KEYBOARD_INPUT_RELEASE] = record.release;
    kova_server_core_hid_manager_KeyInput(input);
}
