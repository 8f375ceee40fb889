// Entry points of the codec: choosing the form, streams and files.
#include "Plist.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <pugixml.hpp>

#include "PlistHelperData.hpp"

namespace Plist {

namespace detail {

// Only exact held types match, so unsigned integers, and an empty any (whose type is void), reach
// the throw. The Error names the demangled type.
Kind kindOf(const boost::any& value) {
    const std::type_info& type = value.type();
    if (type == typeid(dictionary_type)) return Kind::Dictionary;
    if (type == typeid(array_type)) return Kind::Array;
    if (type == typeid(string_type)) return Kind::String;
    if (type == typeid(short) || type == typeid(int) || type == typeid(long) || type == typeid(long long))
        return Kind::Integer;
    if (type == typeid(double) || type == typeid(float)) return Kind::Real;
    if (type == typeid(data_type)) return Kind::Data;
    if (type == typeid(Date)) return Kind::Date;
    if (type == typeid(bool)) return Kind::Boolean;
    throw Error("Plist Error: Can't serialize type " + boost::core::demangle(type.name()));
}

// Widens any of the four signed types to int64_t. Anything else falls to the long long cast, which
// throws bad_any_cast, so callers use it only after kindOf has returned Integer.
int64_t integerOf(const boost::any& value) {
    const std::type_info& type = value.type();
    if (type == typeid(short)) return boost::any_cast<short>(value);
    if (type == typeid(int)) return boost::any_cast<int>(value);
    if (type == typeid(long)) return boost::any_cast<long>(value);
    return boost::any_cast<long long>(value);
}

// A float is widened to double; any other type must be a double, or the cast throws.
double realOf(const boost::any& value) {
    if (value.type() == typeid(float)) return boost::any_cast<float>(value);
    return boost::any_cast<double>(value);
}

// A depth equal to kMaxDepth passes; only a deeper one throws.
void checkDepth(int depth) {
    if (depth > kMaxDepth)
        throw Error("Plist: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
}

}  // namespace detail

namespace {

// Collects pugixml's output in a byte vector.
class VectorWriter : public pugi::xml_writer {
public:
    // Keeps a reference, so the vector must outlive the writer. Each chunk pugixml emits is
    // appended.
    explicit VectorWriter(std::vector<char>& out) : m_out(out) {}
    void write(const void* data, std::size_t size) override {
        const char* bytes = static_cast<const char*>(data);
        m_out.insert(m_out.end(), bytes, bytes + size);
    }

private:
    std::vector<char>& m_out;
};

// Tab indentation, pugixml's default format, and UTF-8 output.
void saveXml(const pugi::xml_document& document, pugi::xml_writer& writer) {
    document.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
}

// The stream state is checked after close, so a failure to open, write or close each throws Error.
void writeFile(const std::string& fileName, const std::vector<char>& bytes) {
    std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) throw Error("Plist: can't write file " + fileName);
}

}  // namespace

// Builds into the caller's document and leaves saving it to the caller.
void writePlistXML(pugi::xml_document& document, const boost::any& value) {
    detail::buildXml(document, value);
}

// The text is built aside and swapped in only after success. out's old contents are replaced, not
// appended to, and are left as they were if building throws.
void writePlistXML(std::vector<char>& out, const boost::any& value) {
    pugi::xml_document document;
    detail::buildXml(document, value);
    std::vector<char> text;
    VectorWriter writer(text);
    saveXml(document, writer);
    out.swap(text);
}

// The whole text is built before anything is written, so a serialize error writes nothing to the
// stream.
void writePlistXML(std::ostream& out, const boost::any& value) {
    std::vector<char> text;
    writePlistXML(text, value);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Serialization finishes before the file is opened, so a value that cannot be serialized leaves an
// existing file untouched.
void writePlistXML(const std::string& fileName, const boost::any& value) {
    std::vector<char> text;
    writePlistXML(text, value);
    writeFile(fileName, text);
}

// Same swap-on-success rule as the XML vector overload.
void writePlistBinary(std::vector<char>& out, const boost::any& value) {
    std::vector<char> bytes;
    detail::writeBinary(bytes, value);
    out.swap(bytes);
}

void writePlistBinary(std::ostream& out, const boost::any& value) {
    std::vector<char> bytes;
    detail::writeBinary(bytes, value);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void writePlistBinary(const std::string& fileName, const boost::any& value) {
    std::vector<char> bytes;
    detail::writeBinary(bytes, value);
    writeFile(fileName, bytes);
}

// Null or empty input throws. Input of fewer than 8 bytes, or without the "bplist00" magic at its
// start, is parsed as XML; for example, a 5-byte "bplis" goes to the XML parser.
void readPlist(const char* data, std::size_t size, boost::any& message) {
    if (data == nullptr || size == 0) throw Error("Plist: Empty plist data");
    static const char kMagic[8] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    // Decode aside so that an error leaves the caller's value as it was.
    boost::any decoded;
    if (size >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0)
        detail::parseBinary(reinterpret_cast<const unsigned char*>(data), size, decoded);
    else
        detail::parseXml(data, size, decoded);
    message.swap(decoded);
}

// If the top-level value is not a dictionary, the reference cast throws bad_any_cast and message
// is unchanged. Otherwise message's old contents are swapped out.
void readPlist(const char* data, std::size_t size, dictionary_type& message) {
    boost::any decoded;
    readPlist(data, size, decoded);
    message.swap(boost::any_cast<dictionary_type&>(decoded));
}

// Reads the stream to its end first. An empty stream throws here, with its own message, before the
// data overload is reached.
void readPlist(std::istream& stream, boost::any& message) {
    const std::vector<char> data{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    if (data.empty()) throw Error("Can't read zero length data");
    readPlist(data.data(), data.size(), message);
}

}  // namespace Plist
