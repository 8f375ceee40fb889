/*
 * Compares dotted versions by splitting each at dots into numbers and comparing them left to
 * right, padding the shorter list with zeros.
 */
#include "kova_version.h"

#include <cctype>
#include <vector>

namespace {

// The leading decimal number of each component; saturates instead of overflowing.
std::vector<unsigned long long> components(const std::string& version) {
    std::vector<unsigned long long> numbers;
    size_t start = 0;
    while (true) {
        size_t end = version.find('.', start);
        if (end == std::string::npos) end = version.size();
        unsigned long long value = 0;
        // Reads digits only up to the first non-digit, so "2rc1" counts as 2 and an empty
        // component as 0: "1..3" gives [1, 0, 3].
        for (size_t i = start; i < end && std::isdigit(static_cast<unsigned char>(version[i])); ++i)
            value = value > 1000000000000ULL ? value : value * 10 + static_cast<unsigned>(version[i] - '0');
        numbers.push_back(value);
        if (end == version.size()) break;
        start = end + 1;
    }
    return numbers;
}

}  // namespace

int kova_version_compare(const std::string& a, const std::string& b) {
    if (a == b) return 0;
    std::vector<unsigned long long> left = components(a), right = components(b);
    // "1.2" and "1.2.0" compare equal as [1,2,0], though they are not identical strings.
    size_t count = std::max(left.size(), right.size());
    for (size_t i = 0; i < count; ++i) {
        unsigned long long x = i < left.size() ? left[i] : 0, y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}
