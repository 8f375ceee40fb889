// The binary form, as read. The data comes from another process, so every
// offset, width and count is checked against the tables before it is used,
// a container that refers to one of its ancestors is refused, nesting is
// bounded, and references shared by many containers cannot grow the decoded
// tree without bound.
//
// Trailer (last 32 bytes), big-endian:
//   0-5 unused | 6 offset-entry width | 7 reference width | 8-15 object count
//   | 16-23 top object (ignored: decoding starts at object 0) | 24-31 offset-table position
#include <cstring>
#include <limits>
#include <string>

#include <boost/locale/encoding_utf.hpp>

#include "Plist.hpp"
#include "PlistHelperData.hpp"

namespace Plist {
namespace detail {

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;
constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// What the decoded tree may cost: each object kObjectCost units plus its
// bytes, at most kCostPerInputByte units per input byte plus kCostAllowance.
// A list without shared references stays far below; one whose containers
// share their children over and over would otherwise grow exponentially.
constexpr uint64_t kObjectCost = 32;
constexpr uint64_t kCostPerInputByte = 64;
constexpr uint64_t kCostAllowance = uint64_t{4} << 20;

[[noreturn]] void throwOutOfBounds() { throw Error("Out of bounds getRange"); }
[[noreturn]] void throwUnsupported() { throw Error("This type is not supported"); }

uint64_t readBigEndian(const unsigned char* bytes, std::size_t width) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[i];
    return value;
}

// 1-, 2- and 4-byte integers are unsigned, 8-byte ones signed; of longer
// ones the low 8 bytes count.
int64_t integerFromBytes(const unsigned char* bytes, std::size_t size) {
    if (size > 8) return static_cast<int64_t>(readBigEndian(bytes + size - 8, 8));
    return static_cast<int64_t>(readBigEndian(bytes, size));
}

double doubleFromBytes(const unsigned char* bytes) {
    const uint64_t bits = readBigEndian(bytes, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double floatFromBytes(const unsigned char* bytes) {
    const uint32_t bits = static_cast<uint32_t>(readBigEndian(bytes, 4));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint8_t checkedWidth(uint8_t width) {
    if (width < 1 || width > 8)
        throw Error("Plist: invalid width " + std::to_string(width) + " in binary trailer");
    return width;
}

// The element count of an object and where its content starts.
struct Extent {
    uint64_t count;
    uint64_t start;
};

class BinaryReader {
public:
    BinaryReader(const unsigned char* data, std::size_t size) {
        if (size < kHeaderSize + kTrailerSize) throwOutOfBounds();
        const unsigned char* trailer = data + size - kTrailerSize;
        m_data.offsetByteSize = checkedWidth(trailer[6]);
        m_data.objRefSize = checkedWidth(trailer[7]);
        m_data.objectCount = readBigEndian(trailer + 12, 4);
        m_data.offsetTableOffset = readBigEndian(trailer + 24, 8);
        const std::size_t offsetTableEnd = size - kTrailerSize;
        if (m_data.offsetTableOffset > offsetTableEnd) throwOutOfBounds();
        m_data.objectTable.assign(data, data + m_data.offsetTableOffset);
        readOffsetTable(data + m_data.offsetTableOffset, offsetTableEnd - m_data.offsetTableOffset);
        m_onPath.assign(m_data.offsetTable.size(), false);
        m_budget = kCostAllowance + kCostPerInputByte * static_cast<uint64_t>(size);
    }

    boost::any decodeObject(uint64_t number, int depth) {
        checkDepth(depth);
        if (number >= m_data.offsetTable.size()) throwOutOfBounds();
        if (m_onPath[number])
            throw Error("Plist: binary object " + std::to_string(number) + " contains itself");
        charge(kObjectCost);
        // Left set when an error unwinds: the whole decode is abandoned then.
        m_onPath[number] = true;
        boost::any value = decodeAt(m_data.offsetTable[number], depth);
        m_onPath[number] = false;
        return value;
    }

private:
    void readOffsetTable(const unsigned char* table, std::size_t size) {
        const std::size_t width = m_data.offsetByteSize;
        m_data.offsetTable.reserve(size / width);
        for (std::size_t at = 0; at < size; at += width) {
            if (width > size - at) throwOutOfBounds();
            const uint64_t offset = readBigEndian(table + at, width);
            // Entries are kept in 32 bits: a larger offset is outside what this reader handles.
            if (offset >= m_data.objectTable.size() || offset > std::numeric_limits<uint32_t>::max())
                throwOutOfBounds();
            m_data.offsetTable.push_back(static_cast<uint32_t>(offset));
        }
    }

    // `length` bytes of the object table from `offset`, all of them inside it.
    const unsigned char* getRange(uint64_t offset, uint64_t length) const {
        const uint64_t size = m_data.objectTable.size();
        if (offset > size || length > size - offset) throwOutOfBounds();
        return m_data.objectTable.data() + offset;
    }

    void charge(uint64_t cost) {
        if (cost > m_budget) throw Error("Plist: binary data decodes to too large a value");
        m_budget -= cost;
    }

    boost::any decodeAt(uint64_t offset, int depth) {
        const uint8_t marker = *getRange(offset, 1);
        const uint8_t nibble = marker & 0x0F;
        switch (marker >> 4) {
        case 0x0: return decodeSingleByte(marker);
        case 0x1: return readInteger(offset, nibble);
        case 0x2: return decodeReal(offset, nibble);
        case 0x3: return decodeDate(offset, marker);
        case 0x4: return decodeBytes<data_type>(contentOf(offset, nibble));
        case 0x5: return decodeBytes<string_type>(contentOf(offset, nibble));
        case 0x6: return decodeUtf16(contentOf(offset, nibble));
        case 0xA: return decodeArray(contentOf(offset, nibble), depth);
        case 0xD: return decodeDictionary(contentOf(offset, nibble), depth);
        default: throwUnsupported();
        }
    }

    static boost::any decodeSingleByte(uint8_t marker) {
        switch (marker) {
        case 0x08: return false;
        case 0x09: return true;
        case 0x00: throw Error("Plist: null byte encountered, unsure how to parse");
        case 0x0F: throw Error("Plist: fill byte encountered, unsure how to parse");
        default: throw Error(std::string("Plist: unknown header ") + static_cast<char>(marker));
        }
    }

    // The integer whose marker is at `offset`: 2^nibble bytes follow it.
    int64_t readInteger(uint64_t offset, uint8_t nibble) const {
        const uint64_t size = uint64_t{1} << nibble;
        return integerFromBytes(getRange(offset + 1, size), size);
    }

    boost::any decodeReal(uint64_t offset, uint8_t nibble) const {
        if (nibble == 3) return doubleFromBytes(getRange(offset + 1, 8));
        if (nibble == 2) return floatFromBytes(getRange(offset + 1, 4));
        throwUnsupported();
    }

    boost::any decodeDate(uint64_t offset, uint8_t marker) const {
        if (marker != 0x33) throwUnsupported();
        Date date;
        date.setTimeFromAppleEpoch(doubleFromBytes(getRange(offset + 1, 8)));
        return date;
    }

    // The count in the marker's nibble or, for 0xF, in the integer object after it.
    Extent contentOf(uint64_t offset, uint8_t nibble) const {
        if (nibble != 0x0F) return {nibble, offset + 1};
        const uint8_t countMarker = *getRange(offset + 1, 1);
        if (countMarker >> 4 != 0x1) throwUnsupported();
        const uint8_t countNibble = countMarker & 0x0F;
        const int64_t count = readInteger(offset + 1, countNibble);
        if (count < 0) throwOutOfBounds();
        return {static_cast<uint64_t>(count), offset + 2 + (uint64_t{1} << countNibble)};
    }

    template <typename Bytes>
    boost::any decodeBytes(const Extent& extent) {
        const unsigned char* bytes = getRange(extent.start, extent.count);
        charge(extent.count);
        return Bytes(bytes, bytes + extent.count);
    }

    boost::any decodeUtf16(const Extent& extent) {
        if (extent.count > kMaxCount / 2) throwOutOfBounds();
        const unsigned char* bytes = getRange(extent.start, extent.count * 2);
        std::u16string units(extent.count, u'\0');
        for (uint64_t i = 0; i < extent.count; ++i)
            units[i] = static_cast<char16_t>(readBigEndian(bytes + 2 * i, 2));
        // Throws boost::locale::conv::conversion_error ("Conversion failed").
        string_type text = boost::locale::conv::utf_to_utf<char>(units, boost::locale::conv::stop);
        charge(text.size());
        return text;
    }

    // The `count` references at the start of `extent`.
    const unsigned char* references(const Extent& extent, uint64_t count) const {
        const uint64_t width = m_data.objRefSize;
        if (count > kMaxCount / width) throwOutOfBounds();
        return getRange(extent.start, count * width);
    }

    uint64_t reference(const unsigned char* references, uint64_t index) const {
        return readBigEndian(references + index * m_data.objRefSize, m_data.objRefSize);
    }

    boost::any decodeArray(const Extent& extent, int depth) {
        const unsigned char* refs = references(extent, extent.count);
        array_type array;
        array.reserve(extent.count);
        for (uint64_t i = 0; i < extent.count; ++i) array.push_back(decodeObject(reference(refs, i), depth + 1));
        return array;
    }

    // All keys' references come first, then all values'.
    boost::any decodeDictionary(const Extent& extent, int depth) {
        if (extent.count > kMaxCount / 2) throwOutOfBounds();
        const unsigned char* refs = references(extent, extent.count * 2);
        dictionary_type dictionary;
        for (uint64_t i = 0; i < extent.count; ++i) {
            boost::any key = decodeObject(reference(refs, i), depth + 1);
            if (key.type() != typeid(string_type))
                throw Error("Error parsing dictionary.  Key can't be parsed as a string");
            dictionary[boost::any_cast<string_type&>(key)] = decodeObject(reference(refs, extent.count + i), depth + 1);
        }
        return dictionary;
    }

    PlistHelperData m_data;
    std::vector<bool> m_onPath;  // objects being decoded, from the top down to the current one
    uint64_t m_budget = 0;
};

}  // namespace

void parseBinary(const unsigned char* data, std::size_t size, boost::any& value) {
    BinaryReader reader(data, size);
    value = reader.decodeObject(0, 1);
}

}  // namespace detail
}  // namespace Plist
