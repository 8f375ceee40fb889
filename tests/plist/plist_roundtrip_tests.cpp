// Values through both forms and every output and input variant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "plist_test_support.h"
#include "test_support.h"

using namespace plist_test;

namespace {

// Goes through XML first, then binary. The result equals toBinary(value) only if the XML form lost
// nothing the binary form carries.
std::string xmlThenBinary(const boost::any& value) { return toBinary(read(toXml(value))); }
std::string binaryThenXml(const boost::any& value) { return toXml(read(toBinary(value))); }

}  // namespace

TEST(PlistRoundTrip, XmlKeepsEveryValue) {
    const Plist::dictionary_type sample = sampleDictionary();
    EXPECT_EQ(dump(sample), dump(read(toXml(sample))));
}

TEST(PlistRoundTrip, BinaryKeepsEveryValue) {
    const Plist::dictionary_type sample = sampleDictionary();
    EXPECT_EQ(dump(sample), dump(read(toBinary(sample))));
}

TEST(PlistRoundTrip, XmlAndBinaryCarryTheSameTree) {
    const Plist::dictionary_type sample = sampleDictionary();
    // This holds because the sample's reals, 1.5, -2.25 and 0.1, survive the six significant
    // digits XML keeps. 1.23456789 would not.
    EXPECT_EQ(toBinary(sample), xmlThenBinary(sample));
    EXPECT_EQ(toXml(sample), binaryThenXml(sample));
}

TEST(PlistRoundTrip, XmlRealsKeepSixDigits) {
    // The writer keeps six significant digits, so 1.23456789 comes back as the double nearest
    // 1.23457. 0.1 and 1e-7 print back unchanged and read as the same doubles.
    const Plist::array_type reals{0.1, 1.23456789, 3.14159265, 1e-7};
    EXPECT_EQ("[r:0.10000000000000001,r:1.2345699999999999,r:3.1415899999999999,r:9.9999999999999995e-08]",
              dump(read(toXml(reals))));
}

TEST(PlistRoundTrip, ThreeHundredObjectsThroughBothForms) {
    Plist::array_type array;
    // 299 elements plus the array make 300 objects. That is more than the 256 a one-byte reference
    // can number, which forces width 2.
    for (int i = 0; i < 299; ++i) array.push_back(i % 2 == 0 ? boost::any(int64_t{i} * 1000) : boost::any(std::to_string(i)));
    const std::string binary = toBinary(array);
    EXPECT_EQ(2u, trailerOf(binary).referenceWidth);
    EXPECT_EQ(dump(array), dump(read(binary)));
    EXPECT_EQ(binary, xmlThenBinary(array));
}

TEST(PlistRoundTrip, StreamsCarryBothForms) {
    const Plist::dictionary_type sample = sampleDictionary();
    for (const bool binary : {false, true}) {
        std::stringstream stream;
        // The writer appends after these seven bytes, and seekg(7) then starts reading at the
        // list.
        stream << "skipped";
        binary ? Plist::writePlistBinary(stream, sample) : Plist::writePlistXML(stream, sample);
        stream.seekg(7);  // reading starts at the current position
        boost::any value;
        Plist::readPlist(stream, value);
        EXPECT_EQ(dump(sample), dump(value)) << (binary ? "binary" : "XML");
    }
}

TEST(PlistRoundTrip, EmptyStreamIsAnError) {
    std::istringstream stream;
    boost::any value;
    // This is the stream path's message. The buffer path reports "Plist: Empty plist data"
    // instead.
    EXPECT_EQ("Can't read zero length data", errorOf([&] { Plist::readPlist(stream, value); }));
}

TEST(PlistRoundTrip, FilesCarryBothForms) {
    const kova_test::temp_dir folder;
    const Plist::dictionary_type sample = sampleDictionary();
    Plist::writePlistXML(folder.file("list.xml"), sample);
    Plist::writePlistBinary(folder.file("list.bin"), sample);
    EXPECT_EQ(toXml(sample), kova_test::read_text(folder.file("list.xml")));
    EXPECT_EQ(toBinary(sample), kova_test::read_text(folder.file("list.bin")));
    for (const char* name : {"list.xml", "list.bin"}) {
        // Binary mode, so no newline translation alters the binary list on platforms that
        // translate.
        std::ifstream file(folder.file(name), std::ios::binary);
        boost::any value;
        Plist::readPlist(file, value);
        EXPECT_EQ(dump(sample), dump(value)) << name;
    }
}

TEST(PlistRoundTrip, UnwritableFileIsAnError) {
    const kova_test::temp_dir folder;
    // The fresh folder has no missing subdirectory, and the writers don't create one, so opening
    // fails for both forms.
    const std::string path = folder.file("missing/list.plist");
    EXPECT_EQ("Plist: can't write file " + path, errorOf([&] { Plist::writePlistXML(path, true); }));
    EXPECT_EQ("Plist: can't write file " + path, errorOf([&] { Plist::writePlistBinary(path, true); }));
}

// Another reader must accept what the binary writer stores: Python's plistlib
// reads the list and prints it back as JSON with ASCII escapes.
TEST(PlistRoundTrip, BinaryTextIsReadByPythonPlistlib) {
    // The keys and strings mix ASCII with UTF-8 text. One character lies outside the Basic
    // Multilingual Plane, and json.dumps escapes it as a surrogate pair.
    const Plist::dictionary_type value{
        {"ascii", std::string("plain")},
        {"caf\xc3\xa9", std::string("\xed\x95\x9c\xea\xb8\x80 \xf0\x9f\x98\x80")},
        {"list", Plist::array_type{std::string("\xc3\xbc"), std::string("x")}},
    };
    kova_test::temp_dir folder;
    const std::string list = folder.file("text.plist");
    const std::string json = folder.file("text.json");
    Plist::writePlistBinary(list, value);
    // sort_keys fixes the key order, so the output compares as one string. The printed JSON is
    // redirected into the json file.
    const std::string command = "/usr/bin/python3 -c 'import json, plistlib, sys; "
                                "print(json.dumps(plistlib.load(open(sys.argv[1], \"rb\")), sort_keys=True))' " +
                                list + " > " + json;
    // A nonzero status fails the test before the comparison, as when python3 is absent or plistlib
    // can't parse the list.
    ASSERT_EQ(0, std::system(command.c_str()));
    EXPECT_EQ("{\"ascii\": \"plain\", \"caf\\u00e9\": \"\\ud55c\\uae00 \\ud83d\\ude00\", \"list\": [\"\\u00fc\", \"x\"]}\n",
              kova_test::read_text(json));
}
