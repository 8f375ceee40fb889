// Base64 of the XML form's data elements.
#include <algorithm>
#include <array>

#include "Plist.hpp"

namespace Plist {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineLength = 72;  // 18 complete groups of three bytes
constexpr int kSkip = -1;
constexpr int kEnd = -2;

// The 6-bit value of each character, kSkip outside the alphabet, kEnd for "=".
std::array<int, 256> decodeTable() {
    std::array<int, 256> table{};
    table.fill(kSkip);
    for (int value = 0; value < 64; ++value)
        table[static_cast<unsigned char>(kAlphabet[value])] = value;
    table['='] = kEnd;
    return table;
}

// Appends the characters of one group of 1 to 3 bytes, padded with "=".
void encodeGroup(std::string& out, const unsigned char* bytes, std::size_t count) {
    uint32_t bits = static_cast<uint32_t>(bytes[0]) << 16;
    if (count > 1) bits |= static_cast<uint32_t>(bytes[1]) << 8;
    if (count > 2) bits |= bytes[2];
    for (std::size_t i = 0; i < 4; ++i)
        out += i <= count ? kAlphabet[(bits >> (18 - 6 * i)) & 0x3F] : '=';
}

// The bytes of `count` (2 to 4) collected 6-bit values.
void decodeGroup(data_type& out, const int* values, std::size_t count) {
    uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i)
        bits = (bits << 6) | static_cast<uint32_t>(i < count ? values[i] : 0);
    for (std::size_t i = 0; i + 1 < count; ++i)
        out.push_back(static_cast<char>((bits >> (16 - 8 * i)) & 0xFF));
}

}  // namespace

void base64Encode(std::string& out, const data_type& data) {
    out.clear();
    out.reserve(data.size() / 3 * 4 + data.size() / 54 + 5);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t lineUsed = 0;
    for (std::size_t at = 0; at < data.size(); at += 3) {
        const std::size_t count = std::min<std::size_t>(3, data.size() - at);
        encodeGroup(out, bytes + at, count);
        lineUsed += 4;
        // Only complete groups end a line: a padded last group never does.
        if (lineUsed == kLineLength && count == 3) {
            out += '\n';
            lineUsed = 0;
        }
    }
}

data_type base64Decode(const std::string& text) {
    static const std::array<int, 256> table = decodeTable();
    data_type out;
    out.reserve(text.size() / 4 * 3 + 3);
    int group[4];
    std::size_t collected = 0;
    for (const char character : text) {
        const int value = table[static_cast<unsigned char>(character)];
        if (value == kEnd) break;
        if (value == kSkip) continue;
        group[collected++] = value;
        if (collected == 4) {
            decodeGroup(out, group, 4);
            collected = 0;
        }
    }
    // A single leftover character holds less than one byte.
    if (collected >= 2) decodeGroup(out, group, collected);
    return out;
}

}  // namespace Plist
