// Key codes of posted key events (the Mac virtual key codes the core
// composes) as Linux evdev key codes, which mutter's RemoteDesktop takes:
// physical positions, so the user's layout decides the character.
#pragma once

#include <cstdint>

// The evdev code (KEY_*), or 0 for a key without one.
uint32_t kova_gnome_evdev_for_mac_key(uint16_t key_code);
