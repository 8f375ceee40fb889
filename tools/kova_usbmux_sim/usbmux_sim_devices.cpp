/*
 * Turns device specifications into usbmux_sim_device records and keeps the set of attached
 * devices. kova_usbmux_sim_parse_device splits the text at every colon, accepts two or four
 * fields, checks the serial with kova_usbmux_sim_valid_serial and reads each number through
 * kova_usbmux_sim_parse_number, writing the output only after every field has passed. The device
 * table is a plain vector searched linearly by id, so attach order is kept and a re-attached id
 * stays in its old slot.
 */
#include "usbmux_sim_devices.h"

#include "usbmux_sim_text.h"

namespace {

// Yields one more part than there are colons, so at least one: "7:" gives {"7", ""} and an empty
// text gives {""}. On the last part find returns npos, and colon - start is then so large that
// substr takes the rest of the text.
std::vector<std::string> split_colons(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

bool parse_u32(const std::string& what, const std::string& text, uint32_t* value, std::string* error) {
    int64_t parsed;
    if (!kova_usbmux_sim_parse_number(text, 0, UINT32_MAX, &parsed)) {
        *error = what + " '" + text + "' is not a number in 0..4294967295";
        return false;
    }
    *value = static_cast<uint32_t>(parsed);
    return true;
}

}  // namespace

bool kova_usbmux_sim_valid_serial(const std::string& serial, std::string* error) {
    if (serial.empty()) {
        *error = "SERIAL is empty";
        return false;
    }
    for (unsigned char c : serial) {
        // c is unsigned, so bytes from 0x80 up pass (UTF-8 serials are allowed) while space, tab
        // and every other byte up to 0x20 fail; ':' fails because it separates the fields of a
        // device.
        if (c == ':' || c <= 0x20 || c == 0x7f) {
            *error = "SERIAL " + kova_usbmux_sim_quote(serial) + " holds ':', whitespace or a control character";
            return false;
        }
    }
    return true;
}

int kova_usbmux_sim_parse_device(const std::string& text, usbmux_sim_device* device, std::string* error) {
    const std::vector<std::string> parts = split_colons(text);
    // Three parts, as in "5:abc:1" or "5:abc:", fail here; "5::1:2" has four parts and fails at
    // the serial check instead.
    if (parts.size() != 2 && parts.size() != 4) {
        *error = "device '" + text + "' is not ID:SERIAL or ID:SERIAL:PRODUCT:LOCATION";
        return -1;
    }
    // A two-field device keeps the default ProductID and LocationID from the struct. The caller's
    // *device is only assigned after every check, so a failed parse leaves it untouched.
    usbmux_sim_device parsed;
    if (!parse_u32("ID", parts[0], &parsed.id, error)) return -1;
    if (!kova_usbmux_sim_valid_serial(parts[1], error)) return -1;
    parsed.serial = parts[1];
    if (parts.size() == 4) {
        if (!parse_u32("PRODUCT", parts[2], &parsed.product_id, error)) return -1;
        if (!parse_u32("LOCATION", parts[3], &parsed.location_id, error)) return -1;
    }
    *device = parsed;
    return 0;
}

bool usbmux_sim_device_table::attach(const usbmux_sim_device& device) {
    for (usbmux_sim_device& known : m_devices) {
        if (known.id == device.id) {
            // Replacing in place keeps the device's position in the attach order.
            known = device;
            return true;
        }
    }
    m_devices.push_back(device);
    return false;
}

bool usbmux_sim_device_table::detach(uint32_t id) {
    for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
        if (it->id == id) {
            m_devices.erase(it);
            return true;
        }
    }
    return false;
}

const usbmux_sim_device* usbmux_sim_device_table::find(uint32_t id) const {
    for (const usbmux_sim_device& device : m_devices)
        if (device.id == id) return &device;
    return nullptr;
}
