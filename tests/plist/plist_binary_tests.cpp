// The binary form: exact bytes written, values read.
#include <gtest/gtest.h>

#include <boost/locale/encoding_errors.hpp>

#include "plist_test_support.h"

using namespace plist_test;

namespace {

// A list of one object written by the codec: header, the object at 8,
// a one-entry offset table and the trailer.
std::string singleObjectList(const std::string& object) {
    // Eight-byte header, then the object at offset 8, then a one-entry offset table holding 8,
    // then the 32-byte trailer. The trailer holds six zero bytes, offset width 1, reference width
    // 1, object count 1, top object 0, and the offset table's position: 8 plus the object's
    // length.
    return "bplist00" + object + bytes({8}) + std::string(6, '\0') + bytes({1, 1}) + bigEndian(1, 8) +
           bigEndian(0, 8) + bigEndian(8 + object.size(), 8);
}

// Every element is the same true, yet each is written as an object of its own, so the list holds
// count + 1 objects counting the array.
Plist::array_type booleans(std::size_t count) { return Plist::array_type(count, true); }

}  // namespace

struct ObjectCase {
    const char* name;
    boost::any value;
    std::string object;  // marker and content
};

class PlistBinaryObjects : public ::testing::TestWithParam<ObjectCase> {};

// The whole file is compared, so a wrong trailer or offset fails as surely as a wrong object byte.
TEST_P(PlistBinaryObjects, WritesTheObjectBytes) {
    EXPECT_EQ(singleObjectList(GetParam().object), toBinary(GetParam().value));
}

// Integers take the fewest of 1, 2, 4 or 8 bytes that hold them, read as unsigned below 8. So 255
// fits one byte and 4294967295 fits four, while -1 needs eight. ASCII strings keep their bytes.
// Other valid UTF-8 becomes UTF-16, counted in units, and invalid UTF-8 is written as its bytes. A
// count above 14 no longer fits the marker, which then ends in 0xF and is followed by an integer
// object, such as 0x10 0x0F for 15.
INSTANTIATE_TEST_SUITE_P(
    Plist, PlistBinaryObjects,
    ::testing::Values(
        ObjectCase{"Zero", int64_t{0}, bytes({0x10, 0x00})},
        ObjectCase{"OneByteUnsigned", 255, bytes({0x10, 0xFF})},
        ObjectCase{"TwoBytes", short{256}, bytes({0x11, 0x01, 0x00})},
        ObjectCase{"FourBytes", 65536L, bytes({0x12, 0x00, 0x01, 0x00, 0x00})},
        ObjectCase{"FourBytesHighBit", 4294967295LL, bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF})},
        ObjectCase{"EightBytes", 4294967296LL, bytes({0x13, 0, 0, 0, 1, 0, 0, 0, 0})},
        ObjectCase{"MinusOne", -1, bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        ObjectCase{"Double", 1.5, bytes({0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0})},
        ObjectCase{"FloatWidened", -2.25f, bytes({0x23, 0xC0, 0x02, 0, 0, 0, 0, 0, 0})},
        ObjectCase{"Date", Plist::Date(978307200 + 3600), bytes({0x33, 0x40, 0xAC, 0x20, 0, 0, 0, 0, 0})},
        ObjectCase{"True", true, bytes({0x09})},
        ObjectCase{"False", false, bytes({0x08})},
        ObjectCase{"String", std::string("abc"), bytes({0x53}) + "abc"},
        ObjectCase{"StringNonAsciiAsUtf16", std::string("\xc3\xa9"), bytes({0x61, 0x00, 0xE9})},
        ObjectCase{"StringSurrogatePair", std::string("\xf0\x9f\x98\x80"), bytes({0x62, 0xD8, 0x3D, 0xDE, 0x00})},
        ObjectCase{"StringUtf16CountObject", std::string("a\xc3\xa9") + std::string(13, 'b'),
                   bytes({0x6F, 0x10, 0x0F, 0x00, 'a', 0x00, 0xE9}) + repeat(std::string("\0b", 2), 13)},
        ObjectCase{"StringNotUtf8AsItsBytes", std::string("a\xff\xc3"), bytes({0x53}) + "a\xff\xc3"},
        ObjectCase{"StringLoneSurrogateAsItsBytes", std::string("\xed\xa0\x80"), bytes({0x53}) + "\xed\xa0\x80"},
        ObjectCase{"StringOverlongAsItsBytes", std::string("\xc0\xaf"), bytes({0x52}) + "\xc0\xaf"},
        ObjectCase{"String14", std::string(14, 's'), bytes({0x5E}) + std::string(14, 's')},
        ObjectCase{"String15", std::string(15, 's'), bytes({0x5F, 0x10, 0x0F}) + std::string(15, 's')},
        ObjectCase{"String256", std::string(256, 's'), bytes({0x5F, 0x11, 0x01, 0x00}) + std::string(256, 's')},
        ObjectCase{"Data", Plist::data_type{0, 1}, bytes({0x42, 0x00, 0x01})},
        ObjectCase{"Data15", Plist::data_type(15, 'd'), bytes({0x4F, 0x10, 0x0F}) + std::string(15, 'd')},
        ObjectCase{"EmptyArray", Plist::array_type(), bytes({0xA0})},
        ObjectCase{"EmptyDictionary", Plist::dictionary_type(), bytes({0xD0})}),
    [](const ::testing::TestParamInfo<ObjectCase>& info) { return std::string(info.param.name); });

// Keys are ordered by bytes, "a" before "b", and all keys are numbered before any value. Values
// are then numbered depth first: the array for "a" is 3 and its false is 4, so the true of "b"
// becomes 5. The dictionary lists key references 1, 2, then value references 3, 5.
TEST(PlistBinaryWriter, WritesKeysInByteOrderBeforeValues) {
    Plist::dictionary_type dictionary{{"b", true}, {"a", Plist::array_type{false}}};
    // 0: dict, 1: "a", 2: "b", 3: [false], 4: false, 5: true
    const std::string expected = assembleBinary({bytes({0xD2, 1, 2, 3, 5}), bytes({0x51}) + "a", bytes({0x51}) + "b",
                                                 bytes({0xA1, 4}), bytes({0x08}), bytes({0x09})});
    EXPECT_EQ(expected, toBinary(dictionary));
}

// With 15 elements the array marker is 0xAF, followed by the count object 0x10 0x0F. That count
// object takes no slot in the object table, so the first reference is still 1. A one-entry
// dictionary fits its count in the marker, 0xD1.
TEST(PlistBinaryWriter, WritesLongContainersWithACountObject) {
    const std::string binary = toBinary(booleans(15));
    EXPECT_EQ(bytes({0xAF, 0x10, 0x0F, 1, 2, 3}), binary.substr(8, 6));
    const std::string dictionary = toBinary(Plist::dictionary_type{{"a", 1}});
    EXPECT_EQ(bytes({0xD1, 1, 2}), dictionary.substr(8, 3));
}

struct WidthCase {
    std::size_t objects;
    unsigned referenceWidth;
    unsigned offsetWidth;
};

class PlistBinaryWidths : public ::testing::TestWithParam<WidthCase> {};

// An array of booleans: one object per element plus the array.
TEST_P(PlistBinaryWidths, ChoosesTheSmallestWidths) {
    // objects - 1 booleans plus the array give exactly the number of objects wanted.
    const std::string binary = toBinary(booleans(GetParam().objects - 1));
    const TrailerFields trailer = trailerOf(binary);
    EXPECT_EQ(GetParam().referenceWidth, trailer.referenceWidth);
    EXPECT_EQ(GetParam().offsetWidth, trailer.offsetWidth);
    EXPECT_EQ(GetParam().objects, trailer.objectCount);
    EXPECT_EQ(0u, trailer.topObject);
    // The offset table sits just before the 32-byte trailer, with one offsetWidth entry per
    // object.
    EXPECT_EQ(binary.size() - 32 - GetParam().objects * GetParam().offsetWidth, trailer.offsetTableOffset);
    EXPECT_EQ(GetParam().objects - 1, boost::any_cast<const Plist::array_type&>(read(binary)).size());
}

// References are object indices, so one byte serves up to 256 objects (0 to 255) and two are
// needed from 257 on. Offsets are file positions, which already pass 255 at 256 objects and pass
// 65535 at 65536 objects, so two and then three bytes are needed there.
INSTANTIATE_TEST_SUITE_P(Plist, PlistBinaryWidths,
                         ::testing::Values(WidthCase{1, 1, 1}, WidthCase{100, 1, 1}, WidthCase{256, 1, 2},
                                           WidthCase{257, 2, 2}, WidthCase{300, 2, 2}, WidthCase{65536, 2, 3},
                                           WidthCase{65537, 3, 3}));

TEST(PlistBinaryWriter, UsesTwoByteReferencesAtThreeHundredObjects) {
    // The dictionary, 100 keys, 99 integers, and an array with 99 strings: 300 objects.
    Plist::dictionary_type dictionary;
    // Keys k100 to k198 with the values 0 to 98, plus "list", make 100 keys and 100 values.
    for (int i = 0; i < 99; ++i) dictionary["k" + std::to_string(100 + i)] = i;
    dictionary["list"] = Plist::array_type(99, std::string("v"));
    const std::string binary = toBinary(dictionary);
    EXPECT_EQ(300u, trailerOf(binary).objectCount);
    EXPECT_EQ(2u, trailerOf(binary).referenceWidth);
    // 100 entries exceed 14, so 0xDF is followed by the count object 0x10 100, and the first key
    // reference, 1, already takes two bytes.
    EXPECT_EQ(bytes({0xDF, 0x10, 100, 0x00, 0x01}), binary.substr(8, 5));
    // dump compares the whole tree, so the two-byte references must read back to the same values.
    EXPECT_EQ(dump(dictionary), dump(read(binary)));
}

// Text that is not UTF-8 never makes the writer throw, and reads back as the
// same bytes, in a dictionary key as in a value.
TEST(PlistBinaryWriter, TextThatIsNotUtf8ReadsBackUnchanged) {
    // The length is given explicitly: nine bytes that include sequences that are not valid UTF-8.
    const std::string bytesOnly("caf\xe9 \xf5\x80\x80\x80", 9);
    Plist::dictionary_type dictionary;
    dictionary[bytesOnly] = bytesOnly;
    std::vector<char> written;
    ASSERT_NO_THROW(Plist::writePlistBinary(written, dictionary));
    Plist::dictionary_type back;
    // Read through the dictionary overload, so the key must come back byte for byte for count to
    // find it.
    Plist::readPlist(written.data(), written.size(), back);
    ASSERT_EQ(back.count(bytesOnly), 1u);
    EXPECT_EQ(boost::any_cast<std::string>(back[bytesOnly]), bytesOnly);
}

TEST(PlistBinaryWriter, RefusesUnsignedIntegers) {
    // Unsigned types are refused even when nested in containers, and the message names the type.
    EXPECT_EQ("Plist Error: Can't serialize type unsigned int", errorOf([] { toBinary(1u); }));
    EXPECT_EQ("Plist Error: Can't serialize type unsigned long long",
              errorOf([] { toBinary(Plist::dictionary_type{{"a", Plist::array_type{true, 1ULL}}}); }));
    std::vector<char> out{'k'};
    // An empty boost::any is refused as well.
    EXPECT_THROW(Plist::writePlistBinary(out, Plist::array_type{boost::any()}), Plist::Error);
    // The failure comes before anything is appended, so out keeps its earlier content.
    EXPECT_EQ(1u, out.size()) << "the vector is left as it was";
}

struct BinaryReadCase {
    const char* name;
    std::vector<std::string> objects;
    std::string expected;  // dump() of the value read
};

class PlistBinaryValues : public ::testing::TestWithParam<BinaryReadCase> {};

// assembleBinary makes a whole file from the listed objects, numbered in list order; dump gives a
// typed text form such as i:255.
TEST_P(PlistBinaryValues, ReadsTheValue) {
    EXPECT_EQ(GetParam().expected, dump(read(assembleBinary(GetParam().objects))));
}

// Integers of 1 to 4 bytes read as unsigned and 8 bytes as signed; of 16 bytes only the low eight
// count, giving 5. A 0x22 marker reads a four-byte real. Dates are the stored seconds added to
// 978307200, so the offset -2.25 (bytes as in FloatWidened) reads as 978307198. References may
// repeat or point back to earlier objects. A repeated dictionary key keeps its later value.
INSTANTIATE_TEST_SUITE_P(
    Plist, PlistBinaryValues,
    ::testing::Values(
        BinaryReadCase{"ByteIsUnsigned", {bytes({0x10, 0xFF})}, "i:255"},
        BinaryReadCase{"TwoBytesUnsigned", {bytes({0x11, 0xFF, 0xFE})}, "i:65534"},
        BinaryReadCase{"FourBytesUnsigned", {bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF})}, "i:4294967295"},
        BinaryReadCase{"EightBytesSigned", {bytes({0x13}) + repeat(bytes({0xFF}), 8)}, "i:-1"},
        BinaryReadCase{"SixteenBytesKeepLowHalf", {bytes({0x14}) + repeat(bytes({0x7F}), 8) + bigEndian(5, 8)}, "i:5"},
        BinaryReadCase{"FourByteReal", {bytes({0x22, 0x3F, 0xC0, 0x00, 0x00})}, "r:1.5"},
        BinaryReadCase{"EightByteReal", {bytes({0x23, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A})},
                       "r:0.10000000000000001"},
        BinaryReadCase{"Date", {bytes({0x33, 0xC0, 0x02, 0, 0, 0, 0, 0, 0})}, "date:978307198"},
        BinaryReadCase{"True", {bytes({0x09})}, "true"},
        BinaryReadCase{"False", {bytes({0x08})}, "false"},
        BinaryReadCase{"Data", {bytes({0x43, 0, 1, 0xFF})}, "d:0001ff"},
        BinaryReadCase{"EmptyData", {bytes({0x40})}, "d:"},
        BinaryReadCase{"DataCountObject", {bytes({0x4F, 0x10, 0x02, 7, 8})}, "d:0708"},
        BinaryReadCase{"String", {bytes({0x52}) + "hi"}, "s:hi"},
        BinaryReadCase{"StringCountObject", {bytes({0x5F, 0x11, 0x00, 0x03}) + "abc"}, "s:abc"},
        BinaryReadCase{"Utf16", {bytes({0x63, 0x00, 0x41, 0x00, 0xE9, 0x20, 0xAC})}, "s:A\xc3\xa9\xe2\x82\xac"},
        BinaryReadCase{"Utf16SurrogatePair", {bytes({0x62, 0xD8, 0x3D, 0xDE, 0x00})}, "s:\xf0\x9f\x98\x80"},
        BinaryReadCase{"Utf16Empty", {bytes({0x60})}, "s:"},
        BinaryReadCase{"SharedChild", {bytes({0xA3, 1, 1, 1}), bytes({0x51}) + "x"}, "[s:x,s:x,s:x]"},
        BinaryReadCase{"DictionaryLaterKeyWins",
                       {bytes({0xD2, 1, 1, 2, 3}), bytes({0x51}) + "k", bytes({0x10, 1}), bytes({0x10, 2})},
                       "{k=i:2}"},
        BinaryReadCase{"Utf16Key", {bytes({0xD1, 1, 2}), bytes({0x61, 0x00, 0x6B}), bytes({0x09})}, "{k=true}"},
        BinaryReadCase{"ObjectsOutOfOrder", {bytes({0xA2, 2, 1}), bytes({0x10, 1}), bytes({0x10, 2})}, "[i:2,i:1]"}),
    [](const ::testing::TestParamInfo<BinaryReadCase>& info) { return std::string(info.param.name); });

// The trailer names object 1 as the top, yet the reader starts at object 0, the array.
TEST(PlistBinaryReader, IgnoresTheTopObjectOfTheTrailer) {
    Trailer trailer;
    trailer.topObject = 1;
    EXPECT_EQ("[i:7]", dump(read(assembleBinary({bytes({0xA1, 1}), bytes({0x10, 7})}, trailer))));
}

// With three-byte references the entries 0,0,2 and 0,0,1 point at objects 2 and 1, so true comes
// before false.
TEST(PlistBinaryReader, ReadsWideOffsetsAndReferences) {
    Trailer trailer;
    trailer.offsetWidth = 8;
    trailer.referenceWidth = 3;
    EXPECT_EQ("[true,false]",
              dump(read(assembleBinary({bytes({0xA2, 0, 0, 2, 0, 0, 1}), bytes({0x08}), bytes({0x09})}, trailer))));
}

TEST(PlistBinaryReader, UnpairedSurrogateFailsConversion) {
    // A high surrogate before a plain unit, a lone low surrogate, and a high surrogate at the end
    // of the text.
    for (const std::string& units : {bytes({0xD8, 0x00, 0x00, 0x41}), bytes({0xDC, 0x00}), bytes({0x00, 0x41, 0xD8, 0x3D})}) {
        // The marker's low nibble counts two-byte units, hence 0x60 | size / 2.
        const std::string binary = assembleBinary({std::string(1, static_cast<char>(0x60 | units.size() / 2)) + units});
        // The Boost.Locale conversion error passes up unchanged, message included.
        EXPECT_THROW(read(binary), boost::locale::conv::conversion_error);
        EXPECT_EQ("Conversion failed", errorOf([&] { read(binary); }));
    }
}

TEST(PlistBinaryReader, DictionaryOverloadRequiresADictionary) {
    Plist::dictionary_type dictionary;
    const std::string list = toBinary(Plist::dictionary_type{{"MessageType", std::string("Result")}});
    // A dictionary at the top fills the given dictionary.
    Plist::readPlist(list.data(), list.size(), dictionary);
    EXPECT_EQ("{MessageType=s:Result}", dump(dictionary));

    const std::string array = toBinary(Plist::array_type{});
    // A top-level array cannot be cast to a dictionary, so the read throws, and the target keeps
    // the entry it already had.
    EXPECT_THROW(Plist::readPlist(array.data(), array.size(), dictionary), boost::bad_any_cast);
    EXPECT_EQ(1u, dictionary.size()) << "the dictionary is left as it was";
}
