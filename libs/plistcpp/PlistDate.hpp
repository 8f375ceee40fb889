// The date value of a property list: whole seconds since 1970-01-01T00:00:00Z.
#pragma once

#include <cstdint>
#include <string>

namespace Plist {

class Date {
public:
    // The current time.
    Date();
    explicit Date(int64_t secondsSinceEpoch);
    // Broken-down time (month 1-12, hour 0-23), local unless `UTC`.
    Date(int month, int day, int year, int hour, int minute, int second, bool UTC);

    // Throws Plist::Error "Plist::Date::set() date invalid" when the platform
    // cannot convert the broken-down time.
    void set(int month, int day, int year, int hour, int minute, int second, bool UTC);
    void setToCurrentTime();

    // Seconds from `startDate` to this date (negative when this one is earlier).
    double secondsSinceDate(const Date& startDate) const;
    int64_t timeAsEpoch() const;

    // -1 when `a` is earlier than `b`, 1 when later, 0 when equal.
    static int compare(const Date& a, const Date& b);
    bool operator<(const Date& other) const;
    bool operator>(const Date& other) const;
    bool operator==(const Date& other) const;

    // "%Y-%m-%dT%H:%M:%SZ" in UTC; throws Plist::Error when the year cannot be shown.
    std::string timeAsXMLConvention() const;
    // Reads "%4d-%2d-%2dT%2d:%2d:%2dZ" as UTC; missing fields count as 0.
    void setTimeFromXMLConvention(const std::string& text);

    // Seconds since 2001-01-01T00:00:00Z, the binary form's epoch.
    double timeAsAppleEpoch() const;
    // Truncates towards zero; throws Plist::Error for values no 64-bit count holds.
    void setTimeFromAppleEpoch(double appleTime);

private:
    int64_t m_time;
};

}  // namespace Plist
