// The tray's string table: lookup rules, languages, placeholders, and the
// shipped lang.xml.
#include <gtest/gtest.h>

#include <regex>

#include "kova_logger.h"
#include "kova_string_table.h"
#include "test_support.h"

namespace {

using kova_test::temp_dir;
using kova_test::write_text;

// Raw string: "\n" in the entries is a backslash and an n, which the table turns into a newline.
// T00001 and T00004 are padded with spaces and tabs to test trimming. T00002 exists only in
// English. "other" maps to a string, not a dict, and must be skipped.
const char* const kTable = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>english</key>
  <dict>
    <key>T00001</key><string>  first line\nsecond line  </string>
    <key>T00002</key><string>Only in English</string>
    <key>T00003</key><string>([DEVICE_NAME]) and ([DEVICE_NAME]) again</string>
    <key>T00004</key><string>	tab-wrapped	</string>
  </dict>
  <key>korean</key>
  <dict>
    <key>T00001</key><string>첫 줄\n둘째 줄</string>
    <key>T00003</key><string>([DEVICE_NAME]) 기기</string>
  </dict>
  <key>other</key><string>ignored</string>
</dict>
</plist>
)";

class StringTableTest : public ::testing::Test {
protected:
    // Every test starts with this table loaded from the fixture's own folder and installed; an
    // ASSERT here stops the test before its body runs.
    void SetUp() override {
        write_text(m_dir.file("lang.xml"), kTable);
        auto table = kova_string_table::load_file(m_dir.file("lang.xml"));
        ASSERT_TRUE(table);
        ASSERT_TRUE(kova_string_table::set_string_table(table.get()));
    }
    // Removes the table so that later tests start without one.
    void TearDown() override { kova_string_table::set_string_table(nullptr); }
    temp_dir m_dir;
};

TEST_F(StringTableTest, TwoLineEntryIsTrimmedAndSplit) {
    kova_string_table::set_language("en-US");
    EXPECT_EQ(kova_string_table::code("T00001"), "first line\nsecond line");
    EXPECT_EQ(kova_string_table::code("T00004"), "tab-wrapped");
}

TEST_F(StringTableTest, LanguageChoice) {
    // Only the region form "ko-KR" picks Korean; "ko", other languages and "en" all give English.
    // Each case is checked through both the global language and the per-call language argument.
    struct {
        const char* language;
        const char* expected;
    } cases[] = {
        {"ko-KR", "첫 줄\n둘째 줄"},
        {"ko", "first line\nsecond line"},  // no region: English
        {"ja-JP", "first line\nsecond line"},
        {"en", "first line\nsecond line"},
    };
    for (const auto& c : cases) {
        kova_string_table::set_language(c.language);
        EXPECT_EQ(kova_string_table::code("T00001"), c.expected) << c.language;
        EXPECT_EQ(kova_string_table::code("T00001", c.language), c.expected) << c.language;
    }
}

TEST_F(StringTableTest, NoFallbackBetweenLanguages) {
    kova_string_table::set_language("ko-KR");
    // A code missing from the chosen language returns the code itself, not the English text.
    EXPECT_EQ(kova_string_table::code("T00002"), "T00002");
    EXPECT_EQ(kova_string_table::code("T00002", "en-GB"), "Only in English");
    EXPECT_EQ(kova_string_table::code("T00002", "ko-KR"), "T00002");
}

TEST_F(StringTableTest, PlaceholderReplacedEverywhere) {
    kova_string_table::set_language("en-US");
    // Every occurrence is replaced. The four-argument form takes a language before the placeholder
    // and its value.
    EXPECT_EQ(kova_string_table::code("T00003", "([DEVICE_NAME])", "Pad"), "Pad and Pad again");
    EXPECT_EQ(kova_string_table::code("T00003", "ko-KR", "([DEVICE_NAME])", "Pad"), "Pad 기기");
    // A replacement that contains the placeholder does not loop.
    EXPECT_EQ(kova_string_table::code("T00003", "([DEVICE_NAME])", "x([DEVICE_NAME])"),
              "x([DEVICE_NAME]) and x([DEVICE_NAME]) again");
}

TEST_F(StringTableTest, MissingCodeIsTheCodeWithoutReplacement) {
    kova_string_table::set_language("en-US");
    // Even when the code is itself the placeholder, a missing code comes back untouched.
    EXPECT_EQ(kova_string_table::code("([DEVICE_NAME])", "([DEVICE_NAME])", "Pad"), "([DEVICE_NAME])");
    EXPECT_EQ(kova_string_table::code("B99999"), "B99999");
}

// With file logging on and the log in the temporary folder, a missing file gives a null table.
// Installing it returns false, and lookups return bare codes with no replacement.
TEST(StringTableLoadTest, MissingFileGivesTheCodesAndAnErrorLine) {
    temp_dir dir;
    g_EnableFileLog = 1;
    CVDebugSetManualLogPath(dir.path().c_str());
    auto table = kova_string_table::load_file(dir.file("absent.xml"));
    EXPECT_FALSE(table);
    EXPECT_FALSE(kova_string_table::set_string_table(table.get()));
    g_tszLogFilePath[0] = '\0';
    kova_string_table::set_language("ko-KR");
    EXPECT_EQ(kova_string_table::code("B00001"), "B00001");
    EXPECT_EQ(kova_string_table::code("B00013", "([DEVICE_NAME])", "Pad"), "B00013");
    // The line itself is what this case is about.
    std::string log = kova_test::read_text(dir.file(kova_logger_process_name() + "-0.log"));
    EXPECT_NE(log.find("[GENERAL:ERROR]"), std::string::npos) << log;
    EXPECT_NE(log.find("failed to load string table"), std::string::npos) << log;
}

TEST(StringTableLoadTest, BrokenFileAndWrongRootAreRefused) {
    temp_dir dir;
    write_text(dir.file("broken.xml"), "<plist><dict><key>english</key>");
    // Unclosed XML is refused.
    EXPECT_FALSE(kova_string_table::load_file(dir.file("broken.xml")));
    write_text(dir.file("array.xml"), "<plist version=\"1.0\"><array><string>x</string></array></plist>");
    // A root that is an array rather than a dict is refused.
    EXPECT_FALSE(kova_string_table::load_file(dir.file("array.xml")));
}

// Every code the application uses has a text in both languages, and the
// placeholders sit where the callers replace them.
TEST(ShippedStringTableTest, EveryCodeInBothLanguages) {
    // Checks the lang.xml the build ships, named by KOVA_LANG_XML, rather than a test table.
    auto table = kova_string_table::load_file(KOVA_LANG_XML);
    ASSERT_TRUE(table);
    ASSERT_TRUE(kova_string_table::set_string_table(table.get()));
    const char* codes[] = {"B00001", "B00004", "B00011", "B00013", "B00014", "B00016", "B00017", "B00019",
                           "B00020", "B00021", "B00023", "B00024", "B00025", "B00027", "B00065", "B00074",
                           "B00084", "B00086", "B00087", "B00088", "B00089", "B00090", "B00091", "B00092",
                           "B00100", "B00201", "B00202", "B00203", "B00204", "B00205", "B00206", "B00207",
                           "B00208", "B00209", "B00210", "B00211", "B00212", "B00213", "B00214", "B00215",
                           "B00216", "B00217", "B00218"};
    const std::regex address("^[a-z0-9.-]+\\.[a-z]+(/[A-Za-z0-9/_-]*)?$");
    for (const char* language : {"ko-KR", "en-US"}) {
        for (const char* code : codes) {
            std::string text = kova_string_table::code(code, language);
            // Getting the code back means the entry is missing. The "\\n" check catches a literal
            // backslash-n that was not turned into a newline.
            EXPECT_NE(text, code) << language << " " << code;
            EXPECT_FALSE(text.empty()) << language << " " << code;
            EXPECT_EQ(text.find("\\n"), std::string::npos) << code;
        }
        for (const char* code : {"B00013", "B00084"})
            EXPECT_NE(kova_string_table::code(code, language).find("([DEVICE_NAME])"), std::string::npos) << code;
        const std::pair<const char*, const char*> placed[] = {
            {"B00023", "([FILE])"}, {"B00204", "([FOLDER])"}, {"B00204", "([REASON])"}, {"B00206", "([PORT])"},
            {"B00206", "([PROGRAM])"}, {"B00208", "([PORT])"}, {"B00209", "([LOG])"}, {"B00210", "([PROGRAM])"}, {"B00217", "([FPS])"}};
        for (const auto& [code, placeholder] : placed)
            EXPECT_NE(kova_string_table::code(code, language).find(placeholder), std::string::npos) << code;
        for (const char* code : {"B00014", "B00089"})
            EXPECT_NE(kova_string_table::code(code, language).find("([PRODUCT_NAME])"), std::string::npos) << code;
        for (const char* code : {"B00090", "B00091", "B00092", "B00100"})
            EXPECT_TRUE(std::regex_match(kova_string_table::code(code, language), address)) << code;
    }
    // Differing texts for B00016 show the Korean entry is not a copy of the English one.
    EXPECT_NE(kova_string_table::code("B00016", "ko-KR"), kova_string_table::code("B00016", "en-US"));
    // This test has no fixture TearDown, so it removes the table itself.
    kova_string_table::set_string_table(nullptr);
}

}  // namespace
