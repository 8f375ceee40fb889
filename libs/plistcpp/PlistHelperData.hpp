// Shared pieces of the codec's readers and writers; not for callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/any.hpp>

namespace pugi {
class xml_document;
}

namespace Plist {

// Working state of one binary encode or decode.
struct PlistHelperData {
    std::vector<unsigned char> objectTable;  // from the start of the data up to the offset table
    std::vector<uint32_t> offsetTable;       // offset of each object from the start of the data
    uint8_t offsetByteSize = 0;              // width of an offset-table entry
    uint8_t objRefSize = 0;                  // width of an object reference
    uint64_t objectCount = 0;
    uint64_t offsetTableOffset = 0;          // where the offset table starts
};

namespace detail {

// Deepest nesting of containers the readers accept: input from another
// process must not exhaust the stack.
constexpr int kMaxDepth = 512;

// The kinds of value the writers know.
enum class Kind { Dictionary, Array, String, Integer, Real, Data, Date, Boolean };

// The kind of the held type; throws "Plist Error: Can't serialize type ..." for any other.
Kind kindOf(const boost::any& value);
// The held integer (short, int, long or long long) widened to 64 bits.
int64_t integerOf(const boost::any& value);
// The held real (double or float) as double.
double realOf(const boost::any& value);

void checkDepth(int depth);

void buildXml(pugi::xml_document& document, const boost::any& value);
void parseXml(const char* data, std::size_t size, boost::any& value);

void writeBinary(std::vector<char>& out, const boost::any& value);
void parseBinary(const unsigned char* data, std::size_t size, boost::any& value);

}  // namespace detail
}  // namespace Plist
