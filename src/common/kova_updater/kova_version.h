// Dotted program versions ("1.10", "1.2.0").
#pragma once

#include <string>

// Negative when `a` is older than `b`, 0 when equal, positive when newer.
// Identical strings are equal; otherwise components are compared from the
// left as integers (the leading number of each), a missing one counting as 0.
int kova_version_compare(const std::string& a, const std::string& b);
