// The XML form: exact text written, values and errors read.
#include <gtest/gtest.h>

#include <climits>

#include <pugixml.hpp>

#include "plist_test_support.h"

using namespace plist_test;

namespace {

// The exact prologue the writer emits. Tests compare whole outputs byte for byte.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
const std::string kTail = "</plist>\n";

std::string wrapXml(const std::string& body) { return kHead + body + kTail; }

// A bare root with no declaration or DOCTYPE, which the reader accepts.
std::string plistOf(const std::string& element) { return "<plist version=\"1.0\">" + element + "</plist>"; }

// The element that holds the top value: the line(s) between the root's tags.
std::string topElementOf(const boost::any& value) {
    const std::string text = toXml(value);
    EXPECT_EQ(0u, text.find(kHead));
    EXPECT_EQ(text.size() - kTail.size(), text.rfind(kTail));
    return text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
}

// Every byte is 0xFF, so each full three-byte group encodes as //// and 54 bytes make 72 slashes.
Plist::data_type dataOfSize(std::size_t size) { return Plist::data_type(size, '\xff'); }

}  // namespace

TEST(PlistXmlWriter, WritesDictionaryKeysInByteOrderWithTabs) {
    // Keys go in out of order. The output sorts them by bytes, so uppercase B (0x42) precedes a
    // (0x61).
    Plist::dictionary_type dictionary;
    dictionary["b"] = 2;
    dictionary["a"] = std::string("x");
    dictionary["\xc3\xa9"] = true;  // above every ASCII key in byte order
    dictionary["B"] = Plist::array_type{1, Plist::array_type{}};
    // One tab per nesting level. Empty containers and booleans self-close, with a space before the
    // slash.
    EXPECT_EQ(wrapXml("\t<dict>\n"
                      "\t\t<key>B</key>\n"
                      "\t\t<array>\n"
                      "\t\t\t<integer>1</integer>\n"
                      "\t\t\t<array />\n"
                      "\t\t</array>\n"
                      "\t\t<key>a</key>\n"
                      "\t\t<string>x</string>\n"
                      "\t\t<key>b</key>\n"
                      "\t\t<integer>2</integer>\n"
                      "\t\t<key>\xc3\xa9</key>\n"
                      "\t\t<true />\n"
                      "\t</dict>\n"),
              toXml(dictionary));
}

struct ElementCase {
    const char* name;
    boost::any value;
    std::string element;
};

class PlistXmlElements : public ::testing::TestWithParam<ElementCase> {};

TEST_P(PlistXmlElements, WritesTheElement) { EXPECT_EQ(GetParam().element, topElementOf(GetParam().value)); }

INSTANTIATE_TEST_SUITE_P(
    Plist, PlistXmlElements,
    ::testing::Values(
        ElementCase{"Ampersand", std::string("fish & chips <ok>"), "\t<string>fish &amp; chips &lt;ok&gt;</string>\n"},
        ElementCase{"EmptyString", std::string(), "\t<string></string>\n"},
        ElementCase{"Short", short{-3}, "\t<integer>-3</integer>\n"},
        ElementCase{"Int", INT_MAX, "\t<integer>2147483647</integer>\n"},
        ElementCase{"Long", -1L, "\t<integer>-1</integer>\n"},
        ElementCase{"LongLong", LLONG_MIN, "\t<integer>-9223372036854775808</integer>\n"},
        ElementCase{"RealSixDigits", 3.14159265, "\t<real>3.14159</real>\n"},
        ElementCase{"RealTenth", 0.1, "\t<real>0.1</real>\n"},
        ElementCase{"RealRounded", 1.23456789, "\t<real>1.23457</real>\n"},
        ElementCase{"RealWhole", 2.0, "\t<real>2</real>\n"},
        ElementCase{"RealLarge", 1e20, "\t<real>1e+20</real>\n"},
        ElementCase{"Float", 0.5f, "\t<real>0.5</real>\n"},
        ElementCase{"True", true, "\t<true />\n"},
        ElementCase{"False", false, "\t<false />\n"},
        ElementCase{"Date", Plist::Date(978307200), "\t<date>2001-01-01T00:00:00Z</date>\n"},
        ElementCase{"DataShort", Plist::data_type{'f', 'o', 'o', 'b'}, "\t<data>Zm9vYg==</data>\n"},
        ElementCase{"Data54", dataOfSize(54), "\t<data>" + std::string(72, '/') + "\n</data>\n"},
        ElementCase{"Data55", dataOfSize(55), "\t<data>" + std::string(72, '/') + "\n/w==</data>\n"},
        ElementCase{"EmptyDictionary", Plist::dictionary_type(), "\t<dict />\n"},
        ElementCase{"EmptyArray", Plist::array_type(), "\t<array />\n"}),
    [](const ::testing::TestParamInfo<ElementCase>& info) { return std::string(info.param.name); });

TEST(PlistXmlWriter, RefusesTypesThatHaveNoElement) {
    // Unsigned types and raw C strings have no element. The message names the type as the platform
    // prints it.
    EXPECT_EQ("Plist Error: Can't serialize type unsigned int", errorOf([] { toXml(7u); }));
    EXPECT_EQ("Plist Error: Can't serialize type unsigned long", errorOf([] {
                  // The check applies at any depth: the unsigned long inside a nested array is
                  // what gets reported.
                  toXml(Plist::dictionary_type{{"deep", Plist::array_type{1, 2UL}}});
              }));
    EXPECT_EQ("Plist Error: Can't serialize type char const*", errorOf([] { toXml("text"); }));
}

TEST(PlistXmlWriter, ReplacesTheVectorWithoutTerminator) {
    // out is prefilled past the output's length. The result holds only the new text, with no
    // leftover x and no trailing zero byte.
    std::vector<char> out(100, 'x');
    Plist::writePlistXML(out, true);
    EXPECT_EQ(kHead + "\t<true />\n" + kTail, std::string(out.begin(), out.end()));
}

TEST(PlistXmlWriter, LeavesTheVectorAsItWasOnError) {
    std::vector<char> out{'k', 'e', 'e', 'p'};
    // The unsupported 2u comes after a valid element, yet out is left holding keep all the same.
    EXPECT_THROW(Plist::writePlistXML(out, Plist::array_type{1, 2u}), Plist::Error);
    EXPECT_EQ("keep", std::string(out.begin(), out.end()));
}

TEST(PlistXmlWriter, BuildsADocumentTheCallerSaves) {
    pugi::xml_document document;
    Plist::writePlistXML(document, Plist::array_type{std::string("a")});
    EXPECT_STREQ("1.0", document.child("plist").attribute("version").value());
    EXPECT_STREQ("a", document.child("plist").child("array").child("string").text().get());

    // The document still holds the first build here. The failed build clears that earlier content
    // too, not just its own.
    EXPECT_THROW(Plist::writePlistXML(document, 1u), Plist::Error);
    EXPECT_FALSE(document.first_child()) << "a failed build leaves an empty document";
}

struct ReadCase {
    const char* name;
    std::string element;  // inside <plist>
    std::string expected;  // dump() of the value read
};

class PlistXmlValues : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PlistXmlValues, ReadsTheValue) { EXPECT_EQ(GetParam().expected, dump(read(plistOf(GetParam().element)))); }

// Integers take the leading digits and stop at the first other character; empty or digitless text
// gives 0. A later duplicate key overwrites the earlier one. Comments and whitespace between
// elements are skipped.
INSTANTIATE_TEST_SUITE_P(
    Plist, PlistXmlValues,
    ::testing::Values(
        ReadCase{"IntegerWithLetters", "<integer>42abc</integer>", "i:42"},
        ReadCase{"IntegerEmpty", "<integer></integer>", "i:0"},
        ReadCase{"IntegerSelfClosed", "<integer/>", "i:0"},
        ReadCase{"IntegerNoDigits", "<integer>abc</integer>", "i:0"},
        ReadCase{"IntegerNegative", "<integer>-9223372036854775808</integer>", "i:-9223372036854775808"},
        ReadCase{"Real", "<real>2.5e3</real>", "r:2500"},
        ReadCase{"RealTenth", "<real>0.1</real>", "r:0.10000000000000001"},
        ReadCase{"StringEscaped", "<string>a &amp; b &#x41;</string>", "s:a & b A"},
        ReadCase{"StringCdata", "<string><![CDATA[<x>]]></string>", "s:<x>"},
        ReadCase{"StringEmpty", "<string/>", "s:"},
        ReadCase{"True", "<true/>", "true"},
        ReadCase{"False", "<false/>", "false"},
        ReadCase{"Data", "<data>AAEC\n/w==</data>", "d:000102ff"},
        ReadCase{"Date", "<date>2024-02-29T12:34:56Z</date>", "date:1709210096"},
        ReadCase{"Array", "<array><integer>1</integer><string>x</string><array/></array>", "[i:1,s:x,[]]"},
        ReadCase{"DictionaryLaterKeyWins", "<dict><key>k</key><integer>1</integer><key>k</key><integer>2</integer></dict>",
                 "{k=i:2}"},
        ReadCase{"DictionaryNested", "<dict><key>a</key><dict><key>b</key><true/></dict></dict>", "{a={b=true}}"},
        ReadCase{"CommentsAndSpaceIgnored", "<!-- c -->\n\t<array>\n\t\t<!-- d --><false/>\n\t</array>", "[false]"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

struct XmlErrorCase {
    const char* name;
    std::string data;
    std::string error;
};

class PlistXmlErrors : public ::testing::TestWithParam<XmlErrorCase> {};

TEST_P(PlistXmlErrors, RaisesTheError) { EXPECT_EQ(GetParam().error, errorOf([] { read(GetParam().data); })); }

// ShortBinaryLookalike is seven bytes, one short of the eight-byte bplist00 header, so it goes to
// the XML parser. The EmptyRoot and OtherRoot messages both end in an empty type name. TooDeep's
// 600 levels exceed the 512 allowed.
INSTANTIATE_TEST_SUITE_P(
    Plist, PlistXmlErrors,
    ::testing::Values(
        XmlErrorCase{"Unclosed", "<plist><dict>", "Plist: XML parsed with error Start-end tags mismatch"},
        XmlErrorCase{"ShortBinaryLookalike", "bplist0", "Plist: XML parsed with error No document element found"},
        XmlErrorCase{"EmptyRoot", "<plist version=\"1.0\"/>", "Plist: XML unknown node type "},
        XmlErrorCase{"OtherRoot", "<dict/>", "Plist: XML unknown node type "},
        XmlErrorCase{"UnknownElement", plistOf("<set/>"), "Plist: XML unknown node type set"},
        XmlErrorCase{"UnknownInArray", plistOf("<array><true/><nil/></array>"), "Plist: XML unknown node type nil"},
        XmlErrorCase{"KeyMissing", plistOf("<dict><string>a</string><true/></dict>"),
                     "Plist: XML dictionary key expected but not found"},
        XmlErrorCase{"ValueMissing", plistOf("<dict><key>a</key></dict>"),
                     "Plist: XML dictionary value expected for key abut not found"},
        XmlErrorCase{"ValueIsKey", plistOf("<dict><key>a</key><key>b</key><true/></dict>"),
                     "Plist: XML dictionary value expected for key abut found another key node"},
        XmlErrorCase{"TooDeep", plistOf(repeat("<array>", 600) + repeat("</array>", 600)),
                     "Plist: nesting deeper than 512 levels"}),
    [](const ::testing::TestParamInfo<XmlErrorCase>& info) { return std::string(info.param.name); });

// 512 nested arrays are exactly the bound and read back. The binary reader counts the same way,
// since its 511 arrays plus true also make 512 levels.
TEST(PlistXmlReader, AcceptsNestingUpToTheBound) {
    const std::string text = plistOf(repeat("<array>", 512) + repeat("</array>", 512));
    EXPECT_EQ(repeat("[", 512) + repeat("]", 512), dump(read(text)));
}

TEST(PlistXmlReader, EmptyInputIsAnError) {
    boost::any value;
    // Both a null pointer with a nonzero size and a real pointer with size 0 are refused with this
    // message. The stream reader words its empty case differently.
    EXPECT_EQ("Plist: Empty plist data", errorOf([&] { Plist::readPlist(nullptr, 10, value); }));
    EXPECT_EQ("Plist: Empty plist data", errorOf([&] { Plist::readPlist("<plist/>", 0, value); }));
}
