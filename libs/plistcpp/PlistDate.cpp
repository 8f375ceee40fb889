#include "PlistDate.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "Plist.hpp"

namespace Plist {

namespace {

// 2001-01-01T00:00:00Z, the epoch of binary dates, in Unix seconds.
constexpr double kAppleEpochOffset = 978307200.0;

// A field after the offset that turns it into a struct tm member; the
// platform would reject what int cannot hold anyway.
int tmField(int value, int64_t offset) {
    const int64_t field = static_cast<int64_t>(value) + offset;
    if (field < std::numeric_limits<int>::min() || field > std::numeric_limits<int>::max())
        throw Error("Plist::Date::set() date invalid");
    return static_cast<int>(field);
}

}  // namespace

Date::Date() : m_time(0) { setToCurrentTime(); }

Date::Date(int64_t secondsSinceEpoch) : m_time(secondsSinceEpoch) {}

Date::Date(int month, int day, int year, int hour, int minute, int second, bool UTC) : m_time(0) {
    set(month, day, year, hour, minute, second, UTC);
}

void Date::set(int month, int day, int year, int hour, int minute, int second, bool UTC) {
    std::tm broken{};
    broken.tm_mon = tmField(month, -1);
    broken.tm_mday = day;
    broken.tm_year = tmField(year, -1900);
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    broken.tm_isdst = -1;
    // Both conversions set tm_wday on success only, which tells a rejected
    // time from the valid result -1 (one second before 1970).
    broken.tm_wday = -1;
    // timegm is the local conversion corrected by the local-to-UTC offset at that instant.
    const std::time_t converted = UTC ? timegm(&broken) : std::mktime(&broken);
    if (converted == static_cast<std::time_t>(-1) && broken.tm_wday == -1)
        throw Error("Plist::Date::set() date invalid");
    m_time = static_cast<int64_t>(converted);
}

void Date::setToCurrentTime() { m_time = static_cast<int64_t>(std::time(nullptr)); }

double Date::secondsSinceDate(const Date& startDate) const {
    // In double: the difference of two 64-bit counts may not fit in one.
    return static_cast<double>(m_time) - static_cast<double>(startDate.m_time);
}

int64_t Date::timeAsEpoch() const { return m_time; }

int Date::compare(const Date& a, const Date& b) {
    if (a.m_time < b.m_time) return -1;
    if (a.m_time > b.m_time) return 1;
    return 0;
}

bool Date::operator<(const Date& other) const { return m_time < other.m_time; }
bool Date::operator>(const Date& other) const { return m_time > other.m_time; }
bool Date::operator==(const Date& other) const { return m_time == other.m_time; }

std::string Date::timeAsXMLConvention() const {
    const std::time_t seconds = static_cast<std::time_t>(m_time);
    std::tm broken{};
    if (gmtime_r(&seconds, &broken) == nullptr)
        throw Error("Plist::Date: time out of range " + std::to_string(m_time));
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &broken);
    return std::string(text, length);
}

void Date::setTimeFromXMLConvention(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // A partial match keeps zeros in the fields it did not reach.
    std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &year, &month, &day, &hour, &minute, &second);
    set(month, day, year, hour, minute, second, true);
}

double Date::timeAsAppleEpoch() const { return static_cast<double>(m_time) - kAppleEpochOffset; }

void Date::setTimeFromAppleEpoch(double appleTime) {
    const double seconds = std::trunc(appleTime) + kAppleEpochOffset;
    // 2^63 is exact in double; NaN fails both comparisons.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(seconds >= -kLimit && seconds < kLimit))
        throw Error("Plist::Date: time out of range " + std::to_string(appleTime));
    m_time = static_cast<int64_t>(seconds);
}

}  // namespace Plist
