// Tests of the simulator's pieces: packet header, numbers, property lists,
// devices, script lines and options.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "test_support.h"
#include "usbmux_sim_devices.h"
#include "usbmux_sim_options.h"
#include "usbmux_sim_plist.h"
#include "usbmux_sim_script.h"
#include "usbmux_sim_test_client.h"
#include "usbmux_sim_text.h"
#include "usbmux_sim_wire.h"

namespace {

using bytes = std::vector<uint8_t>;
using usbmux_sim_test::request_xml;

// ---------------------------------------------------------------- packet header

TEST(UsbmuxSimWire, PacketHeaderIsSixteenLittleEndianBytes) {
    // The header is four little-endian 32-bit words. Length 18 is the 16 header bytes plus the two
    // payload bytes, then come version 1 and type 8, and tag 0x01020304 is written low byte first
    // as 4,3,2,1. The payload follows unchanged.
    const bytes packet = kova_usbmux_sim_build_packet(8, 0x01020304, "ab");
    const bytes expected = {18, 0, 0, 0,  1, 0, 0, 0,  8, 0, 0, 0,  4, 3, 2, 1, 'a', 'b'};
    EXPECT_EQ(packet, expected);
}

// An empty payload leaves the length at exactly 16. Tag 0xfffffffe checks that high bytes are
// written as 0xff.
TEST(UsbmuxSimWire, PacketWithoutPayloadHasLengthSixteen) {
    const bytes packet = kova_usbmux_sim_build_packet(1, 0xfffffffe, "");
    const bytes expected = {16, 0, 0, 0,  1, 0, 0, 0,  1, 0, 0, 0,  0xfe, 0xff, 0xff, 0xff};
    EXPECT_EQ(packet, expected);
}

// Bytes 0x2c,0x01 read little-endian are 0x012c = 300, and a top byte of 0x80 gives tag
// 0x80000007, so the high bit must survive. Encoding the decoded header must reproduce all 16
// input bytes.
TEST(UsbmuxSimWire, HeaderDecodesWhatWasEncoded) {
    const uint8_t raw[16] = {0x2c, 0x01, 0, 0,  0, 0, 0, 0,  8, 0, 0, 0,  7, 0, 0, 0x80};
    const usbmux_sim_header header = kova_usbmux_sim_decode_header(raw);
    EXPECT_EQ(header.length, 300u);
    EXPECT_EQ(header.version, 0u);
    EXPECT_EQ(header.type, 8u);
    EXPECT_EQ(header.tag, 0x80000007u);
    uint8_t again[16];
    kova_usbmux_sim_encode_header(header, again);
    EXPECT_EQ(bytes(again, again + 16), bytes(raw, raw + 16));
}

// ---------------------------------------------------------------- text

TEST(UsbmuxSimText, PortBytesSwapBothWays) {
    // Each pair is input and expected output. 51112 (0xC7A8) and 43207 (0xA8C7) appear in both
    // directions, and 0 and 0xffff are their own swaps.
    const std::pair<uint16_t, uint16_t> cases[] = {
        {51112, 43207}, {43207, 51112}, {0x0102, 0x0201}, {0x00ff, 0xff00}, {0, 0}, {0xffff, 0xffff}};
    for (const auto& [port, wire] : cases) EXPECT_EQ(kova_usbmux_sim_swap16(port), wire) << port;
}

// Columns are the input text, the allowed range, whether it parses, and the value expected on
// success.
TEST(UsbmuxSimText, NumbersParseWholeAndInRange) {
    struct number_case {
        const char* text;
        int64_t min, max;
        bool ok;
        int64_t value;
    };
    // The cases cover both range ends and a 0x hex form (0x1F is 31). They add values one past the
    // uint32 and int64 limits and overflow past 64 bits. Empty text, a bare sign or prefix,
    // trailing garbage, a leading space and a plus sign must all fail.
    const number_case cases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"11", 0, 10, false, 0},
        {"0x1F", 0, 100, true, 31},
        {"-1", INT32_MIN, UINT32_MAX, true, -1},
        {"4294967295", 0, UINT32_MAX, true, 4294967295},
        {"4294967296", 0, UINT32_MAX, false, 0},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
        {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0},
        {"99999999999999999999999", INT64_MIN, INT64_MAX, false, 0},
        {"", 0, 10, false, 0},
        {"-", -10, 10, false, 0},
        {"0x", 0, 10, false, 0},
        {"1x", 0, 10, false, 0},
        {" 1", 0, 10, false, 0},
        {"+1", 0, 10, false, 0},
    };
    for (const number_case& c : cases) {
        // A sentinel that no success case expects, so an output left unwritten would be caught;
        // the value is compared only when parsing should succeed.
        int64_t value = -12345;
        EXPECT_EQ(kova_usbmux_sim_parse_number(c.text, c.min, c.max, &value), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(UsbmuxSimText, QuotingKeepsALogLineWhole) {
    // Output is wrapped in double quotes, with quote and backslash escaped, newline as \n and tab
    // as \x09, so a value cannot split or end a log line.
    EXPECT_EQ(kova_usbmux_sim_quote("plain"), "\"plain\"");
    EXPECT_EQ(kova_usbmux_sim_quote("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nd\\x09e\"");
}

// ---------------------------------------------------------------- property lists

const char k_result_document[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "\t<dict>\n"
    "\t\t<key>MessageType</key>\n"
    "\t\t<string>Result</string>\n"
    "\t\t<key>Number</key>\n"
    "\t\t<integer>3</integer>\n"
    "\t</dict>\n"
    "</plist>\n";

TEST(UsbmuxSimPlist, ResultDocumentIsExact) {
    // The writer's output must match k_result_document byte for byte, including the declaration,
    // the doctype and one tab per nesting level.
    EXPECT_EQ(kova_usbmux_sim_write_plist(kova_usbmux_sim_result_plist(3)), k_result_document);
}

// Keys of a dictionary as a foreign XML reader sees them.
std::string wire_keys(pugi::xml_node dict) {
    // Reads keys with pugixml rather than the simulator's own reader, so the order checked is the
    // order in the written text.
    std::string keys;
    for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key"))
        keys += (keys.empty() ? "" : ",") + std::string(key.text().get());
    return keys;
}

// Keys in both the outer dictionary and Properties must come out in ascending order. The hex
// arguments 0x12ab and 0x14100000 must appear as decimal 4779 and 336592896.
TEST(UsbmuxSimPlist, AttachedAndDetachedKeysAreInAscendingOrder) {
    const std::string attached =
        kova_usbmux_sim_write_plist(kova_usbmux_sim_attached_plist(5, 0x12ab, 0x14100000, "SER-5"));
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(attached.c_str()));
    pugi::xml_node dict = document.child("plist").child("dict");
    EXPECT_EQ(wire_keys(dict), "DeviceID,MessageType,Properties");
    // Finds the <key>Properties</key> node and steps to the element after it, which must be the
    // nested dict.
    pugi::xml_node properties = dict.find_child([](pugi::xml_node node) {
        return std::string(node.name()) == "key" && std::string(node.text().get()) == "Properties";
    }).next_sibling();
    ASSERT_STREQ(properties.name(), "dict");
    EXPECT_EQ(wire_keys(properties), "DeviceID,LocationID,ProductID,SerialNumber");
    EXPECT_NE(attached.find("<integer>4779</integer>"), std::string::npos);
    EXPECT_NE(attached.find("<integer>336592896</integer>"), std::string::npos);
    EXPECT_NE(attached.find("<string>SER-5</string>"), std::string::npos);

    const std::string detached = kova_usbmux_sim_write_plist(kova_usbmux_sim_detached_plist(5));
    // The same document object is reused, and load_string replaces its earlier contents.
    ASSERT_TRUE(document.load_string(detached.c_str()));
    EXPECT_EQ(wire_keys(document.child("plist").child("dict")), "DeviceID,MessageType");
}

TEST(UsbmuxSimPlist, ClientRequestIsReadInWireOrder) {
    // Keys deliberately out of ascending order: the log must show them as sent.
    const std::string xml = request_xml({{"ProgName", "<string>Kovalink</string>"},
                                         {"DeviceID", "<integer>3</integer>"},
                                         {"PortNumber", "<integer>43207</integer>"},
                                         {"MessageType", "<string>Connect</string>"}});
    usbmux_sim_value value;
    std::string error;
    ASSERT_TRUE(kova_usbmux_sim_read_plist(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), &value, &error))
        << error;
    EXPECT_EQ(kova_usbmux_sim_describe_plist(value),
              "keys=ProgName,DeviceID,PortNumber,MessageType ProgName=\"Kovalink\" DeviceID=3 PortNumber=43207 "
              "MessageType=\"Connect\"");
    // find looks up by key, and integer holds the parsed number.
    ASSERT_NE(value.find("PortNumber"), nullptr);
    EXPECT_EQ(value.find("PortNumber")->integer, 43207);
}

TEST(UsbmuxSimPlist, EveryValueKindReadsAndDescribes) {
    // Covers every element kind the reader accepts: array, true, false, nested dict, real, data,
    // date and an empty string.
    const std::string xml =
        "<plist version=\"1.0\"><dict>"
        "<key>a</key><array><integer>-1</integer><true/><false/></array>"
        "<key>d</key><dict><key>x</key><real>1.5</real></dict>"
        "<key>b</key><data>AAEC\n  Aw==</data>"
        "<key>t</key><date>2020-01-02T03:04:05Z</date>"
        "<key>s</key><string></string>"
        "</dict></plist>";
    usbmux_sim_value value;
    std::string error;
    ASSERT_TRUE(kova_usbmux_sim_read_plist(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), &value, &error))
        << error;
    // Arrays print in brackets, dicts in braces and booleans as words. The base64 data loses its
    // newline and spaces, and a date keeps its text after a date: prefix.
    EXPECT_EQ(kova_usbmux_sim_describe_plist(value),
              "keys=a,d,b,t,s a=[-1 true false] d={x=1.5} b=data:AAECAw== t=date:2020-01-02T03:04:05Z s=\"\"");
}

TEST(UsbmuxSimPlist, MarkupCharactersAreEscapedAndReadBack) {
    // The writer must escape &, < and >, and reading the result back must give the original
    // serial, quote and apostrophe included.
    const std::string serial = "a&b<c>\"d'";
    const std::string xml = kova_usbmux_sim_write_plist(kova_usbmux_sim_attached_plist(1, 2, 3, serial));
    EXPECT_NE(xml.find("a&amp;b&lt;c&gt;"), std::string::npos) << xml;
    usbmux_sim_value value;
    std::string error;
    ASSERT_TRUE(kova_usbmux_sim_read_plist(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), &value, &error));
    ASSERT_NE(value.find("Properties"), nullptr);
    ASSERT_NE(value.find("Properties")->find("SerialNumber"), nullptr);
    EXPECT_EQ(value.find("Properties")->find("SerialNumber")->text, serial);
}

TEST(UsbmuxSimPlist, MalformedListsAreRejectedWithAReason) {
    struct bad_plist {
        const char* xml;
        const char* error;
    };
    // Each case pairs an input with a substring its error must contain. They cover empty input,
    // broken XML, a wrong root, empty or doubled plist content, keys without values, consecutive
    // keys, non-key entries and duplicate keys. Integers that are not plain decimal, bad reals,
    // unknown elements, stray text and a child element inside a string are rejected too.
    const bad_plist cases[] = {
        {"", "empty property list"},
        {"<plist><dict>", "XML error at offset"},
        {"<dict></dict>", "root element is <dict>, not <plist>"},
        {"<plist version=\"1.0\"></plist>", "<plist> is empty"},
        {"<plist><dict/><dict/></plist>", "<plist> holds more than one value"},
        {"<plist><dict><key>a</key></dict></plist>", "<dict> key 'a' has no value"},
        {"<plist><dict><key>a</key><key>b</key></dict></plist>", "<dict> key 'a' is followed by another key"},
        {"<plist><dict><string>a</string></dict></plist>", "<dict> expects <key>, found <string>"},
        {"<plist><dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict></plist>",
         "<dict> key 'a' occurs twice"},
        {"<plist><dict><key>a</key><integer>12abc</integer></dict></plist>",
         "<integer> '12abc' is not a decimal 64-bit integer"},
        {"<plist><dict><key>a</key><integer>0x10</integer></dict></plist>",
         "<integer> '0x10' is not a decimal 64-bit integer"},
        {"<plist><dict><key>a</key><integer></integer></dict></plist>",
         "<integer> '' is not a decimal 64-bit integer"},
        {"<plist><dict><key>a</key><real>x</real></dict></plist>", "<real> 'x' is not a number"},
        {"<plist><dict><key>a</key><uid>1</uid></dict></plist>", "unknown element <uid>"},
        {"<plist><dict>text<key>a</key><true/></dict></plist>", "<dict> holds text between its elements"},
        {"<plist><string>a<b/></string></plist>", "<string> holds an element <b>"},
    };
    for (const bad_plist& c : cases) {
        const std::string xml = c.xml;
        usbmux_sim_value value;
        std::string error;
        EXPECT_FALSE(
            kova_usbmux_sim_read_plist(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), &value, &error))
            << xml;
        // Matching a substring leaves the rest of the message, such as the offset, free to vary.
        EXPECT_NE(error.find(c.error), std::string::npos) << xml << " gave: " << error;
    }
}

// ---------------------------------------------------------------- devices

TEST(UsbmuxSimDevices, DeviceTextGivesIdSerialAndIds) {
    usbmux_sim_device device;
    std::string error;
    // Returns 0 on success. With only ID:SERIAL, the product and location take the defaults.
    ASSERT_EQ(kova_usbmux_sim_parse_device("7:ABC-123", &device, &error), 0) << error;
    EXPECT_EQ(device.id, 7u);
    EXPECT_EQ(device.serial, "ABC-123");
    EXPECT_EQ(device.product_id, KOVA_USBMUX_SIM_DEFAULT_PRODUCT_ID);
    EXPECT_EQ(device.location_id, KOVA_USBMUX_SIM_DEFAULT_LOCATION_ID);
    // Hex and decimal are both accepted: 0x10 is 16, and 4294967295 is the top of the 32-bit
    // range.
    ASSERT_EQ(kova_usbmux_sim_parse_device("0x10:S:0x12a8:4294967295", &device, &error), 0) << error;
    EXPECT_EQ(device.id, 16u);
    EXPECT_EQ(device.product_id, 0x12a8u);
    EXPECT_EQ(device.location_id, 4294967295u);
}

TEST(UsbmuxSimDevices, BadDeviceTextIsRejectedWithAReason) {
    // Each case must return -1 with its reason. A field count other than two or four is rejected
    // as a whole, and the ID is range-checked as 0..4294967295.
    const std::pair<const char*, const char*> cases[] = {
        {"7", "device '7' is not ID:SERIAL or ID:SERIAL:PRODUCT:LOCATION"},
        {"7:A:1", "device '7:A:1' is not ID:SERIAL or ID:SERIAL:PRODUCT:LOCATION"},
        {"x:A", "ID 'x' is not a number in 0..4294967295"},
        {"-1:A", "ID '-1' is not a number in 0..4294967295"},
        {"4294967296:A", "ID '4294967296' is not a number in 0..4294967295"},
        {"1:", "SERIAL is empty"},
        {"1:A B", "holds ':', whitespace or a control character"},
        {"1:A:x:1", "PRODUCT 'x' is not a number"},
        {"1:A:1:", "LOCATION '' is not a number"},
    };
    for (const auto& [text, expected] : cases) {
        usbmux_sim_device device;
        std::string error;
        EXPECT_EQ(kova_usbmux_sim_parse_device(text, &device, &error), -1) << text;
        EXPECT_NE(error.find(expected), std::string::npos) << text << " gave: " << error;
    }
}

TEST(UsbmuxSimDevices, TableKeepsAttachOrderAndReplacesInPlace) {
    usbmux_sim_device_table table;
    // attach returns false when the ID is new and true when it replaces an existing device.
    EXPECT_FALSE(table.attach({3, "C", 1, 1}));
    EXPECT_FALSE(table.attach({1, "A", 1, 1}));
    // Replacing ID 3 keeps its first position, so devices() stays in attach order, with C2 at
    // index 0 ahead of ID 1.
    EXPECT_TRUE(table.attach({3, "C2", 1, 1}));
    ASSERT_EQ(table.devices().size(), 2u);
    EXPECT_EQ(table.devices()[0].serial, "C2");
    EXPECT_EQ(table.devices()[1].id, 1u);
    // detach returns true only the first time. Afterwards find gives null for 3, while 1 remains.
    EXPECT_TRUE(table.detach(3));
    EXPECT_FALSE(table.detach(3));
    EXPECT_EQ(table.find(3), nullptr);
    ASSERT_NE(table.find(1), nullptr);
}

// ---------------------------------------------------------------- scripts

TEST(UsbmuxSimScript, EveryCommandParsesAndEventsAreOrderedByTime) {
    // Comments, blank lines, leading spaces, a CRLF ending and a tab separator are all accepted,
    // and the times are not in file order.
    const std::string text =
        "# comment\n"
        "\n"
        "at 500 detach 2\n"
        "  at 100 attach 2 SER-2\r\n"
        "at 100 attach 0x3 SER-3 0x12a8 77\n"
        "at 0 refuse-connect 3\n"
        "at 900\tdrop-listeners\n"
        "at 100 refuse-connect -1\n";
    std::vector<usbmux_sim_event> events;
    std::string error;
    ASSERT_EQ(kova_usbmux_sim_parse_script(text, "s.txt", &events, &error), 0) << error;
    // Six events come from eight lines, since the comment and the blank line give none.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].kind, usbmux_sim_event_kind::refuse_connect);
    EXPECT_EQ(events[0].result, 3);
    EXPECT_EQ(events[0].line, 6);
    EXPECT_EQ(events[1].kind, usbmux_sim_event_kind::attach);
    EXPECT_EQ(events[1].at_ms, 100);
    EXPECT_EQ(events[1].device.id, 2u);
    EXPECT_EQ(events[1].device.serial, "SER-2");
    EXPECT_EQ(events[1].device.product_id, KOVA_USBMUX_SIM_DEFAULT_PRODUCT_ID);
    EXPECT_EQ(events[1].line, 4);
    // 0x3 is accepted as ID 3, and the optional PRODUCT and LOCATION fill the device when given.
    EXPECT_EQ(events[2].device.id, 3u);
    EXPECT_EQ(events[2].device.product_id, 0x12a8u);
    EXPECT_EQ(events[2].device.location_id, 77u);
    EXPECT_EQ(events[3].kind, usbmux_sim_event_kind::refuse_connect);
    // A negative RESULT is allowed; among the failing cases below, a RESULT of 0 is refused.
    EXPECT_EQ(events[3].result, -1);
    EXPECT_EQ(events[4].kind, usbmux_sim_event_kind::detach);
    EXPECT_EQ(events[4].device.id, 2u);
    EXPECT_EQ(events[4].at_ms, 500);
    EXPECT_EQ(events[5].kind, usbmux_sim_event_kind::drop_listeners);
}

TEST(UsbmuxSimScript, MalformedLinesNameTheFileAndLine) {
    struct bad_line {
        const char* line;
        const char* error;
    };
    const bad_line cases[] = {
        {"after 10 detach 1", "s.txt:2: expected 'at MS COMMAND ...', got 'after'"},
        {"at", "s.txt:2: 'at' needs a time MS and a command"},
        {"at 10", "s.txt:2: missing command after 'at 10'"},
        {"at soon detach 1", "s.txt:2: MS 'soon' is not a number of milliseconds in 0..86400000"},
        {"at -5 detach 1", "s.txt:2: MS '-5' is not a number of milliseconds"},
        {"at 86400001 detach 1", "s.txt:2: MS '86400001' is not a number of milliseconds"},
        {"at 10 explode", "s.txt:2: unknown command 'explode' (expected attach, detach, drop-listeners or "
                          "refuse-connect)"},
        {"at 10 Attach 1 S", "s.txt:2: unknown command 'Attach'"},
        {"at 10 attach 1", "s.txt:2: attach needs ID SERIAL [PRODUCT LOCATION], got 1 value"},
        {"at 10 attach 1 S 2", "s.txt:2: attach needs ID SERIAL [PRODUCT LOCATION], got 3 values"},
        {"at 10 attach one S", "s.txt:2: ID 'one' is not a number in 0..4294967295"},
        {"at 10 attach 1 S:T", "s.txt:2: SERIAL \"S:T\" holds ':'"},
        {"at 10 attach 1 S x 1", "s.txt:2: PRODUCT 'x' is not a number"},
        {"at 10 detach", "s.txt:2: detach needs 1 value (ID), got 0"},
        {"at 10 detach 1 2", "s.txt:2: detach needs 1 value (ID), got 2"},
        {"at 10 detach 4294967296", "s.txt:2: ID '4294967296' is not a number in 0..4294967295"},
        {"at 10 drop-listeners now", "s.txt:2: drop-listeners takes no values, got 1"},
        {"at 10 refuse-connect", "s.txt:2: refuse-connect needs 1 value (RESULT), got 0"},
        {"at 10 refuse-connect 0", "s.txt:2: RESULT 0 means success and cannot refuse a Connect"},
        {"at 10 refuse-connect 4294967296", "s.txt:2: RESULT '4294967296' is not a number in "
                                            "-2147483648..4294967295"},
        {"at 10 refuse-connect three", "s.txt:2: RESULT 'three' is not a number"},
    };
    for (const bad_line& c : cases) {
        std::vector<usbmux_sim_event> events;
        std::string error;
        // A valid line before and after the bad one shows that the error names the bad line itself
        // and that parsing returns -1.
        EXPECT_EQ(kova_usbmux_sim_parse_script(std::string("at 0 detach 9\n") + c.line + "\nat 1 detach 9\n",
                                               "s.txt", &events, &error),
                  -1)
            << c.line;
        // rfind at position 0 checks that the message starts with the expected text, so further
        // detail may follow.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.line << " gave: " << error;
    }
}

TEST(UsbmuxSimScript, FilesAreReadAndMissingOnesReported) {
    kova_test::temp_dir dir;
    kova_test::write_text(dir.file("good.txt"), "at 5 drop-listeners\n");
    kova_test::write_text(dir.file("bad.txt"), "at 5 drop-listeners\nat five detach 1\n");
    std::vector<usbmux_sim_event> events;
    std::string error;
    ASSERT_EQ(kova_usbmux_sim_load_script(dir.file("good.txt"), &events, &error), 0) << error;
    ASSERT_EQ(events.size(), 1u);
    // An error from a loaded file is prefixed with the path and the line number, counted from 1.
    EXPECT_EQ(kova_usbmux_sim_load_script(dir.file("bad.txt"), &events, &error), -1);
    EXPECT_EQ(error, dir.file("bad.txt") + ":2: MS 'five' is not a number of milliseconds in 0..86400000");
    // A missing file reports the system's error text, and a directory is refused as not a regular
    // file.
    EXPECT_EQ(kova_usbmux_sim_load_script(dir.file("none.txt"), &events, &error), -1);
    EXPECT_EQ(error, "cannot read script '" + dir.file("none.txt") + "': No such file or directory");
    EXPECT_EQ(kova_usbmux_sim_load_script(dir.path(), &events, &error), -1);
    EXPECT_EQ(error, "cannot read script '" + dir.path() + "': not a regular file");
}

// ---------------------------------------------------------------- options

int parse(std::vector<const char*> arguments, usbmux_sim_options* options, std::string* error) {
    // Prepends a program name as argv[0], so the cases list only real arguments.
    arguments.insert(arguments.begin(), "kova_usbmux_sim");
    return kova_usbmux_sim_parse_options(static_cast<int>(arguments.size()), arguments.data(), options, error);
}

TEST(UsbmuxSimOptions, EveryOptionIsParsed) {
    usbmux_sim_options options;
    std::string error;
    // Options take either a separate value or name=value, and --device may repeat, keeping its
    // order.
    ASSERT_EQ(parse({"--socket", "/tmp/a.sock", "--device", "1:A", "--device=2:B:3:4", "--script=s.txt"}, &options,
                    &error),
              0)
        << error;
    EXPECT_EQ(options.socket_path, "/tmp/a.sock");
    ASSERT_EQ(options.devices.size(), 2u);
    EXPECT_EQ(options.devices[0].id, 1u);
    EXPECT_EQ(options.devices[1].serial, "B");
    EXPECT_EQ(options.devices[1].product_id, 3u);
    EXPECT_EQ(options.devices[1].location_id, 4u);
    EXPECT_EQ(options.script_path, "s.txt");
    EXPECT_FALSE(options.help);

    usbmux_sim_options help;
    // -h alone is accepted without --socket and sets help.
    ASSERT_EQ(parse({"-h"}, &help, &error), 0) << error;
    EXPECT_TRUE(help.help);
}

TEST(UsbmuxSimOptions, BadOptionsGiveAClearReason) {
    // Each case is an argument list and the prefix its error must start with. An empty --socket=
    // or --script is refused, device errors are wrapped with the option name, and duplicate IDs
    // are compared as numbers, so 0x1 clashes with 1.
    const std::pair<std::vector<const char*>, const char*> cases[] = {
        {{}, "--socket PATH is required"},
        {{"--device", "1:A"}, "--socket PATH is required"},
        {{"--socket"}, "--socket needs a value"},
        {{"--socket="}, "bad value for --socket: the path is empty"},
        {{"--socket", "s", "--device", "1"}, "bad value for --device: device '1' is not ID:SERIAL"},
        {{"--socket", "s", "--device", "1:A", "--device", "0x1:B"},
         "bad value for --device: device ID 1 is given twice"},
        {{"--socket", "s", "--script", ""}, "bad value for --script: the file name is empty"},
        {{"--socket", "s", "--verbose"}, "unknown option --verbose"},
        {{"--socket", "s", "extra"}, "unexpected argument 'extra'"},
        {{"--help=yes"}, "--help takes no value"},
    };
    for (const auto& [arguments, expected] : cases) {
        usbmux_sim_options options;
        std::string error;
        EXPECT_EQ(parse(arguments, &options, &error), -1) << expected;
        EXPECT_EQ(error.rfind(expected, 0), 0u) << "gave: " << error;
    }
}

TEST(UsbmuxSimOptions, HelpDocumentsEveryOptionAndCommand) {
    // The usage text must name each option and every script command, and must contain 43207,
    // Result 2, Result 3, SIGTERM and the received-header log format.
    const std::string usage = kova_usbmux_sim_usage("kova_usbmux_sim");
    for (const char* word : {"--socket PATH", "--device ID:SERIAL[:PRODUCT:LOCATION]", "--script FILE", "--help",
                             "at MS attach ID SERIAL [PRODUCT LOCATION]", "at MS detach ID", "at MS drop-listeners",
                             "at MS refuse-connect RESULT", "43207", "Result 2", "Result 3", "SIGTERM",
                             "recv header length=L version=V type=T tag=G"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
}

}  // namespace
