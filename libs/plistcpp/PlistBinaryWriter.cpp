// The binary form, as written:
//
//   "bplist00" | objects (object 0 = top, at offset 8) | offset table | trailer (32 bytes)
//
// Objects are laid out in the order they are numbered: a container first,
// then its children (a dictionary's keys before its values), so the top value
// is object 0. A container's references are written as placeholders and
// filled in once its children have their numbers.
#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/locale/encoding_utf.hpp>

#include "Plist.hpp"
#include "PlistHelperData.hpp"

namespace Plist {
namespace detail {

namespace {

constexpr uint8_t kMarkerFalse = 0x08;
constexpr uint8_t kMarkerTrue = 0x09;
constexpr uint8_t kTypeInteger = 0x1;
constexpr uint8_t kMarkerReal8 = 0x23;
constexpr uint8_t kMarkerDate = 0x33;
constexpr uint8_t kTypeData = 0x4;
constexpr uint8_t kTypeString = 0x5;
constexpr uint8_t kTypeUtf16String = 0x6;
constexpr uint8_t kTypeArray = 0xA;
constexpr uint8_t kTypeDictionary = 0xD;
constexpr uint64_t kLargestNibbleCount = 14;  // 0xF means "the count follows"

// Whether `text` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(const std::string& text) {
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = at + text.size();
    while (at < end) {
        const unsigned char lead = *at++;
        if (lead < 0x80) continue;
        int more;
        uint32_t point, least;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1, point = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2, point = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3, point = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (end - at < more) return false;
        for (int i = 0; i < more; ++i, ++at) {
            if ((*at & 0xC0) != 0x80) return false;
            point = point << 6 | (*at & 0x3F);
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    }
    return true;
}

// Smallest number of bytes, at least 1, that holds `value`.
uint8_t bytesFor(uint64_t value) {
    uint8_t bytes = 1;
    while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
    return bytes;
}

uint64_t countObjects(const boost::any& value) {
    switch (kindOf(value)) {
    case Kind::Dictionary: {
        uint64_t count = 1;
        for (const auto& entry : boost::any_cast<const dictionary_type&>(value))
            count += 1 + countObjects(entry.second);
        return count;
    }
    case Kind::Array: {
        uint64_t count = 1;
        for (const boost::any& element : boost::any_cast<const array_type&>(value))
            count += countObjects(element);
        return count;
    }
    default:
        return 1;
    }
}

class BinaryWriter {
public:
    explicit BinaryWriter(uint64_t objectCount) {
        static const char kHeader[] = "bplist00";
        m_data.objectTable.assign(kHeader, kHeader + 8);
        m_data.objectCount = objectCount;
        m_data.objRefSize = bytesFor(objectCount - 1);
    }

    uint64_t writeObject(const boost::any& value) {
        const uint64_t number = beginObject();
        switch (kindOf(value)) {
        case Kind::Dictionary: writeDictionary(boost::any_cast<const dictionary_type&>(value)); break;
        case Kind::Array: writeArray(boost::any_cast<const array_type&>(value)); break;
        case Kind::String: writeString(boost::any_cast<const string_type&>(value)); break;
        case Kind::Integer: writeInteger(integerOf(value)); break;
        case Kind::Real: writeDouble(kMarkerReal8, realOf(value)); break;
        case Kind::Data: writeBytes(kTypeData, boost::any_cast<const data_type&>(value)); break;
        case Kind::Date:
            writeDouble(kMarkerDate, boost::any_cast<const Date&>(value).timeAsAppleEpoch());
            break;
        case Kind::Boolean: put(boost::any_cast<bool>(value) ? kMarkerTrue : kMarkerFalse); break;
        }
        return number;
    }

    void finish(std::vector<char>& out) {
        m_data.offsetTableOffset = m_data.objectTable.size();
        uint32_t largest = 0;
        for (const uint32_t offset : m_data.offsetTable) largest = std::max(largest, offset);
        m_data.offsetByteSize = bytesFor(largest);
        for (const uint32_t offset : m_data.offsetTable) putBigEndian(offset, m_data.offsetByteSize);
        putBigEndian(0, 6);
        put(m_data.offsetByteSize);
        put(m_data.objRefSize);
        putBigEndian(m_data.objectCount, 8);
        putBigEndian(0, 8);  // top object
        putBigEndian(m_data.offsetTableOffset, 8);
        out.assign(m_data.objectTable.begin(), m_data.objectTable.end());
    }

private:
    // Records the offset of the next object and returns its number.
    uint64_t beginObject() {
        const std::size_t offset = m_data.objectTable.size();
        if (offset > std::numeric_limits<uint32_t>::max())
            throw Error("Plist: binary object table larger than 4 GiB");
        m_data.offsetTable.push_back(static_cast<uint32_t>(offset));
        return m_data.offsetTable.size() - 1;
    }

    void put(uint8_t byte) { m_data.objectTable.push_back(byte); }

    void putBigEndian(uint64_t value, std::size_t width) {
        for (std::size_t i = width; i > 0; --i) put(static_cast<uint8_t>(value >> (8 * (i - 1))));
    }

    // Negative numbers keep all eight bytes of their two's complement.
    void writeInteger(int64_t value) {
        const uint8_t used = value < 0 ? 8 : bytesFor(static_cast<uint64_t>(value));
        uint8_t log2Size = 0;
        while ((1u << log2Size) < used) ++log2Size;
        put(static_cast<uint8_t>(kTypeInteger << 4 | log2Size));
        putBigEndian(static_cast<uint64_t>(value), std::size_t{1} << log2Size);
    }

    void writeDouble(uint8_t marker, double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        put(marker);
        putBigEndian(bits, 8);
    }

    // Marker with the count in its low nibble, or 0xF and the count as an integer object.
    void writeMarker(uint8_t type, uint64_t count) {
        if (count <= kLargestNibbleCount) {
            put(static_cast<uint8_t>(type << 4 | count));
            return;
        }
        put(static_cast<uint8_t>(type << 4 | 0xF));
        writeInteger(static_cast<int64_t>(count));
    }

    template <typename Bytes>
    void writeBytes(uint8_t type, const Bytes& bytes) {
        writeMarker(type, bytes.size());
        m_data.objectTable.insert(m_data.objectTable.end(), bytes.begin(), bytes.end());
    }

    // ASCII as single bytes; other UTF-8 text as UTF-16 big-endian, the only
    // form other readers accept for text outside ASCII. Bytes that are not
    // UTF-8 text have no UTF-16 form: they are written as they are, as a
    // byte string, and read back unchanged.
    void writeString(const string_type& text) {
        const bool ascii = std::all_of(text.begin(), text.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii || !isUtf8(text)) return writeBytes(kTypeString, text);
        const std::u16string units = boost::locale::conv::utf_to_utf<char16_t>(text, boost::locale::conv::stop);
        writeMarker(kTypeUtf16String, units.size());
        for (const char16_t unit : units) putBigEndian(unit, 2);
    }

    // Writes the marker and room for `references` references; returns where they start.
    std::size_t beginContainer(uint8_t type, uint64_t count, uint64_t references) {
        writeMarker(type, count);
        const std::size_t start = m_data.objectTable.size();
        m_data.objectTable.resize(start + references * m_data.objRefSize);
        return start;
    }

    void setReference(std::size_t start, std::size_t index, uint64_t number) {
        const std::size_t width = m_data.objRefSize;
        for (std::size_t i = 0; i < width; ++i)
            m_data.objectTable[start + index * width + i] = static_cast<uint8_t>(number >> (8 * (width - 1 - i)));
    }

    void writeArray(const array_type& array) {
        const std::size_t start = beginContainer(kTypeArray, array.size(), array.size());
        for (std::size_t i = 0; i < array.size(); ++i) setReference(start, i, writeObject(array[i]));
    }

    void writeDictionary(const dictionary_type& dictionary) {
        const std::size_t start = beginContainer(kTypeDictionary, dictionary.size(), 2 * dictionary.size());
        std::size_t index = 0;
        for (const auto& entry : dictionary) {
            const uint64_t number = beginObject();
            writeString(entry.first);
            setReference(start, index++, number);
        }
        for (const auto& entry : dictionary) setReference(start, index++, writeObject(entry.second));
    }

    PlistHelperData m_data;
};

}  // namespace

void writeBinary(std::vector<char>& out, const boost::any& value) {
    // Counting first also rejects a value that holds a type no form can carry.
    BinaryWriter writer(countObjects(value));
    writer.writeObject(value);
    writer.finish(out);
}

}  // namespace detail
}  // namespace Plist
