// Plist::Date and base64.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>

#include "plist_test_support.h"
#include "test_support.h"

using namespace plist_test;

namespace {

// Unix seconds at the reference time that timeAsAppleEpoch and setTimeFromAppleEpoch count from,
// so a Date holding exactly this many seconds reads back as 0.0.
constexpr int64_t kAppleEpoch = 978307200;  // 2001-01-01T00:00:00Z

// A time zone for the lifetime of the object.
class ScopedTimeZone {
public:
    // tzset makes the C library reread TZ at once; without it, local-time conversions in the test
    // could keep using the zone loaded earlier.
    explicit ScopedTimeZone(const char* zone) : m_env("TZ", zone) { tzset(); }

private:
    // Destroyed after m_env has restored the variable.
    struct Reload {
        // Reloading here, after the restore, puts the process back on its own zone, so later tests
        // don't run in the zone a test chose.
        ~Reload() { tzset(); }
    } m_reload;
    // Must stay declared after m_reload: members are destroyed in reverse order, so this restores
    // TZ first and ~Reload then reloads it. Swapping the two would reload the test's zone.
    kova_test::scoped_env m_env;
};

}  // namespace

TEST(PlistDate, DefaultIsTheCurrentTime) {
    // Date works in whole seconds, so the default Date must fall between two second readings taken
    // just before and just after it.
    const int64_t before = std::time(nullptr);
    const Plist::Date date;
    EXPECT_LE(before, date.timeAsEpoch());
    EXPECT_GE(std::time(nullptr), date.timeAsEpoch());
}

TEST(PlistDate, SetsUtcAndLocalTimes) {
    // Arguments run month, day, year, hour, minute, second, then a flag for UTC. The 2, 29, 2024
    // call below gives 2024-02-29T12:34:56Z, which is 1709210096.
    EXPECT_EQ(kAppleEpoch, Plist::Date(1, 1, 2001, 0, 0, 0, true).timeAsEpoch());
    Plist::Date date(0);
    date.set(2, 29, 2024, 12, 34, 56, true);
    EXPECT_EQ(1709210096, date.timeAsEpoch());

    // POSIX TZ offsets count hours west of UTC, so the minus sign puts XYZ east.
    const ScopedTimeZone zone("XYZ-2");  // two hours east of UTC
    // With the flag false the fields are local time. Midnight in a zone two hours ahead is 22:00
    // UTC the day before, which is 7200 seconds earlier.
    EXPECT_EQ(kAppleEpoch - 2 * 3600, Plist::Date(1, 1, 2001, 0, 0, 0, false).timeAsEpoch());
    EXPECT_EQ(kAppleEpoch, Plist::Date(1, 1, 2001, 0, 0, 0, true).timeAsEpoch());
}

TEST(PlistDate, RefusesTimesThePlatformCannotConvert) {
    // An INT_MIN month or year gives a time the conversion refuses, and the constructor reports
    // the error under set's name.
    EXPECT_EQ("Plist::Date::set() date invalid", errorOf([] { Plist::Date(INT_MIN, 1, 2001, 0, 0, 0, true); }));
    EXPECT_EQ("Plist::Date::set() date invalid", errorOf([] { Plist::Date(1, 1, INT_MIN, 0, 0, 0, true); }));
}

TEST(PlistDate, ComparesBySeconds) {
    const Plist::Date early(100), late(200), same(100);
    // compare returns the sign of the difference as -1, 0 or 1. secondsSinceDate is this date
    // minus the argument, so 200 - 100 = 100.
    EXPECT_EQ(-1, Plist::Date::compare(early, late));
    EXPECT_EQ(1, Plist::Date::compare(late, early));
    EXPECT_EQ(0, Plist::Date::compare(early, same));
    EXPECT_TRUE(early < late);
    EXPECT_TRUE(late > early);
    EXPECT_TRUE(early == same);
    EXPECT_FALSE(early == late);
    EXPECT_DOUBLE_EQ(100.0, late.secondsSinceDate(early));
    EXPECT_DOUBLE_EQ(-100.0, early.secondsSinceDate(late));
}

TEST(PlistDate, WritesAndReadsTheXmlConvention) {
    EXPECT_EQ("1970-01-01T00:00:00Z", Plist::Date(0).timeAsXMLConvention());
    EXPECT_EQ("2024-02-29T12:34:56Z", Plist::Date(1709210096).timeAsXMLConvention());
    // POSIX XYZ+5 is five hours west of UTC. A zone away from UTC would shift the text read or
    // written if either step used local time.
    const ScopedTimeZone zone("XYZ+5");  // the convention is UTC whatever the zone
    Plist::Date date(0);
    date.setTimeFromXMLConvention("2024-02-29T12:34:56Z");
    EXPECT_EQ(1709210096, date.timeAsEpoch());
    EXPECT_EQ("2024-02-29T12:34:56Z", date.timeAsXMLConvention());
}

TEST(PlistDate, ReadsPartialXmlTextWithoutFailing) {
    Plist::Date date(0);
    // A missing day and missing time fields are read as 0. Normalising day 0 of March 2024 lands
    // on 29 February, because 2024 is a leap year.
    date.setTimeFromXMLConvention("2024-03");
    EXPECT_EQ("2024-02-29T00:00:00Z", date.timeAsXMLConvention()) << "day 0 of March";
    // Unparsable text doesn't throw. The value left in date afterwards isn't checked.
    EXPECT_NO_THROW(date.setTimeFromXMLConvention("nonsense"));
}

TEST(PlistDate, RefusesToWriteAYearBeyondTheCalendar) {
    // INT64_MAX seconds is far beyond any year the calendar conversion handles. toXml reaches the
    // same refusal through the writer for INT64_MIN.
    EXPECT_THROW(Plist::Date(INT64_MAX).timeAsXMLConvention(), Plist::Error);
    EXPECT_THROW(toXml(Plist::Date(INT64_MIN)), Plist::Error);
}

// appleTime counts seconds from kAppleEpoch, and seconds is the Unix time expected after setting
// it.
struct AppleEpochCase {
    double appleTime;
    int64_t seconds;
};

class PlistDateAppleEpoch : public ::testing::TestWithParam<AppleEpochCase> {};

// The conversion truncates rather than floors. -1.9 gives one second before the reference, where
// floor would give two, and -0.5 gives the reference itself.
TEST_P(PlistDateAppleEpoch, TruncatesTowardsZero) {
    Plist::Date date(0);
    date.setTimeFromAppleEpoch(GetParam().appleTime);
    EXPECT_EQ(GetParam().seconds, date.timeAsEpoch());
}

INSTANTIATE_TEST_SUITE_P(Plist, PlistDateAppleEpoch,
                         ::testing::Values(AppleEpochCase{0.0, kAppleEpoch}, AppleEpochCase{1.9, kAppleEpoch + 1},
                                           AppleEpochCase{-1.9, kAppleEpoch - 1},
                                           AppleEpochCase{-0.5, kAppleEpoch},
                                           AppleEpochCase{-978307200.0, 0}));

TEST(PlistDate, AppleEpochRoundTrips) {
    EXPECT_DOUBLE_EQ(0.0, Plist::Date(kAppleEpoch).timeAsAppleEpoch());
    EXPECT_DOUBLE_EQ(-kAppleEpoch, Plist::Date(0).timeAsAppleEpoch());
    Plist::Date date(0);
    // 1e19 lies outside the signed 64-bit range (about 9.22e18), so both signs are refused.
    EXPECT_THROW(date.setTimeFromAppleEpoch(1e19), Plist::Error);
    EXPECT_THROW(date.setTimeFromAppleEpoch(-1e19), Plist::Error);
    EXPECT_EQ(0, date.timeAsEpoch()) << "a refused time leaves the date as it was";
}

struct Base64Case {
    std::string bytes;
    std::string text;
};

class PlistBase64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(PlistBase64, EncodesAndDecodes) {
    const Plist::data_type data(GetParam().bytes.begin(), GetParam().bytes.end());
    // Starting with text already in place shows that base64Encode replaces the output instead of
    // appending to it.
    std::string text = "stale";
    Plist::base64Encode(text, data);
    EXPECT_EQ(GetParam().text, text);
    EXPECT_EQ(data, Plist::base64Decode(text));
}

// Lines break after 72 characters, and every full line ends in a newline, even the last. 54 bytes
// make 18 groups of four, exactly 72 characters plus a newline, while 53 bytes leave two bytes for
// a padded last group.
INSTANTIATE_TEST_SUITE_P(
    Plist, PlistBase64,
    ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="}, Base64Case{"fo", "Zm8="}, Base64Case{"foo", "Zm9v"},
                      Base64Case{"foobar", "Zm9vYmFy"}, Base64Case{bytes({0xFB, 0xFF, 0xBF}), "+/+/"},
                      Base64Case{std::string(53, 'a'), repeat("YWFh", 17) + "YWE="},
                      Base64Case{std::string(54, 'a'), repeat("YWFh", 18) + "\n"},
                      Base64Case{std::string(55, 'a'), repeat("YWFh", 18) + "\nYQ=="},
                      Base64Case{std::string(108, 'a'), repeat("YWFh", 18) + "\n" + repeat("YWFh", 18) + "\n"}));

struct Base64DecodeCase {
    std::string text;
    std::string bytes;
};

class PlistBase64Decode : public ::testing::TestWithParam<Base64DecodeCase> {};

TEST_P(PlistBase64Decode, SkipsForeignCharactersAndStopsAtPadding) {
    const Plist::data_type data = Plist::base64Decode(GetParam().text);
    EXPECT_EQ(GetParam().bytes, std::string(data.begin(), data.end()));
}

// Whitespace and other characters outside the alphabet are skipped, including bytes above 0x7F.
// '=' ends decoding. Trailing characters too few for a byte are dropped, so Zm9vY yields three
// bytes but Zm9vYm yields four.
INSTANTIATE_TEST_SUITE_P(Plist, PlistBase64Decode,
                         ::testing::Values(Base64DecodeCase{" Zm9v\r\n\tYmFy ", "foobar"},
                                           Base64DecodeCase{"Zm9v=YmFy", "foo"}, Base64DecodeCase{"Zm9vY", "foo"},
                                           Base64DecodeCase{"Zm9vYm", "foob"}, Base64DecodeCase{"Z!m*9~v", "foo"},
                                           Base64DecodeCase{"====", ""}, Base64DecodeCase{"\xff\x80", ""}));
