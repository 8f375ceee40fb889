// The server's end of the agent channel, spoken to over loopback by a raw
// agent, with clients in the registry standing in for devices.
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "agent_fixture.h"
#include "kova_tcp_peer.h"
#include "test_process.h"

namespace {

using namespace std::chrono_literals;
using kova_test::agent_peer;
using kova_test::received_message;

// Uses the fixture unchanged: a live core with its agent listener on a private port and the
// multiplexer counted as up.
class AgentManagerTest : public kova_test::agent_fixture {};

// A uuid field followed by a 16-bit value, low byte first, so 30 appends 0x1E then 0x00. The frame
// rate and scaling requests use this body, which the log below calls a 258-byte record.
std::vector<uint8_t> value_request(const std::u16string& uuid, uint16_t value) {
    std::vector<uint8_t> body = kova_test::uuid_field(uuid);
    body.push_back(static_cast<uint8_t>(value & 0xFF));
    body.push_back(static_cast<uint8_t>(value >> 8));
    return body;
}

// The uuid field, then 512 zero-padded bytes holding 256 UTF-16 units of display name. The log
// below calls this a 768-byte record.
std::vector<uint8_t> set_display_request(const std::u16string& uuid, const std::u16string& display) {
    std::vector<uint8_t> body = kova_test::uuid_field(uuid);
    std::vector<uint8_t> name(512, 0);
    kova_write_text16(name.data(), 256, display);
    body.insert(body.end(), name.begin(), name.end());
    return body;
}

// An accepted request is answered with a header alone: the matching id, the response type, no
// body, and status 0 in the reserved field.
void expect_empty_response(const std::optional<received_message>& message, uint16_t id) {
    ASSERT_TRUE(message);
    EXPECT_EQ(message->header.message_id, id);
    EXPECT_EQ(message->header.message_type, KOVA_MESSAGE_TYPE_RESPONSE);
    EXPECT_EQ(message->header.message_length, 0u);
    EXPECT_EQ(message->header.message_reserved, 0u);  // the status
}

TEST_F(AgentManagerTest, SilentAgentGetsNothingAndStartAnswersConnectStatusZero) {
    agent_peer agent;
    ASSERT_TRUE(agent.connect(port()));
    // Connecting alone draws no message and does not make the agent online; only AGENT_START does.
    EXPECT_FALSE(agent.receive(300ms));
    EXPECT_EQ(kova_server_core_agent_manager_get_agent_state(), KOVA_AGENT_STATE_NONE);

    agent.send(KOVA_MESSAGE_ID_AGENT_START, KOVA_MESSAGE_TYPE_NOTIFICATION);
    // No client is in state 4: no display changed, only the connect status.
    std::optional<received_message> status = agent.receive(3s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->header.message_ver, KOVA_MESSAGE_VERSION);
    EXPECT_EQ(status->header.message_id, KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS);
    EXPECT_EQ(status->header.message_type, KOVA_MESSAGE_TYPE_NOTIFICATION);
    // 780 zero bytes: connect status 0 with an empty client record.
    ASSERT_EQ(status->header.message_length, 780u);
    EXPECT_EQ(status->body, std::vector<uint8_t>(780, 0));
    EXPECT_EQ(kova_server_core_agent_manager_get_agent_state(), KOVA_AGENT_STATE_ONLINE);
    EXPECT_TRUE(wait_log("agent is connected"));
}

TEST_F(AgentManagerTest, StartWithConnectedClientSendsDisplayChangedThenConnectStatus) {
    // One client has completed its connect, so start sends the display list first and the connect
    // status after it.
    set_display_list({{u"DP-1", false}, {u"HDMI-1", true}});
    kova_client_ptr client = client_with_uuid(u"UUID-4", KOVA_CLIENT_STATE_CONNECT_COMPLETE, u"Tablet \u00e9");
    client->display_scaling = 1;
    client->m_frame_rate = 30;
    agent_peer agent;
    start_agent(agent);

    // The first message is the display list record, with both displays.
    std::optional<received_message> changed = agent.receive(3s);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->header.message_id, KOVA_MESSAGE_ID_DISPLAY_CHANGED);
    ASSERT_EQ(changed->body.size(), sizeof(__KOVA_DISPLAY_LIST));
    __KOVA_DISPLAY_LIST list;
    std::memcpy(&list, changed->body.data(), sizeof(list));
    uint8_t count = list.display_info_count;
    int32_t selected = list.display_info[1].selected;
    EXPECT_EQ(count, 2);
    EXPECT_EQ(selected, 1);  // the primary display stands in for an unknown choice

    // The connect status follows. It carries the client's name, uuid, scaling 1 and rate 30.
    std::optional<received_message> status = agent.receive(3s);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->header.message_id, KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS);
    __KOVA_NOTI_AGENT_CONNECT_STATUS record = connect_status_of(*status);
    uint16_t connect_status = record.connect_status, scaling = record.display_scaling, rate = record.frame_rate;
    EXPECT_EQ(connect_status, KOVA_AGENT_CONNECT_STATUS_CONNECTED);
    EXPECT_EQ(kova_read_text16(record.client_info.client_name, 256), u"Tablet \u00e9");
    EXPECT_EQ(kova_read_text16(record.client_info.client_uuid, 128), u"UUID-4");
    EXPECT_EQ(scaling, 1);
    EXPECT_EQ(rate, 30);
}

TEST_F(AgentManagerTest, ConnectStatusOfOneClientReachesTheConnectedAgent) {
    kova_client_ptr client = client_with_uuid(u"UUID-1", KOVA_CLIENT_STATE_CONNECT_COMPLETE, u"Pad");
    // With no agent connection the send returns -1.
    EXPECT_EQ(kova_server_core_agent_send_connect_status_notification(client, KOVA_AGENT_CONNECT_STATUS_DISCONNECTED,
                                                                      g_context.m_agent_manager),
              -1);  // no agent yet
    agent_peer agent;
    ASSERT_TRUE(agent.connect(port()));
    // A bare connection is enough for the send to succeed. The server accepts the connection on
    // its own thread, so the test waits for the flag before sending.
    ASSERT_TRUE(kova_test::wait_until([] { return g_context.m_agent_manager->m_agent_connected.load(); }, 5s));
    EXPECT_EQ(kova_server_core_agent_send_connect_status_notification(client, KOVA_AGENT_CONNECT_STATUS_DISCONNECTED,
                                                                      g_context.m_agent_manager),
              0);
    std::optional<received_message> status = agent.receive(3s);
    ASSERT_TRUE(status);
    __KOVA_NOTI_AGENT_CONNECT_STATUS record = connect_status_of(*status);
    uint16_t connect_status = record.connect_status;
    EXPECT_EQ(connect_status, KOVA_AGENT_CONNECT_STATUS_DISCONNECTED);
    EXPECT_EQ(kova_read_text16(record.client_info.client_name, 256), u"Pad");
}

TEST_F(AgentManagerTest, GetClientInfoAnswersByRegistryState) {
    agent_peer agent;
    ASSERT_TRUE(agent.connect(port()));
    // Each ask sends a request with no body and waits for its answer.
    auto ask = [&] {
        agent.send(KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO, KOVA_MESSAGE_TYPE_REQUEST);
        return agent.receive(3s);
    };
    std::optional<received_message> empty = ask();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->header.message_id, KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO);
    // The status travels in the reserved header field. With no client at all it is list empty.
    EXPECT_EQ(empty->header.message_reserved, KOVA_AGENT_CLIENT_LIST_EMPTY);
    EXPECT_EQ(empty->header.message_length, 0u);

    client_with_uuid(u"UUID-1", KOVA_CLIENT_STATE_CONNECTED);
    std::optional<received_message> none_complete = ask();
    ASSERT_TRUE(none_complete);
    // A client that is only in the connected state does not count; the answer needs one that has
    // completed its connect.
    EXPECT_EQ(none_complete->header.message_reserved, KOVA_AGENT_NO_CONNECTED_CLIENT);
    EXPECT_EQ(none_complete->header.message_length, 0u);

    client_with_uuid(u"UUID-2", KOVA_CLIENT_STATE_CONNECT_COMPLETE, u"Second");
    std::optional<received_message> found = ask();
    ASSERT_TRUE(found);
    // With a client that has completed its connect, the status is 0 and the body is that client's
    // info record.
    EXPECT_EQ(found->header.message_reserved, 0u);
    ASSERT_EQ(found->body.size(), sizeof(__KOVA_CLIENT_INFO));
    __KOVA_CLIENT_INFO info;
    std::memcpy(&info, found->body.data(), sizeof(info));
    EXPECT_EQ(kova_read_text16(info.client_uuid, 128), u"UUID-2");
    EXPECT_EQ(kova_read_text16(info.client_name, 256), u"Second");
}

struct frame_rate_case {
    uint16_t rate;
    bool accepted;
    uint32_t interval_ms;
    uint32_t interval_us;
};

TEST_F(AgentManagerTest, SetFrameRateIsAnsweredWithSetDisplayIdAndRefusesOutOfRange) {
    kova_client_ptr client = client_with_uuid(u"UUID-F", KOVA_CLIENT_STATE_CONNECTED);
    agent_peer agent;
    ASSERT_TRUE(agent.connect(port()));
    // Accepted rates give 1000 / rate in whole milliseconds, and that value times 1000 in
    // microseconds: 60 gives 16 ms and 16000 us, not 16666. Rates 0, 2 and 241 fall outside
    // 3..240. They keep 240's 4 ms and 4000 us, because 240 is the last accepted case before them.
    const frame_rate_case cases[] = {
        {30, true, 33, 33000}, {60, true, 16, 16000},  {3, true, 333, 333000}, {240, true, 4, 4000},
        {0, false, 4, 4000},   {2, false, 4, 4000},    {241, false, 4, 4000},
    };
    for (const frame_rate_case& c : cases) {
        SCOPED_TRACE(c.rate);
        std::vector<uint8_t> body = value_request(u"UUID-F", c.rate);
        agent.send(KOVA_MESSAGE_ID_AGENT_SET_FRAME_RATE, KOVA_MESSAGE_TYPE_REQUEST, body.data(),
                   static_cast<uint32_t>(body.size()));
        // A refused rate gets no answer at all, so its wait is short.
        std::optional<received_message> response = agent.receive(c.accepted ? 3s : 300ms);
        if (c.accepted) {
            // The test expects an accepted frame rate to be answered with the set-display id.
            expect_empty_response(response, KOVA_MESSAGE_ID_AGENT_SET_DISPLAY);
        } else {
            EXPECT_FALSE(response);
            EXPECT_TRUE(wait_log("frame_rate: " + std::to_string(c.rate) + " is not in 3..240, refused"));
        }
        // A refused rate leaves the last accepted one (240) in place.
        EXPECT_EQ(client->m_frame_rate, c.accepted ? c.rate : 240);
        EXPECT_EQ(client->m_frame_interval_ms, c.interval_ms);
        EXPECT_EQ(client->m_frame_interval_us, c.interval_us);
    }
}

TEST_F(AgentManagerTest, SetDisplayAndScalingChangeTheNamedClientOnly) {
    kova_client_ptr other = client_with_uuid(u"UUID-A", KOVA_CLIENT_STATE_CONNECTED);
    kova_client_ptr client = client_with_uuid(u"UUID-B", KOVA_CLIENT_STATE_CONNECTED);
    agent_peer agent;
    ASSERT_TRUE(agent.connect(port()));

    // Only UUID-B is named. UUID-A's display name and scaling must stay at their defaults.
    std::vector<uint8_t> display = set_display_request(u"UUID-B", u"HDMI-1");
    agent.send(KOVA_MESSAGE_ID_AGENT_SET_DISPLAY, KOVA_MESSAGE_TYPE_REQUEST, display.data(),
               static_cast<uint32_t>(display.size()));
    expect_empty_response(agent.receive(3s), KOVA_MESSAGE_ID_AGENT_SET_DISPLAY);
    EXPECT_EQ(kova_read_text16(client->m_display_name, KOVA_DISPLAY_NAME_UNITS), u"HDMI-1");
    EXPECT_EQ(kova_read_text16(other->m_display_name, KOVA_DISPLAY_NAME_UNITS), u"");

    std::vector<uint8_t> scaling = value_request(u"UUID-B", 2);
    agent.send(KOVA_MESSAGE_ID_AGENT_SET_DISPLAY_SCALING, KOVA_MESSAGE_TYPE_REQUEST, scaling.data(),
               static_cast<uint32_t>(scaling.size()));
    expect_empty_response(agent.receive(3s), KOVA_MESSAGE_ID_AGENT_SET_DISPLAY_SCALING);
    EXPECT_EQ(client->display_scaling, 2);
    EXPECT_EQ(other->display_scaling, 0);
    // The device's socket is closed: the notification fails and is only logged.
    EXPECT_TRUE(wait_log("KOVA_MESSAGE_ID_ANALYTICS send error"));
}

TEST_F(AgentManagerTest, RequestsForUnknownClientsAndSetClientInfoGetNoResponse) {
    client_with_uuid(u"UUID-A", KOVA_CLIENT_STATE_CONNECTED);
    agent_peer agent;
    ASSERT_TRUE(agent.connect(port()));
    struct request_case {
        uint16_t id;
        std::vector<uint8_t> body;
        const char* log;
    };
    // An unknown uuid (UUID-X), set client info, and bodies shorter than their records all get no
    // response, only a log line. The 10-byte and 767-byte bodies fall short of the 258-byte and
    // 768-byte records.
    const request_case cases[] = {
        {KOVA_MESSAGE_ID_AGENT_SET_DISPLAY, set_display_request(u"UUID-X", u"DP-1"),
         "connected client_context not found, no need to send notification"},
        {KOVA_MESSAGE_ID_AGENT_SET_DISPLAY_SCALING, value_request(u"UUID-X", 1),
         "connected client_ctx not found, no need to send notification"},
        {KOVA_MESSAGE_ID_AGENT_SET_FRAME_RATE, value_request(u"UUID-X", 30),
         "connected client_context not found, no need to send notification"},
        {KOVA_MESSAGE_ID_AGENT_SET_CLIENT_INFO, std::vector<uint8_t>(774, 1), "Under Construct"},
        {KOVA_MESSAGE_ID_AGENT_SET_FRAME_RATE, std::vector<uint8_t>(10, 0),
         "message_length: 10 is shorter than its 258-byte record, refused"},
        {KOVA_MESSAGE_ID_AGENT_SET_DISPLAY, std::vector<uint8_t>(767, 0),
         "message_length: 767 is shorter than its 768-byte record, refused"},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.log);
        // Each case must draw no answer within 300 ms and must write its own log line.
        agent.send(c.id, KOVA_MESSAGE_TYPE_REQUEST, c.body.data(), static_cast<uint32_t>(c.body.size()));
        EXPECT_FALSE(agent.receive(300ms));
        EXPECT_TRUE(wait_log(c.log));
    }
    // Still served.
    agent.send(KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO, KOVA_MESSAGE_TYPE_REQUEST);
    // The connection is still served after all these cases.
    EXPECT_TRUE(agent.receive(3s));
}

TEST_F(AgentManagerTest, UnknownMessagesAndOverlongBodiesAreDroppedAndTheStreamStaysAligned) {
    agent_peer agent;
    ASSERT_TRUE(agent.connect(port()));
    // Ids 250 and 251 are unknown. AGENT_START sent with the data type has a known id but a type
    // that is logged as unknown.
    agent.send(250, KOVA_MESSAGE_TYPE_REQUEST);
    agent.send(251, KOVA_MESSAGE_TYPE_NOTIFICATION);
    agent.send(KOVA_MESSAGE_ID_AGENT_START, KOVA_MESSAGE_TYPE_DATA);
    // Longer than the 1004 bytes behind the header: read and thrown away, not dispatched.
    std::vector<uint8_t> big(3000, 0xAB);
    agent.send(KOVA_MESSAGE_ID_AGENT_START, KOVA_MESSAGE_TYPE_NOTIFICATION, big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_FALSE(agent.receive(300ms));
    EXPECT_TRUE(wait_log("unknown message id : 250"));
    EXPECT_TRUE(wait_log("unknown message id : 251"));
    EXPECT_TRUE(wait_log("message_type: 3, unknown"));
    EXPECT_TRUE(wait_log("message_length: 3000 exceeds the receive buffer's body capacity 1004"));
    // None of the four was dispatched, so the agent never became online.
    EXPECT_EQ(kova_server_core_agent_manager_get_agent_state(), KOVA_AGENT_STATE_NONE);

    // A proper start answered right after shows that the 3000 body bytes were consumed; otherwise
    // the next header would be read from inside them.
    agent.send(KOVA_MESSAGE_ID_AGENT_START, KOVA_MESSAGE_TYPE_NOTIFICATION);
    std::optional<received_message> status = agent.receive(3s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->header.message_id, KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS);
}

TEST_F(AgentManagerTest, SecondAgentWaitsUntilTheFirstDisconnects) {
    // The manager serves one agent at a time.
    agent_peer first, second;
    start_agent(first);
    ASSERT_TRUE(first.receive(3s));
    ASSERT_TRUE(second.connect(port()));  // lands in the backlog
    second.send(KOVA_MESSAGE_ID_AGENT_START, KOVA_MESSAGE_TYPE_NOTIFICATION);
    // The second agent's start stays unanswered while the first holds the channel.
    EXPECT_FALSE(second.receive(500ms));

    // Closing the first agent makes the server's read on it fail, which is logged. The backlogged
    // second is then served, and its queued start is answered.
    first.close();
    std::optional<received_message> status = second.receive(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->header.message_id, KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS);
    EXPECT_TRUE(wait_log("failed to read from client socket. ec : "));
}

// A header begun is owed whole within the deadline, counted from its first
// byte: an agent that sends part of one and then trickles or stops never
// holds the channel from the next agent.
TEST_F(AgentManagerTest, APartialHeaderIsClosedAfterTheDeadlineAndTheNextAgentIsServed) {
    agent_peer trickler, next;
    ASSERT_TRUE(trickler.connect(port()));
    // Ten bytes, half of the 20-byte header that the log names; the rest never comes.
    const uint8_t partial[10] = {13, 0, 0, 0, 1, 0, 2, 0, 0, 0};
    trickler.send_bytes(partial, sizeof(partial));
    ASSERT_TRUE(next.connect(port()));  // waits in the backlog meanwhile
    next.send(KOVA_MESSAGE_ID_AGENT_START, KOVA_MESSAGE_TYPE_NOTIFICATION);
    // The log names a deadline of 5000 ms after the first byte; 15 s leaves room for the server to
    // close the trickler.
    EXPECT_TRUE(trickler.closed_by_server(15s));
    EXPECT_TRUE(wait_log("message header of 20 bytes not complete 5000 ms after its first byte"));
    // Only after that does next's queued start get its connect status.
    std::optional<received_message> status = next.receive(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->header.message_id, KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS);
}

TEST_F(AgentManagerTest, AgentExitReleasesDevicesUntilTheNextAgentStart) {
    kova_test::device_peer device;
    // The client targets the local device peer's port, so each connection the server makes to the
    // device shows up as an accept.
    kova_client_ptr client = attach_client(device.port());
    agent_peer agent;
    start_agent(agent);
    ASSERT_TRUE(device.accept(5s));  // agent start connects the waiting client
    ASSERT_TRUE(agent.receive(3s));

    // AGENT_EXIT releases the client, marks the agent offline and closes the device's control
    // connection.
    agent.send(KOVA_MESSAGE_ID_AGENT_EXIT, KOVA_MESSAGE_TYPE_NOTIFICATION);
    ASSERT_TRUE(wait_state(client, KOVA_CLIENT_STATE_RELEASED));
    EXPECT_EQ(kova_server_core_agent_manager_get_agent_state(), KOVA_AGENT_STATE_OFFLINE);
    EXPECT_FALSE(device.receive(2s));  // the server closed the control connection
    // No reconnect comes while the agent is away, and the client stays released.
    EXPECT_FALSE(device.accept(700ms));
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_RELEASED);

    // The same connection can start again: the device is reconnected and the agent is online.
    agent.send(KOVA_MESSAGE_ID_AGENT_START, KOVA_MESSAGE_TYPE_NOTIFICATION);
    EXPECT_TRUE(device.accept(5s));
    EXPECT_EQ(kova_server_core_agent_manager_get_agent_state(), KOVA_AGENT_STATE_ONLINE);
}

TEST_F(AgentManagerTest, AnalyticsAreRelayedUnchangedToEveryClient) {
    kova_test::device_peer device;
    agent_peer agent;
    kova_client_ptr client = attach_client(device.port());
    start_agent(agent);
    ASSERT_TRUE(device.accept(5s));
    ASSERT_TRUE(wait_control_connected(client));
    // A second client without a socket makes the relay fail for that client alone, so both the
    // success and the error log lines appear.
    client_with_uuid(u"UUID-NO-SOCKET", KOVA_CLIENT_STATE_CONNECTED);

    const uint8_t faq[] = {3, 0, 0, 0, 0, 0};  // action 3, no data
    agent.send(KOVA_MESSAGE_ID_ANALYTICS, KOVA_MESSAGE_TYPE_NOTIFICATION, faq, sizeof(faq));
    std::optional<received_message> relayed = device.receive_id(KOVA_MESSAGE_ID_ANALYTICS, 3s);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->header.message_type, KOVA_MESSAGE_TYPE_NOTIFICATION);
    // The six bytes reach the device unchanged.
    EXPECT_EQ(relayed->body, std::vector<uint8_t>(faq, faq + sizeof(faq)));
    EXPECT_TRUE(wait_log("KOVA_MESSAGE_ID_ANALYTICS send success"));
    EXPECT_TRUE(wait_log("KOVA_MESSAGE_ID_ANALYTICS send error, ret: -1"));

    // A data length past the body is refused before anything is relayed.
    const uint8_t bad[] = {3, 0, 9, 0, 0, 0, 1};
    agent.send(KOVA_MESSAGE_ID_ANALYTICS, KOVA_MESSAGE_TYPE_NOTIFICATION, bad, sizeof(bad));
    // The data length of 9 is checked against the body's 7 bytes, and nothing reaches the device.
    EXPECT_TRUE(wait_log("analytics data length 9 exceeds the body's 7 bytes, refused"));
    EXPECT_FALSE(device.receive_id(KOVA_MESSAGE_ID_ANALYTICS, 300ms));
}

TEST_F(AgentManagerTest, StartWaitsForAnOfflineMultiplexerThenAnswersAnyway) {
    // The multiplexer counts as down, so start has to wait for it.
    g_context.m_connection_manager->m_state = KOVA_CONNMGR_STATE_IDLE;
    agent_peer agent;
    start_agent(agent);
    // Each failed listen attempt tells the agent that the multiplexer is offline.
    std::optional<received_message> status = agent.receive(5s);
    int offline_notices = 0;
    // AMDS_STATE notices come first, one per failed attempt. The loop skips them to reach the
    // connect status, which is sent once the wait ends.
    while (status && status->header.message_id == KOVA_MESSAGE_ID_AGENT_AMDS_STATE) {
        ++offline_notices;
        status = agent.receive(5s);
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->header.message_id, KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS);
    EXPECT_GE(offline_notices, 1);
    EXPECT_TRUE(wait_log("amds server is not running, retry"));
    EXPECT_TRUE(wait_log("amds server is not running, exit"));
}

// The listening socket itself says where it can be reached: only 127.0.0.1,
// never a wildcard address that other hosts could reach.
TEST_F(AgentManagerTest, ListenerIsNotReachableOnOtherAddresses) {
    agent_peer agent;
    ASSERT_TRUE(agent.connect(port()));  // listening
    // kova_tcp_listeners reports the sockets listening on the port. There must be exactly one,
    // bound to loopback.
    std::vector<kova_tcp_listener> listeners = kova_tcp_listeners(port());
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].address, "127.0.0.1");
    EXPECT_TRUE(listeners[0].socket.live());
}

// A peer that connects, sends and closes at once leaves a socket nobody
// holds: such a connection is refused like any other of another user.
TEST_F(AgentManagerTest, ConnectSendCloseBurstsFromAnotherUserAreNeverServed) {
    // Running a client as another user needs root. Without root, or without a nobody account, the
    // test is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    uid_t nobody_uid = 0;
    gid_t nobody_gid = 0;
    if (!kova_test::nobody_ids(&nobody_uid, &nobody_gid)) GTEST_SKIP() << "no user 'nobody'";
    // The listener must exist before anything is counted, or refusals could be missed.
    ASSERT_TRUE(kova_test::wait_until([&] { return !kova_tcp_listeners(port()).empty(); }, 5s));
    // Refusal lines already in the log are counted first, so only this burst's refusals are
    // compared.
    size_t refused_before = log_count("agent connection refused and closed");

    constexpr int kConnections = 60;
    std::vector<uint8_t> messages;
    // Each connection sends two bare headers back to back, start then exit, before it closes.
    for (uint16_t id : {KOVA_MESSAGE_ID_AGENT_START, KOVA_MESSAGE_ID_AGENT_EXIT}) {
        __KOVA_MESSAGE_HEADER header = {KOVA_MESSAGE_VERSION, id, KOVA_MESSAGE_TYPE_NOTIFICATION, 0, 0, 0};
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&header);
        messages.insert(messages.end(), bytes, bytes + sizeof(header));
    }
    ASSERT_EQ(kova_test::connect_send_close_as_nobody(port(), messages, kConnections), 0);
    // All 60 connections must be refused, and none may make the agent connected.
    EXPECT_TRUE(kova_test::wait_until(
        [&] { return log_count("agent connection refused and closed") >= refused_before + kConnections; }, 10s))
        << log_count("agent connection refused and closed") - refused_before << " of " << kConnections << " refused";
    EXPECT_EQ(log_count("agent is connected"), 0u);
    EXPECT_EQ(kova_server_core_agent_manager_get_agent_state(), KOVA_AGENT_STATE_NONE);
    // Prints how the refusals split between sockets already closed when checked and live sockets
    // of another user, counted from the two log lines.
    std::printf("[ figure   ] refused: %zu already closed, %zu live and of another user\n",
                log_count("is not live and established"), log_count("is neither ours"));

    agent_peer agent;  // our own user is still served
    start_agent(agent);
    EXPECT_TRUE(agent.receive(3s));
}

TEST_F(AgentManagerTest, ConnectionFromAnotherUsersProcessIsClosedAtOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user 'nobody'";
    uid_t nobody_uid = nobody->pw_uid;
    gid_t nobody_gid = nobody->pw_gid;
    uint16_t agent_port = port();
    agent_peer probe;
    ASSERT_TRUE(probe.connect(port()));  // listening
    probe.close();

    // The child connects as nobody and reports through its exit code; the parent checks that code
    // and the server's log.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only plain system calls here: the parent has threads.
        if (setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0) _exit(10);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = {};
        target.sin_family = AF_INET;
        target.sin_port = htons(agent_port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) _exit(11);
        __KOVA_MESSAGE_HEADER start = {KOVA_MESSAGE_VERSION, KOVA_MESSAGE_ID_AGENT_START, KOVA_MESSAGE_TYPE_NOTIFICATION,
                                       0, 0, 0};
        send(fd, &start, sizeof(start), MSG_NOSIGNAL);
        // recv waits at most 5 s. A return of 0 means the server closed the connection, 12 means
        // it sent something, and 13 means a timeout or an error.
        timeval wait = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char byte;
        ssize_t got = recv(fd, &byte, 1, 0);
        _exit(got == 0 ? 0 : (got > 0 ? 12 : 13));  // 0: closed by the server without a word
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << log_text();
    // The server logs nobody's uid as belonging to neither of the users it accepts.
    EXPECT_TRUE(wait_log("peer uid " + std::to_string(nobody_uid) + " is neither ours"));
    EXPECT_TRUE(wait_log("agent connection refused and closed"));
    EXPECT_EQ(kova_server_core_agent_manager_get_agent_state(), KOVA_AGENT_STATE_NONE);

    agent_peer agent;  // our own user is still served
    start_agent(agent);
    EXPECT_TRUE(agent.receive(3s));
}

// The agent port is taken before the manager starts.
class AgentBusyPortTest : public kova_test::agent_fixture {
protected:
    // The constructor runs before SetUp, which starts the manager, so the manager finds its port
    // already bound. port() already works here, because base members such as m_agent_port are
    // built first.
    AgentBusyPortTest() {
        m_busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // m_bound records whether the port was really taken. The test asserts it, so a failed bind
        // cannot pass unnoticed.
        m_bound = bind(m_busy, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(m_busy, 1) == 0;
    }
    ~AgentBusyPortTest() override { close(m_busy); }

    int m_busy = -1;
    bool m_bound = false;
};

// Eleven quick binds, each failure logged; then the manager goes on binding in
// the background, quietly, and serves the agent once the port is free again.
TEST_F(AgentBusyPortTest, KeepsBindingInTheBackgroundAfterElevenFailures) {
    ASSERT_TRUE(m_bound);
    // After 11 failed binds the manager logs, once, that it retries every 1000 ms in the
    // background.
    ASSERT_TRUE(kova_test::wait_until(
        [&] { return log_count("11 binds failed, retrying every 1000 ms in the background") == 1; }, 5s));
    EXPECT_EQ(log_count("bind error, error_code: "), 11u);
    // Closing the socket frees the port. The -1 keeps the destructor from closing it a second
    // time.
    close(m_busy);
    m_busy = -1;
    ASSERT_TRUE(wait_log("listening for the agent on 127.0.0.1:" + std::to_string(port()) + " (port free again)", 5s));
    // The count is still 11, so the background retries are not logged as bind errors.
    EXPECT_EQ(log_count("bind error, error_code: "), 11u);
    agent_peer agent;
    start_agent(agent);
    // The agent is served on the port that became free.
    EXPECT_TRUE(agent.receive(3s));
}

}  // namespace
