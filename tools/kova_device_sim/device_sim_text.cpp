/*
 * Converts between UTF-8 strings and the packed 16-bit text fields of device records, and parses
 * the strict number syntax of options and files. Reading copies units up to the length limit or a
 * NUL, then joins surrogate pairs into code points and emits them as UTF-8. Writing goes the other
 * way: the UTF-8 is decoded and validated in full first, then stored unit by unit with zero fill.
 * The two parsers reject any unwanted characters before calling strtoll or strtod, then check the
 * result against the caller's range.
 */
#include "device_sim_text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Picks the 1 to 4 byte form by the code point's range; for example U+00E9 is below 0x800, so it
// gives 0xC0|3 = 0xC3 and then 0x80|0x29 = 0xA9.
void append_utf8(std::string* out, uint32_t code_point) {
    if (code_point < 0x80) {
        out->push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_high_surrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Length of the UTF-8 sequence that starts with `lead`, 0 for a bad lead byte.
size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 are refused because they can only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    // Leads above 0xF4 would encode values beyond U+10FFFF.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes one sequence at text[*pos]; false for malformed, overlong or
// surrogate encodings.
bool decode_utf8(const std::string& text, size_t* pos, uint32_t* code_point) {
    const auto lead = static_cast<unsigned char>(text[*pos]);
    const size_t length = utf8_sequence_length(lead);
    // The whole sequence must lie inside `text`, so a truncated tail fails without reading past
    // the end; the caller keeps *pos below the size.
    if (length == 0 || *pos + length > text.size()) return false;
    static const unsigned char lead_mask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // The mask keeps only the payload bits of the lead; for example 0xE2 & 0x0F = 2.
    uint32_t value = lead & lead_mask[length];
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[*pos + i]);
        if ((next & 0xC0) != 0x80) return false;
        value = (value << 6) | (next & 0x3F);
    }
    static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    // This rejects overlong forms: 0xE0 0x80 0xAF decodes to 0x2F, which is below 0x800. Excluding
    // surrogates keeps lone surrogates out of the UTF-16 output.
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *pos += length;
    *code_point = value;
    return true;
}

}  // namespace

std::string kova_device_sim_read_utf16_field(const uint8_t* field, size_t units, uint32_t length) {
    // Bounded by both the field size and the stated length, so a length larger than the field
    // cannot read past it.
    const size_t count = length < units ? length : units;
    std::u16string text;
    for (size_t i = 0; i < count; ++i) {
        uint16_t unit;
        // Units are copied in host byte order.
        std::memcpy(&unit, field + 2 * i, sizeof unit);
        if (unit == 0) break;
        text.push_back(static_cast<char16_t>(unit));
    }
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint16_t unit = text[i];
        if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(&out, 0x10000 + ((unit - 0xD800u) << 10) + (text[i + 1] - 0xDC00u));
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            append_utf8(&out, 0xFFFD);
        } else {
            append_utf8(&out, unit);
        }
    }
    return out;
}

bool kova_device_sim_utf8_to_utf16(const std::string& text, std::u16string* units) {
    std::u16string out;
    // Output goes to a local string, so *units is untouched when decoding fails.
    for (size_t pos = 0; pos < text.size();) {
        uint32_t code_point;
        if (!decode_utf8(text, &pos, &code_point)) return false;
        if (code_point >= 0x10000) {
            code_point -= 0x10000;
            // For example U+1F600 minus 0x10000 is 0xF600, which becomes D800+0x3D and DC00+0x200.
            out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code_point));
        }
    }
    *units = std::move(out);
    return true;
}

bool kova_device_sim_write_utf16_field(uint8_t* field, size_t units, const std::u16string& text) {
    // The check comes before the memset, so nothing is written on overflow. Text that exactly
    // fills the field has no terminating NUL; the reader is bounded by `units` anyway.
    if (text.size() > units) return false;
    std::memset(field, 0, units * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const uint16_t unit = text[i];
        std::memcpy(field + 2 * i, &unit, sizeof unit);
    }
    return true;
}

bool kova_device_sim_parse_integer(const std::string& text, int64_t min, int64_t max, int64_t* value) {
    // strtoll alone would accept blanks, a leading '+' on hex and octal
    // "010"; numbers in files and options are decimal or 0x only.
    size_t digits = (!text.empty() && text[0] == '-') ? 1 : 0;
    const bool hex = text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0;
    if (hex) digits += 2;
    // Empty text, "-", "0x" or "-0x" has no digits left.
    if (digits >= text.size()) return false;
    for (size_t i = digits; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Blanks, '+', a second sign or a digit outside the base all fail here.
        if (!(hex ? std::isxdigit(c) : std::isdigit(c))) return false;
    }
    errno = 0;
    char* end = nullptr;
    // Base 16 lets strtoll skip the 0x prefix itself, so "-0x10" gives -16. Base 10 reads "010" as
    // 10.
    const long long parsed = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    // ERANGE catches values beyond long long; min and max then narrow the result, so "0x1F" in [0,
    // 255] gives 31.
    if (errno == ERANGE || *end != '\0' || parsed < min || parsed > max) return false;
    *value = parsed;
    return true;
}

bool kova_device_sim_parse_seconds(const std::string& text, double min, double max, double* seconds) {
    // Plain decimal only: strtod would also take "inf", "nan" and hex floats.
    if (text.empty() || text.find_first_of("xXnN") != std::string::npos) return false;
    // A leading sign or blank fails here, so negative values never parse, while "1e3" passes and
    // gives 1000.
    if (!(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return false;
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (errno == ERANGE || *end != '\0' || !std::isfinite(parsed) || parsed < min || parsed > max) return false;
    *seconds = parsed;
    return true;
}
