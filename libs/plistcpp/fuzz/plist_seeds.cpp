// Writes the fuzzer's seed corpus into the folder given as the only argument:
// multiplexer-like messages and every kind of value in both forms, and binary
// objects the writer never produces (UTF-16 strings, 4-byte reals, 16-byte
// integers, wide references).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Plist.hpp"

namespace {

using Plist::array_type;
using Plist::dictionary_type;

// Named values for writeBothForms. The three dictionaries carry MessageType, DeviceID and
// Properties keys, and the string mixes a two-byte UTF-8 sequence with the characters & < >.
std::vector<std::pair<std::string, boost::any>> sampleValues() {
    const dictionary_type properties{{"DeviceID", int64_t{3}},
                                     {"ProductID", int64_t{0x12a8}},
                                     {"LocationID", int64_t{0x14100000}},
                                     {"SerialNumber", std::string("00008030-001A2C3E0E90802E")}};
    // Every scalar kind in one array: integers from -1 up to 2^40, a double and a float, both
    // booleans, a date, 60 bytes of data, a string and an empty array.
    array_type mixed{int64_t{-1}, int64_t{255}, int64_t{65536}, int64_t{1} << 40, 0.1, 1.5f, true, false,
                     Plist::Date(978307200), Plist::data_type(60, '\x5a'), std::string(20, 's'), array_type()};
    array_type many;
    // 299 integers, a count above 255.
    for (int i = 0; i < 299; ++i) many.push_back(int64_t{i});
    return {
        {"listen", dictionary_type{{"MessageType", std::string("Listen")}, {"ProgName", std::string("kova")}}},
        {"result", dictionary_type{{"MessageType", std::string("Result")}, {"Number", int64_t{0}}}},
        {"attached", dictionary_type{{"MessageType", std::string("Attached")}, {"DeviceID", int64_t{3}},
                                     {"Properties", properties}}},
        {"mixed", mixed},
        {"nested", array_type{dictionary_type{{"a", array_type{dictionary_type{{"b", true}}}}}}},
        {"many", many},
        {"string", std::string("caf\xc3\xa9 & <tea>")},
    };
}

// Binary lists assembled by hand: objects, then a 1-byte offset table and the trailer.
std::string handMade(const std::vector<std::string>& objects, char referenceWidth) {
    // Each object's start is stored as one byte, so every offset and the table's own offset must
    // stay below 256. For bin-shared the objects sit at 8 and 12 and the table at 14.
    std::string out = "bplist00";
    std::string offsets;
    for (const std::string& object : objects) {
        offsets += static_cast<char>(out.size());
        out += object;
    }
    const std::size_t tableAt = out.size();
    // The 32-byte trailer: six zero bytes, an offset size of 1 and the reference width. Then come
    // the object count, top object 0 and the table offset, each as 8 big-endian bytes with only
    // the last one set.
    out += offsets + std::string(6, '\0') + '\x01' + referenceWidth + std::string(7, '\0') +
           static_cast<char>(objects.size()) + std::string(15, '\0') + static_cast<char>(tableAt);
    return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An exception from either writer is not caught here and ends the program.
void writeBothForms(const std::string& folder, const std::string& name, const boost::any& value) {
    std::vector<char> bytes;
    Plist::writePlistXML(bytes, value);
    writeFile(folder + "/xml-" + name, std::string(bytes.begin(), bytes.end()));
    Plist::writePlistBinary(bytes, value);
    writeFile(folder + "/bin-" + name, std::string(bytes.begin(), bytes.end()));
}

void writeHandMade(const std::string& folder) {
    using namespace std::string_literals;
    // bin-wide-refs alone writes a reference width of 4 into the trailer; the rest use 1.
    writeFile(folder + "/bin-utf16", handMade({"\xD1\x01\x02"s, "\x61\x00k"s, "\x63\x00\xe9\xd8\x3d\xde\x00"s}, 1));
    writeFile(folder + "/bin-real4", handMade({"\xA2\x01\x02"s, "\x22\x3f\xc0\x00\x00"s, "\x33\x41\x00\x00\x00\x00\x00\x00\x00"s}, 1));
    writeFile(folder + "/bin-int16", handMade({"\x14"s + std::string(15, '\0') + "\x05"s}, 1));
    writeFile(folder + "/bin-wide-refs", handMade({"\xA2\x00\x00\x00\x01\x00\x00\x00\x02"s, "\x09"s, "\x08"s}, 4));
    writeFile(folder + "/bin-shared", handMade({"\xA3\x01\x01\x01"s, "\x51x"s}, 1));
}

}  // namespace

// Exits with 2 unless exactly one argument is given. The folder must already exist, since a failed
// open here leaves a file unwritten without notice.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    for (const auto& sample : sampleValues()) writeBothForms(folder, sample.first, sample.second);
    writeHandMade(folder);
    return 0;
}
