// The simulator as a peer: a raw-socket client on its local socket, device
// ports as real loopback TCP listeners; in-process and as a program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "test_support.h"
#include "usbmux_sim_server.h"
#include "usbmux_sim_test_client.h"

// Runs the usbmux simulator end to end, either as a usbmux_sim_server started in process or as the
// built kova_usbmux_sim program. In-process tests put the server's socket in a temporary folder,
// talk to it with a raw mux_client, and collect every simulator log line in log_capture so they
// can match it and print it on failure. read_answer checks each answer's 16-byte header, and
// request_result unpacks a Result's Number, with -999 for any failure along the way. Device ports
// are real loopback TCP listeners (tcp_device), so Connect tunnels are checked byte for byte in
// both directions. Program tests spawn the binary with posix_spawn, passing this process's
// environ, and read its exit status and output files.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using usbmux_sim_test::connect_xml;
using usbmux_sim_test::entry_of;
using usbmux_sim_test::io;
using usbmux_sim_test::keys_of;
using usbmux_sim_test::listen_xml;
using usbmux_sim_test::log_capture;
using usbmux_sim_test::mux_client;
using usbmux_sim_test::mux_packet;
using usbmux_sim_test::plist_entry;
using usbmux_sim_test::request_xml;
using usbmux_sim_test::swapped;
using usbmux_sim_test::tcp_device;

// Text of a top-level entry, or "<missing>".
std::string value_of(const mux_packet& packet, const std::string& key) {
    // entry_of gives null for an absent key; "<missing>" then never equals an expected value, and
    // it shows up in the failure message.
    const plist_entry* entry = entry_of(packet.dict, key);
    return entry ? entry->text : "<missing>";
}

// Reads one answer and checks the header the client relies on: version 1,
// type 8, the length covering the payload, the given tag.
::testing::AssertionResult read_answer(mux_client& client, uint32_t tag, mux_packet* packet) {
    const io status = client.read(packet);
    if (status != io::ok) return ::testing::AssertionFailure() << "no packet (status " << static_cast<int>(status) << ")";
    // The length field counts the 16-byte header plus the payload, so a 100-byte plist must arrive
    // with length 116. Returning an AssertionResult lets callers wrap this in ASSERT_TRUE and
    // still see the received header fields.
    if (packet->version != 1 || packet->type != 8 || packet->length != 16 + packet->payload.size() ||
        packet->tag != tag)
        return ::testing::AssertionFailure() << "header length=" << packet->length << " version=" << packet->version
                                             << " type=" << packet->type << " tag=" << packet->tag
                                             << " (expected tag " << tag << ")";
    return ::testing::AssertionSuccess();
}

// Sends a request and expects a Result with that tag; the Number, or -999.
int64_t request_result(mux_client& client, uint32_t tag, const std::string& xml) {
    if (!client.send(tag, xml)) return -999;
    mux_packet packet;
    if (!read_answer(client, tag, &packet)) return -999;
    // Keys are compared as one comma-joined string in order, so an extra key or a different order
    // rejects the answer just as a wrong MessageType does.
    if (value_of(packet, "MessageType") != "Result" || keys_of(packet.dict) != "MessageType,Number") return -999;
    // Number may be negative, as with the scripted refusal of -1, so -999 is the only value
    // reserved for failure.
    return std::stoll(value_of(packet, "Number"));
}

// Fixture for the in-process server: one temp folder, one log capture and at most one server per
// test.
class UsbmuxSimSession : public ::testing::Test {
protected:
    // The server may never have been created if start failed early. The captured log is printed
    // only for failed tests, to show the simulator's side of the exchange.
    void TearDown() override {
        if (m_server) m_server->stop();
        if (HasFailure()) std::fprintf(stderr, "simulator log:\n%s", m_log.text().c_str());
    }

    void start(std::vector<usbmux_sim_device> devices, const std::string& script = "") {
        usbmux_sim_config config;
        config.socket_path = socket_path();
        config.devices = std::move(devices);
        std::string error;
        // The script is parsed before the server exists; an empty script gives no events.
        ASSERT_EQ(kova_usbmux_sim_parse_script(script, "test-script", &config.script, &error), 0) << error;
        // The server keeps this lambda, which writes into m_log. m_log is declared before
        // m_server, so it is destroyed after the server and outlives every call.
        m_server = std::make_unique<usbmux_sim_server>(config, [this](const std::string& line) { m_log.add(line); });
        // Taken before start(), so since_start() is never shorter than the time since the server
        // began. A lower bound such as ">= 1500ms" on a script event therefore cannot fail just
        // because of when the clock was read.
        m_before_start = std::chrono::steady_clock::now();
        ASSERT_EQ(m_server->start(&error), 0) << error;
    }

    std::string socket_path() const { return m_dir.file("mux.sock"); }

    void connect(mux_client& client) { ASSERT_TRUE(client.connect(socket_path())) << std::strerror(errno); }

    // Opens a tunnel to `device` for device id `id`; the accepted device side.
    int open_tunnel(mux_client& client, tcp_device& device, uint32_t id, uint32_t tag) {
        connect(client);
        // The port is sent through swapped(); the simulator logs it back as the listener's real
        // port (see the unknown-device test). A Result of 0 means the tunnel is up.
        EXPECT_EQ(request_result(client, tag, connect_xml(id, swapped(device.port()))), 0);
        // Returns the accepted device-side descriptor, negative on failure; the caller must close
        // it.
        return device.accept();
    }

    std::chrono::milliseconds since_start() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     m_before_start);
    }

    // Holds mux.sock, so each test gets its own socket path.
    kova_test::temp_dir m_dir;
    log_capture m_log;
    std::unique_ptr<usbmux_sim_server> m_server;
    std::chrono::steady_clock::time_point m_before_start;
};

// Checks an Attached message: tag 0, keys in order, the values.
void expect_attached(const mux_packet& packet, uint32_t id, const std::string& serial, uint32_t product,
                     uint32_t location) {
    // Unsolicited messages such as Attached carry tag 0, which is why read_answer is called with
    // tag 0 for them.
    EXPECT_EQ(packet.tag, 0u);
    EXPECT_EQ(keys_of(packet.dict), "DeviceID,MessageType,Properties");
    EXPECT_EQ(value_of(packet, "MessageType"), "Attached");
    EXPECT_EQ(value_of(packet, "DeviceID"), std::to_string(id));
    const plist_entry* properties = entry_of(packet.dict, "Properties");
    ASSERT_NE(properties, nullptr);
    EXPECT_EQ(properties->element, "dict");
    EXPECT_EQ(keys_of(properties->children), "DeviceID,LocationID,ProductID,SerialNumber");
    // Integers are compared as their decimal text, so hex inputs must be converted; for example
    // 0x12a8 must read 4776.
    const std::pair<const char*, std::string> expected[] = {{"DeviceID", std::to_string(id)},
                                                            {"LocationID", std::to_string(location)},
                                                            {"ProductID", std::to_string(product)},
                                                            {"SerialNumber", serial}};
    for (const auto& [key, text] : expected) {
        const plist_entry* entry = entry_of(properties->children, key);
        ASSERT_NE(entry, nullptr) << key;
        // Only SerialNumber is a string element; the three ids must be plist integers.
        EXPECT_EQ(entry->element, std::string(key) == "SerialNumber" ? "string" : "integer") << key;
        EXPECT_EQ(entry->text, text) << key;
    }
}

TEST_F(UsbmuxSimSession, ListenAnswersResultZeroWithItsTagThenAttachedPerDevice) {
    // The first device uses the default constants. The decimals expected for it below (4779,
    // 336592896) pin their values.
    start({{4, "SER-4", KOVA_USBMUX_SIM_DEFAULT_PRODUCT_ID, KOVA_USBMUX_SIM_DEFAULT_LOCATION_ID},
           {9, "SER-9", 0x12a8, 0x01100000}});
    mux_client client;
    connect(client);
    ASSERT_TRUE(client.send(7, listen_xml()));
    mux_packet result;
    ASSERT_TRUE(read_answer(client, 7, &result));
    EXPECT_EQ(keys_of(result.dict), "MessageType,Number");
    EXPECT_EQ(value_of(result, "MessageType"), "Result");
    EXPECT_EQ(value_of(result, "Number"), "0");

    // One Attached follows the Result for each configured device, in configuration order.
    mux_packet first, second;
    ASSERT_TRUE(read_answer(client, 0, &first));
    expect_attached(first, 4, "SER-4", 4779, 336592896);
    ASSERT_TRUE(read_answer(client, 0, &second));
    expect_attached(second, 9, "SER-9", 0x12a8, 0x01100000);
    mux_packet none;
    // A 200 ms timeout with nothing read shows that no third message follows.
    EXPECT_EQ(client.read(&none, 200ms), io::timeout);

    // The log carries the raw header and the keys in wire order.
    const std::string length = std::to_string(16 + listen_xml().size());
    // The recv length is 16 plus the size of the Listen XML. Only this line is waited for; the
    // lines after it are checked at once with contains.
    EXPECT_TRUE(m_log.wait_for({"conn=1 recv header length=" + length + " version=1 type=8 tag=7"}));
    // Keys are logged in the order they were received.
    EXPECT_TRUE(m_log.contains({"conn=1 recv plist keys=BundleID,ClientVersionString,MessageType,ProgName ",
                                "MessageType=\"Listen\"", "ProgName=\"Kovalink\""}));
    EXPECT_TRUE(m_log.contains({"conn=1 listen tag=7 devices=2"}));
    EXPECT_TRUE(m_log.contains({"conn=1 send header length=" + std::to_string(result.length) +
                                " version=1 type=8 tag=7"}));
    EXPECT_TRUE(m_log.contains({"conn=1 send plist keys=MessageType,Number MessageType=\"Result\" Number=0"}));
    // The log prints 0x12a8 as 4776 and 0x01100000 as 17825792.
    EXPECT_TRUE(m_log.contains({"conn=1 send plist keys=DeviceID,MessageType,Properties DeviceID=9 "
                                "MessageType=\"Attached\" Properties={DeviceID=9 LocationID=17825792 "
                                "ProductID=4776 SerialNumber=\"SER-9\"}"}));
}

TEST_F(UsbmuxSimSession, ListenWithoutDevicesAnswersOnlyTheResult) {
    start({});
    mux_client client;
    connect(client);
    EXPECT_EQ(request_result(client, 1, listen_xml()), 0);
    mux_packet none;
    EXPECT_EQ(client.read(&none, 200ms), io::timeout);
}

TEST_F(UsbmuxSimSession, ConnectRelaysBytesBothWaysUntilTheClientCloses) {
    start({{2, "SER-2", 1, 1}});
    tcp_device device;
    // Port 0 means the test listener could not be set up.
    ASSERT_NE(device.port(), 0);
    mux_client client;
    const int device_fd = open_tunnel(client, device, 2, 11);
    ASSERT_GE(device_fd, 0);
    const std::string port = std::to_string(device.port());
    // PortNumber is logged as received (the swapped value) and port as the one actually dialed.
    EXPECT_TRUE(m_log.contains({"conn=1 connect tag=11 DeviceID=2 PortNumber=" + std::to_string(swapped(device.port())) +
                                " port=" + port}));
    EXPECT_TRUE(m_log.wait_for({"conn=1 tunnel open DeviceID=2 port=" + port}));

    // After a Result of 0 the socket carries raw bytes with no mux framing.
    ASSERT_TRUE(client.send_raw("hello device"));
    std::string got;
    ASSERT_EQ(usbmux_sim_test::read_exact(device_fd, &got, 12, 5s), io::ok);
    EXPECT_EQ(got, "hello device");
    ASSERT_TRUE(usbmux_sim_test::write_all(device_fd, "hello client"));
    ASSERT_EQ(client.read_bytes(&got, 12), io::ok);
    EXPECT_EQ(got, "hello client");

    // A megabyte each way at once: neither direction may wait for the other.
    std::string up(1 << 20, '\0'), down(1 << 20, '\0');
    for (size_t i = 0; i < up.size(); ++i) {
        up[i] = static_cast<char>(i * 7);
        down[i] = static_cast<char>(i * 13 + 1);
    }
    std::string at_device, at_client;
    std::thread writer_up([&] { EXPECT_TRUE(client.send_raw(up)); });
    std::thread writer_down([&] { EXPECT_TRUE(usbmux_sim_test::write_all(device_fd, down)); });
    std::thread reader_device([&] { EXPECT_EQ(usbmux_sim_test::read_exact(device_fd, &at_device, up.size(), 20s), io::ok); });
    // The client side is read on this thread while the three helpers write and read the other
    // ends.
    EXPECT_EQ(client.read_bytes(&at_client, down.size(), 20s), io::ok);
    writer_up.join();
    writer_down.join();
    reader_device.join();
    // EXPECT_TRUE on == avoids printing a megabyte on failure.
    EXPECT_TRUE(at_device == up);
    EXPECT_TRUE(at_client == down);

    client.close();
    std::string rest;
    // Closing the client makes the simulator close the device side with no stray bytes.
    EXPECT_EQ(usbmux_sim_test::read_to_eof(device_fd, &rest, 5s), io::eof);
    EXPECT_EQ(rest, "");
    ::close(device_fd);
    // Each direction carried the 12-byte greeting plus the megabyte: 12 + 1048576 = 1048588.
    const std::string total = std::to_string(12 + (1 << 20));
    EXPECT_TRUE(m_log.wait_for({"conn=1 tunnel closed DeviceID=2 port=" + port + " by=client to_device=" + total +
                                " to_client=" + total}));
    EXPECT_TRUE(m_log.wait_for({"conn=1 closed"}));
}

TEST_F(UsbmuxSimSession, DeviceClosingEndsTheTunnelAfterItsLastBytes) {
    start({{2, "SER-2", 1, 1}});
    tcp_device device;
    mux_client client;
    const int device_fd = open_tunnel(client, device, 2, 1);
    ASSERT_GE(device_fd, 0);
    ASSERT_TRUE(usbmux_sim_test::write_all(device_fd, "last words"));
    ::close(device_fd);
    std::string got;
    EXPECT_EQ(client.read_to_eof(&got), io::eof);
    EXPECT_EQ(got, "last words");
    EXPECT_TRUE(m_log.wait_for({"tunnel closed DeviceID=2", "by=device to_device=0 to_client=10"}));
}

TEST_F(UsbmuxSimSession, ConnectToAPortWithoutListenerAnswersThree) {
    start({{2, "SER-2", 1, 1}});
    // refused_port yields a port where nothing listens, so the connect attempt is refused.
    usbmux_sim_test::refused_port nobody;
    ASSERT_NE(nobody.port(), 0);
    mux_client client;
    connect(client);
    EXPECT_EQ(request_result(client, 5, connect_xml(2, swapped(nobody.port()))), 3);
    // The expected text fixes ECONNREFUSED at 111, its value on Linux.
    EXPECT_TRUE(m_log.contains({"conn=1 tcp-connect port=" + std::to_string(nobody.port()) +
                                " failed errno=111 (Connection refused)"}));
    // The connection still takes requests, with their own tags.
    EXPECT_EQ(request_result(client, 6, connect_xml(2, swapped(nobody.port()))), 3);
}

TEST_F(UsbmuxSimSession, ConnectForAnUnknownDeviceAnswersTwoAndLogsThePortAsReceived) {
    start({{2, "SER-2", 1, 1}});
    mux_client client;
    connect(client);
    // Unknown device 99 answers 2. The PortNumber is given raw here, so the log shows exactly what
    // was sent.
    EXPECT_EQ(request_result(client, 12, connect_xml(99, 43207)), 2);
    EXPECT_TRUE(m_log.contains({"conn=1 recv plist keys=BundleID,ClientVersionString,DeviceID,MessageType,"
                                "PortNumber,ProgName ",
                                "DeviceID=99", "PortNumber=43207"}));
    // 43207 is 0xA8C7; with its two bytes exchanged it becomes 0xC7A8, which is the logged port
    // 51112.
    EXPECT_TRUE(m_log.contains({"conn=1 connect tag=12 DeviceID=99 PortNumber=43207 port=51112"}));
    EXPECT_TRUE(m_log.contains({"conn=1 connect unknown-device DeviceID=99"}));
    EXPECT_TRUE(m_log.contains({"conn=1 send plist keys=MessageType,Number MessageType=\"Result\" Number=2"}));
}

TEST_F(UsbmuxSimSession, MalformedRequestsAnswerOneAndTheStreamStaysAligned) {
    start({{2, "SER-2", 1, 1}});
    mux_client client;
    connect(client);
    // Each case sets the payload and the header version and type, plus the text expected after
    // "reason=" in the log.
    struct bad_request {
        std::string xml;
        uint32_t version;
        uint32_t type;
        const char* reason;
    };
    // The cases cover the header version and type, broken XML, a non-dictionary root, a missing or
    // unknown MessageType, and missing, mistyped or out-of-range fields. For example, 65536 is one
    // past the largest port and -1 is below the smallest DeviceID. The escaped quotes match the
    // log's quoting of the unknown type.
    const bad_request cases[] = {
        {listen_xml(), 0, 8, "version 0 is not 1"},
        {listen_xml(), 1, 1, "message type 1 is not 8 (property list)"},
        {"<plist><dict><key>MessageType</key>", 1, 8, "property list: XML error"},
        {"<plist><array/></plist>", 1, 8, "the property list is not a dictionary"},
        {request_xml({{"ProgName", "<string>x</string>"}}), 1, 8, "no MessageType string"},
        {request_xml({{"MessageType", "<string>ListDevices</string>"}}), 1, 8,
         "unknown MessageType \\\"ListDevices\\\""},
        {request_xml({{"DeviceID", "<integer>2</integer>"}, {"MessageType", "<string>Connect</string>"}}), 1, 8,
         "PortNumber is missing"},
        {connect_xml(2, 65536), 1, 8, "PortNumber is missing or not an integer in 0..65535"},
        {connect_xml(-1, 43207), 1, 8, "DeviceID is missing or not an integer in 0..4294967295"},
        {request_xml({{"DeviceID", "<string>2</string>"}, {"MessageType", "<string>Connect</string>"},
                      {"PortNumber", "<integer>1</integer>"}}),
         1, 8, "DeviceID is missing"},
    };
    // Tags run 101 to 110, one per case, so each answer is matched to its own request.
    uint32_t tag = 100;
    for (const bad_request& c : cases) {
        ++tag;
        ASSERT_TRUE(client.send(tag, c.xml, c.version, c.type)) << c.reason;
        mux_packet packet;
        ASSERT_TRUE(read_answer(client, tag, &packet)) << c.reason;
        EXPECT_EQ(value_of(packet, "Number"), "1") << c.reason;
        EXPECT_TRUE(m_log.contains({"conn=1 refused tag=" + std::to_string(tag) + " reason=", c.reason}))
            << c.reason;
    }
    // After ten refusals a normal Connect (2 for the unknown id 7) and a Listen (0) still parse,
    // so the framing stayed aligned.
    EXPECT_EQ(request_result(client, 200, connect_xml(7, 43207)), 2);
    EXPECT_EQ(request_result(client, 201, listen_xml()), 0);
}

TEST_F(UsbmuxSimSession, AnImpossibleLengthClosesTheConnection) {
    start({});
    // 8 is below the 16-byte header and 1048577 is one above the 1048576 maximum.
    for (const uint32_t length : {8u, (1u << 20) + 1}) {
        mux_client client;
        connect(client);
        std::string header;
        // Four little-endian 32-bit fields: length, version 1, type 8, tag 3. No payload follows.
        for (uint32_t value : {length, 1u, 8u, 3u})
            for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>((value >> shift) & 0xff));
        ASSERT_TRUE(client.send_raw(header));
        std::string rest;
        // No answer is expected; the simulator ends the connection, and the log gives the allowed
        // range.
        EXPECT_EQ(client.read_to_eof(&rest), io::eof) << length;
        EXPECT_TRUE(m_log.wait_for({"error reason=\"length " + std::to_string(length) + " is outside 16..1048576\""}));
    }
}

TEST_F(UsbmuxSimSession, PacketsOnAListenConnectionAreIgnored) {
    start({});
    mux_client client;
    connect(client);
    EXPECT_EQ(request_result(client, 1, listen_xml()), 0);
    // Once a connection has sent Listen, a later Connect gets no reply, only a log line.
    ASSERT_TRUE(client.send(2, connect_xml(1, 43207)));
    EXPECT_TRUE(m_log.wait_for({"conn=1 ignored tag=2 type=8 on a listen connection"}));
    mux_packet none;
    EXPECT_EQ(client.read(&none, 200ms), io::timeout);
}

TEST_F(UsbmuxSimSession, SeveralTunnelsAndListenersWorkAtOnce) {
    start({{1, "SER-1", 1, 1}, {2, "SER-2", 1, 1}});
    mux_client listener_a, listener_b;
    connect(listener_a);
    connect(listener_b);
    EXPECT_EQ(request_result(listener_a, 1, listen_xml()), 0);
    EXPECT_EQ(request_result(listener_b, 1, listen_xml()), 0);

    constexpr int k_tunnels = 4;
    tcp_device devices[k_tunnels];
    mux_client clients[k_tunnels];
    int device_fds[k_tunnels];
    for (int i = 0; i < k_tunnels; ++i) {
        // Device ids alternate 1, 2, 1, 2 and tags run 10 to 13; each tunnel has its own client
        // and listener.
        device_fds[i] = open_tunnel(clients[i], devices[i], 1 + i % 2, 10 + i);
        ASSERT_GE(device_fds[i], 0) << i;
    }
    // Each device echoes; all tunnels carry traffic at the same time.
    std::vector<std::thread> echoes;
    for (int i = 0; i < k_tunnels; ++i) {
        // Each echo reads exactly 5000 bytes and writes them back. On a timeout it writes nothing,
        // so the client's read below fails.
        echoes.emplace_back([fd = device_fds[i]] {
            std::string got;
            if (usbmux_sim_test::read_exact(fd, &got, 5000, 10s) == io::ok) usbmux_sim_test::write_all(fd, got);
        });
    }
    // Fill letters 'a' to 'd' are distinct, so crossed tunnels would show up.
    for (int i = 0; i < k_tunnels; ++i) ASSERT_TRUE(clients[i].send_raw(std::string(5000, static_cast<char>('a' + i))));
    for (int i = 0; i < k_tunnels; ++i) {
        std::string got;
        EXPECT_EQ(clients[i].read_bytes(&got, 5000, 10s), io::ok) << i;
        EXPECT_EQ(got, std::string(5000, static_cast<char>('a' + i))) << i;
    }
    for (std::thread& echo : echoes) echo.join();
    for (int fd : device_fds) ::close(fd);
    // Both listeners still have their initial attach messages, and only those.
    for (mux_client* listener : {&listener_a, &listener_b}) {
        mux_packet first, second, none;
        ASSERT_TRUE(read_answer(*listener, 0, &first));
        ASSERT_TRUE(read_answer(*listener, 0, &second));
        EXPECT_EQ(value_of(first, "DeviceID"), "1");
        EXPECT_EQ(value_of(second, "DeviceID"), "2");
        EXPECT_EQ(listener->read(&none, 100ms), io::timeout);
    }
}

TEST_F(UsbmuxSimSession, ScriptAttachDetachAndDropReachEveryListenerOnTime) {
    // Generous gaps: the listeners are up long before the first late event,
    // and the checks only bound the times from below and loosely from above.
    start({{1, "SER-1", 1, 1}},
          "at 300 attach 5 SER-5 0x12a8 99\n"
          "at 1500 detach 1\n"
          "at 1500 detach 42\n"
          "at 2500 drop-listeners\n");
    mux_client listeners[2];
    for (mux_client& listener : listeners) {
        connect(listener);
        EXPECT_EQ(request_result(listener, 3, listen_xml()), 0);
    }
    // If the listeners came up after 1500 ms they would miss the detach events, so the test stops
    // here instead of failing on timing.
    ASSERT_LT(since_start(), 1500ms) << "the listeners came up too late for this test's timing";
    for (mux_client& listener : listeners) {
        mux_packet packet;
        ASSERT_TRUE(read_answer(listener, 0, &packet));
        expect_attached(packet, 1, "SER-1", 1, 1);
        // Device 5 comes in the initial list or at 300 ms, once either way.
        ASSERT_TRUE(read_answer(listener, 0, &packet));
        expect_attached(packet, 5, "SER-5", 0x12a8, 99);

        ASSERT_TRUE(read_answer(listener, 0, &packet));
        // A lower bound only; the upper bound of 10 s is deliberately loose.
        EXPECT_GE(since_start(), 1500ms);
        EXPECT_LT(since_start(), 10000ms);
        EXPECT_EQ(keys_of(packet.dict), "DeviceID,MessageType");
        EXPECT_EQ(value_of(packet, "MessageType"), "Detached");
        EXPECT_EQ(value_of(packet, "DeviceID"), "1");
        // A detach of an unknown id is still announced.
        ASSERT_TRUE(read_answer(listener, 0, &packet));
        EXPECT_EQ(value_of(packet, "DeviceID"), "42");
    }
    // drop-listeners closes each listener connection with no further bytes, no earlier than 2500
    // ms.
    for (mux_client& listener : listeners) {
        std::string rest;
        EXPECT_EQ(listener.read_to_eof(&rest, 10s), io::eof);
        EXPECT_EQ(rest, "");
        EXPECT_GE(since_start(), 2500ms);
    }
    // replaced=0 shows id 5 was new. known=1 and known=0 separate the configured device from the
    // unknown 42.
    EXPECT_TRUE(m_log.contains({"script line=1 attach DeviceID=5 SerialNumber=\"SER-5\" ProductID=4776 "
                                "LocationID=99 replaced=0"}));
    EXPECT_TRUE(m_log.contains({"script line=2 detach DeviceID=1 known=1 listeners=2"}));
    EXPECT_TRUE(m_log.contains({"script line=3 detach DeviceID=42 known=0 listeners=2"}));
    EXPECT_TRUE(m_log.contains({"script line=4 drop-listeners listeners=2"}));

    // The detached device is gone for Connect; a new listener sees only device 5.
    mux_client late;
    connect(late);
    // The detached device now answers 2 (unknown device); the port does not matter because the id
    // fails first.
    EXPECT_EQ(request_result(late, 9, connect_xml(1, 43207)), 2);
    mux_client again;
    connect(again);
    EXPECT_EQ(request_result(again, 4, listen_xml()), 0);
    mux_packet packet, none;
    ASSERT_TRUE(read_answer(again, 0, &packet));
    EXPECT_EQ(value_of(packet, "DeviceID"), "5");
    EXPECT_EQ(again.read(&none, 100ms), io::timeout);
}

TEST_F(UsbmuxSimSession, ScriptedRefusalsAnswerTheNextConnectsInOrder) {
    // Both refusals are queued at time 0, and waiting for the second script line ensures both are
    // in place before any Connect.
    start({{2, "SER-2", 1, 1}}, "at 0 refuse-connect 10001\nat 0 refuse-connect -1\n");
    ASSERT_TRUE(m_log.wait_for({"script line=2 refuse-connect result=-1"}));
    tcp_device device;
    mux_client first, second, third;
    connect(first);
    // Refusals are used up one per Connect in script order (10001, then -1), after which the third
    // Connect opens a real tunnel.
    EXPECT_EQ(request_result(first, 1, connect_xml(2, swapped(device.port()))), 10001);
    connect(second);
    EXPECT_EQ(request_result(second, 2, connect_xml(2, swapped(device.port()))), -1);
    // conn=2 is the second client; connections are numbered in accept order.
    EXPECT_TRUE(m_log.contains({"conn=2 connect refused-by-script result=-1"}));
    connect(third);
    EXPECT_EQ(request_result(third, 3, connect_xml(2, swapped(device.port()))), 0);
    const int device_fd = device.accept();
    EXPECT_GE(device_fd, 0);
    if (device_fd >= 0) ::close(device_fd);
}

TEST_F(UsbmuxSimSession, StopClosesEveryConnectionAndRemovesTheSocket) {
    start({{2, "SER-2", 1, 1}});
    mux_client listener, tunnel, idle;
    connect(listener);
    EXPECT_EQ(request_result(listener, 1, listen_xml()), 0);
    tcp_device device;
    const int device_fd = open_tunnel(tunnel, device, 2, 2);
    ASSERT_GE(device_fd, 0);
    connect(idle);
    // Waiting for the third accept makes sure all three connections exist before stop().
    ASSERT_TRUE(m_log.wait_for({"conn=3 accepted"}));

    const auto asked = std::chrono::steady_clock::now();
    m_server->stop();
    // stop() must return within 3 s even with a listener, a tunnel and an idle connection open.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    std::string rest;
    EXPECT_EQ(listener.read_to_eof(&rest), io::eof);
    EXPECT_EQ(tunnel.read_to_eof(&rest), io::eof);
    EXPECT_EQ(idle.read_to_eof(&rest), io::eof);
    // The device side of the tunnel is closed too.
    EXPECT_EQ(usbmux_sim_test::read_to_eof(device_fd, &rest, 5s), io::eof);
    ::close(device_fd);
    EXPECT_FALSE(kova_test::file_exists(socket_path()));
    EXPECT_TRUE(m_log.contains({"tunnel closed DeviceID=2", "by=stop"}));
    EXPECT_TRUE(m_log.contains({"stopped"}));
    // A second stop() must do nothing; TearDown calls it once more.
    m_server->stop();  // idempotent
}

TEST_F(UsbmuxSimSession, AStaleSocketFileIsReplaced) {
    {
        // A socket file whose server is gone.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // start() must replace that file and serve on the same path.
    start({});
    mux_client client;
    connect(client);
    EXPECT_EQ(request_result(client, 1, listen_xml()), 0);
}

TEST_F(UsbmuxSimSession, ALiveServerOrAPlainFileAtThePathIsAnError) {
    start({});
    usbmux_sim_config config;
    config.socket_path = socket_path();
    // A server started on a path where the first one is live must fail with a clear error.
    usbmux_sim_server second(config, nullptr);
    std::string error;
    EXPECT_EQ(second.start(&error), -1);
    EXPECT_EQ(error, "another server already listens at '" + socket_path() + "'");

    const std::string plain = m_dir.file("plain");
    // A regular file at the path is not removed and keeps its content.
    kova_test::write_text(plain, "keep me");
    config.socket_path = plain;
    usbmux_sim_server third(config, nullptr);
    EXPECT_EQ(third.start(&error), -1);
    EXPECT_EQ(error, "'" + plain + "' exists and is not a socket; not removing it");
    EXPECT_EQ(kova_test::read_text(plain), "keep me");
}

// ---------------------------------------------------------------- as a program

const std::string k_program = std::string(KOVA_BIN_DIR) + "/kova_usbmux_sim";

// Fixture for the built program: spawns it, captures stdout and stderr, and kills whatever is left
// when the test ends.
class UsbmuxSimProcess : public ::testing::Test {
protected:
    void TearDown() override {
        // Kills and reaps a child still running after a failed test; wait_exit sets m_pid to -1
        // once the child has been reaped.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // Starts the program with stdout and stderr in files of the test folder.
    void spawn(const std::vector<std::string>& arguments) {
        // argv points into `all`, which must stay alive until posix_spawn returns; &argument[0]
        // gives the non-const char* it needs.
        std::vector<char*> argv;
        std::vector<std::string> all = {k_program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        for (std::string& argument : all) argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Truncating on each spawn means a loop's later run sees only its own output.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        ASSERT_EQ(posix_spawn(&m_pid, k_program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // Exit status, 128 + signal, or -1 after `timeout`.
    int wait_exit(std::chrono::milliseconds timeout = 10s) {
        int status = 0;
        // Polls waitpid with WNOHANG. On a timeout m_pid stays set, so TearDown kills the child.
        if (!kova_test::wait_until([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout)) return -1;
        m_pid = -1;
        // Death by signal is mapped shell-style, e.g. SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int run(const std::vector<std::string>& arguments) {
        spawn(arguments);
        return wait_exit();
    }

    std::string out_path() const { return m_dir.file("out.txt"); }
    std::string err_path() const { return m_dir.file("err.txt"); }
    std::string err() const { return kova_test::read_text(err_path()); }
    std::string socket_path() const { return m_dir.file("mux.sock"); }

    kova_test::temp_dir m_dir;
    pid_t m_pid = -1;
};

TEST_F(UsbmuxSimProcess, HelpExitsZeroAndDocumentsEveryOption) {
    ASSERT_EQ(run({"--help"}), 0);
    const std::string help = kova_test::read_text(out_path());
    // Each option spelling must appear somewhere in the help text on stdout.
    for (const char* option : {"--socket PATH", "--device ID:SERIAL", "--script FILE", "-h, --help"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST_F(UsbmuxSimProcess, BadOptionsExitTwoWithAClearMessage) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "kova_usbmux_sim: --socket PATH is required\n"},
        {{"--socket", socket_path(), "--device", "1"},
         "kova_usbmux_sim: bad value for --device: device '1' is not ID:SERIAL or ID:SERIAL:PRODUCT:LOCATION\n"},
        {{"--socket", socket_path(), "--frobnicate"}, "kova_usbmux_sim: unknown option --frobnicate\n"},
        {{"--socket", socket_path(), "--script", m_dir.file("missing.txt")},
         "kova_usbmux_sim: cannot read script '" + m_dir.file("missing.txt") + "': No such file or directory\n"},
    };
    for (const auto& [arguments, message] : cases) {
        EXPECT_EQ(run(arguments), 2) << message;
        // rfind(message, 0) == 0 means stderr starts with the message.
        EXPECT_EQ(err().rfind(message, 0), 0u) << err();
    }
    // None of the failing runs may leave a socket file behind.
    EXPECT_FALSE(kova_test::file_exists(socket_path()));
}

TEST_F(UsbmuxSimProcess, AMalformedScriptLineExitsTwoNamingFileAndLine) {
    const std::string script = m_dir.file("events.txt");
    kova_test::write_text(script, "# events\nat 100 attach 3 SER-3\nat 200 detach\n");
    EXPECT_EQ(run({"--socket", socket_path(), "--script", script}), 2);
    EXPECT_EQ(err(), "kova_usbmux_sim: " + script + ":3: detach needs 1 value (ID), got 0\n");
    EXPECT_FALSE(kova_test::file_exists(socket_path()));
}

TEST_F(UsbmuxSimProcess, AnswersListenAndEndsCleanlyOnSigtermAndSigint) {
    for (const int signum : {SIGTERM, SIGINT}) {
        // The four-part device form sets product 0x12a8 and location 7.
        spawn({"--socket", socket_path(), "--device", "3:PROC-3:0x12a8:7"});
        mux_client client;
        // Connecting is retried until the program has bound its socket.
        ASSERT_TRUE(kova_test::wait_until([&] { return client.connect(socket_path()); }, 10s)) << err();
        EXPECT_EQ(request_result(client, 21, listen_xml()), 0);
        mux_packet packet;
        ASSERT_TRUE(read_answer(client, 0, &packet));
        expect_attached(packet, 3, "PROC-3", 0x12a8, 7);

        ASSERT_EQ(::kill(m_pid, signum), 0);
        // Both SIGTERM and SIGINT must end the program with status 0, close the client and remove
        // the socket.
        EXPECT_EQ(wait_exit(), 0) << signum;
        std::string rest;
        EXPECT_EQ(client.read_to_eof(&rest), io::eof);
        EXPECT_FALSE(kova_test::file_exists(socket_path()));
        const std::string log = err();
        // Log lines on stderr carry the program name and a t= timestamp prefix.
        EXPECT_NE(log.find("kova_usbmux_sim: t="), std::string::npos) << log;
        EXPECT_NE(log.find(" conn=1 recv header length=" + std::to_string(16 + listen_xml().size()) +
                           " version=1 type=8 tag=21\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(std::string("kova_usbmux_sim: signal ") + (signum == SIGTERM ? "SIGTERM" : "SIGINT")),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
    }
}

}  // namespace
