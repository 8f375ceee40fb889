// Binary input from another process: every malformed list is refused with an
// error the caller catches, never a crash, a hang or a read out of bounds.
#include <gtest/gtest.h>

#include <cmath>

#include "plist_test_support.h"

using namespace plist_test;

namespace {

// These are the messages the reader throws for reads outside the buffer and for markers it has no
// type for. The cases compare what() text exactly.
const std::string kOutOfBounds = "Out of bounds getRange";
const std::string kUnsupported = "This type is not supported";

// `binary` with the trailer field at `at` (from the trailer's start) replaced.
std::string withTrailerField(std::string binary, std::size_t at, std::size_t width, uint64_t value) {
    // The trailer is the last 32 bytes, laid out as assembleBinary writes it. The offset width
    // sits at 6 and the reference width at 7. The eight-byte object count, top object and
    // offset-table position sit at 8, 16 and 24.
    binary.replace(binary.size() - 32 + at, width, bigEndian(value, width));
    return binary;
}

// A 42-byte list: the header at 0, the single object at 8, its one-byte offset-table entry at 9,
// and the trailer from 10.
const std::string kOneTrue = assembleBinary({bytes({0x09})});

// Arrays each holding the next, `arrays` deep, around `true`.
std::string chainOfArrays(std::size_t arrays) {
    std::vector<std::string> objects;
    // Object i-1 refers to object i with a two-byte reference, so the last array points at the
    // true that follows it.
    for (std::size_t i = 1; i <= arrays; ++i) objects.push_back(bytes({0xA1}) + bigEndian(i, 2));
    objects.push_back(bytes({0x09}));
    Trailer trailer;
    // References need two bytes because object numbers reach past 255. The offsets run past 256
    // bytes, so assembleBinary gives them width 2 by itself.
    trailer.referenceWidth = 2;
    return assembleBinary(objects, trailer);
}

// Arrays each holding the next one twice: a small list whose tree has 2^levels leaves.
std::string sharedExponentially(std::size_t levels) {
    std::vector<std::string> objects;
    // References are one byte, so levels must stay below 255. Sixty levels make only 61 objects,
    // but a tree of 2^60 leaves once each reference is expanded.
    for (std::size_t i = 1; i <= levels; ++i) objects.push_back(bytes({0xA2, static_cast<int>(i), static_cast<int>(i)}));
    objects.push_back(bytes({0x09}));
    return assembleBinary(objects);
}

// The count follows the marker as 0x13 and eight bytes, 0x7F then seven 0xFF. Read big-endian,
// that is the largest signed 64-bit value, far past the data.
std::string hugeCountOf(int marker) { return bytes({marker, 0x13, 0x7F}) + repeat(bytes({0xFF}), 7); }

// Reads `data`; returns "" on success, the error text otherwise.
std::string readError(const std::string& data) {
    // Reads through the buffer entry point, so a read that succeeds yields the empty string.
    return errorOf([&] { read(data); });
}

}  // namespace

struct MalformedCase {
    const char* name;
    std::string data;
    std::string error;
};

class PlistBinaryMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PlistBinaryMalformed, IsRefusedWithTheError) {
    // dump of a string is s: plus its text, so s:before shows that readPlist left value
    // unassigned.
    boost::any value = std::string("before");
    EXPECT_EQ(GetParam().error, errorOf([&] { Plist::readPlist(GetParam().data.data(), GetParam().data.size(), value); }));
    EXPECT_EQ("s:before", dump(value)) << "a failed read leaves the value as it was";
}

// ShorterThanHeaderAndTrailer is 39 bytes, one short of the 8-byte header plus the 32-byte
// trailer. OffsetTableInTrailer moves kOneTrue's table to 11, inside a trailer that starts at 10.
// OffsetPastObjects gives its one object offset 9, the table's own position. NestedTooDeep's 512
// arrays around true make 513 levels. The date messages build their number with std::to_string so
// they match this platform's text for nan and 1e300. The final lambda names each instance after
// its case.
INSTANTIATE_TEST_SUITE_P(
    Plist, PlistBinaryMalformed,
    ::testing::Values(
        MalformedCase{"HeaderOnly", "bplist00", kOutOfBounds},
        MalformedCase{"ShorterThanHeaderAndTrailer", "bplist00" + std::string(31, '\0'), kOutOfBounds},
        MalformedCase{"OffsetTablePastTrailer", withTrailerField(kOneTrue, 24, 8, ~uint64_t{0}), kOutOfBounds},
        MalformedCase{"OffsetTableInTrailer", withTrailerField(kOneTrue, 24, 8, 11), kOutOfBounds},
        MalformedCase{"OffsetWidthZero", withTrailerField(kOneTrue, 6, 1, 0), "Plist: invalid width 0 in binary trailer"},
        MalformedCase{"ReferenceWidthNine", withTrailerField(kOneTrue, 7, 1, 9),
                      "Plist: invalid width 9 in binary trailer"},
        MalformedCase{"OffsetPastObjects", "bplist00" + bytes({0x09, 9}) + std::string(6, '\0') + bytes({1, 1}) +
                                               bigEndian(1, 8) + bigEndian(0, 8) + bigEndian(9, 8),
                      kOutOfBounds},
        MalformedCase{"PartialOffsetEntry", "bplist00" + bytes({0x09, 0, 8, 0}) + std::string(6, '\0') +
                                                bytes({2, 1}) + bigEndian(1, 8) + bigEndian(0, 8) + bigEndian(9, 8),
                      kOutOfBounds},
        MalformedCase{"NoObjects", withTrailerField(assembleBinary({}), 6, 1, 1), kOutOfBounds},
        MalformedCase{"ReferencePastObjects", assembleBinary({bytes({0xA1, 5})}), kOutOfBounds},
        MalformedCase{"StringPastTable", assembleBinary({bytes({0x55}) + "ab"}), kOutOfBounds},
        MalformedCase{"CountObjectMissing", assembleBinary({bytes({0x5F})}), kOutOfBounds},
        MalformedCase{"CountNotAnInteger", assembleBinary({bytes({0x5F, 0x51}) + "a"}), kUnsupported},
        MalformedCase{"NegativeCount", assembleBinary({bytes({0x4F, 0x13}) + repeat(bytes({0xFF}), 8)}), kOutOfBounds},
        MalformedCase{"HugeUtf16Count", assembleBinary({hugeCountOf(0x6F)}), kOutOfBounds},
        MalformedCase{"HugeArrayCount", assembleBinary({hugeCountOf(0xAF)}), kOutOfBounds},
        MalformedCase{"HugeDictionaryCount", assembleBinary({hugeCountOf(0xDF)}), kOutOfBounds},
        MalformedCase{"IntegerTruncated", assembleBinary({bytes({0x13, 0, 0, 0})}), kOutOfBounds},
        MalformedCase{"IntegerOf32KiB", assembleBinary({bytes({0x1F, 0})}), kOutOfBounds},
        MalformedCase{"RealTruncated", assembleBinary({bytes({0x23, 0x3F, 0xF8})}), kOutOfBounds},
        MalformedCase{"RealOfOneByte", assembleBinary({bytes({0x20, 0})}), kUnsupported},
        MalformedCase{"DateNotANumber", assembleBinary({bytes({0x33, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0})}),
                      "Plist::Date: time out of range " + std::to_string(std::nan(""))},
        MalformedCase{"DateBeyondSeconds", assembleBinary({bytes({0x33, 0x7E, 0x37, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C})}),
                      "Plist::Date: time out of range " + std::to_string(1e300)},
        MalformedCase{"DateOfFourBytes", assembleBinary({bytes({0x32, 0, 0, 0, 0})}), kUnsupported},
        MalformedCase{"NullByte", assembleBinary({bytes({0x00})}), "Plist: null byte encountered, unsure how to parse"},
        MalformedCase{"FillByte", assembleBinary({bytes({0x0F})}), "Plist: fill byte encountered, unsure how to parse"},
        MalformedCase{"UnknownHeader", assembleBinary({bytes({0x0C})}), "Plist: unknown header \x0C"},
        MalformedCase{"KeyNotAString", assembleBinary({bytes({0xD1, 1, 2}), bytes({0x10, 1}), bytes({0x09})}),
                      "Error parsing dictionary.  Key can't be parsed as a string"},
        MalformedCase{"ArrayHoldsItself", assembleBinary({bytes({0xA1, 0})}), "Plist: binary object 0 contains itself"},
        MalformedCase{"IndirectCycle", assembleBinary({bytes({0xA1, 1}), bytes({0xA1, 0})}),
                      "Plist: binary object 0 contains itself"},
        MalformedCase{"CycleBelowTop", assembleBinary({bytes({0xA1, 1}), bytes({0xA2, 2, 1}), bytes({0x09})}),
                      "Plist: binary object 1 contains itself"},
        MalformedCase{"DictionaryValueIsItself", assembleBinary({bytes({0xD1, 1, 0}), bytes({0x51}) + "a"}),
                      "Plist: binary object 0 contains itself"},
        MalformedCase{"DictionaryKeyIsItself", assembleBinary({bytes({0xD1, 0, 1}), bytes({0x09})}),
                      "Plist: binary object 0 contains itself"},
        MalformedCase{"NestedTooDeep", chainOfArrays(512), "Plist: nesting deeper than 512 levels"},
        MalformedCase{"SharedExponentially", sharedExponentially(60), "Plist: binary data decodes to too large a value"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// 511 arrays around true make 512 levels, the most the reader accepts. NestedTooDeep adds one more
// array and is refused.
TEST(PlistBinaryLimits, AcceptsNestingUpToTheBound) {
    EXPECT_EQ(repeat("[", 511) + "true" + repeat("]", 511), dump(read(chainOfArrays(511))));
}

// Twelve doublings give 4096 copies of true. Each reference to a shared object is expanded into
// its own copy, and at this size that stays under the limit SharedExponentially hits at 60 levels.
TEST(PlistBinaryLimits, AcceptsModestSharing) {
    std::string expected = "true";
    for (int level = 0; level < 12; ++level) expected = "[" + expected + "," + expected + "]";
    EXPECT_EQ(expected, dump(read(sharedExponentially(12))));
}

// None of these markers has a type in the reader. Each is refused as unsupported rather than read
// as some other object.
TEST(PlistBinaryLimits, MarkersOutsideTheTableAreUnsupported) {
    for (const int marker : {0x70, 0x7F, 0x80, 0x90, 0xB0, 0xC0, 0xE0, 0xEF, 0xF0, 0xFF})
        EXPECT_EQ(kUnsupported, readError(assembleBinary({bytes({marker, 0, 0, 0, 0, 0, 0, 0, 0})}))) << marker;
}

// Every prefix of a valid list, and the list with each byte replaced by
// values that upset markers, counts, widths and offsets: each read ends in
// a value or an error of the codec's kinds.
TEST(PlistBinaryLimits, SurvivesTruncationAndCorruption) {
    const std::string valid = toBinary(sampleDictionary());
    // ASSERT stops the test here, since corrupting a list that is already refused would prove
    // nothing.
    ASSERT_EQ("", readError(valid));
    std::size_t refused = 0;
    // Lengths run from 8, the header's length, up to one byte short of the whole list. Every
    // prefix must end in an error, never in a value.
    for (std::size_t length = 8; length < valid.size(); ++length)
        refused += readError(valid.substr(0, length)).empty() ? 0 : 1;
    EXPECT_EQ(valid.size() - 8, refused) << "no prefix is a whole list";
    // The results are ignored. The loop passes if every read returns, because a crash, a hang or
    // an exception that isn't a std::exception would fail the test instead.
    for (std::size_t at = 8; at < valid.size(); ++at) {
        for (const int replacement : {0x00, 0x01, 0x0F, 0x5F, 0x7F, 0x80, 0xAF, 0xDF, 0xFF}) {
            std::string corrupt = valid;
            corrupt[at] = static_cast<char>(replacement);
            readError(corrupt);
        }
    }
}
