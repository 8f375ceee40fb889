// The XML form: building a pugixml document from a value and decoding one.
#include <cstring>
#include <locale>
#include <sstream>

#include <pugixml.hpp>

#include "Plist.hpp"
#include "PlistHelperData.hpp"

namespace Plist {
namespace detail {

namespace {

// The doctype's content only: pugixml adds "<!DOCTYPE " before it and ">" after it when the
// document is saved.
constexpr char kDocumentType[] =
    "plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"";

// Numbers in the C locale, whatever the process chose: the text is a file format.
template <typename Number>
std::string formatNumber(Number value) {
    std::ostringstream out;
    // With the classic locale the decimal point stays "." and no digit grouping is added, so
    // 1234.5 is written as "1234.5" in every process locale.
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// The leading number of `text`; 0 when it starts with none.
template <typename Number>
Number parseLeadingNumber(const char* text) {
    // Extraction stops at the first character that cannot continue the number, so "12abc" gives 12
    // and "abc" gives 0.
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    Number value{};
    in >> value;
    // An out-of-range integer such as "99999999999999999999" is set by the stream to the type's
    // largest value.
    return value;
}

// Declared ahead because dictionaries and arrays call back into it for their children.
void appendValue(pugi::xml_node parent, const boost::any& value);

void appendText(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(text.c_str(), text.size());
}

void appendDictionary(pugi::xml_node parent, const dictionary_type& dictionary) {
    pugi::xml_node node = parent.append_child("dict");
    for (const auto& entry : dictionary) {
        // A key element followed directly by its value element, in the map's ascending key order,
        // is the pairing decodeDictionary reads back.
        appendText(node, "key", entry.first);
        appendValue(node, entry.second);
    }
}

void appendArray(pugi::xml_node parent, const array_type& array) {
    pugi::xml_node node = parent.append_child("array");
    for (const boost::any& element : array) appendValue(node, element);
}

void appendValue(pugi::xml_node parent, const boost::any& value) {
    // kindOf throws for a held type it does not know; the exception leaves through buildXml, which
    // then empties the document.
    switch (kindOf(value)) {
    case Kind::Dictionary:
        return appendDictionary(parent, boost::any_cast<const dictionary_type&>(value));
    case Kind::Array:
        return appendArray(parent, boost::any_cast<const array_type&>(value));
    case Kind::String:
        return appendText(parent, "string", boost::any_cast<const string_type&>(value));
    case Kind::Integer:
        return appendText(parent, "integer", std::to_string(integerOf(value)));
    case Kind::Real:
        return appendText(parent, "real", formatNumber(realOf(value)));
    case Kind::Data: {
        std::string text;
        base64Encode(text, boost::any_cast<const data_type&>(value));
        return appendText(parent, "data", text);
    }
    case Kind::Date:
        return appendText(parent, "date", boost::any_cast<const Date&>(value).timeAsXMLConvention());
    case Kind::Boolean:
        // Booleans are empty elements, <true/> or <false/>, with no text.
        parent.append_child(boost::any_cast<bool>(value) ? "true" : "false");
        return;
    }
}

// Text nodes between elements (comments and whitespace are already dropped) carry no value.
pugi::xml_node nextElement(pugi::xml_node node) {
    while (node && node.type() != pugi::node_element) node = node.next_sibling();
    return node;
}

pugi::xml_node firstChildElement(pugi::xml_node node) { return nextElement(node.first_child()); }
pugi::xml_node nextSiblingElement(pugi::xml_node node) { return nextElement(node.next_sibling()); }

bool isKey(pugi::xml_node node) { return std::strcmp(node.name(), "key") == 0; }

boost::any decodeNode(pugi::xml_node node, int depth);

// Reads the children as alternating key and value elements; an empty dict yields an empty
// dictionary.
boost::any decodeDictionary(pugi::xml_node node, int depth) {
    dictionary_type dictionary;
    pugi::xml_node key = firstChildElement(node);
    while (key) {
        if (!isKey(key)) throw Error("Plist: XML dictionary key expected but not found");
        const std::string keyText = key.text().get();
        const pugi::xml_node value = nextSiblingElement(key);
        if (!value) throw Error("Plist: XML dictionary value expected for key " + keyText + "but not found");
        if (isKey(value))
            throw Error("Plist: XML dictionary value expected for key " + keyText + "but found another key node");
        // A repeated key keeps the value of its last occurrence, because assignment replaces the
        // earlier entry.
        dictionary[keyText] = decodeNode(value, depth + 1);
        key = nextSiblingElement(value);
    }
    return dictionary;
}

boost::any decodeArray(pugi::xml_node node, int depth) {
    array_type array;
    for (pugi::xml_node child = firstChildElement(node); child; child = nextSiblingElement(child))
        array.push_back(decodeNode(child, depth + 1));
    return array;
}

boost::any decodeDate(const char* text) {
    Date date;
    // The current time set by Date() is always overwritten here, or an Error is thrown for a date
    // the platform rejects.
    date.setTimeFromXMLConvention(text);
    return date;
}

boost::any decodeNode(pugi::xml_node node, int depth) {
    // The depth is checked before any recursion, so each nested dict or array adds one level
    // towards kMaxDepth.
    checkDepth(depth);
    const std::string name = node.name();
    if (name == "dict") return decodeDictionary(node, depth);
    if (name == "array") return decodeArray(node, depth);
    // An element without text gives "", so <string/> decodes to an empty string and <integer/> to
    // 0.
    const char* text = node.text().get();
    if (name == "string") return string_type(text);
    if (name == "integer") return parseLeadingNumber<integer_type>(text);
    if (name == "real") return parseLeadingNumber<real_type>(text);
    if (name == "true") return true;
    if (name == "false") return false;
    if (name == "data") return base64Decode(text);
    // The names are compared case-sensitively; any other element, including "" from a null node,
    // ends in the throw below.
    if (name == "date") return decodeDate(text);
    throw Error("Plist: XML unknown node type " + name);
}

}  // namespace

void buildXml(pugi::xml_document& document, const boost::any& value) {
    // Resetting first lets the same document be reused for another value.
    document.reset();
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    document.append_child(pugi::node_doctype).set_value(kDocumentType);
    pugi::xml_node root = document.append_child("plist");
    root.append_attribute("version") = "1.0";
    try {
        appendValue(root, value);
    } catch (...) {
        // No half-built list for the caller to save.
        document.reset();
        throw;
    }
}

void parseXml(const char* data, std::size_t size, boost::any& value) {
    pugi::xml_document document;
    // With pugixml's default options, comments, the declaration, the doctype and whitespace-only
    // text are not kept as nodes.
    const pugi::xml_parse_result result = document.load_buffer(data, size);
    if (!result) throw Error(std::string("Plist: XML parsed with error ") + result.description());
    // Only the first element inside <plist> is decoded, and depth starts at 1 as in the binary
    // reader. Without a plist element, or with an empty one, the null node reaches decodeNode and
    // is refused as an unknown node type.
    value = decodeNode(firstChildElement(document.child("plist")), 1);
}

}  // namespace detail
}  // namespace Plist
