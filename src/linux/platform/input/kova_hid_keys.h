// Physical keys: HID keyboard-page usages to Linux evdev key codes, and the
// XKB names that evdev keycode sets give them. No X here: the GNOME sink
// posts evdev codes too.
#pragma once

#include <cstdint>

// The evdev key code (KEY_*) of a HID keyboard-page usage, as the kernel's HID
// driver maps a USB keyboard; 0 for a usage without one.
int kova_evdev_key_for_hid_usage(uint16_t usage);

// The XKB name ("AC01") that evdev keycode sets give the key, or null.
const char* kova_xkb_name_for_evdev_key(int evdev);
