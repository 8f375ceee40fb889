// What the transport reads from adb's output: the device list and the forward list.
#include <gtest/gtest.h>

#include <random>

#include "adb_output_invariants.h"

#include "kova_server_core_adb.h"

namespace {

// A name reported on failure, the raw adb output, and the serials expected in order.
struct device_list_case {
    const char* name;
    std::string output;
    std::vector<std::string> serials;
};

// Taken together, the cases show these rules. The first line is skipped as a title whatever it
// holds. CR, LF and CR LF all end a line. Only a tab followed by exactly "device" keeps a line,
// and a space before the state does not count. Fields after the state are ignored, and blanks
// inside a serial are kept.
const device_list_case kDeviceListCases[] = {
    {"empty output", "", {}},
    {"no device", "List of devices attached\n\n", {}},
    {"states other than device", "List of devices attached\nA\tdevice\nB\tunauthorized\nC\toffline\nD\tdevice\n\n",
     {"A", "D"}},
    {"carriage returns", "List of devices attached\rA\tdevice\rB\tdevice\r", {"A", "B"}},
    {"CR LF", "List of devices attached\r\nA\tdevice\r\n\r\n", {"A"}},
    {"first line is a title", "A\tdevice\nB\tdevice\n", {"B"}},
    {"state compared exactly", "List of devices attached\nA\tdevice \nB\tDevice\nC device\n", {}},
    {"further fields", "List of devices attached\nA\tdevice\tusb:1-1\n", {"A"}},
    {"blank in a serial", "List of devices attached\nA B\tdevice\n", {"A B"}},
};

TEST(AdbParse, DeviceListKeepsTheDevicesInStateDevice) {
    for (const device_list_case& entry : kDeviceListCases)
        EXPECT_EQ(kova_server_core_adb_parse_device_list(entry.output), entry.serials) << entry.name;
}

// Each forward is a serial, a local port and a remote port.
struct forward_list_case {
    const char* name;
    std::string output;
    std::vector<std::tuple<std::string, int, int>> forwards;
};

// A forward needs a serial and two tcp: fields with ports from 1 to 65535. Bad lines, such as
// 70000, 0 or an empty port, are skipped without losing the good lines around them.
const forward_list_case kForwardListCases[] = {
    {"empty output", "", {}},
    {"lone newline (adb with no forward)", "\n", {}},
    {"two forwards", "EMU-1 tcp:60001 tcp:51112\nEMU-2 tcp:60002 tcp:51836\n",
     {{"EMU-1", 60001, 51112}, {"EMU-2", 60002, 51836}}},
    {"carriage returns", "EMU-1 tcp:60001 tcp:51112\rEMU-2 tcp:60002 tcp:51112\r",
     {{"EMU-1", 60001, 51112}, {"EMU-2", 60002, 51112}}},
    {"too few fields", "EMU-1 tcp:60001\nEMU-1\n", {}},
    {"not tcp", "EMU-1 localabstract:x tcp:51112\nEMU-1 tcp:60001 localabstract:y\n", {}},
    {"bad numbers", "EMU-1 tcp:abc tcp:51112\nEMU-1 tcp:60001 tcp:70000\nEMU-1 tcp:0 tcp:1\nEMU-1 tcp: tcp:1\n", {}},
    {"good line among bad ones", "garbage\nEMU-1 tcp:60001 tcp:51112\n", {{"EMU-1", 60001, 51112}}},
};

TEST(AdbParse, ForwardListReadsSerialAndBothPorts) {
    for (const forward_list_case& entry : kForwardListCases) {
        std::vector<std::tuple<std::string, int, int>> found;
        // Turning the entries into tuples lets the whole list be compared in one check.
        for (const kova_adb_forward_entry& forward : kova_server_core_adb_parse_forward_list(entry.output))
            found.emplace_back(forward.serial, forward.local_port, forward.remote_port);
        EXPECT_EQ(found, entry.forwards) << entry.name;
    }
}

// A serial is acceptable when it has 1 to 256 characters and no NUL. Shell metacharacters are
// accepted as ordinary characters.
TEST(AdbParse, SerialMustFitTheSerialField) {
    EXPECT_FALSE(kova_server_core_adb_serial_is_acceptable(""));
    EXPECT_FALSE(kova_server_core_adb_serial_is_acceptable(std::string(257, 'a')));
    EXPECT_FALSE(kova_server_core_adb_serial_is_acceptable(std::string("a\0b", 3)));
    EXPECT_TRUE(kova_server_core_adb_serial_is_acceptable("a"));
    EXPECT_TRUE(kova_server_core_adb_serial_is_acceptable(std::string(256, 'a')));
    EXPECT_TRUE(kova_server_core_adb_serial_is_acceptable("x;rm -rf $(id)`id`'\"|&<>*"));
}

// Random texts built from the characters that matter to the readers.
TEST(AdbParse, AnyOutputKeepsTheReadersInvariants) {
    // The alphabet holds the field and line separators, the letters of the keywords, digits, and
    // one byte outside ASCII.
    const std::string alphabet = "\t\r\n :tcp0123456789devicList\xff";
    // The fixed seed makes every run produce the same texts.
    std::mt19937 random(51112);
    for (int round = 0; round < 20000; ++round) {
        // Lengths range from 0 to 63.
        std::string text(random() % 64, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        ASSERT_TRUE(kova_adb_output_invariants_hold(text)) << text;
    }
    const char with_nul[] = "List\nA\0B\tdevice\nS tcp:1\0 tcp:2\n";
    // Dropping only the final terminator keeps the NULs inside the text as ordinary bytes.
    EXPECT_TRUE(kova_adb_output_invariants_hold(std::string(with_nul, sizeof(with_nul) - 1)));
}

}  // namespace
