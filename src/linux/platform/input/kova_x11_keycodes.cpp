/*
 * Reads the X server's XKB key names once into two maps, keycode to name and name (or alias) to
 * keycode, then turns evdev key codes into X keycodes with them. A lookup first tries evdev + 8
 * and keeps it only if the server gives that keycode the name expected for the key. Otherwise it
 * takes whichever keycode carries the name. With no XKB or no names, the maps stay empty and every
 * lookup falls back to evdev + 8.
 */
#include "kova_x11_keycodes.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <linux/input-event-codes.h>

#include <cstring>

#include "kova_logger.h"

namespace {

constexpr unsigned kEvdevOffset = 8;  // X keycodes of evdev and libinput servers

// XKB key names are fixed-size fields without a guaranteed terminator, so strnlen stops at
// XkbKeyNameLength.
std::string key_name(const char* name) { return std::string(name, strnlen(name, XkbKeyNameLength)); }

}  // namespace

kova_x11_keycodes::kova_x11_keycodes(Display* display) {
    int opcode, event_base, error_base, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_HID, "X server has no XKB: keys go to evdev keycodes + 8");
        return;
    }
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!keyboard) return;
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) == Success && keyboard->names) {
        const XkbNamesPtr names = keyboard->names;
        // Unnamed keycodes are skipped; emplace keeps the first keycode for a name that appears
        // twice.
        for (unsigned code = keyboard->min_key_code; code <= keyboard->max_key_code && names->keys; ++code) {
            const std::string name = key_name(names->keys[code].name);
            if (name.empty()) continue;
            m_name_by_keycode[code] = name;
            m_keycode_by_name.emplace(name, code);
        }
        // An alias counts only if its real name is already mapped, and emplace never lets it
        // replace a real key name.
        for (int i = 0; i < names->num_key_aliases && names->key_aliases; ++i) {
            auto real = m_keycode_by_name.find(key_name(names->key_aliases[i].real));
            if (real != m_keycode_by_name.end())
                m_keycode_by_name.emplace(key_name(names->key_aliases[i].alias), real->second);
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "X keycodes: %zu key names, Escape at %u (evdev keycodes: %s)",
             m_name_by_keycode.size(), keycode_for_evdev(KEY_ESC),
             keycode_for_evdev(KEY_ESC) == KEY_ESC + kEvdevOffset ? "yes" : "no");
}

unsigned kova_x11_keycodes::keycode_for_evdev(int evdev) const {
    if (evdev <= 0) return 0;
    const unsigned guess = static_cast<unsigned>(evdev) + kEvdevOffset;
    // With no names, keycodes above 255 are refused because X keycodes fit in a byte; KEY_ESC (1)
    // gives 9.
    if (!has_names()) return guess <= 255 ? guess : 0;
    const char* expected = kova_xkb_name_for_evdev_key(evdev);
    if (!expected) return 0;
    auto named = m_name_by_keycode.find(guess);
    // The evdev + 8 guess wins only when its XKB name matches; on a server with another keycode
    // set, the name lookup finds the key instead.
    if (named != m_name_by_keycode.end() && named->second == expected) return guess;
    auto by_name = m_keycode_by_name.find(expected);
    return by_name != m_keycode_by_name.end() ? by_name->second : 0;
}
