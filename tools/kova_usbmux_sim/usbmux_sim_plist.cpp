/*
 * Converts between usbmux_sim_value trees and XML property-list text through pugixml, and formats
 * trees as single log lines. Writing walks the tree with append_value beneath a fixed declaration,
 * doctype and plist root, then collects pugixml's output in string_writer. Reading loads the
 * buffer, requires a plist root holding exactly one element, and lets read_value recurse,
 * rejecting stray text, unknown elements and malformed dictionaries. The three message builders
 * add their keys in the order in which they are written to the wire.
 */
#include "usbmux_sim_plist.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdlib>

#include "usbmux_sim_text.h"

namespace {

const char* const k_doctype =
    "plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"";

// Integers are written from their number; real, data and date are written back from their stored
// text, so a value that was read is reproduced as it was received.
void append_value(pugi::xml_node parent, const usbmux_sim_value& value) {
    using kind = usbmux_sim_value::kind;
    switch (value.type) {
    case kind::string:
        parent.append_child("string").text().set(value.text.c_str());
        break;
    case kind::integer:
        parent.append_child("integer").text().set(std::to_string(value.integer).c_str());
        break;
    case kind::real:
        parent.append_child("real").text().set(value.text.c_str());
        break;
    case kind::boolean:
        // Booleans become the empty elements <true/> or <false/>, with no text.
        parent.append_child(value.boolean ? "true" : "false");
        break;
    case kind::data:
        parent.append_child("data").text().set(value.text.c_str());
        break;
    case kind::date:
        parent.append_child("date").text().set(value.text.c_str());
        break;
    case kind::array: {
        pugi::xml_node array = parent.append_child("array");
        for (const usbmux_sim_value& item : value.items) append_value(array, item);
        break;
    }
    case kind::dict: {
        pugi::xml_node dict = parent.append_child("dict");
        // Pairs keys[i] with items[i]; add keeps the two vectors the same length, which this index
        // loop depends on.
        for (size_t i = 0; i < value.keys.size(); ++i) {
            dict.append_child("key").text().set(value.keys[i].c_str());
            append_value(dict, value.items[i]);
        }
        break;
    }
    }
}

// pugixml may call write several times during one save, so every chunk is appended.
struct string_writer : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

// pugixml's default parse drops whitespace-only text, so indentation between elements passes; any
// other text child fails.
bool element_children_only(pugi::xml_node node, const char* what, std::string* error) {
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) {
            *error = std::string(what) + " holds text between its elements";
            return false;
        }
    }
    return true;
}

// Scalar elements may hold text but no nested element; for example, <string><b/></string> fails
// here.
bool no_element_children(pugi::xml_node node, std::string* error) {
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_element) {
            *error = std::string("<") + node.name() + "> holds an element <" + child.name() + ">";
            return false;
        }
    }
    return true;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool read_value(pugi::xml_node node, usbmux_sim_value* value, std::string* error) {
    using kind = usbmux_sim_value::kind;
    const std::string name = node.name();
    if (name == "dict") {
        if (!element_children_only(node, "<dict>", error)) return false;
        // The type is set before the loop because find returns null for anything that is not a
        // dictionary, which would let duplicate keys through.
        value->type = kind::dict;
        // Each pass consumes a key and its value: setting key to item at the end makes
        // next_sibling step past the value. <key>A</key><integer>1</integer><key>B</key><true/>
        // takes two passes.
        for (pugi::xml_node key = node.first_child(); key; key = key.next_sibling()) {
            if (std::string(key.name()) != "key") {
                *error = std::string("<dict> expects <key>, found <") + key.name() + ">";
                return false;
            }
            if (!no_element_children(key, error)) return false;
            const std::string key_text = key.text().get();
            pugi::xml_node item = key.next_sibling();
            if (!item) {
                *error = "<dict> key '" + key_text + "' has no value";
                return false;
            }
            if (std::string(item.name()) == "key") {
                *error = "<dict> key '" + key_text + "' is followed by another key";
                return false;
            }
            // Searches only the entries added so far, so the second occurrence of a key is the one
            // reported.
            if (value->find(key_text)) {
                *error = "<dict> key '" + key_text + "' occurs twice";
                return false;
            }
            usbmux_sim_value child;
            if (!read_value(item, &child, error)) return false;
            value->add(key_text, child);
            key = item;
        }
        return true;
    }
    if (name == "array") {
        if (!element_children_only(node, "<array>", error)) return false;
        value->type = kind::array;
        for (pugi::xml_node item : node.children()) {
            usbmux_sim_value child;
            if (!read_value(item, &child, error)) return false;
            value->items.push_back(child);
        }
        return true;
    }
    // From here every element is a scalar; text() returns its first text child, or "" for an empty
    // element such as <string/>.
    if (!no_element_children(node, error)) return false;
    const std::string text = node.text().get();
    if (name == "string") {
        value->type = kind::string;
        value->text = text;
        return true;
    }
    if (name == "integer") {
        const std::string digits = trimmed(text);
        int64_t number;
        // kova_usbmux_sim_parse_number also accepts 0x hexadecimal, so any x or X is rejected
        // first: "0x10" fails, while "  42\n" is trimmed and reads as 42.
        const bool decimal = digits.find_first_of("xX") == std::string::npos;
        if (!decimal || !kova_usbmux_sim_parse_number(digits, INT64_MIN, INT64_MAX, &number)) {
            *error = "<integer> '" + text + "' is not a decimal 64-bit integer";
            return false;
        }
        value->type = kind::integer;
        value->integer = number;
        return true;
    }
    if (name == "real") {
        const std::string digits = trimmed(text);
        char* end = nullptr;
        errno = 0;
        // The result of strtod is discarded; the call only checks that the whole trimmed text is
        // consumed, and the value is kept as text for the writer.
        std::strtod(digits.c_str(), &end);
        if (digits.empty() || *end != '\0') {
            *error = "<real> '" + text + "' is not a number";
            return false;
        }
        value->type = kind::real;
        value->text = digits;
        return true;
    }
    if (name == "true" || name == "false") {
        value->type = kind::boolean;
        value->boolean = name == "true";
        return true;
    }
    if (name == "data") {
        value->type = kind::data;
        // Only whitespace is removed; the remaining characters are stored as they are, without
        // base64 decoding.
        for (char c : text)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') value->text += c;
        return true;
    }
    if (name == "date") {
        value->type = kind::date;
        // Only trimmed; the date format is not checked.
        value->text = trimmed(text);
        return true;
    }
    *error = "unknown element <" + name + ">";
    return false;
}

// Only top-level strings go through kova_usbmux_sim_quote; keys are written bare, so a nested
// dictionary prints as {A=1 B=[true false]}.
void describe_value(const usbmux_sim_value& value, std::string* out) {
    using kind = usbmux_sim_value::kind;
    switch (value.type) {
    case kind::string:
        *out += kova_usbmux_sim_quote(value.text);
        break;
    case kind::integer:
        *out += std::to_string(value.integer);
        break;
    case kind::real:
        *out += value.text;
        break;
    case kind::boolean:
        *out += value.boolean ? "true" : "false";
        break;
    case kind::data:
        *out += "data:" + value.text;
        break;
    case kind::date:
        *out += "date:" + value.text;
        break;
    case kind::array:
        *out += '[';
        for (size_t i = 0; i < value.items.size(); ++i) {
            if (i > 0) *out += ' ';
            describe_value(value.items[i], out);
        }
        *out += ']';
        break;
    case kind::dict:
        *out += '{';
        for (size_t i = 0; i < value.keys.size(); ++i) {
            if (i > 0) *out += ' ';
            *out += value.keys[i] + "=";
            describe_value(value.items[i], out);
        }
        *out += '}';
        break;
    }
}

}  // namespace

usbmux_sim_value usbmux_sim_value::make_string(const std::string& text) {
    usbmux_sim_value value;
    value.type = kind::string;
    value.text = text;
    return value;
}

usbmux_sim_value usbmux_sim_value::make_integer(int64_t number) {
    usbmux_sim_value value;
    value.type = kind::integer;
    value.integer = number;
    return value;
}

usbmux_sim_value usbmux_sim_value::make_dict() {
    usbmux_sim_value value;
    value.type = kind::dict;
    return value;
}

// Checks neither the type nor duplicate keys; the reader tests for duplicates before calling it.
usbmux_sim_value& usbmux_sim_value::add(const std::string& key, const usbmux_sim_value& value) {
    keys.push_back(key);
    items.push_back(value);
    return *this;
}

// A linear search that returns the first matching key.
const usbmux_sim_value* usbmux_sim_value::find(const std::string& key) const {
    if (type != kind::dict) return nullptr;
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return &items[i];
    return nullptr;
}

std::string kova_usbmux_sim_write_plist(const usbmux_sim_value& top) {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    document.append_child(pugi::node_doctype).set_value(k_doctype);
    pugi::xml_node plist = document.append_child("plist");
    plist.append_attribute("version") = "1.0";
    append_value(plist, top);
    string_writer writer;
    // format_indent with "\t" puts each element on its own line, indented one tab per nesting
    // level.
    document.save(writer, "\t", pugi::format_indent, pugi::encoding_utf8);
    return writer.text;
}

bool kova_usbmux_sim_read_plist(const uint8_t* data, size_t size, usbmux_sim_value* top, std::string* error) {
    // Handled before pugixml so that an empty body gets its own message instead of a parser error.
    if (size == 0) {
        *error = "empty property list";
        return false;
    }
    pugi::xml_document document;
    // load_buffer detects the encoding itself, and parsing does not read past size bytes.
    const pugi::xml_parse_result parsed = document.load_buffer(data, size);
    if (!parsed) {
        *error = std::string("XML error at offset ") + std::to_string(parsed.offset) + ": " + parsed.description();
        return false;
    }
    pugi::xml_node plist = document.document_element();
    if (std::string(plist.name()) != "plist") {
        *error = std::string("root element is <") + plist.name() + ">, not <plist>";
        return false;
    }
    if (!element_children_only(plist, "<plist>", error)) return false;
    // element_children_only has just ruled out text, so the first child, if there is one, is an
    // element.
    pugi::xml_node value = plist.first_child();
    if (!value) {
        *error = "<plist> is empty";
        return false;
    }
    if (value.next_sibling()) {
        *error = "<plist> holds more than one value";
        return false;
    }
    usbmux_sim_value result;
    if (!read_value(value, &result, error)) return false;
    *top = std::move(result);
    return true;
}

// A Result with Number 0 reads keys=MessageType,Number, then MessageType= followed by the quoted
// string, then Number=0.
std::string kova_usbmux_sim_describe_plist(const usbmux_sim_value& top) {
    std::string out;
    if (top.type != usbmux_sim_value::kind::dict) {
        out = "value=";
        describe_value(top, &out);
        return out;
    }
    out = "keys=";
    for (size_t i = 0; i < top.keys.size(); ++i) out += (i > 0 ? "," : "") + top.keys[i];
    for (size_t i = 0; i < top.keys.size(); ++i) {
        out += ' ' + top.keys[i] + '=';
        describe_value(top.items[i], &out);
    }
    return out;
}

// Number is a signed 64-bit value, so refuse-connect results from -2147483648 to 4294967295 fit.
usbmux_sim_value kova_usbmux_sim_result_plist(int64_t number) {
    usbmux_sim_value dict = usbmux_sim_value::make_dict();
    dict.add("MessageType", usbmux_sim_value::make_string("Result"));
    dict.add("Number", usbmux_sim_value::make_integer(number));
    return dict;
}

// The uint32 arguments are widened to int64 by make_integer, so they are never written as negative
// numbers.
usbmux_sim_value kova_usbmux_sim_attached_plist(uint32_t device_id, uint32_t product_id, uint32_t location_id,
                                                const std::string& serial) {
    usbmux_sim_value properties = usbmux_sim_value::make_dict();
    properties.add("DeviceID", usbmux_sim_value::make_integer(device_id));
    properties.add("LocationID", usbmux_sim_value::make_integer(location_id));
    properties.add("ProductID", usbmux_sim_value::make_integer(product_id));
    properties.add("SerialNumber", usbmux_sim_value::make_string(serial));
    usbmux_sim_value dict = usbmux_sim_value::make_dict();
    dict.add("DeviceID", usbmux_sim_value::make_integer(device_id));
    dict.add("MessageType", usbmux_sim_value::make_string("Attached"));
    dict.add("Properties", properties);
    return dict;
}

// Sent even for an ID that was never attached.
usbmux_sim_value kova_usbmux_sim_detached_plist(uint32_t device_id) {
    usbmux_sim_value dict = usbmux_sim_value::make_dict();
    dict.add("DeviceID", usbmux_sim_value::make_integer(device_id));
    dict.add("MessageType", usbmux_sim_value::make_string("Detached"));
    return dict;
}
