// The multiplexer client's packet layer and its Listen and Connect exchanges,
// against a fake daemon that the test drives byte by byte.
#include <cstring>
#include <functional>
#include <future>

#include "usbmux_test_support.h"

namespace kova_usbmux_test {
namespace {

// Length, version, type and tag as plain values (the record is packed).
std::vector<uint32_t> header_fields(const __USBMUX_HEADER& header) {
    return {header.length, header.version, header.message_type, header.tag};
}

class UsbmuxClientPacketTest : public usbmux_fixture {
protected:
    void SetUp() override {
        usbmux_fixture::SetUp();
        start_fake().hand_over_connects();
        m_client = kova_server_core_client_context_create();
        m_client->m_usb_info.device_id = 7;
    }

    KOVA_SOCKET& control_socket() { return *m_client->m_target.m_client_socket.m_control_socket; }

    // Sends Connect for `port` on a fresh connection and hands the fake's side to `reply`.
    int connect_exchange(uint16_t port, const std::function<void(fake_connection&)>& reply) {
        EXPECT_EQ(kova_server_core_muxd_connect(control_socket(), m_socket_path, 0), 0);
        auto result = std::async(std::launch::async,
                                 [&] { return kova_server_core_muxd_send_connect_cmd(m_client, control_socket(), port); });
        std::unique_ptr<fake_connection> connection = m_fake->next_connection();
        if (!connection) {
            ADD_FAILURE() << "no Connect request";
            kova_server_core_socket_cleanup(control_socket());  // ends the waiting request
            return result.get();
        }
        m_last_request = connection->first();
        reply(*connection);
        return result.get();
    }

    kova_client_ptr m_client;
    mux_packet m_last_request;
};

TEST_F(UsbmuxClientPacketTest, ListenAndConnectCarryConsecutiveTagsAndTheDocumentedKeys) {
    ASSERT_EQ(kova_server_core_muxd_connect(manager()->m_amds_socket, m_socket_path, 0), 0);
    auto listen = std::async(std::launch::async, [&] { return kova_server_core_muxd_send_listen_cmd(manager()); });
    std::unique_ptr<fake_connection> connection = m_fake->next_connection();
    ASSERT_TRUE(connection);
    const mux_packet& request = connection->first();
    EXPECT_EQ(request.tag, 1u);  // the first request of a new manager
    EXPECT_EQ(request.version, 1u);
    EXPECT_EQ(request.type, 8u);
    EXPECT_EQ(request.length, 16 + request.payload.size());
    EXPECT_EQ(request.string_value("MessageType"), "Listen");
    EXPECT_EQ(request.string_value("BundleID"), "com.corvane.kova_server_core");
    EXPECT_EQ(request.string_value("ClientVersionString"), "client verstion string");
    EXPECT_EQ(request.string_value("ProgName"), "Kovalink");
    EXPECT_EQ(request.dict.size(), 4u);
    connection->answer(0);
    EXPECT_EQ(listen.get(), 0);
    EXPECT_TRUE(wait_log("receive result succeed.(listen success)"));

    EXPECT_EQ(connect_exchange(51112, [](fake_connection& c) { c.answer(0); }), 0);
    EXPECT_EQ(m_last_request.tag, request.tag + 1);
    EXPECT_EQ(m_last_request.string_value("MessageType"), "Connect");
    EXPECT_EQ(m_last_request.integer_value("DeviceID"), 7);
    EXPECT_EQ(m_last_request.integer_value("PortNumber"), 43207);
    EXPECT_NE(m_last_request.payload.find("<key>PortNumber</key>\n\t\t<integer>43207</integer>"), std::string::npos)
        << m_last_request.payload;
    // Keys go out in ascending byte order.
    const std::string& xml = m_last_request.payload;
    const char* keys[] = {"BundleID", "ClientVersionString", "DeviceID", "MessageType", "PortNumber", "ProgName"};
    for (size_t i = 1; i < std::size(keys); ++i)
        EXPECT_LT(xml.find(std::string("<key>") + keys[i - 1]), xml.find(std::string("<key>") + keys[i])) << keys[i];
    EXPECT_TRUE(wait_log("receive result succeed.(connect success)"));
}

TEST_F(UsbmuxClientPacketTest, PortNumberHasItsTwoBytesSwapped) {
    const std::pair<uint16_t, int64_t> cases[] = {{51112, 43207}, {0x1234, 0x3412}, {0x00ff, 0xff00}, {1, 256}};
    for (const auto& [port, wire] : cases) {
        EXPECT_EQ(connect_exchange(port, [](fake_connection& c) { c.answer(0); }), 0);
        EXPECT_EQ(m_last_request.integer_value("PortNumber"), wire) << port;
    }
}

TEST_F(UsbmuxClientPacketTest, AnswersToConnect) {
    struct answer_case {
        const char* name;
        std::function<std::string(uint32_t tag)> reply;
        int expected;
        std::vector<std::string> lines;
    };
    auto plist = [](const std::string& xml) { return [xml](uint32_t tag) { return plist_packet(tag, xml); }; };
    auto result = [&](int64_t number) { return plist(result_xml(number)); };
    const answer_case cases[] = {
        {"success", result(0), 0, {"receive result succeed.(connect success)"}},
        {"no device", result(2), 2, {"receive result failed. (device not exist.)"}},
        {"refused", result(3), 3, {}},
        {"not working", result(10001), 10001, {"receive result failed. (device not working.)"}},
        {"usb fatal", result(10002), 10002, {"receive result failed. (usb device fatal error.)"}},
        {"other", result(7), 7, {"receive result failed. result : 7 "}},
        {"binary result", [](uint32_t tag) { return binary_result(tag, 0); }, 0,
         {"not support USBMUX message id : 1 ", "receive result succeed.(connect success)"}},
        {"binary refusal", [](uint32_t tag) { return binary_result(tag, 3); }, 3, {"not support USBMUX message id : 1 "}},
        {"other tag", [](uint32_t tag) { return plist_packet(tag + 5, result_xml(0)); }, -1,
         {"tag is not match. (sent:", "or receive value is null "}},
        {"binary other tag", [](uint32_t tag) { return binary_result(tag - 1, 0); }, -1, {"tag is not match. (sent:"}},
        {"other type", [](uint32_t tag) { return packet_bytes(20, 1, 5, tag, std::string(4, '\0')); }, -1,
         {"not support USBMUX message id : 5 ", "receive USBMUX messageType is not expected. type : 5 "}},
        {"result without payload", [](uint32_t tag) { return packet_bytes(16, 0, 1, tag, ""); }, -1,
         {"or receive value is null "}},
        {"short result", [](uint32_t tag) { return packet_bytes(18, 0, 1, tag, std::string(2, '\0')); }, -1,
         {"result payload of 2 bytes is shorter than 4"}},
        {"length below header", [](uint32_t tag) { return packet_bytes(8, 0, 1, tag, ""); }, -1,
         {"receive bytes less than usbmux header"}},
        {"plist without payload", [](uint32_t tag) { return packet_bytes(16, 1, 8, tag, ""); }, -1,
         {"plist message type must have payload.", "usbmux_receive packet failed."}},
        {"not a result", plist(attached_xml(1, std::string("S"))), -1,
         {"not support USBMUX MessageType. type : Attached "}},
        {"no message type", plist(plist_xml({{"Number", "<integer>0</integer>"}})), -1, {"MessageType is not contain"}},
        {"no number", plist(plist_xml({{"MessageType", "<string>Result</string>"}})), -1,
         {"dict dosen't have 'Number' field "}},
        {"number as text", plist(plist_xml({{"MessageType", "<string>Result</string>"}, {"Number", "<string>0</string>"}})),
         -1, {"exception "}},
        {"malformed xml", plist("<plist><dict><key>MessageType</key>"), -1, {"exception Plist"}},
        {"huge length", [](uint32_t tag) { return packet_bytes(16 + 2 * 1024 * 1024, 1, 8, tag, ""); }, -1,
         {"usbmux payload of 2097152 bytes exceeds the limit of 1048576"}},
        {"cut header", [](uint32_t) { return std::string(10, '\1'); }, -1,
         {"receive usbmux header failed. receive size not equal mux header size."}},
        {"cut payload", [](uint32_t tag) { return packet_bytes(116, 1, 8, tag, "<plist>"); }, -1,
         {"received data is not enough usbmux whole message"}},
    };
    for (const answer_case& c : cases) {
        std::vector<size_t> before;
        for (const std::string& line : c.lines) before.push_back(log_count(line));
        size_t failures_before = log_count("receive result failed");
        int got = connect_exchange(51112, [&](fake_connection& connection) {
            connection.write(c.reply(connection.first().tag));
            connection.close();  // a request that waits for more ends here
        });
        EXPECT_EQ(got, c.expected) << c.name;
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_GT(log_count(c.lines[i]), before[i]) << c.name << ": " << c.lines[i];
        if (c.expected == 3) {
            EXPECT_EQ(log_count("receive result failed"), failures_before) << c.name;
        }
    }
}

TEST_F(UsbmuxClientPacketTest, ResultNumbersHaveTheirTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, "receive result succeed.(connect success)"},
        {2, "receive result failed. (device not exist.)"},
        {3, "receive result failed. (connection refused) probably mobile app is not running."},
        {10001, "receive result failed. (device not working.)"},
        {10002, "receive result failed. (usb device fatal error.)"},
        {-1, "receive result failed (assume, network error). result : -1 "},
        {1, "receive result failed (assume, network error). result : 1 "},
        {-2147483647 - 1, "receive result failed (assume, network error). result : -2147483648 "},
    };
    for (const auto& [number, text] : cases) EXPECT_EQ(kova_server_core_client_get_usbmux_error_message(number), text);
}

TEST_F(UsbmuxClientPacketTest, SentPacketsHaveTheirLengthVersionTypeAndTag) {
    struct send_case {
        std::string payload;
        uint32_t type, tag;
    };
    const send_case cases[] = {{"ab", 8, 0x01020304}, {"", 8, 9}, {std::string(3000, 'x'), 1, 0xfffffffe}};
    for (const send_case& c : cases) {
        ASSERT_EQ(kova_server_core_muxd_connect(control_socket(), m_socket_path, 0), 0);
        EXPECT_EQ(kova_server_core_muxd_send_packet(control_socket(), c.type, c.tag, c.payload.data(),
                                                    static_cast<uint32_t>(c.payload.size())),
                  0);
        std::unique_ptr<fake_connection> connection = m_fake->next_connection();
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->first().length, 16 + c.payload.size());
        EXPECT_EQ(connection->first().version, 1u);
        EXPECT_EQ(connection->first().type, c.type);
        EXPECT_EQ(connection->first().tag, c.tag);
        EXPECT_EQ(connection->first().payload, c.payload);
    }
    kova_server_core_socket_cleanup(control_socket());
    EXPECT_EQ(kova_server_core_muxd_send_packet(control_socket(), 8, 1, "x", 1), -1);
    EXPECT_TRUE(wait_log("socket is not opened"));
}

TEST_F(UsbmuxClientPacketTest, ReceivedResultsAreNormalisedAndOtherTypesPassUnchanged) {
    ASSERT_EQ(kova_server_core_muxd_connect(control_socket(), m_socket_path, 0), 0);
    ASSERT_EQ(kova_server_core_muxd_send_packet(control_socket(), 8, 1, nullptr, 0), 0);
    std::unique_ptr<fake_connection> connection = m_fake->next_connection();
    ASSERT_TRUE(connection);
    connection->write(plist_packet(41, result_xml(10002)));
    connection->write(packet_bytes(22, 3, 6, 42, "abcdef"));

    __USBMUX_HEADER header = {};
    uint32_t total = 0;
    std::unique_ptr<uint8_t[]> payload;
    ASSERT_EQ(kova_server_core_muxd_receive_packet(control_socket(), &header, &total, &payload), 0);
    EXPECT_EQ(header_fields(header), (std::vector<uint32_t>{20, 1, 1, 41}));
    EXPECT_EQ(total, 20u);
    ASSERT_TRUE(payload);
    uint32_t number = 0;
    memcpy(&number, payload.get(), sizeof(number));
    EXPECT_EQ(number, 10002u);

    ASSERT_EQ(kova_server_core_muxd_receive_packet(control_socket(), &header, &total, &payload), 0);
    EXPECT_EQ(header_fields(header), (std::vector<uint32_t>{22, 3, 6, 42}));
    EXPECT_EQ(total, 22u);
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload.get()), 6), "abcdef");

    EXPECT_EQ(kova_server_core_muxd_receive_packet(control_socket(), nullptr, &total, &payload), -1);
    EXPECT_TRUE(wait_log("usbmux header is null. Invalid parameter"));
}

}  // namespace
}  // namespace kova_usbmux_test
