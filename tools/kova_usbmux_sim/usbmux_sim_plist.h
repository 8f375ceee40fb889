// The XML property lists of the multiplexer protocol, built and read with
// pugixml directly: the simulator is an independent peer of the server's own
// codec, so a mistake in one is not hidden by the same mistake in the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One value of a property list. Dictionaries keep their keys in the order
// given (when built) or received (when read), so that the log can show the
// order on the wire.
struct usbmux_sim_value {
    enum class kind { string, integer, real, boolean, data, date, array, dict };

    kind type = kind::string;
    std::string text;        // string; data (base64, whitespace removed), date and real as written
    int64_t integer = 0;
    bool boolean = false;
    std::vector<std::string> keys;          // dict: keys, parallel to `items`
    std::vector<usbmux_sim_value> items;    // array elements, or dict values

    static usbmux_sim_value make_string(const std::string& text);
    static usbmux_sim_value make_integer(int64_t value);
    static usbmux_sim_value make_dict();

    // Appends an entry to a dictionary; the caller decides the order.
    usbmux_sim_value& add(const std::string& key, const usbmux_sim_value& value);
    // The dictionary entry named `key`, or null (also for non-dictionaries).
    const usbmux_sim_value* find(const std::string& key) const;
};

// The whole XML document: declaration, the Apple plist document type, a
// `plist` root (version 1.0) holding `top`, one tab per nesting level.
std::string kova_usbmux_sim_write_plist(const usbmux_sim_value& top);

// Reads an XML property list. Strict: a missing `plist` root, more than one
// top value, an unknown element, a dictionary without alternating key and
// value, a key that occurs twice or an integer that is not a decimal 64-bit
// number is an error with the reason in `error`.
bool kova_usbmux_sim_read_plist(const uint8_t* data, size_t size, usbmux_sim_value* top, std::string* error);

// One-line form for the log. A dictionary at the top reads
// `keys=K1,K2 K1=V1 K2=V2`; strings are quoted, nested dictionaries are
// `{K=V ...}`, arrays `[V ...]`, data `data:BASE64`, dates `date:TEXT`.
std::string kova_usbmux_sim_describe_plist(const usbmux_sim_value& top);

// The daemon's messages, keys in ascending byte order like Apple's writer.
// Result: MessageType "Result", Number.
usbmux_sim_value kova_usbmux_sim_result_plist(int64_t number);
// Attached: DeviceID, MessageType "Attached", Properties {DeviceID, LocationID,
// ProductID, SerialNumber}.
usbmux_sim_value kova_usbmux_sim_attached_plist(uint32_t device_id, uint32_t product_id, uint32_t location_id,
                                                const std::string& serial);
// Detached: DeviceID, MessageType "Detached".
usbmux_sim_value kova_usbmux_sim_detached_plist(uint32_t device_id);
