// Physical keys: evdev key codes to the X server's keycodes, checked against
// its XKB key names, so that the user's own layout decides the character as
// with a real keyboard.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kova_hid_keys.h"

typedef struct _XDisplay Display;

// The server's keycodes by XKB key name, read once.
class kova_x11_keycodes {
public:
    explicit kova_x11_keycodes(Display* display);

    // The X keycode of an evdev key: evdev + 8 where the server names that
    // keycode as evdev keycode sets do, else the keycode carrying the key's
    // name, else 0. A server without XKB key names gets evdev + 8.
    unsigned keycode_for_evdev(int evdev) const;
    bool has_names() const { return !m_keycode_by_name.empty(); }

private:
    std::map<std::string, unsigned> m_keycode_by_name;  // key names and aliases
    std::map<unsigned, std::string> m_name_by_keycode;
};
