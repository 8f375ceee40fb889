// Helpers shared by the property-list tests: raw bytes, hand-assembled
// binary lists and a canonical text of a value tree to compare.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "Plist.hpp"

namespace plist_test {

// Bytes given as numbers, so that zero bytes need no escaping.
std::string bytes(std::initializer_list<int> values);
std::string repeat(const std::string& part, std::size_t times);
std::string bigEndian(uint64_t value, std::size_t width);

std::string toXml(const boost::any& value);
std::string toBinary(const boost::any& value);
boost::any read(const std::string& data);

// The fields of a binary trailer; zero widths mean "the smallest that fits".
struct Trailer {
    uint8_t offsetWidth = 0;
    uint8_t referenceWidth = 1;
    uint64_t topObject = 0;
};

// "bplist00", the objects in order, their offset table and the trailer.
std::string assembleBinary(const std::vector<std::string>& objects, Trailer trailer = {});

// The trailer fields of a binary list as written.
struct TrailerFields {
    unsigned offsetWidth;
    unsigned referenceWidth;
    uint64_t objectCount;
    uint64_t topObject;
    uint64_t offsetTableOffset;
};
TrailerFields trailerOf(const std::string& binary);

// A canonical text of the value tree ("{a=i:1,b=[s:x]}"), reals exact.
std::string dump(const boost::any& value);

// The text of the exception `action` throws, "" when it throws none. Any
// exception that is not a std::exception escapes and fails the test.
std::string errorOf(const std::function<void()>& action);

// A value holding every type the codec carries, nested.
Plist::dictionary_type sampleDictionary();

}  // namespace plist_test
