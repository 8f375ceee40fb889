// The update information reader, the version order and the check that
// picks an offer, without a network.
#include <gtest/gtest.h>

#include <string>

#include "kova_logger.h"
#include "kova_os_release.h"
#include "kova_update_check.h"
#include "kova_updater.h"
#include "kova_version.h"
#include "test_support.h"

namespace {

TEST(VersionCompareTest, OrdersDottedVersions) {
    struct version_case {
        const char* a;
        const char* b;
        int expected;
    };
    // Parts are compared as numbers: "1.10" beats "1.9.9". Missing parts count as zero: "1.2"
    // equals "1.2.0", and "" equals "0". Trailing letters in a part are ignored: "1.2b" equals
    // "1.2". A 20-digit part, beyond the 64-bit range, must still compare above "1".
    const version_case cases[] = {
        {"1.2", "1.2.0", 0},  {"1.2.0", "1.2", 0},  {"1.10", "1.9.9", 1}, {"1.9.9", "1.10", -1},
        {"10.15", "10.14", 1}, {"11.0", "10.14", 1}, {"10.13", "10.14", -1}, {"2", "1.99", 1},
        {"1.2b", "1.2", 0},   {"1.3", "1.2rc", 1},  {"", "0", 0},          {"1.0.1", "1.0.0.9", 1},
        {"99999999999999999999", "1", 1},
    };
    for (const version_case& c : cases) {
        int result = kova_version_compare(c.a, c.b);
        // Only the sign of the result is checked: any positive value maps to 1 and any negative
        // value to -1.
        EXPECT_EQ((result > 0) - (result < 0), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(OsReleaseTest, ReadsIdAndMajorMinorVersion) {
    kova_test::temp_dir dir;
    struct release_case {
        const char* text;
        const char* id;
        const char* version;
    };
    // The version is reduced to major.minor without leading zeros, and quotes of either kind are
    // removed. So "22.04" becomes "22.4", "12" becomes "12.0" and "3.18.4" becomes "3.18". A
    // missing VERSION_ID, or empty text, gives "0.0".
    const release_case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", "debian", "12.0"},
        {"ID=ubuntu\nVERSION_ID=\"22.04\"\n", "ubuntu", "22.4"},
        {"ID='alpine'\nVERSION_ID=3.18.4\n", "alpine", "3.18"},
        {"ID=debian\n", "debian", "0.0"},  // testing and unstable have no VERSION_ID
        {"", "", "0.0"},
    };
    for (const release_case& c : cases) {
        kova_test::write_text(dir.file("os-release"), c.text);
        kova_os_release release = kova_read_os_release(dir.file("os-release"));
        EXPECT_EQ(release.id, c.id) << c.text;
        EXPECT_EQ(release.version, c.version) << c.text;
    }
    // A file that does not exist also gives "0.0".
    EXPECT_EQ(kova_read_os_release(dir.file("missing")).version, "0.0");
    // Without an argument, the machine's own os-release is read, so only a non-empty id is
    // checked.
    EXPECT_FALSE(kova_read_os_release().id.empty()) << "this machine has an os-release";
}

// Element names and os values vary in case. Two update-info blocks sit side by side. The third
// DEBIAN range can never be reached because the second already covers everything from 10.14. The
// version " 1.2 " carries spaces and the checksum mixes letter cases, both of which must be
// normalised.
const char* kDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<TANDRI>
  <tandri_update_info update_info_version="1.0.1"><info os="debian"><os_version><package>
    <version>0.9</version></package></os_version></info></tandri_update_info>
  <Tandri_Update_Info update_info_version="1.0.2">
    <info os="MacOSX"><os_version><package><version>5.0</version></package></os_version></info>
    <INFO os="DEBIAN">
      <os_version from="10.13" to="10.15"><package><version>1.1</version></package></os_version>
      <os_version from="10.14"><package>
        <version> 1.2 </version>
        <location>https://updates.example/slatework_1.2_amd64.deb</location>
        <sha256>ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789</sha256>
        <update_summary>
          <korean><summary>한국어 첫 줄</summary><summary>둘째 줄</summary></korean>
          <english><summary>First line</summary><summary>Second line</summary></english>
          <japanese><summary>一行目</summary></japanese>
        </update_summary>
      </package></os_version>
      <os_version from="10.14"><package><version>9.9</version></package></os_version>
    </INFO>
  </Tandri_Update_Info>
</TANDRI>)";

TEST(UpdaterTest, NavigationChainsAndIgnoresCase) {
    kova_updater updater;
    ASSERT_TRUE(updater.load_xml(kDocument));
    // The first os_version that contains the version wins, in document order.
    EXPECT_EQ(updater.tandri_update_info("1.0.2").info("debian").os_version("10.14").package().version(), "1.1");
    // 10.16 is above the first range's end, so the second range gives 1.2.
    EXPECT_EQ(updater.tandri_update_info("1.0.2").info("Debian").os_version("10.16").package().version(), "1.2");
    // An os_version without from or to matches any OS version.
    EXPECT_EQ(updater.tandri_update_info("1.0.2").info("macosx").os_version("1.0").package().version(), "5.0");
    EXPECT_EQ(updater.tandri_update_info("1.0.1").info("debian").os_version("12.0").package().version(), "0.9");
    std::optional<std::vector<std::string>> english =
        updater.tandri_update_info("1.0.2").info("debian").os_version("12.0").package().update_summary().english().summary();
    ASSERT_TRUE(english);
    EXPECT_EQ(*english, (std::vector<std::string>{"First line", "Second line"}));
    // The Japanese summary has one line, so the optional is set and holds one element.
    EXPECT_EQ(updater.tandri_update_info("1.0.2").info("debian").os_version("12.0").package().update_summary().japanese()
                  .summary()->size(), 1u);
    // A failed step makes every later step fail.
    EXPECT_FALSE(updater.tandri_update_info("1.0.3").info("debian").os_version("12.0").package().version());
    EXPECT_FALSE(updater.tandri_update_info("1.0.2").info("fedora").os_version("12.0").package().version());
    EXPECT_FALSE(updater.tandri_update_info("1.0.2").info("debian").os_version("10.12").package().version());
    // Skipping the os_version step fails, because package is not a direct child of info.
    EXPECT_FALSE(updater.tandri_update_info("1.0.2").info("debian").package().version());
    // Skipping the package step fails in the same way.
    EXPECT_FALSE(updater.tandri_update_info("1.0.2").info("debian").os_version("12.0").update_summary().english()
                     .summary());
}

TEST(UpdaterTest, RootMustBeTandriAndBrokenTextFindsNothing) {
    kova_updater updater;
    // The document is well-formed and loads, but its root is not tandri, so every query finds
    // nothing.
    ASSERT_TRUE(updater.load_xml("<other><tandri_update_info update_info_version=\"1.0.2\"/></other>"));
    EXPECT_FALSE(updater.tandri_update_info("1.0.2").info("debian").os_version("12.0").package().version());
    // Unbalanced tags and empty text both fail to load, and queries made afterwards find nothing.
    EXPECT_FALSE(updater.load_xml("<tandri><unclosed></tandri>"));
    EXPECT_FALSE(updater.tandri_update_info("1.0.2").package().version());
    EXPECT_FALSE(updater.load_xml(""));
    EXPECT_FALSE(updater.tandri_update_info("1.0.2").package().version());
}

// The range attributes are inserted verbatim into the os_version tag. The package has version 2.0,
// a location and English and Korean summaries, but no checksum.
std::string document_with_range(const std::string& range) {
    return "<tandri><tandri_update_info update_info_version=\"1.0.2\"><info os=\"debian\"><os_version " + range +
           "><package><version>2.0</version><location>https://u.example/p.deb</location>"
           "<update_summary><english><summary>e</summary></english><korean><summary>k</summary></korean>"
           "</update_summary></package></os_version></info></tandri_update_info></tandri>";
}

TEST(UpdateCheckTest, OsVersionRangeDecidesWithOsReleaseVersions) {
    struct range_case {
        const char* range;
        const char* version_id;  // as os-release writes it
        bool offered;
    };
    // Both ends of a range are inclusive: "to 12" accepts 12, and "10.13 to 10.15" accepts 10.15.
    // "11" becomes 11.0, which is above 10.14 numerically, so "from 10.14" accepts it. An empty
    // range accepts any version.
    const range_case cases[] = {
        {"from=\"10.14\"", "10.15", true},   {"from=\"10.14\"", "11", true},
        {"from=\"10.14\"", "10.13", false},  {"from=\"10.13\" to=\"10.15\"", "11", false},
        {"from=\"10.13\" to=\"10.15\"", "10.15", true}, {"to=\"12\"", "12", true},
        {"to=\"11.9\"", "12", false},        {"", "12", true},
    };
    kova_updater updater;
    for (const range_case& c : cases) {
        // Program version 1.0 is always older than the offered 2.0, so only the range decides.
        kova_update_environment environment{"debian", kova_major_minor(c.version_id), "en-US", "1.0"};
        EXPECT_EQ(kova_update_check(updater, document_with_range(c.range), environment).has_value(), c.offered)
            << c.range << " on " << c.version_id;
    }
}

TEST(UpdateCheckTest, LanguageVersionAndMissingPartsAreLogged) {
    kova_test::temp_dir dir;
    // Logs go to the temporary folder so the test can read and delete its own log file.
    CVDebugSetManualLogPath(dir.path().c_str());
    std::string log_path = dir.file(kova_logger_process_name() + "-0.log");
    kova_updater updater;
    kova_update_environment environment{"debian", "12.0", "ko-KR", "1.0"};

    std::optional<kova_update_offer> offer = kova_update_check(updater, std::string(kDocument), environment);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "1.2");
    EXPECT_EQ(offer->location, "https://updates.example/slatework_1.2_amd64.deb");
    // The checksum is lower-cased, and 1.2 is chosen for OS 12.0 by the second DEBIAN range.
    EXPECT_EQ(offer->sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(offer->summaries.front(), "한국어 첫 줄");
    // Every language here, plain "ko" included, gets the English summary. Only "ko-KR" got the
    // Korean one above.
    for (const char* language : {"ko", "ja-JP", "en-US", "C"}) {
        environment.language = language;
        EXPECT_EQ(kova_update_check(updater, std::string(kDocument), environment)->summaries.front(), "First line")
            << language;
    }

    environment.program_version = "1.2.0";
    // An equal version gives no offer and writes the comparison to the log.
    EXPECT_FALSE(kova_update_check(updater, std::string(kDocument), environment));
    EXPECT_NE(kova_test::read_text(log_path).find("current_version: 1.2.0, latest_version: 1.2, equal or older version"),
              std::string::npos);
    environment.program_version = "1.1.9";
    EXPECT_TRUE(kova_update_check(updater, std::string(kDocument), environment));

    struct missing_case {
        std::string text;
        const char* language;
        const char* line;
    };
    std::string no_location = document_with_range("");
    // Removes everything from "<location>" up to and including "</location>". 11 is the length of
    // that closing tag.
    no_location.replace(no_location.find("<location>"), no_location.find("</location>") + 11 - no_location.find("<location>"), "");
    std::string no_korean = document_with_range("");
    // Likewise removes the Korean block. 9 is the length of "</korean>".
    no_korean.replace(no_korean.find("<korean>"), no_korean.find("</korean>") + 9 - no_korean.find("<korean>"), "");
    // A null line means the offer must still be made. Missing Korean text fails only for a Korean
    // language, and an unknown "<x/>" sibling inserted before "<english>" must not hide the
    // English summaries.
    const missing_case cases[] = {
        {"", "en-US", "failed to get version from update xml"},
        {"<tandri><broken", "en-US", "failed to get version from update xml"},
        {no_location, "en-US", "failed to get location from update xml"},
        {no_korean, "ko-KR", "failed to get korean summary from update xml"},
        {no_korean, "en-US", nullptr},
        {std::string(kDocument).replace(std::string(kDocument).find("<english>"), 0, "<x/>"), "en-US", nullptr},
    };
    for (const missing_case& c : cases) {
        std::remove(log_path.c_str());
        environment.language = c.language;
        std::optional<kova_update_offer> result = kova_update_check(updater, c.text, environment);
        if (c.line) {
            EXPECT_FALSE(result);
            EXPECT_NE(kova_test::read_text(log_path).find(c.line), std::string::npos) << c.line;
        } else {
            EXPECT_TRUE(result);
        }
    }
    std::remove(log_path.c_str());
    // No document at all, as after a failed fetch, is logged as a failure to read the version.
    EXPECT_FALSE(kova_update_check(updater, std::nullopt, environment));
    EXPECT_NE(kova_test::read_text(log_path).find("failed to get version from update xml"), std::string::npos);
}

TEST(UpdateCheckTest, OnlyHttpsPlainDebNamesAndRealChecksumsPass) {
    EXPECT_TRUE(kova_update_is_https("https://u.example/a.deb"));
    // The scheme is matched without regard to case. A host is required, and a leading space is
    // rejected.
    EXPECT_TRUE(kova_update_is_https("HTTPS://u.example/a.deb"));
    for (const char* url : {"http://u.example/a.deb", "file:///tmp/a.deb", "https:///a.deb", "https://", "ftp://x/a.deb",
                            " https://u.example/a.deb"})
        EXPECT_FALSE(kova_update_is_https(url)) << url;

    // The query and fragment are dropped, leaving the last path segment.
    EXPECT_EQ(kova_update_file_name("https://u.example/dir/slatework_1.2-1_amd64.deb?x=1#f"),
              "slatework_1.2-1_amd64.deb");
    // Rejected names are: an empty last segment, a name not ending in .deb, names starting with a
    // dot or a dash, a name with percent escapes, one with a space, and a path ending in a slash.
    for (const char* url : {"https://u.example/dir/", "https://u.example/a.desktop", "https://u.example/..deb",
                            "https://u.example/%2e%2e%2fx.deb", "https://u.example/.hidden.deb",
                            "https://u.example/a b.deb", "https://u.example/a.deb/", "https://u.example/-r.deb"})
        EXPECT_FALSE(kova_update_file_name(url)) << url;

    // Exactly 64 hex digits are required. One digit fewer, or a non-hex letter, fails.
    EXPECT_TRUE(kova_update_is_sha256(std::string(64, 'a')));
    EXPECT_FALSE(kova_update_is_sha256(std::string(63, 'a')));
    EXPECT_FALSE(kova_update_is_sha256(std::string(63, 'a') + "g"));
}

}  // namespace
