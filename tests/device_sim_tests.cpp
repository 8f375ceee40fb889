// Tests of the device simulator: input files, options, records, JSON, and
// whole sessions against a scripted server over real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "device_sim_input.h"
#include "device_sim_options.h"
#include "device_sim_records.h"
#include "device_sim_session.h"
#include "device_sim_text.h"
#include "device_sim_wire.h"
#include "kova_server_core_device_protocol.h"
#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- input files

struct good_line {
    // One parser case: the input text, then the message id, body and sleep expected from it. Sleep
    // lines expect id 0 and an empty body, and every other line expects a sleep of 0.
    const char* line;
    uint16_t message_id;
    bytes body;
    uint32_t sleep_ms;
};

// Bodies written out byte by byte from the record layouts (little-endian).
const good_line k_good_lines[] = {
    {"stylus 1 1 16384 8192 2048 -100 250", 100,
     {0x01, 0x00, 0x01, 0x00, 0x40, 0x00, 0x20, 0x00, 0x08, 0x9c, 0xff, 0xfa, 0x00}, 0},
    {"stylus -2 0 0 0 0 -9000 9000\r", 100,
     {0xfe, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xd8, 0xdc, 0x28, 0x23}, 0},
    {"  touch 1 0 1 3 100 200", 101,
     {0x01, 0x00, 0x00, 0x01, 0x03, 0x64, 0x00, 0xc8, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
    {"touch 2 0 1 3 100 200 5 0 4 0x7fff 32767", 101,
     {0x02, 0x00, 0x00, 0x01, 0x03, 0x64, 0x00, 0xc8, 0x00, 0x05, 0x00, 0x00, 0x04, 0xff, 0x7f, 0xff, 0x7f}, 0},
    {"touch 0 0 0 7 1 2", 101, {0x00, 0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
    {"key 2 4 5 0 0 0 0 0", 103, {0x02, 0x00, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
    {"key 0x0f 1 2 3 4 5 6 1", 103, {0x0f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x01}, 0},
    {"sleep 250", 0, {}, 250},
    {"sleep\t0", 0, {}, 0},
};

// A line the parser must refuse, together with the exact error text it must give.
struct bad_line {
    const char* line;
    const char* error;
};

// The errors show the parser's rules. Record names are case-sensitive, and each record has a fixed
// count of values, with touch taking 6 or 11. Every value must be a whole number in its field's
// range, with no trailing characters. Touch COUNT must match the number of contacts given.
const bad_line k_bad_lines[] = {
    {"pen 1 2", "unknown record 'pen' (expected stylus, touch, key or sleep)"},
    {"Stylus 1 1 1 1 1 1 1", "unknown record 'Stylus' (expected stylus, touch, key or sleep)"},
    {"stylus 1 1 1 1 1 1", "stylus needs 7 values (PHASE ATTR X Y P TX TY), got 6"},
    {"stylus 1 1 1 1 1 1 1 1", "stylus needs 7 values (PHASE ATTR X Y P TX TY), got 8"},
    {"stylus 1 256 1 1 1 1 1", "ATTR '256' is not a number in 0..255"},
    {"stylus 1 1 -1 1 1 1 1", "X '-1' is not a number in 0..65535"},
    {"stylus 1 1 1 1 1 1 40000", "TY '40000' is not a number in -32768..32767"},
    {"stylus 1 1 abc 1 1 1 1", "X 'abc' is not a number in 0..65535"},
    {"stylus 1 1 010x 1 1 1 1", "X '010x' is not a number in 0..65535"},
    {"stylus 99999 1 1 1 1 1 1", "PHASE '99999' is not a number in -32768..32767"},
    {"touch 1 0 1 3 100", "touch needs 6 or 11 values (COUNT TYPE STATE ID X Y [TYPE STATE ID X Y]), got 5"},
    {"touch 1 0 1 3 100 200 0 0 4 1", "touch needs 6 or 11 values (COUNT TYPE STATE ID X Y [TYPE STATE ID X Y]), got 10"},
    {"touch 3 0 1 3 100 200", "COUNT '3' is not a number in 0..2"},
    {"touch 2 0 1 3 100 200", "touch COUNT 2 but only 1 contact given"},
    {"touch 1 0 1 256 100 200", "ID '256' is not a number in 0..255"},
    {"key 1 2 3", "key needs 8 values (MOD K1 K2 K3 K4 K5 K6 RELEASE), got 3"},
    {"key 0 0 0 0 0 0 300 0", "K6 '300' is not a number in 0..255"},
    {"key 0 0 0 0 0 0 0 -1", "RELEASE '-1' is not a number in 0..255"},
    {"sleep", "sleep needs 1 value (MS), got 0"},
    {"sleep -5", "MS '-5' is not a number in 0..4294967295"},
    {"sleep 1.5", "MS '1.5' is not a number in 0..4294967295"},
};

// The cases include a trailing carriage return, leading spaces, a tab separator and 0x prefixes,
// so they show how whitespace and hex values are handled as well as the byte layouts.
TEST(DeviceSimInput, GoodLinesGiveTheExactRecords) {
    for (const good_line& entry : k_good_lines) {
        SCOPED_TRACE(entry.line);
        device_sim_input_record record;
        std::string error;
        // A return of 1 means a record was produced. ASSERT ends the test at the first line that
        // fails, because comparing the fields of an unparsed record would be meaningless.
        ASSERT_EQ(kova_device_sim_parse_input_line(entry.line, &record, &error), 1) << error;
        EXPECT_EQ(record.message_id, entry.message_id);
        EXPECT_EQ(record.body, entry.body);
        EXPECT_EQ(record.sleep_ms, entry.sleep_ms);
    }
}

TEST(DeviceSimInput, BadLinesAreRefusedWithTheirReason) {
    for (const bad_line& entry : k_bad_lines) {
        SCOPED_TRACE(entry.line);
        device_sim_input_record record;
        std::string error;
        // A return of -1 means the line was refused. The text must match exactly, including the
        // field name and its allowed range.
        EXPECT_EQ(kova_device_sim_parse_input_line(entry.line, &record, &error), -1);
        EXPECT_EQ(error, entry.error);
    }
}

TEST(DeviceSimInput, BlankLinesAndCommentsAreSkipped) {
    // A return of 0 means there is nothing to send. Empty lines, lines of only whitespace or a
    // carriage return, and lines whose first non-blank character is # all give 0, even when the
    // rest of the line is a valid record.
    for (const char* line : {"", "   ", "\t", "\r", "# comment", "   #indented comment", "#stylus 1 1 1 1 1 1 1"}) {
        SCOPED_TRACE(line);
        device_sim_input_record record;
        std::string error;
        EXPECT_EQ(kova_device_sim_parse_input_line(line, &record, &error), 0);
    }
}

TEST(DeviceSimInput, FileErrorsNameTheFileAndLine) {
    std::istringstream text("# header\nstylus 1 1 1 1 1 1 1\n\nkey 1\nsleep 5\n");
    std::vector<device_sim_input_record> records;
    std::string error;
    EXPECT_EQ(kova_device_sim_parse_input(text, "pen.txt", &records, &error), -1);
    EXPECT_EQ(error, "pen.txt:4: key needs 8 values (MOD K1 K2 K3 K4 K5 K6 RELEASE), got 1");
}

TEST(DeviceSimInput, FileRecordsKeepTheirLineNumbers) {
    kova_test::temp_dir dir;
    kova_test::write_text(dir.file("in.txt"), "# pen down\r\nstylus 1 1 1 1 1 1 1\r\n\r\nsleep 5\r\nkey 0 4 0 0 0 0 0 1\r\n");
    std::vector<device_sim_input_record> records;
    std::string error;
    // Loading a whole file returns 0 on success, whereas the per-line parser returns 1 for a
    // record.
    ASSERT_EQ(kova_device_sim_load_input(dir.file("in.txt"), &records, &error), 0) << error;
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].line, 2u);
    EXPECT_EQ(records[1].line, 4u);
    EXPECT_EQ(records[1].sleep_ms, 5u);
    EXPECT_EQ(records[2].line, 5u);
    EXPECT_EQ(records[2].message_id, KOVA_MESSAGE_ID_KEYBOARD_EVENT);
}

TEST(DeviceSimInput, MissingFileIsAnError) {
    kova_test::temp_dir dir;
    std::vector<device_sim_input_record> records;
    std::string error;
    EXPECT_EQ(kova_device_sim_load_input(dir.file("absent.txt"), &records, &error), -1);
    // The error is the path followed by the system's text for the failed open.
    EXPECT_EQ(error, dir.file("absent.txt") + ": cannot open input file: No such file or directory");
}

// ---------------------------------------------------------------- options

int parse(std::vector<std::string> arguments, device_sim_options* options, std::string* error) {
    // The program name goes in front as argv[0], so the parser sees the arguments the way a real
    // command line would pass them.
    arguments.insert(arguments.begin(), "kova_device_sim");
    std::vector<const char*> argv;
    // The c_str pointers stay valid through the call because the strings in arguments outlive
    // argv.
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    return kova_device_sim_parse_options(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(DeviceSimOptions, DefaultsWithoutArguments) {
    device_sim_options options;
    std::string error;
    // With no arguments the parser returns 0 and keeps every default. The uuid default is not
    // empty, unlike input_path.
    ASSERT_EQ(parse({}, &options, &error), 0);
    EXPECT_EQ(options.control_port, 51112);
    EXPECT_EQ(options.data_port, 0);
    EXPECT_EQ(options.accept_timeout, 30);
    EXPECT_EQ(options.response_timeout, 5);
    EXPECT_EQ(options.version, 13u);
    EXPECT_EQ(options.key, 0u);
    EXPECT_EQ(options.app_type, 1);
    EXPECT_EQ(options.name, "kova_device_sim");
    EXPECT_FALSE(options.uuid.empty());
    EXPECT_FALSE(options.display);
    EXPECT_FALSE(options.encode_mode);
    EXPECT_TRUE(options.input_path.empty());
    EXPECT_EQ(options.seconds, 5);
    EXPECT_FALSE(options.frames);
    EXPECT_FALSE(options.json);
    EXPECT_FALSE(options.help);
}

TEST(DeviceSimOptions, EveryOptionIsParsed) {
    device_sim_options options;
    std::string error;
    // Both the "--opt value" and "--opt=value" forms are used. The name contains a non-ASCII
    // character given as UTF-8 bytes, so it must pass through unchanged.
    ASSERT_EQ(parse({"--control-port", "6000", "--data-port=6001", "--accept-timeout", "1.5", "--response-timeout",
                     "0.25", "--version", "12", "--key", "0xdeadbeef", "--app-type", "2", "--uuid", "u-1", "--name",
                     "Tablet \xc3\xa9", "--display", "HDMI-1", "--encode-mode", "4", "--input", "in.txt", "--seconds",
                     "2", "--frames", "10", "--json", "--quiet"},
                    &options, &error),
              0)
        << error;
    EXPECT_EQ(options.control_port, 6000);
    EXPECT_EQ(options.data_port, 6001);
    // Exact floating-point comparison works here because 1.5 and 0.25 are exactly representable.
    EXPECT_EQ(options.accept_timeout, 1.5);
    EXPECT_EQ(options.response_timeout, 0.25);
    EXPECT_EQ(options.version, 12u);
    EXPECT_EQ(options.key, 0xdeadbeefu);
    EXPECT_EQ(options.app_type, 2);
    EXPECT_EQ(options.uuid, "u-1");
    EXPECT_EQ(options.name, "Tablet \xc3\xa9");
    EXPECT_EQ(options.display, std::optional<std::string>("HDMI-1"));
    EXPECT_EQ(options.encode_mode, std::optional<uint32_t>(4));
    EXPECT_EQ(options.input_path, "in.txt");
    EXPECT_EQ(options.seconds, 2);
    EXPECT_EQ(options.frames, std::optional<uint32_t>(10));
    EXPECT_TRUE(options.json);
    EXPECT_TRUE(options.quiet);
}

TEST(DeviceSimOptions, HelpIsAFlagAndTheTextNamesEveryOption) {
    device_sim_options options;
    std::string error;
    // Parsing --help succeeds and only sets the flag. The usage text is checked separately and
    // must mention every option by name.
    ASSERT_EQ(parse({"--help"}, &options, &error), 0);
    EXPECT_TRUE(options.help);
    const std::string usage = kova_device_sim_usage("kova_device_sim");
    for (const char* name : {"--control-port", "--data-port", "--accept-timeout", "--response-timeout", "--version",
                             "--key", "--app-type", "--uuid", "--name", "--display", "--encode-mode", "--input",
                             "--seconds", "--frames", "--json", "--quiet", "--help"})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
}

// An argument list the parser must refuse, with the exact error it must report.
struct bad_options {
    std::vector<std::string> arguments;
    const char* error;
};

TEST(DeviceSimOptions, BadValuesAreRefusedWithTheirReason) {
    // The cases give the rules. Ports are 0..65535 and frames at least 1. Seconds and timeouts
    // must be finite and greater than 0, and the key must fit in 32 bits. Flags reject any value.
    // Name and uuid limits are counted in UTF-16 units, so 257 ASCII characters are 257 units.
    // Invalid UTF-8 is refused, as are an empty display or input name.
    const bad_options cases[] = {
        {{"--control-port", "70000"}, "bad value '70000' for --control-port: expected a port 0..65535"},
        {{"--data-port", "-1"}, "bad value '-1' for --data-port: expected a port 0..65535"},
        {{"--control-port"}, "--control-port needs a value"},
        {{"--frames=0"}, "bad value '0' for --frames: expected a number 1..4294967295"},
        {{"--seconds", "0"}, "bad value '0' for --seconds: expected a number of seconds greater than 0"},
        {{"--seconds", "abc"}, "bad value 'abc' for --seconds: expected a number of seconds greater than 0"},
        {{"--seconds", "inf"}, "bad value 'inf' for --seconds: expected a number of seconds greater than 0"},
        {{"--accept-timeout", "-3"},
         "bad value '-3' for --accept-timeout: expected a number of seconds greater than 0"},
        {{"--key", "4294967296"}, "bad value '4294967296' for --key: expected a number 0..4294967295"},
        {{"--app-type", "1x"}, "bad value '1x' for --app-type: expected a number 0..65535"},
        {{"--version", ""}, "bad value '' for --version: expected a number 0..4294967295"},
        {{"--json=1"}, "--json takes no value"},
        {{"--nope"}, "unknown option --nope"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--name", std::string(257, 'n')}, "bad value for --name: 257 UTF-16 units, at most 256 fit"},
        {{"--uuid", std::string(129, 'u')}, "bad value for --uuid: 129 UTF-16 units, at most 128 fit"},
        {{"--uuid", "\xff"}, "bad value for --uuid: not valid UTF-8"},
        {{"--display", ""}, "bad value for --display: the name is empty"},
        {{"--input="}, "bad value for --input: the file name is empty"},
    };
    for (const bad_options& entry : cases) {
        SCOPED_TRACE(entry.error);
        device_sim_options options;
        std::string error;
        EXPECT_EQ(parse(entry.arguments, &options, &error), -1);
        EXPECT_EQ(error, entry.error);
    }
}

// ---------------------------------------------------------------- text and records

bytes utf16_field(const std::u16string& text, size_t units) {
    // Copies text into a zero-filled field of the given number of units, two bytes per unit in
    // host byte order. Callers pass a unit count of at least text.size(), and anything after the
    // text stays zero.
    bytes field(units * 2, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        const uint16_t unit = text[i];
        std::memcpy(field.data() + 2 * i, &unit, 2);
    }
    return field;
}

TEST(DeviceSimText, Utf16FieldsConvertBothWays) {
    // The text converts to 15 units: "Bildschirm" is 10, the two spaces are 2, the e-acute is 1,
    // and the pen outside the BMP takes a surrogate pair of 2.
    const std::string text = "Bildschirm \xc3\xa9 \xf0\x9f\x96\x8a";  // e-acute and a pen outside the BMP
    std::u16string units;
    ASSERT_TRUE(kova_device_sim_utf8_to_utf16(text, &units));
    EXPECT_EQ(units.size(), 15u);  // the pen takes a surrogate pair
    // The buffer is prefilled with 0xAA so that the zero fill written behind the text can be seen.
    bytes field(512, 0xAA);
    ASSERT_TRUE(kova_device_sim_write_utf16_field(field.data(), 256, units));
    EXPECT_EQ(field[2 * 15], 0);  // zero-filled behind the text
    EXPECT_EQ(kova_device_sim_read_utf16_field(field.data(), 256, 15), text);
    // The third argument caps the number of units read. A cap of 1000 still stops at the
    // terminating NUL, and a cap of 4 cuts the text to "Bild".
    EXPECT_EQ(kova_device_sim_read_utf16_field(field.data(), 256, 1000), text);  // stops at the NUL
    EXPECT_EQ(kova_device_sim_read_utf16_field(field.data(), 256, 4), "Bild");
}

TEST(DeviceSimText, FullFieldWithoutTerminatorAndBadSurrogates) {
    // A field filled to capacity has no terminator, so reading stops at the field's end and
    // returns all four characters.
    const bytes full = utf16_field(std::u16string(4, u'a'), 4);
    EXPECT_EQ(kova_device_sim_read_utf16_field(full.data(), 4, 4), "aaaa");
    // A lone high surrogate followed by 'z' decodes to U+FFFD, whose UTF-8 form is EF BF BD, and
    // the characters around it are kept.
    const bytes lone = utf16_field(u"a\xd800z", 3);
    EXPECT_EQ(kova_device_sim_read_utf16_field(lone.data(), 3, 3), "a\xef\xbf\xbdz");
    bytes small(4, 0);
    // Three units cannot fit in a two-unit field, so the write is refused with false rather than
    // truncated.
    EXPECT_FALSE(kova_device_sim_write_utf16_field(small.data(), 2, u"abc"));
    std::u16string units;
    EXPECT_FALSE(kova_device_sim_utf8_to_utf16("\xc0\xaf", &units));  // overlong
    EXPECT_FALSE(kova_device_sim_utf8_to_utf16("\xed\xa0\x80", &units));  // encoded surrogate
}

// One display for a test body. The selected and primary flags are written as 32-bit values into
// the record.
struct display_entry {
    std::u16string name;
    int32_t selected;
    int32_t primary;
};

// A display list body laid out from the record offsets.
bytes display_list_body(const std::vector<display_entry>& displays) {
    // The count is stored as a single byte at its offset. Each display gets its name length, a
    // 256-unit name field and the two flags at their struct offsets, and unused record slots stay
    // zero.
    bytes body(sizeof(__KOVA_DISPLAY_LIST), 0);
    body[offsetof(__KOVA_DISPLAY_LIST, display_info_count)] = static_cast<uint8_t>(displays.size());
    for (size_t i = 0; i < displays.size(); ++i) {
        uint8_t* record = body.data() + offsetof(__KOVA_DISPLAY_LIST, display_info) + i * sizeof(__KOVA_DISPLAY_INFO);
        const uint32_t length = static_cast<uint32_t>(displays[i].name.size());
        std::memcpy(record + offsetof(__KOVA_DISPLAY_INFO, display_name_length), &length, 4);
        const bytes name = utf16_field(displays[i].name, 256);
        std::memcpy(record + offsetof(__KOVA_DISPLAY_INFO, display_name), name.data(), name.size());
        std::memcpy(record + offsetof(__KOVA_DISPLAY_INFO, selected), &displays[i].selected, 4);
        std::memcpy(record + offsetof(__KOVA_DISPLAY_INFO, primary), &displays[i].primary, 4);
    }
    return body;
}

TEST(DeviceSimRecords, DisplayListNamesAndSelection) {
    device_sim_display_list list;
    std::string error;
    // HDMI-1 is the only display flagged as selected, so selected is index 1 and the raw 256-unit
    // name field is kept for later use.
    ASSERT_EQ(kova_device_sim_parse_display_list(display_list_body({{u"Virtual-1", 0, 1}, {u"HDMI-1", 1, 0}}),
                                                 &list, &error),
              0)
        << error;
    EXPECT_EQ(list.count, 2u);
    EXPECT_EQ(list.names, (std::vector<std::string>{"Virtual-1", "HDMI-1"}));
    EXPECT_EQ(list.selected, 1);
    EXPECT_EQ(list.selected_name_field, utf16_field(u"HDMI-1", 256));
}

TEST(DeviceSimRecords, DisplayListMismatchesAreRefused) {
    device_sim_display_list list;
    std::string error;
    bytes body = display_list_body({});
    // A count of 11 is one more than the 10 record slots the layout holds.
    body[offsetof(__KOVA_DISPLAY_LIST, display_info_count)] = 11;
    EXPECT_EQ(kova_device_sim_parse_display_list(body, &list, &error), -1);
    EXPECT_EQ(error, "display list counts 11 records, at most 10 fit");
    // After removing one byte the count is still 11, yet the size error is reported instead, so
    // the body size is checked before the count.
    body.pop_back();
    EXPECT_EQ(kova_device_sim_parse_display_list(body, &list, &error), -1);
    EXPECT_EQ(error, "display list body has 12424 bytes, expected 12425");
}

TEST(DeviceSimRecords, RequestBodiesFollowTheLayouts) {
    // The port 0x1234 appears little-endian at offset 8, which is where answer_connect_port reads
    // the data port from.
    const bytes connect = kova_device_sim_connect_port_body(0x1234);
    EXPECT_EQ(connect, (bytes{0x01, 0x00, 0x00, 0x7f, 0, 0, 0, 0, 0x34, 0x12, 0, 0}));
    // The key's four bytes come first in little-endian order, followed by the app type 1 as two
    // bytes.
    EXPECT_EQ(kova_device_sim_key_exchange_body(0x01020304, 1), (bytes{0x04, 0x03, 0x02, 0x01, 0x01, 0x00}));
    // Byte 0 carries the app type. The uuid "id" starts at offset 2 in UTF-16, the name length 2
    // sits at offset 258, and the name itself starts at 262.
    const bytes info = kova_device_sim_client_info_body(1, "id", "ab");
    ASSERT_EQ(info.size(), 774u);
    EXPECT_EQ(info[0], 1);
    EXPECT_EQ(bytes(info.begin() + 2, info.begin() + 8), (bytes{'i', 0, 'd', 0, 0, 0}));
    EXPECT_EQ(bytes(info.begin() + 258, info.begin() + 268), (bytes{2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0}));
    EXPECT_EQ(kova_device_sim_stylus_info_body().size(), 532u);
    EXPECT_EQ(kova_device_sim_start_display_body("HDMI-1"), utf16_field(u"HDMI-1", 256));
    // A 257-character name cannot fit in the 256-unit field, so the body comes back empty.
    EXPECT_TRUE(kova_device_sim_start_display_body(std::string(257, 'x')).empty());
    EXPECT_EQ(kova_device_sim_timing_body(1, 2, 16, 16),
              (bytes{1, 0, 0, 0, 2, 0, 0, 0, 16, 0, 0, 0, 16, 0, 0, 0}));
}

TEST(DeviceSimRecords, FrameAndCodecBodiesMustAddUp) {
    device_sim_frame frame;
    std::string error;
    // The packet size field says 2 and two packet bytes follow the 10-byte frame header, so the
    // body adds up. The seqnum is not in the body; it is passed in separately as 7.
    const bytes good = {3, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xAB, 0xCD};
    ASSERT_EQ(kova_device_sim_parse_frame(good, 7, &frame, &error), 0);
    EXPECT_EQ(frame.seqnum, 7u);
    EXPECT_EQ(frame.codec, 3);
    EXPECT_EQ(frame.packet_size, 2u);
    EXPECT_EQ(frame.packet[1], 0xCD);
    // The same body announces 3 packet bytes, so 10 + 3 are expected but only 12 bytes are
    // present.
    EXPECT_EQ(kova_device_sim_parse_frame({3, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0xAB, 0xCD}, 7, &frame, &error), -1);
    EXPECT_EQ(error, "frame-data body has 12 bytes, expected 10 + 3");
    uint32_t size;
    // The config body is a 4-byte size followed by the config bytes. A 3-byte body cannot even
    // hold the size, and the error names start-display because the config arrives in that
    // response.
    EXPECT_EQ(kova_device_sim_parse_codec_config({2, 0, 0, 0, 9, 9}, &size, &error), 0);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(kova_device_sim_parse_codec_config({2, 0, 0}, &size, &error), -1);
    EXPECT_EQ(error, "start-display body has 3 bytes, expected at least 4");
}

// ---------------------------------------------------------------- wire

TEST(DeviceSimWire, OversizedBodyIsRefusedWithoutReadingIt) {
    int pair[2];
    // A connected pair of local stream sockets. The device_sim_fd wrappers own the two ends, and
    // resetting the writer closes it.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    device_sim_fd reader(pair[0]);
    device_sim_fd writer(pair[1]);
    __KOVA_MESSAGE_HEADER header{};
    header.message_ver = 13;
    header.message_id = 13;
    header.message_type = 2;
    // The announced length is one past the limit. Only the header is written, so a reader that
    // tried to read the body would block instead of failing.
    header.message_length = KOVA_DEVICE_SIM_MAX_BODY + 1;
    ASSERT_EQ(write(writer.get(), &header, sizeof header), static_cast<ssize_t>(sizeof header));
    device_sim_message message;
    std::string error;
    EXPECT_EQ(kova_device_sim_read_message(reader.get(), &message, &error), KOVA_DEVICE_SIM_IO_ERROR);
    EXPECT_EQ(error, "message id 13 announces a body of 67108865 bytes, more than the limit of 67108864");
    EXPECT_TRUE(message.body.empty());
}

TEST(DeviceSimWire, CloseBetweenMessagesAndInsideOne) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    device_sim_fd reader(pair[0]);
    device_sim_fd writer(pair[1]);
    // A message with no body is 20 bytes, which is the header size. The partial message has 3 body
    // bytes, so it is 23 bytes, and only 22 are written, leaving 2 of the 3 body bytes.
    const bytes whole = kova_device_sim_build_message(13, 8, 2, 0, nullptr, 0);
    const bytes partial = kova_device_sim_build_message(13, 6, 1, 0, "abc", 3);
    ASSERT_EQ(write(writer.get(), whole.data(), whole.size()), 20);
    ASSERT_EQ(write(writer.get(), partial.data(), partial.size() - 1), 22);
    // Closing the writer makes the reader see end of stream partway through the second body.
    writer.reset();
    device_sim_message message;
    std::string error;
    ASSERT_EQ(kova_device_sim_read_message(reader.get(), &message, &error), KOVA_DEVICE_SIM_IO_OK);
    EXPECT_EQ(message.header.message_id, 8);
    EXPECT_EQ(kova_device_sim_read_message(reader.get(), &message, &error), KOVA_DEVICE_SIM_IO_ERROR);
    EXPECT_EQ(error, "connection closed after 2 of 3 bytes");
}

// ---------------------------------------------------------------- JSON

TEST(DeviceSimJson, StepsThatDidNotHappenAreNull) {
    // Only the ports, stop reason and errors are set. Every step left untouched prints as null,
    // counters print as 0 and lists as [], and ok is false here.
    device_sim_result result;
    result.control_port = 1;
    result.data_port = 2;
    result.stop_reason = "error";
    result.errors = {"no server"};
    EXPECT_EQ(kova_device_sim_result_json(result),
              "{\"control_port\":1,\"data_port\":2,\"connect_port_status\":null,\"key_status\":null,\"key\":null,"
              "\"client_info_status\":null,\"stylus_info_status\":null,\"stylus_boundary_status\":null,"
              "\"touch_boundary_status\":null,\"display_list_status\":null,\"display_count\":null,"
              "\"display_names\":null,\"selected\":null,\"get_encode_mode_status\":null,\"encode_modes\":null,"
              "\"set_encode_mode_status\":null,\"start_display_status\":null,\"start_display_name\":null,"
              "\"stop_display_status\":null,\"frames_before_pause\":null,\"frames_while_paused\":null,"
              "\"frames_after_resume\":null,"
              "\"codec_config_bytes\":null,\"keepalives\":0,\"display_changed\":0,\"display_changed_selected\":null,"
              "\"server_env\":null,\"server_env_count\":0,\"analytics\":0,\"analytics_frame_rate\":null,"
              "\"analytics_display_scaling\":null,\"other_notifications\":0,\"notifications\":0,"
              "\"unexpected_messages\":0,\"frames\":0,\"first_seq\":null,\"bytes\":0,\"fps\":null,\"codec\":null,"
              "\"width\":null,\"height\":null,\"decoded\":null,\"decode_errors\":null,\"frame_times\":[],"
              "\"marker_changes\":[],"
              "\"inputs_sent\":0,\"input_times\":[],\"inputs_total\":0,\"data_connected\":false,\"data_closed\":false,"
              "\"control_closed\":false,\"stop_reason\":\"error\",\"errors\":[\"no server\"],\"ok\":false}");
}

TEST(DeviceSimJson, FilledFieldsAndEscapes) {
    device_sim_result result;
    // A step that was sent but not answered, like this key exchange, prints as "no response"
    // instead of a number.
    result.connect_port = {true, true, 0};
    result.key_exchange = {true, false, 0};
    result.key = 4242;
    result.display_count = 2;
    result.display_names = std::vector<std::string>{"A \"quoted\" \\ name", "tab\there\x01"};
    result.selected = "\xc3\xa9" "cran";
    result.start_display = {true, true, 9};
    result.codec_config_bytes = 0;
    result.notices.keepalives = 2;
    result.notices.notifications = 3;
    result.notices.server_env = device_sim_server_env{"Linux 6.1", "en-US", "V4.6.1R", "CPU", "16 GB", 2};
    result.stream.frames = 3;
    result.stream.first_seq = 1;
    result.stream.bytes = 600;
    // fps is printed with three decimals, so 59.9996 comes out as 60.000.
    result.stream.fps = 59.9996;
    result.stream.data_connected = true;
    result.stop_reason = "frames";
    const std::string json = kova_device_sim_result_json(result);
    for (const char* piece :
         {"\"connect_port_status\":0,", "\"key_status\":\"no response\",", "\"key\":4242,", "\"display_count\":2,",
          "\"display_names\":[\"A \\\"quoted\\\" \\\\ name\",\"tab\\there\\u0001\"],",
          "\"selected\":\"\xc3\xa9" "cran\",", "\"start_display_status\":9,", "\"codec_config_bytes\":0,",
          "\"keepalives\":2,", "\"notifications\":3,",
          "\"server_env\":{\"os\":\"Linux 6.1\",\"language\":\"en-US\",\"version\":\"V4.6.1R\",\"cpu\":\"CPU\","
          "\"memory\":\"16 GB\",\"platform\":2},",
          "\"frames\":3,", "\"first_seq\":1,", "\"bytes\":600,", "\"fps\":60.000,", "\"data_connected\":true,",
          "\"control_closed\":false,", "\"stop_reason\":\"frames\",", "\"errors\":[],\"ok\":true}"})
        EXPECT_NE(json.find(piece), std::string::npos) << piece << "\n" << json;
    // The whole result is a single line with no newline.
    EXPECT_EQ(json.find('\n'), std::string::npos);
}

// ---------------------------------------------------------------- scripted server

struct received_message {
    // One message as the scripted server received it: the raw header and its body.
    __KOVA_MESSAGE_HEADER header{};
    bytes body;
};

// recv may return fewer bytes than asked for, so the loop keeps reading. It gives false on close
// (0) or on an error, including the receive timeout set in connect_loopback.
bool read_all(int fd, void* data, size_t size) {
    auto* out = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = recv(fd, out, size, 0);
        if (got <= 0) return false;
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool read_one(int fd, received_message* message) {
    if (!read_all(fd, &message->header, sizeof message->header)) return false;
    // The body is sized from the header's length. A zero-length body needs no second read.
    message->body.assign(message->header.message_length, 0);
    return message->body.empty() || read_all(fd, message->body.data(), message->body.size());
}

// False when the simulator has gone (it may close as soon as it has enough).
bool write_one(int fd, uint16_t id, uint16_t type, uint32_t seqnum, uint32_t status, const bytes& body) {
    __KOVA_MESSAGE_HEADER header{};
    header.message_ver = 13;
    header.message_id = id;
    header.message_type = type;
    header.message_seqnum = seqnum;
    header.message_length = static_cast<uint32_t>(body.size());
    // Response statuses travel in the header's reserved field, and the simulator's result reports
    // them from there.
    header.message_reserved = status;
    bytes message(sizeof header);
    std::memcpy(message.data(), &header, sizeof header);
    message.insert(message.end(), body.begin(), body.end());
    // MSG_NOSIGNAL makes a send to a simulator that has already closed return an error instead of
    // raising SIGPIPE, which would end the test process.
    return send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

int connect_loopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        close(fd);
        return -1;
    }
    // A simulator that never closes must fail the test, not hang it.
    timeval limit{15, 0};
    // With SO_RCVTIMEO set, a recv that waits 15 s fails, so read_one returns false and the server
    // thread ends.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Four bytes in host byte order, used for single 32-bit values such as the key, the encode modes
// and the config size.
bytes u32_body(uint32_t value) {
    bytes body(4);
    std::memcpy(body.data(), &value, 4);
    return body;
}

bytes server_env_body() {
    bytes body(sizeof(__KOVA_SERVER_ENV_INFO), 0);
    const auto put = [&](size_t text_offset, size_t length_offset, const std::u16string& text) {
        // The field is sized to the text exactly, so nothing is written past the text. Its unit
        // count goes in the matching length field, and the rest of the record stays zero.
        const bytes field = utf16_field(text, text.size());
        std::memcpy(body.data() + text_offset, field.data(), field.size());
        const uint32_t length = static_cast<uint32_t>(text.size());
        std::memcpy(body.data() + length_offset, &length, 4);
    };
    put(offsetof(__KOVA_SERVER_ENV_INFO, os), offsetof(__KOVA_SERVER_ENV_INFO, os_length), u"Linux 6.1.0");
    put(offsetof(__KOVA_SERVER_ENV_INFO, language), offsetof(__KOVA_SERVER_ENV_INFO, language_length), u"en-US");
    put(offsetof(__KOVA_SERVER_ENV_INFO, version), offsetof(__KOVA_SERVER_ENV_INFO, version_length), u"V4.6.1R");
    put(offsetof(__KOVA_SERVER_ENV_INFO, cpu), offsetof(__KOVA_SERVER_ENV_INFO, cpu_length), u"Test CPU @ 3GHz");
    put(offsetof(__KOVA_SERVER_ENV_INFO, memory), offsetof(__KOVA_SERVER_ENV_INFO, memory_length), u"16 GB");
    const uint32_t platform = 2;
    std::memcpy(body.data() + offsetof(__KOVA_SERVER_ENV_INFO, platform), &platform, 4);
    return body;
}

bytes frame_body(uint16_t codec, size_t packet_size) {
    // The packet bytes are filled with 0x5A. The header fields go at offsets 0, 2 and 6 (codec,
    // count 1, packet size), which is the 10-byte frame header that kova_device_sim_parse_frame
    // expects.
    bytes body(sizeof(__KOVA_FRAME_DATA) + packet_size, 0x5A);
    const uint32_t count = 1;
    const uint32_t size = static_cast<uint32_t>(packet_size);
    std::memcpy(body.data(), &codec, 2);
    std::memcpy(body.data() + 2, &count, 4);
    std::memcpy(body.data() + 6, &size, 4);
    return body;
}

// Fixed answers of the scripted server; the defaults make a good session.
struct server_script {
    // A nonzero status makes answer_connect_port skip the data connection.
    uint32_t connect_port_status = 0;
    uint32_t key_status = KOVA_ERROR_KEY_GENERATED;
    uint32_t key = 4242;
    // By default only HDMI-1 is flagged as selected.
    std::vector<display_entry> displays = {{u"Virtual-1", 0, 1}, {u"HDMI-1", 1, 0}};
    uint32_t encode_modes = 0x07;
    // A nonzero status sends a config size of 0 and no config bytes.
    uint32_t start_display_status = 0;
    bytes codec_config = {0, 0, 0, 1, 0x67};
    std::vector<uint16_t> ignored_requests;  // never answered
    size_t inputs_before_frames = 0;         // data records to receive before the frames go out
    // Notifications sent after the timing notification: keep-alives first, then the server
    // environment.
    int keepalives = 2;
    bool server_env = true;
    // By default the packets total 600 bytes, which is what stream.bytes reports.
    std::vector<size_t> frame_sizes = {100, 200, 300};
    // Closing after the timing notification gives the "control_closed" stop reason.
    bool close_after_timing = false;
    bool oversized_after_timing = false;
};

// Plays the server: connects the simulator's control port, answers as
// scripted, connects the data port after a good connect-port, and after the
// timing notification sends keep-alives, the server environment and frames.
class scripted_server {
public:
    // The destructor joins both threads, so neither can outlive the script and vectors they use.
    explicit scripted_server(server_script script) : m_script(std::move(script)) {}
    ~scripted_server() { join(); }

    // Called from the on_listening hook, so the server connects while the simulator is waiting to
    // accept.
    void start(uint16_t control_port) {
        m_thread = std::thread([this, control_port] { run(control_port); });
    }
    void join() {
        if (m_thread.joinable()) m_thread.join();
        if (m_data_thread.joinable()) m_data_thread.join();
    }

    // Read after join().
    std::vector<received_message> m_control;  // what the simulator sent on the control port
    std::vector<received_message> m_data;     // and on the data port
    // Set once the control connection succeeds.
    bool m_connected = false;

private:
    void run(uint16_t control_port) {
        // If the connection fails, the thread simply ends, and m_connected stays false.
        m_control_fd = connect_loopback(control_port);
        if (m_control_fd < 0) return;
        m_connected = true;
        received_message message;
        // The loop runs until the simulator closes, the receive times out, or the script hangs up
        // after the timing notification.
        while (read_one(m_control_fd, &message)) {
            m_control.push_back(message);
            if (message.header.message_type == KOVA_MESSAGE_TYPE_REQUEST)
                answer(message);
            else if (message.header.message_id == KOVA_MESSAGE_ID_TIMING_INFO && !after_timing())
                break;
        }
        // The data reader is joined before its descriptor is closed, so the descriptor is not
        // closed while read_data is still using it.
        close(m_control_fd);
        if (m_data_thread.joinable()) m_data_thread.join();
        if (m_data_fd >= 0) close(m_data_fd);
    }

    void answer(const received_message& request) {
        const uint16_t id = request.header.message_id;
        // An ignored request gets no response, so the simulator's response timeout is what ends
        // that step.
        for (uint16_t ignored : m_script.ignored_requests)
            if (ignored == id) return;
        switch (id) {
        case KOVA_MESSAGE_ID_CONNECT_PORT: return answer_connect_port(request);
        case KOVA_MESSAGE_ID_KEY_EXCHANGE: {
            // Only a 6-byte body whose byte 4 is 1 is answered. This is why app type 2 receives no
            // key.
            if (request.body.size() == 6 && request.body[4] != 1) return;  // as the server: pen app only
            // The response body is the scripted key followed by two zero bytes, 6 bytes in all.
            bytes body = u32_body(m_script.key);
            body.resize(6, 0);
            return respond(id, m_script.key_status, body);
        }
        case KOVA_MESSAGE_ID_SET_CLIENT_INFO:
            // The client info is answered only when its app type byte at offset 0 is 1.
            if (request.body.size() == 774 && request.body[0] != 1) return;
            return respond(id, 0, {});
        // Fixed bodies of 20 and 12 bytes, filled with ones.
        case KOVA_MESSAGE_ID_GET_STYLUS_BOUNDARY_INFO: return respond(id, 0, bytes(20, 1));
        case KOVA_MESSAGE_ID_GET_TOUCH_BOUNDARY_INFO: return respond(id, 0, bytes(12, 1));
        case KOVA_MESSAGE_ID_GET_DISPLAY_LIST: return respond(id, 0, display_list_body(m_script.displays));
        case KOVA_MESSAGE_ID_GET_ENCODE_MODE: return respond(id, 0, u32_body(m_script.encode_modes));
        case KOVA_MESSAGE_ID_START_DISPLAY: {
            // On failure the size is 0 and no config follows, so the simulator records
            // codec_config_bytes as 0.
            const bytes config = m_script.start_display_status == 0 ? m_script.codec_config : bytes();
            bytes body = u32_body(static_cast<uint32_t>(config.size()));
            body.insert(body.end(), config.begin(), config.end());
            return respond(id, m_script.start_display_status, body);
        }
        // Any other request is answered with status 0 and an empty body.
        default: return respond(id, 0, {});
        }
    }

    void answer_connect_port(const received_message& request) {
        // The response goes out first. The data port is connected only on status 0, and its number
        // is read from offset 8 of the request.
        respond(KOVA_MESSAGE_ID_CONNECT_PORT, m_script.connect_port_status, {});
        if (m_script.connect_port_status != 0) return;
        uint32_t port;
        std::memcpy(&port, request.body.data() + 8, 4);
        m_data_fd = connect_loopback(static_cast<uint16_t>(port));
        if (m_data_fd >= 0) m_data_thread = std::thread([this] { read_data(); });
    }

    void respond(uint16_t id, uint32_t status, const bytes& body) {
        // EXPECT records a failure without leaving the thread, and the id is printed so the
        // failing response can be identified.
        EXPECT_TRUE(write_one(m_control_fd, id, KOVA_MESSAGE_TYPE_RESPONSE, 0, status, body)) << "response " << id;
    }

    // False when the server hangs up here.
    bool after_timing() {
        // The send results are ignored, because the simulator may have left as soon as it had
        // enough.
        for (int i = 0; i < m_script.keepalives; ++i)
            write_one(m_control_fd, KOVA_MESSAGE_ID_KEEP_ALIVE, KOVA_MESSAGE_TYPE_NOTIFICATION, 0, 0, {});
        if (m_script.server_env)
            write_one(m_control_fd, KOVA_MESSAGE_ID_SERVER_ENV_INFO, KOVA_MESSAGE_TYPE_NOTIFICATION, 0, 0,
                      server_env_body());
        if (m_script.oversized_after_timing) {
            // A header on its own whose length is one past the simulator's limit, with no body
            // behind it.
            __KOVA_MESSAGE_HEADER header{13, KOVA_MESSAGE_ID_DISPLAY_CHANGED, KOVA_MESSAGE_TYPE_NOTIFICATION, 0,
                                         KOVA_DEVICE_SIM_MAX_BODY + 1, 0};
            send(m_control_fd, &header, sizeof header, MSG_NOSIGNAL);
        }
        timing_seen();
        // Returning false makes run leave its loop and close the control connection.
        return !m_script.close_after_timing;
    }

    void read_data() {
        received_message message;
        // Each data record is stored under the lock and then checked against the count of inputs
        // the script wants before frames go out.
        while (read_one(m_data_fd, &message)) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_data.push_back(message);
            }
            maybe_send_frames();
        }
    }

    void timing_seen() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_timing_seen = true;
        }
        // Timing is one of the two conditions for sending frames, so it is checked here as well as
        // after each input.
        maybe_send_frames();
    }

    // Frames go out once the session is set up and the expected input came
    // in, so that the simulator's frame limit cannot end the run earlier.
    void maybe_send_frames() {
        // The lock is held while sending, and m_frames_sent makes the frames go out only once,
        // even though both server threads call this.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_frames_sent || !m_timing_seen || m_data_fd < 0 || m_data.size() < m_script.inputs_before_frames)
            return;
        m_frames_sent = true;
        // The seqnums start at 1 and increase by one per frame, and every frame uses codec 3.
        uint32_t seqnum = 1;
        for (size_t size : m_script.frame_sizes)
            write_one(m_data_fd, KOVA_MESSAGE_ID_FRAME_DATA, KOVA_MESSAGE_TYPE_DATA, seqnum++, 0, frame_body(3, size));
    }

    server_script m_script;
    std::thread m_thread;
    std::thread m_data_thread;
    int m_control_fd = -1;
    int m_data_fd = -1;
    std::mutex m_lock;  // m_data, m_timing_seen, m_frames_sent
    bool m_timing_seen = false;
    bool m_frames_sent = false;
};

// Records what reaches the frame sink hook.
class probe_sink : public device_sim_frame_sink {
public:
    // The config is replaced on each call, while each frame's seqnum is appended under the lock.
    void on_codec_config(const uint8_t* data, size_t size) override { m_config.assign(data, data + size); }
    void on_frame(const device_sim_frame& frame) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_seqnums.push_back(frame.seqnum);
    }
    bytes m_config;
    std::mutex m_lock;
    std::vector<uint32_t> m_seqnums;
};

device_sim_options quick_options() {
    device_sim_options options;
    // Both ports are 0, so the ports are chosen when the simulator listens. The 10 s limits leave
    // the scripted events to end each run.
    options.control_port = 0;
    options.data_port = 0;
    options.accept_timeout = 10;
    options.seconds = 10;
    options.quiet = true;
    return options;
}

// Runs the simulator in-process with the scripted server on its ports.
int run_session(const device_sim_options& options, scripted_server* server, device_sim_result* result,
                device_sim_frame_sink* sink = nullptr) {
    device_sim_hooks hooks;
    hooks.frame_sink = sink;
    // The server starts on the port the simulator reports, and it is joined after the run so its
    // vectors are complete before a test reads them.
    hooks.on_listening = [&](uint16_t control_port, uint16_t) { server->start(control_port); };
    const int status = kova_device_sim_run(options, result, hooks);
    server->join();
    return status;
}

// The ids of the messages of one type, in the order they arrived.
std::vector<uint16_t> ids_of(const std::vector<received_message>& messages, uint16_t type) {
    std::vector<uint16_t> ids;
    for (const received_message& message : messages)
        if (message.header.message_type == type) ids.push_back(message.header.message_id);
    return ids;
}

// The first message with that id, or nullptr when there is none. Several callers dereference the
// result directly.
const received_message* find_message(const std::vector<received_message>& messages, uint16_t id) {
    for (const received_message& message : messages)
        if (message.header.message_id == id) return &message;
    return nullptr;
}

std::string joined(const std::vector<std::string>& errors) {
    // Each error is followed by a newline, so an assertion message shows all of them.
    std::string text;
    for (const std::string& error : errors) text += error + "\n";
    return text;
}

TEST(DeviceSimSession, FullSessionAgainstAScriptedServer) {
    kova_test::temp_dir dir;
    // Three sendable records and a sleep. Only the three records go to the data port.
    kova_test::write_text(dir.file("input.txt"),
                          "# one of each\nstylus 1 1 16384 8192 2048 -100 250\ntouch 1 0 1 3 100 200\n"
                          "sleep 10\nkey 2 4 0 0 0 0 0 0\n");
    device_sim_options options = quick_options();
    options.input_path = dir.file("input.txt");
    options.frames = 3;
    // Setting an encode mode makes the simulator send a set-encode-mode request carrying the value
    // 4.
    options.encode_mode = 4;
    server_script script;
    // Frames are held back until all three inputs have arrived, so the frame limit of 3 cannot end
    // the run before the input is sent.
    script.inputs_before_frames = 3;
    scripted_server server(script);
    probe_sink sink;
    device_sim_result result;
    ASSERT_EQ(run_session(options, &server, &result, &sink), 0) << joined(result.errors);

    EXPECT_EQ(result.connect_port.status, 0u);
    EXPECT_EQ(result.key_exchange.status, KOVA_ERROR_KEY_GENERATED);
    EXPECT_EQ(result.key, std::optional<uint32_t>(4242));
    EXPECT_TRUE(result.client_info.answered);
    EXPECT_EQ(result.display_count, std::optional<uint32_t>(2));
    EXPECT_EQ(result.display_names, (std::vector<std::string>{"Virtual-1", "HDMI-1"}));
    EXPECT_EQ(result.selected, std::optional<std::string>("HDMI-1"));
    EXPECT_EQ(result.encode_modes, std::optional<uint32_t>(7));
    EXPECT_TRUE(result.set_encode_mode.answered);
    EXPECT_EQ(result.start_display.status, 0u);
    EXPECT_TRUE(result.start_display.answered);
    // 5 is the length of the scripted codec config.
    EXPECT_EQ(result.codec_config_bytes, std::optional<uint32_t>(5));
    EXPECT_EQ(sink.m_config, (bytes{0, 0, 0, 1, 0x67}));
    EXPECT_EQ(result.notices.keepalives, 2u);
    ASSERT_TRUE(result.notices.server_env);
    EXPECT_EQ(result.notices.server_env->os, "Linux 6.1.0");
    EXPECT_EQ(result.notices.server_env->language, "en-US");
    EXPECT_EQ(result.notices.server_env->version, "V4.6.1R");
    EXPECT_EQ(result.notices.server_env->cpu, "Test CPU @ 3GHz");
    EXPECT_EQ(result.notices.server_env->memory, "16 GB");
    EXPECT_EQ(result.notices.server_env->platform, 2u);
    // The count of 3 is the two keep-alives plus the server environment notification.
    EXPECT_EQ(result.notices.notifications, 3u);
    EXPECT_EQ(result.stream.frames, 3u);
    EXPECT_EQ(result.stream.first_seq, std::optional<uint32_t>(1));
    // 600 is the sum of the packet sizes 100, 200 and 300. The frame headers are not counted.
    EXPECT_EQ(result.stream.bytes, 600u);
    EXPECT_TRUE(result.stream.fps);
    EXPECT_EQ(result.stream.codec, std::optional<uint16_t>(3));
    EXPECT_EQ(sink.m_seqnums, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(result.stream.inputs_sent, 3u);
    EXPECT_EQ(result.stream.inputs_total, 3u);
    EXPECT_TRUE(result.stream.data_connected);
    EXPECT_FALSE(result.control_closed);
    // The stop reason is "frames" because the third frame reached the limit set in options.frames.
    EXPECT_EQ(result.stop_reason, "frames");

    // What the server saw: the requests in order, then the two notifications.
    EXPECT_EQ(ids_of(server.m_control, KOVA_MESSAGE_TYPE_REQUEST),
              (std::vector<uint16_t>{1, 27, 2, 3, 4, 5, 6, 20, 21, 7}));
    const std::vector<uint16_t> notifications = ids_of(server.m_control, KOVA_MESSAGE_TYPE_NOTIFICATION);
    ASSERT_GE(notifications.size(), 2u);
    EXPECT_EQ(notifications[0], KOVA_MESSAGE_ID_CONNECT_COMPLETE);
    EXPECT_EQ(notifications[1], KOVA_MESSAGE_ID_TIMING_INFO);
    for (const received_message& message : server.m_control) EXPECT_EQ(message.header.message_ver, 13u);
    const received_message* connect = find_message(server.m_control, KOVA_MESSAGE_ID_CONNECT_PORT);
    ASSERT_TRUE(connect);
    // The connect-port body carries the data port the simulator reported in its result.
    EXPECT_EQ(connect->body, kova_device_sim_connect_port_body(result.data_port));
    // The key is 0 from the default option, followed by app type 1.
    EXPECT_EQ(find_message(server.m_control, KOVA_MESSAGE_ID_KEY_EXCHANGE)->body, (bytes{0, 0, 0, 0, 1, 0}));
    const received_message* info = find_message(server.m_control, KOVA_MESSAGE_ID_SET_CLIENT_INFO);
    ASSERT_EQ(info->body.size(), 774u);
    EXPECT_EQ(info->body[258], 15);  // client_name_length of "kova_device_sim"
    // The name's 15 units, 30 bytes starting at offset 262, with no terminator included in the
    // comparison.
    EXPECT_EQ(bytes(info->body.begin() + 262, info->body.begin() + 292), utf16_field(u"kova_device_sim", 15));
    EXPECT_EQ(find_message(server.m_control, KOVA_MESSAGE_ID_SET_STYLUS_INFO)->body.size(), 532u);
    EXPECT_EQ(find_message(server.m_control, KOVA_MESSAGE_ID_SET_ENCODE_MODE)->body, u32_body(4));
    EXPECT_EQ(find_message(server.m_control, KOVA_MESSAGE_ID_START_DISPLAY)->body, utf16_field(u"HDMI-1", 256));
    EXPECT_EQ(find_message(server.m_control, KOVA_MESSAGE_ID_TIMING_INFO)->body,
              kova_device_sim_timing_body(1, 2, 16, 16));
    // The sleep record is not sent, so the data port received exactly three records.
    ASSERT_EQ(server.m_data.size(), 3u);
    EXPECT_EQ(ids_of(server.m_data, KOVA_MESSAGE_TYPE_DATA), (std::vector<uint16_t>{100, 101, 103}));
    EXPECT_EQ(server.m_data[0].body, k_good_lines[0].body);
    EXPECT_EQ(server.m_data[1].body, k_good_lines[2].body);
    EXPECT_EQ(server.m_data[2].body, (bytes{0x02, 0x00, 0x04, 0, 0, 0, 0, 0, 0}));
}

// With app type 2 the server answers neither the key exchange nor the client info, yet the run
// still succeeds. So these two missing answers do not fail it, unlike the unanswered display list
// in MissingResponseEndsTheSession.
TEST(DeviceSimSession, OtherAppTypeGetsNoResponseWithoutFailing) {
    device_sim_options options = quick_options();
    options.app_type = 2;
    options.frames = 1;
    scripted_server server(server_script{});
    device_sim_result result;
    ASSERT_EQ(run_session(options, &server, &result), 0) << joined(result.errors);
    EXPECT_TRUE(result.key_exchange.sent);
    EXPECT_FALSE(result.key_exchange.answered);
    EXPECT_FALSE(result.key);
    EXPECT_TRUE(result.client_info.sent);
    EXPECT_FALSE(result.client_info.answered);
    const std::string json = kova_device_sim_result_json(result);
    EXPECT_NE(json.find("\"key_status\":\"no response\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"client_info_status\":\"no response\""), std::string::npos) << json;
    EXPECT_EQ(result.stream.frames, 1u);
    EXPECT_EQ(result.stop_reason, "frames");
}

TEST(DeviceSimSession, NoSelectedDisplaySkipsStartDisplayAndServerCloseEndsTheRun) {
    device_sim_options options = quick_options();
    server_script script;
    // No display is flagged as selected and no display option is given, so start-display is never
    // sent.
    script.displays = {{u"Virtual-1", 0, 1}};
    // The server hangs up after the timing notification, and the notifications sent before that
    // are still counted.
    script.close_after_timing = true;
    script.frame_sizes.clear();
    scripted_server server(script);
    device_sim_result result;
    ASSERT_EQ(run_session(options, &server, &result), 0) << joined(result.errors);
    EXPECT_FALSE(result.selected);
    EXPECT_FALSE(result.start_display.sent);
    EXPECT_FALSE(result.start_display_name);
    EXPECT_FALSE(find_message(server.m_control, KOVA_MESSAGE_ID_START_DISPLAY));
    EXPECT_TRUE(result.control_closed);
    EXPECT_EQ(result.stop_reason, "control_closed");
    EXPECT_EQ(result.notices.keepalives, 2u);
    EXPECT_TRUE(result.notices.server_env);
    EXPECT_NE(kova_device_sim_result_json(result).find("\"start_display_status\":null"), std::string::npos);
}

TEST(DeviceSimSession, DisplayOptionNamesTheDisplayToStart) {
    device_sim_options options = quick_options();
    // The option names the display to start, even though the server flags HDMI-1 as selected.
    options.display = "Virtual-1";
    options.frames = 3;
    scripted_server server(server_script{});
    device_sim_result result;
    ASSERT_EQ(run_session(options, &server, &result), 0) << joined(result.errors);
    EXPECT_EQ(result.start_display_name, std::optional<std::string>("Virtual-1"));
    EXPECT_EQ(find_message(server.m_control, KOVA_MESSAGE_ID_START_DISPLAY)->body, utf16_field(u"Virtual-1", 256));
}

TEST(DeviceSimSession, FailedStatusesAreRecordedAndFailTheRun) {
    device_sim_options options = quick_options();
    // Without a data connection no frames arrive, so the 0.2 s limit is what ends the run.
    options.seconds = 0.2;
    server_script script;
    script.connect_port_status = KOVA_ERROR_MESSAGE_VER_MOBILE_HIGH;
    script.key_status = KOVA_ERROR_OTHER_CLIENT_CONNECTED;
    script.start_display_status = KOVA_ERROR_DISPLAY_NOT_FOUND;
    scripted_server server(script);
    device_sim_result result;
    // Each failed status adds one error, in the order of the steps. The session carries on to the
    // end instead of stopping at the first failure.
    EXPECT_EQ(run_session(options, &server, &result), 1);
    EXPECT_EQ(result.connect_port.status, 12u);
    EXPECT_EQ(result.key_exchange.status, 31u);
    EXPECT_EQ(result.start_display.status, 9u);
    // The failed start-display sent a config size of 0, and that 0 is what is recorded.
    EXPECT_EQ(result.codec_config_bytes, std::optional<uint32_t>(0));
    EXPECT_FALSE(result.stream.data_connected);
    EXPECT_EQ(result.stop_reason, "seconds");
    EXPECT_EQ(result.errors, (std::vector<std::string>{
                                 "connect-port answered status 12 (the device's version is too high)",
                                 "key exchange answered status 31",
                                 "start-display of 'HDMI-1' answered status 9"}));
}

TEST(DeviceSimSession, MissingResponseEndsTheSession) {
    device_sim_options options = quick_options();
    // The 0.2 s wait for the ignored display list is what produces the error, and the requests
    // after it are never sent.
    options.response_timeout = 0.2;
    server_script script;
    script.ignored_requests = {KOVA_MESSAGE_ID_GET_DISPLAY_LIST};
    scripted_server server(script);
    device_sim_result result;
    EXPECT_EQ(run_session(options, &server, &result), 1);
    EXPECT_EQ(result.errors, (std::vector<std::string>{"no response to get-display-list (id 6) within 0.2 s"}));
    EXPECT_TRUE(result.display_list.sent);
    EXPECT_FALSE(result.display_list.answered);
    EXPECT_FALSE(result.display_count);
    EXPECT_FALSE(result.get_encode_mode.sent);
    EXPECT_EQ(result.stop_reason, "error");
}

TEST(DeviceSimSession, OversizedMessageIsAnErrorAndClosesTheConnection) {
    device_sim_options options = quick_options();
    server_script script;
    // After the timing notification the server sends a header announcing a body over the limit.
    script.oversized_after_timing = true;
    script.frame_sizes.clear();
    scripted_server server(script);
    device_sim_result result;
    EXPECT_EQ(run_session(options, &server, &result), 1);
    ASSERT_EQ(result.errors.size(), 1u) << joined(result.errors);
    EXPECT_EQ(result.errors[0],
              "control connection: message id 10 announces a body of 67108865 bytes, more than the limit of 67108864");
    EXPECT_EQ(result.stop_reason, "error");
    // The simulator stopped on its own error rather than seeing the server close, so
    // control_closed stays false.
    EXPECT_FALSE(result.control_closed);
    EXPECT_EQ(result.notices.keepalives, 2u);  // what came before is still counted
}

TEST(DeviceSimSession, NoServerWithinTheAcceptTimeout) {
    // No server is started. The hook only records the port, and the simulator gives up after 0.2
    // s.
    device_sim_options options = quick_options();
    options.accept_timeout = 0.2;
    device_sim_result result;
    uint16_t reported = 0;
    device_sim_hooks hooks;
    hooks.on_listening = [&](uint16_t control_port, uint16_t) { reported = control_port; };
    EXPECT_EQ(kova_device_sim_run(options, &result, hooks), 1);
    // Even with port 0 requested, the reported port is nonzero, and the result keeps the same
    // port.
    EXPECT_NE(reported, 0);
    EXPECT_EQ(result.control_port, reported);
    EXPECT_EQ(result.errors, (std::vector<std::string>{"no server connected to control port " +
                                                       std::to_string(reported) + " within 0.2 s"}));
    EXPECT_FALSE(result.connect_port.sent);
}

TEST(DeviceSimSession, BadInputFileFailsBeforeListening) {
    kova_test::temp_dir dir;
    kova_test::write_text(dir.file("bad.txt"), "stylus 1 1 1 1 1 1 1\n\ntouch 9\n");
    device_sim_options options = quick_options();
    options.input_path = dir.file("bad.txt");
    bool listened = false;
    device_sim_hooks hooks;
    hooks.on_listening = [&](uint16_t, uint16_t) { listened = true; };
    device_sim_result result;
    // The input file is parsed before listening starts, so the hook never runs and the run ends
    // with only the file's error.
    EXPECT_EQ(kova_device_sim_run(options, &result, hooks), 1);
    EXPECT_FALSE(listened);
    EXPECT_EQ(result.errors,
              (std::vector<std::string>{dir.file("bad.txt") +
                                        ":3: touch needs 6 or 11 values (COUNT TYPE STATE ID X Y [TYPE STATE ID X Y]), "
                                        "got 1"}));
}

}  // namespace
