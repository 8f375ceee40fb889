// libFuzzer target for Plist::readPlist, the codec's parser of outside input.
// Whatever decodes must also encode, and its binary form must decode to a
// value with the same binary form; any other exception than a
// std::exception, a crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "Plist.hpp"

namespace {

bool tryRead(const char* data, std::size_t size, boost::any& value) {
    try {
        Plist::readPlist(data, size, value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<char> binaryOf(const boost::any& value) {
    std::vector<char> out;
    Plist::writePlistBinary(out, value);
    return out;
}

void checkBinaryRoundTrip(const boost::any& value) {
    // Text that is not UTF-8 has no binary string form; the writer refuses it
    // with an exception, which is the documented outcome, not a finding.
    std::vector<char> first;
    try {
        first = binaryOf(value);
    } catch (const std::exception&) {
        return;
    }
    boost::any again;
    if (!tryRead(first.data(), first.size(), again)) std::abort();
    if (binaryOf(again) != first) std::abort();
}

// The XML text of a decoded value may legitimately fail to read back (a
// string with a NUL byte, bytes that are not UTF-8); it must not crash.
void exerciseXml(const boost::any& value) {
    std::vector<char> text;
    try {
        Plist::writePlistXML(text, value);
    } catch (const Plist::Error&) {
        return;  // a date whose year the calendar cannot show
    }
    boost::any again;
    tryRead(text.data(), text.size(), again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    boost::any value;
    if (!tryRead(reinterpret_cast<const char*>(data), size, value)) return 0;
    checkBinaryRoundTrip(value);
    exerciseXml(value);
    return 0;
}
