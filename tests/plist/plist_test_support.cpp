/*
 * Builds the inputs and reads the outputs that the property-list tests compare as plain strings.
 * toXml, toBinary and read run the Plist vector writers and the buffer reader. assembleBinary lays
 * out binary lists by hand, so tests can plant any marker, count or trailer field, and trailerOf
 * reads those fields back from the same positions. dump turns a value tree into text, so one
 * string comparison checks a whole tree. errorOf turns a thrown std::exception into its message.
 */
#include "plist_test_support.h"

#include <cstdio>
#include <exception>
#include <typeinfo>

namespace plist_test {

// Each int is cut to its low byte, so 0x00 stays a real zero byte inside the std::string.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int value : values) out += static_cast<char>(value);
    return out;
}

std::string repeat(const std::string& part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// Writes the most significant byte first and keeps only the low `width` bytes. 300 with width 2 is
// 0x01 0x2C; with width 1 it is just 0x2C.
std::string bigEndian(uint64_t value, std::size_t width) {
    std::string out;
    for (std::size_t i = width; i > 0; --i) out += static_cast<char>(value >> (8 * (i - 1)));
    return out;
}

// The vector writer replaces out's contents, so out needs no clearing first.
std::string toXml(const boost::any& value) {
    std::vector<char> out;
    Plist::writePlistXML(out, value);
    return std::string(out.begin(), out.end());
}

std::string toBinary(const boost::any& value) {
    std::vector<char> out;
    Plist::writePlistBinary(out, value);
    return std::string(out.begin(), out.end());
}

boost::any read(const std::string& data) {
    boost::any value;
    Plist::readPlist(data.data(), data.size(), value);
    return value;
}

// Each offset is taken before its object is appended, so the first object sits at 8, right after
// the header.
std::string assembleBinary(const std::vector<std::string>& objects, Trailer trailer) {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    const uint64_t offsetTableOffset = out.size();
    // Zero means choose a width. One byte is used while the table starts below 256, since every
    // offset is smaller than the table's position; otherwise two.
    const std::size_t offsetWidth = trailer.offsetWidth != 0 ? trailer.offsetWidth : (out.size() < 256 ? 1 : 2);
    for (const uint64_t offset : offsets) out += bigEndian(offset, offsetWidth);
    // Six unused bytes, then the two widths and three eight-byte fields, make the 32-byte trailer
    // that withTrailerField and trailerOf index into.
    out += std::string(6, '\0');
    out += static_cast<char>(offsetWidth);
    out += static_cast<char>(trailer.referenceWidth);
    out += bigEndian(objects.size(), 8);
    out += bigEndian(trailer.topObject, 8);
    out += bigEndian(offsetTableOffset, 8);
    return out;
}

TrailerFields trailerOf(const std::string& binary) {
    const auto field = [&](std::size_t at, std::size_t width) {
        uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = value << 8 | static_cast<unsigned char>(binary[binary.size() - 32 + at + i]);
        return value;
    };
    return {static_cast<unsigned>(field(6, 1)), static_cast<unsigned>(field(7, 1)), field(8, 8), field(16, 8),
            field(24, 8)};
}

namespace {

std::string hexBytes(const char* data, std::size_t size) {
    std::string out;
    char text[4];
    for (std::size_t i = 0; i < size; ++i) {
        // Writes two lowercase hex digits per byte. text has room for both digits and the
        // terminator.
        std::snprintf(text, sizeof text, "%02x", static_cast<unsigned char>(data[i]));
        out += text;
    }
    return out;
}

std::string dumpReal(double value) {
    char text[40];
    // 17 significant digits read back as the same double, so reals that differ always dump
    // differently.
    std::snprintf(text, sizeof text, "r:%.17g", value);
    return text;
}

std::string dumpDictionary(const Plist::dictionary_type& dictionary) {
    std::string out = "{";
    for (const auto& entry : dictionary) {
        // A comma goes before every entry but the first. Only the opening brace precedes the first
        // entry, and any entry adds at least '='.
        if (out.size() > 1) out += ',';
        out += entry.first + '=' + dump(entry.second);
    }
    return out + '}';
}

std::string dumpArray(const Plist::array_type& array) {
    std::string out = "[";
    for (const boost::any& element : array) {
        if (out.size() > 1) out += ',';
        out += dump(element);
    }
    return out + ']';
}

}  // namespace

std::string dump(const boost::any& value) {
    // Matches on the exact type. short, int, long and long long all print as i:, and float and
    // double as r:, so dump doesn't tell those widths apart. Any other type gives ? plus the
    // implementation's type name, which no expected text contains.
    const std::type_info& type = value.type();
    if (type == typeid(Plist::dictionary_type)) return dumpDictionary(boost::any_cast<const Plist::dictionary_type&>(value));
    if (type == typeid(Plist::array_type)) return dumpArray(boost::any_cast<const Plist::array_type&>(value));
    if (type == typeid(std::string)) return "s:" + boost::any_cast<const std::string&>(value);
    if (type == typeid(short)) return "i:" + std::to_string(boost::any_cast<short>(value));
    if (type == typeid(int)) return "i:" + std::to_string(boost::any_cast<int>(value));
    if (type == typeid(long)) return "i:" + std::to_string(boost::any_cast<long>(value));
    if (type == typeid(long long)) return "i:" + std::to_string(boost::any_cast<long long>(value));
    if (type == typeid(float)) return dumpReal(boost::any_cast<float>(value));
    if (type == typeid(double)) return dumpReal(boost::any_cast<double>(value));
    if (type == typeid(Plist::data_type)) {
        const auto& data = boost::any_cast<const Plist::data_type&>(value);
        return "d:" + hexBytes(data.data(), data.size());
    }
    // A Date prints as its Unix seconds.
    if (type == typeid(Plist::Date)) return "date:" + std::to_string(boost::any_cast<const Plist::Date&>(value).timeAsEpoch());
    if (type == typeid(bool)) return boost::any_cast<bool>(value) ? "true" : "false";
    return std::string("?") + type.name();
}

// Only std::exception is caught; anything else escapes to the test framework. An exception whose
// what() is empty reads the same as no exception.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

Plist::dictionary_type sampleDictionary() {
    // Holds integers of several magnitudes plus a negative one. The reals all survive XML's six
    // significant digits, which the round-trip tests rely on.
    Plist::array_type numbers{int64_t{0}, int64_t{255}, int64_t{65536}, int64_t{-1}, int64_t{1} << 40, 1.5, -2.25, 0.1};
    Plist::dictionary_type nested{{"flag", false}, {"empty", Plist::dictionary_type()}, {"none", Plist::array_type()}};
    Plist::data_type data;
    // 300 bytes, so the XML base64 runs past one 72-character line. Values of i from 256 on wrap
    // to bytes 0 to 43.
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i));
    // Gives each type an awkward value: characters XML must escape, non-ASCII UTF-8, an empty key
    // and an empty string, and a date one hour past kAppleEpoch's time.
    return {
        {"MessageType", std::string("Listen")},
        {"ClientVersionString", std::string("kova & <friends> \xc3\xa9\xe2\x82\xac")},
        {"ProgName", std::string(40, 'p')},
        {"ProgNum", int64_t{42}},
        {"numbers", numbers},
        {"nested", nested},
        {"data", data},
        {"when", Plist::Date(978307200 + 3600)},
        {"yes", true},
        {"", std::string()},
    };
}

}  // namespace plist_test
