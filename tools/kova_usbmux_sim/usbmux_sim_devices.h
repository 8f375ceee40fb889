// The simulated devices: what an Attached message reports about each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Plausible fixed values for devices given without them (an iPad-class
// product id and a first-port USB location).
constexpr uint32_t KOVA_USBMUX_SIM_DEFAULT_PRODUCT_ID = 0x12ab;
constexpr uint32_t KOVA_USBMUX_SIM_DEFAULT_LOCATION_ID = 0x14100000;

struct usbmux_sim_device {
    uint32_t id = 0;
    std::string serial;
    uint32_t product_id = KOVA_USBMUX_SIM_DEFAULT_PRODUCT_ID;
    uint32_t location_id = KOVA_USBMUX_SIM_DEFAULT_LOCATION_ID;
};

// Parses ID:SERIAL or ID:SERIAL:PRODUCT:LOCATION (numbers decimal or 0x
// hexadecimal, 0..4294967295; the serial non-empty, without ':' or
// whitespace). 0, or -1 with the reason in `error`.
int kova_usbmux_sim_parse_device(const std::string& text, usbmux_sim_device* device, std::string* error);

// Checks a serial number for use in options and scripts; the reason in `error`.
bool kova_usbmux_sim_valid_serial(const std::string& serial, std::string* error);

// The attached devices in attach order. Not locked: its owner serialises use.
class usbmux_sim_device_table {
public:
    // Adds the device, or replaces the one with its id in place. True when
    // the id was already there.
    bool attach(const usbmux_sim_device& device);
    // Removes the device; false when the id was not attached.
    bool detach(uint32_t id);
    const usbmux_sim_device* find(uint32_t id) const;
    const std::vector<usbmux_sim_device>& devices() const { return m_devices; }

private:
    std::vector<usbmux_sim_device> m_devices;
};
