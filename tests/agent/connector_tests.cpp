// The agent's connector against a scripted server: a loopback listener in the
// test that reads what the connector sends and sends what the test scripts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "device_peer.h"
#include "kova_logger.h"
#include "kova_server_agent.h"
#include "test_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using kova_test::received_message;

// Records what the connector posts.
class recorder {
public:
    // Registers one observer for each of the three connector notification names; each post is
    // stored with a copy of its bytes under the lock and wakes any waiter, so a test thread can
    // block until the connector has posted.
    explicit recorder(kova_notification_center& center) {
        for (const char* name : {KOVA_AGENT_CONNECT_STATUS_NOTIFICATION, KOVA_AGENT_DISPLAY_CHANGED_NOTIFICATION,
                                 KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION})
            center.add_observer(name, [this](const std::string& posted, const std::vector<uint8_t>& bytes) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_posted.emplace_back(posted, bytes);
                m_changed.notify_all();
            });
    }

    // The posts so far once there are at least `count` (or the timeout passed).
    std::vector<std::pair<std::string, std::vector<uint8_t>>> wait(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        // wait_for with a predicate also returns when the timeout passes, so the result may hold
        // fewer than count posts and callers check its size; an empty result means nothing was
        // posted at all.
        m_changed.wait_for(lock, timeout, [&] { return m_posted.size() >= count; });
        // Returned by copy, so the caller reads it after the lock is released.
        return m_posted;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> m_posted;
};

class ConnectorTest : public ::testing::Test {
protected:
    // Every test logs at verbose level into its own temp folder, which the log checks read, and
    // the connector is aimed at the scripted server's port and the fixture's notification center
    // before any test starts it.
    void SetUp() override {
        CVDebugSetManualLogPath(m_dir.path().c_str());
        g_DebugLevel = KOVA_DEBUG_LEVEL_VERB;
        m_connector->m_port = m_server.port();
        m_connector->m_notification_center = &m_center;
    }
    void TearDown() override {
        // The connector is stopped first, then the process-wide log path is cleared and the level
        // set back to INFO for the tests that follow.
        kova_server_agent_stop_connect_thread(m_connector);
        g_tszLogFilePath[0] = '\0';
        g_DebugLevel = KOVA_DEBUG_LEVEL_INFO;
    }

    // Connects, starts reading and announces the agent, as the tray does at launch.
    void launch() {
        ASSERT_EQ(kova_server_agent_start_connect_thread(m_connector), KOVA_AGENT_RESULT_OK);
        ASSERT_TRUE(m_server.accept(5s));
        kova_server_agent_async_read_protocol_header(m_connector);
        ASSERT_EQ(kova_server_agent_send_agent_start_notification(m_connector), KOVA_AGENT_RESULT_OK);
        std::optional<received_message> start = m_server.receive(3s);
        ASSERT_TRUE(start);
        ASSERT_EQ(start->header.message_id, KOVA_MESSAGE_ID_AGENT_START);
    }

    // The log file lies in the folder set in SetUp, named after the process with a -0 suffix.
    std::string log_text() const { return kova_test::read_text(m_dir.file(kova_logger_process_name() + "-0.log")); }
    bool wait_log(const std::string& needle) const {
        // The whole log is searched on each poll, so a line written by an earlier step of the same
        // test also matches.
        return kova_test::wait_until([&] { return log_text().find(needle) != std::string::npos; }, 5s);
    }

    kova_test::temp_dir m_dir;
    kova_test::device_peer m_server;
    kova_notification_center m_center;
    // Declared after m_center because members are built in declaration order and the recorder
    // registers with the center as it is built.
    recorder m_recorder{m_center};
    kova_server_connector_ptr m_connector = std::make_shared<SERVER_CONNECTOR>();
};

TEST_F(ConnectorTest, FirstMessageAfterConnectIsAgentStart) {
    ASSERT_EQ(kova_server_agent_start_connect_thread(m_connector), KOVA_AGENT_RESULT_OK);
    ASSERT_TRUE(m_server.accept(5s));
    kova_server_agent_async_read_protocol_header(m_connector);
    ASSERT_EQ(kova_server_agent_send_agent_start_notification(m_connector), KOVA_AGENT_RESULT_OK);
    std::optional<received_message> start = m_server.receive(3s);
    ASSERT_TRUE(start);
    // Version 13, id 201 (agent start), type 2, and a body length of zero in the fifth field.
    const __KOVA_MESSAGE_HEADER expected = {13, 201, 2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&start->header, &expected, sizeof(expected)), 0);
    EXPECT_TRUE(start->body.empty());
    EXPECT_TRUE(wait_log("server connect success"));
}

TEST_F(ConnectorTest, AsynchronousConnectAnnouncesTheAgentByItself) {
    // The test sends no agent start here, so the one the server receives comes from the
    // asynchronous connect itself.
    ASSERT_EQ(kova_server_agent_async_connect(m_connector), KOVA_AGENT_RESULT_OK);
    ASSERT_TRUE(m_server.accept(5s));
    std::optional<received_message> start = m_server.receive(3s);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->header.message_id, KOVA_MESSAGE_ID_AGENT_START);
}

// One row per sender: a label for the trace, the call made with the uuid and name fields, the id
// and type expected in the header, and a builder for the body it must carry.
struct sent_case {
    const char* what;
    std::function<int(const kova_server_connector_ptr&, const std::vector<uint8_t>&, const std::vector<uint8_t>&)> send;
    uint16_t id;
    uint16_t type;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>& uuid, const std::vector<uint8_t>& name)> body;
};

TEST_F(ConnectorTest, SendersBuildTheCatalogueMessages) {
    launch();
    // The two fields get different byte patterns, the uuid counting up from 0 and the name
    // counting down from 255 and repeating, so a field sent in the wrong place or cut short shows
    // in the body comparison.
    std::vector<uint8_t> uuid(256), name(512);
    for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<uint8_t>(255 - i % 256);
    // Appends a 16-bit value low byte first: 0x1234 becomes 0x34 then 0x12.
    auto with_value = [](const std::vector<uint8_t>& field, uint16_t value) {
        std::vector<uint8_t> body = field;
        body.push_back(static_cast<uint8_t>(value & 0xFF));
        body.push_back(static_cast<uint8_t>(value >> 8));
        return body;
    };
    // Requests carry type 0 and notifications type 2. Set display sends uuid then name, 768 bytes;
    // scaling and frame rate send the uuid plus a two-byte value, 258 bytes; client info and agent
    // exit send no body; the FAQ analytics body is six bytes beginning with 3.
    const sent_case cases[] = {
        {"set display", [](auto& c, auto& u, auto& n) { return kova_server_agent_send_set_display_request(c, u.data(), n.data()); },
         206, 0, [](auto& u, auto& n) { std::vector<uint8_t> b = u; b.insert(b.end(), n.begin(), n.end()); return b; }},
        {"set scaling", [](auto& c, auto& u, auto&) { return kova_server_agent_send_set_display_scaling_request(c, u.data(), 2); },
         207, 0, [&](auto& u, auto&) { return with_value(u, 2); }},
        {"set frame rate", [](auto& c, auto& u, auto&) { return kova_server_agent_send_set_frame_rate_request(c, u.data(), 0x1234); },
         208, 0, [&](auto& u, auto&) { return with_value(u, 0x1234); }},
        {"get client info", [](auto& c, auto&, auto&) { return kova_server_agent_send_get_client_info_request(c); },
         203, 0, [](auto&, auto&) { return std::vector<uint8_t>(); }},
        {"faq analytics", [](auto& c, auto&, auto&) { return kova_server_agent_send_faq_clicked_analytics_notification(c); },
         14, 2, [](auto&, auto&) { return std::vector<uint8_t>{3, 0, 0, 0, 0, 0}; }},
        {"agent exit", [](auto& c, auto&, auto&) { return kova_server_agent_send_agent_exit_notification(c); },
         202, 2, [](auto&, auto&) { return std::vector<uint8_t>(); }},
    };
    for (const sent_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.send(m_connector, uuid, name), KOVA_AGENT_RESULT_OK);
        std::optional<received_message> message = m_server.receive(3s);
        ASSERT_TRUE(message);
        std::vector<uint8_t> body = c.body(uuid, name);
        // The expected length is the size of the built body, so a header reporting the wrong
        // length fails even when the body bytes match.
        const __KOVA_MESSAGE_HEADER expected = {13, c.id, c.type, 0, static_cast<uint32_t>(body.size()), 0};
        EXPECT_EQ(std::memcmp(&message->header, &expected, sizeof(expected)), 0);
        EXPECT_EQ(message->body, body);
    }
}

TEST_F(ConnectorTest, SetDisplayRequestIs788Bytes) {
    launch();
    std::vector<uint8_t> uuid(256, 0x11), name(512, 0x22);
    ASSERT_EQ(kova_server_agent_send_set_display_request(m_connector, uuid.data(), name.data()), KOVA_AGENT_RESULT_OK);
    std::optional<received_message> message = m_server.receive(3s);
    ASSERT_TRUE(message);
    // The 768 body bytes are the 256-byte uuid plus the 512-byte name; adding the 20-byte header
    // gives 788.
    EXPECT_EQ(message->header.message_length, 768u);
    EXPECT_EQ(sizeof(message->header) + message->body.size(), 788u);
}

TEST_F(ConnectorTest, NotificationsArePostedWithCopiesOfTheirBytes) {
    launch();
    std::vector<uint8_t> zero_status(780, 0);
    // An all-zero connect status body of 780 bytes; its record is expected in the log with
    // connect_status 0 below.
    m_server.send(13, KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS, 2, zero_status.data(), 780);
    std::vector<uint8_t> list(sizeof(__KOVA_DISPLAY_LIST));
    // Byte i holds i*7 modulo 256, so index 37 holds 3; a shifted or truncated copy would not
    // compare equal.
    for (size_t i = 0; i < list.size(); ++i) list[i] = static_cast<uint8_t>(i * 7);
    m_server.send(13, KOVA_MESSAGE_ID_DISPLAY_CHANGED, 2, list.data(), static_cast<uint32_t>(list.size()));

    auto posted = m_recorder.wait(2, 3s);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].first, "KOVA_AGENT_CONNECT_STATUS_NOTIFICATION");
    ASSERT_EQ(posted[0].second.size(), 800u);  // header included
    // The posted header is the one sent: version 13, id 200, type 2 and length 780.
    const __KOVA_MESSAGE_HEADER header = {13, 200, 2, 0, 780, 0};
    EXPECT_EQ(std::memcmp(posted[0].second.data(), &header, sizeof(header)), 0);
    // From offset 20, just past the header, the posted bytes are the body that was sent.
    EXPECT_EQ(std::vector<uint8_t>(posted[0].second.begin() + 20, posted[0].second.end()), zero_status);
    EXPECT_EQ(posted[1].first, "KOVA_AGENT_DISPLAY_CHANGED_NOTIFICATION");
    EXPECT_EQ(posted[1].second, list);  // header excluded
    EXPECT_TRUE(wait_log("connect_status: 0"));
}

TEST_F(ConnectorTest, ConnectStatusLogsTheDevice) {
    launch();
    __KOVA_NOTI_AGENT_CONNECT_STATUS record = {};
    record.connect_status = 1;
    kova_write_text16(record.client_info.client_uuid, 128, u"UUID-7");
    kova_write_text16(record.client_info.client_name, 256, u"Tablet \u00e9");
    // The length field is sent as set, not computed from the text: 8 here, the characters of
    // "Tablet é".
    record.client_info.client_name_length = 8;
    // The record is sent without its first 20 bytes, the header's size, leaving the 780-byte body.
    m_server.send(13, KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS, 2, reinterpret_cast<uint8_t*>(&record) + 20, 780);
    ASSERT_EQ(m_recorder.wait(1, 3s).size(), 1u);
    // The UTF-16 é is expected in the log as UTF-8, the bytes C3 A9.
    EXPECT_TRUE(wait_log("connect_status: 1, client_uuid: UUID-7, client_name: Tablet \xc3\xa9, client_name_length: 8"));
}

TEST_F(ConnectorTest, NotificationsWithoutTheirBodyAreDropped) {
    launch();
    std::vector<uint8_t> short_body(100, 1);
    // Seven messages no observer should see: connect status and display changed with no body or a
    // 100-byte body, short of 780 bytes and of the 12425-byte list, an AMDS state with no body, an
    // unknown id 230, and agent start with unknown type 3.
    m_server.send(13, KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS, 2, nullptr, 0);
    m_server.send(13, KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS, 2, short_body.data(), 100);
    m_server.send(13, KOVA_MESSAGE_ID_DISPLAY_CHANGED, 2, nullptr, 0);
    m_server.send(13, KOVA_MESSAGE_ID_DISPLAY_CHANGED, 2, short_body.data(), 100);
    m_server.send(13, KOVA_MESSAGE_ID_AGENT_AMDS_STATE, 2, nullptr, 0);
    m_server.send(13, 230, 2, nullptr, 0);
    m_server.send(13, KOVA_MESSAGE_ID_AGENT_START, 3, nullptr, 0);
    // Waiting for the log line of the last message first gives the earlier ones time to be handled
    // before the empty check.
    EXPECT_TRUE(wait_log("unknown message type : 3"));
    EXPECT_TRUE(m_recorder.wait(1, 300ms).empty());
    EXPECT_TRUE(wait_log("has no body"));
    EXPECT_TRUE(wait_log("connect status body of 100 bytes is shorter than 780, dropped"));
    EXPECT_TRUE(wait_log("display changed body of 100 bytes is shorter than the 12425-byte display list, dropped"));
    EXPECT_TRUE(wait_log("unknown message id : 230"));
}

TEST_F(ConnectorTest, ResponsesAreLoggedAndId208IsUnknown) {
    launch();
    std::vector<std::pair<uint16_t, uint32_t>> seen;
    std::mutex lock;
    // Called for every response, 208 included, though the log calls that id unknown; seen is
    // guarded by the mutex because the callback may run while the test thread reads it.
    m_connector->m_response_observer = [&](const __KOVA_MESSAGE_RESP_HEADER& header, const uint8_t*) {
        std::lock_guard<std::mutex> guard(lock);
        seen.emplace_back(header.message_id, header.message_length);
    };
    // Responses are type 1, here with no body, as when no client is connected.
    m_server.send(13, KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO, 1, nullptr, 0);
    m_server.send(13, KOVA_MESSAGE_ID_AGENT_SET_DISPLAY, 1, nullptr, 0);
    m_server.send(13, KOVA_MESSAGE_ID_AGENT_SET_FRAME_RATE, 1, nullptr, 0);
    EXPECT_TRUE(wait_log("unknown message id : 208"));
    EXPECT_TRUE(wait_log("has no message body. means, no connected client"));
    EXPECT_TRUE(wait_log("message_id: 206, message_type: 1, message_length: 0, message_status: 0"));
    // Held to the end of the test, so the size check does not race a late callback.
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(m_recorder.wait(1, 100ms).empty());
}

TEST_F(ConnectorTest, OverlongBodyIsDiscardedAndReadingGoesOn) {
    launch();
    // The receive buffer holds header and body, so its body capacity is the buffer size minus the
    // 20-byte header, 65516.
    std::vector<uint8_t> huge(KOVA_AGENT_CONNECTOR_BUFFER_SIZE, 0x5A);  // 20 bytes too many
    m_server.send(13, KOVA_MESSAGE_ID_DISPLAY_CHANGED, 2, huge.data(), static_cast<uint32_t>(huge.size()));
    std::vector<uint8_t> zero_status(780, 0);
    // A valid message right after must still be posted, which shows the oversized body was skipped
    // whole and the stream stays aligned.
    m_server.send(13, KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS, 2, zero_status.data(), 780);
    auto posted = m_recorder.wait(1, 3s);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first, "KOVA_AGENT_CONNECT_STATUS_NOTIFICATION");
    EXPECT_TRUE(wait_log("exceeds the receive buffer's body capacity 65516, discarding it"));
}

TEST_F(ConnectorTest, ServerThatClosesAtOnceGivesOneClosedNotification) {
    ASSERT_EQ(kova_server_agent_start_connect_thread(m_connector), KOVA_AGENT_RESULT_OK);
    ASSERT_TRUE(m_server.accept(5s));
    kova_server_agent_async_read_protocol_header(m_connector);
    m_server.close_connection();
    auto posted = m_recorder.wait(1, 3s);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first, "KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION");
    EXPECT_TRUE(posted[0].second.empty());
    // Sending still works as far as the connector knows; nothing more is read or posted.
    kova_server_agent_send_get_client_info_request(m_connector);
    // Waiting for two posts still yields one: no second closed notification follows the send.
    EXPECT_EQ(m_recorder.wait(2, 500ms).size(), 1u);
    EXPECT_TRUE(wait_log("failed to read from client socket. ec : "));
}

// A server that stops reading: once more than the write limit waits, the
// connector warns once and closes the connection, which ends as any lost
// one does (the closed notification), instead of failing every later message.
TEST_F(ConnectorTest, AServerThatDoesNotReadIsDroppedAtTheWriteLimit) {
    launch();  // the server reads nothing from here on
    std::vector<uint8_t> uuid(256, 'u'), name(512, 'n');
    bool closed = false;
    // Each request is 788 bytes, so the 1048576-byte limit is about 1331 queued messages plus what
    // the socket buffers take; every thousand sends the recorder is checked with a 1 ms wait so
    // the loop stops once the connection is closed.
    for (int i = 0; i < 200000 && !closed; ++i) {
        kova_server_agent_send_set_display_request(m_connector, uuid.data(), name.data());
        if (i % 1000 == 999) closed = !m_recorder.wait(1, 1ms).empty();
    }
    auto posted = m_recorder.wait(1, 5s);
    ASSERT_EQ(posted.size(), 1u) << "the connection was not closed";
    EXPECT_EQ(posted[0].first, "KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION");
    EXPECT_TRUE(wait_log("more than 1048576 bytes wait to be written to the server, it does not read: closing the "
                         "connection"));
    const std::string log = log_text();
    size_t warnings = 0;
    for (size_t at = log.find("[SOCKET:WARN]"); at != std::string::npos; at = log.find("[SOCKET:WARN]", at + 1))
        ++warnings;
    // Exactly one warning, however many sends followed the limit.
    EXPECT_EQ(warnings, 1u);
    // Messages fail only after the connection was given up, not while it is kept without writing.
    EXPECT_LT(log.find("[SOCKET:WARN]"), log.find("Bad file descriptor"));
}

TEST_F(ConnectorTest, NoServerGivesResultTwoAfterSixAttempts) {
    // A port other than the scripted server's, where every connect attempt is expected to fail.
    m_connector->m_port = kova_test::free_port();
    EXPECT_EQ(kova_server_agent_start_connect_thread(m_connector), KOVA_AGENT_RESULT_CONNECT_FAILED);
    std::string log = log_text();
    EXPECT_NE(log.find("server connect error, retry_count: 0, error_code: "), std::string::npos);
    EXPECT_NE(log.find("server connect error, retry_count: 5, error_code: "), std::string::npos);
    // Retry counts 0 through 5 are the six attempts; no seventh is logged.
    EXPECT_EQ(log.find("retry_count: 6"), std::string::npos);
    // A synchronous write on the closed socket fails with 3.
    EXPECT_EQ(kova_server_agent_send_agent_exit_notification(m_connector), KOVA_AGENT_RESULT_WRITE_FAILED);
}

TEST_F(ConnectorTest, RefusedMessagesGiveTheirResultCodes) {
    kova_server_connector_ptr none;
    std::vector<uint8_t> uuid(256), name(512);
    // An empty connector pointer is refused with NO_CONNECTOR by every entry point tried here.
    EXPECT_EQ(kova_server_agent_start_connect_thread(none), KOVA_AGENT_RESULT_NO_CONNECTOR);
    EXPECT_EQ(kova_server_agent_send_agent_start_notification(none), KOVA_AGENT_RESULT_NO_CONNECTOR);
    EXPECT_EQ(kova_server_agent_send_set_display_request(none, uuid.data(), name.data()), KOVA_AGENT_RESULT_NO_CONNECTOR);
    EXPECT_EQ(kova_server_agent_send_agent_exit_notification(none), KOVA_AGENT_RESULT_NO_CONNECTOR);
    std::unique_ptr<uint8_t[]> missing;
    // A missing buffer gives NO_BUFFER in both the asynchronous and synchronous sends, and a zero
    // length gives EMPTY_MESSAGE.
    EXPECT_EQ(kova_server_agent_async_send(m_connector, missing, 20), KOVA_AGENT_RESULT_NO_BUFFER);
    std::unique_ptr<uint8_t[]> empty = std::make_unique<uint8_t[]>(1);
    EXPECT_EQ(kova_server_agent_async_send(m_connector, empty, 0), KOVA_AGENT_RESULT_EMPTY_MESSAGE);
    EXPECT_TRUE(empty);  // a refused message stays with the caller
    EXPECT_EQ(kova_server_agent_sync_send(m_connector, nullptr, 20), KOVA_AGENT_RESULT_NO_BUFFER);
    EXPECT_TRUE(wait_log("server connector is not initialized yet"));
    EXPECT_TRUE(wait_log("server connector context is not valid"));
}

TEST(NotificationCenterTest, ObserversGetTheirNamesOnlyUntilRemoved) {
    kova_notification_center center;
    std::vector<std::string> calls;
    uint64_t first = center.add_observer("A", [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        calls.push_back("first " + name + " " + std::to_string(bytes.size()));
    });
    center.add_observer("A", [&](const std::string& name, const std::vector<uint8_t>&) {
        calls.push_back("second " + name);
        center.remove_observer(first);  // observers may change the observers
    });
    center.add_observer("B", [&](const std::string& name, const std::vector<uint8_t>&) { calls.push_back("b " + name); });
    // The first post of A reaches both observers in the order added, and the second removes the
    // first; the next post of A reaches only the second, C has no observers and adds nothing, and
    // B is never posted.
    center.post("A", {1, 2, 3});
    center.post("A");
    center.post("C");
    EXPECT_EQ(calls, (std::vector<std::string>{"first A 3", "second A", "second A"}));
}

}  // namespace
