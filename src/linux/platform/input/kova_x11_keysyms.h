// Mac virtual key codes (what key events carry) to X keysyms.
#pragma once

#include <cstdint>

// The X keysym for a Mac virtual key code (Command as Super, Option as Alt);
// 0 (NoSymbol) for a code without one.
unsigned long kova_x11_keysym_for_mac_key(uint16_t key_code);
