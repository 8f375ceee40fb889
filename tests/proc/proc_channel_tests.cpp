// The proc channel against a stand-in helper: connecting, the requests and
// their statuses, disconnects, and refusal of what the helper must not send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "device_peer.h"
#include "kova_server_core_client.h"
#include "proc_test_support.h"
#include "test_process.h"

namespace {

using namespace std::chrono_literals;
using kova_test::proc_fixture;
using kova_test::stored_list;
using kova_test::device_peer;
using kova_test::received_message;

// Adds nothing to proc_fixture; m_manager, m_helper, m_helper_list and the wait and log helpers
// used below all come from it.
class ProcChannelTest : public proc_fixture {};

// memcpy reads a native-endian int32 at any byte offset, aligned or not. The caller checks the
// body size first, and offset plus 4 must stay within it.
int32_t body_int(const received_message& message, size_t offset) {
    int32_t value;
    std::memcpy(&value, message.body.data() + offset, sizeof(value));
    return value;
}

// Once supervision connects to the fake helper, the helper's first message is its list. The stored
// copy must then hold both records, and exactly one connection must have been made.
TEST_F(ProcChannelTest, ConnectsAndStoresTheHelpersFirstList) {
    start_supervision();
    ASSERT_TRUE(wait_connected_with_list()) << log_text();
    __KOVA_DISPLAY_LIST list = stored_list(m_manager);
    EXPECT_EQ(kova_test::record_name(list.display_info[0]), u"display_1");
    EXPECT_EQ(kova_test::record_name(list.display_info[1]), u"display_2");
    // Unary plus yields a prvalue copy, so EXPECT_EQ, which takes its arguments by reference,
    // never binds to the struct field itself.
    EXPECT_EQ(+list.display_info[1].width, 1280);
    EXPECT_EQ(m_helper.connections(), 1);
    EXPECT_TRUE(wait_log("proc connect success"));
    EXPECT_TRUE(wait_log("display list changed"));
}

// A device that asks for the display list while the helper is still starting
// is answered with the helper's first list, not with an empty one.
TEST_F(ProcChannelTest, FirstDisplayListRequestWaitsForTheStartingHelper) {
    m_helper.set_accepting(false);  // the helper is not serving yet
    start_supervision();
    device_peer control;
    kova_client_ptr client = attach_client(control.port());
    client->m_client_info.client_app_type = KOVA_CLIENT_APP_TYPE_SLATEWORK;
    // The core connects to the device peer's control port as a USB client of the given app type;
    // the peer accepts below and then acts as the device.
    kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    ASSERT_TRUE(control.accept(5s));
    auto asked = std::chrono::steady_clock::now();
    control.send_request(KOVA_MESSAGE_ID_GET_DISPLAY_LIST);
    // For 200 ms no answer may arrive, because the helper has not been accepted and the core holds
    // no list yet.
    EXPECT_FALSE(control.receive_id(KOVA_MESSAGE_ID_GET_DISPLAY_LIST, 200ms)) << "answered before the helper's list";
    m_helper.set_accepting(true);
    std::optional<received_message> answer = control.receive_id(KOVA_MESSAGE_ID_GET_DISPLAY_LIST, 3s);
    ASSERT_TRUE(answer);
    auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(answer->body.size(), sizeof(__KOVA_DISPLAY_LIST));
    __KOVA_DISPLAY_LIST list;
    std::memcpy(&list, answer->body.data(), sizeof(list));
    EXPECT_EQ(list.display_info_count, 2);
    // An answer well inside KOVA_FIRST_DISPLAY_LIST_WAIT shows it was released by the helper's
    // list arriving, not by the wait running out.
    EXPECT_LT(waited, std::chrono::milliseconds(KOVA_FIRST_DISPLAY_LIST_WAIT));
}

// The wait is bounded: a helper that never reports leaves the device with the
// empty list after about two seconds.
TEST_F(ProcChannelTest, FirstDisplayListWaitEndsAfterItsBound) {
    m_helper.set_accepting(false);
    start_supervision();
    device_peer control;
    kova_client_ptr client = attach_client(control.port());
    client->m_client_info.client_app_type = KOVA_CLIENT_APP_TYPE_SLATEWORK;
    kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    ASSERT_TRUE(control.accept(5s));
    auto asked = std::chrono::steady_clock::now();
    control.send_request(KOVA_MESSAGE_ID_GET_DISPLAY_LIST);
    std::optional<received_message> answer = control.receive_id(KOVA_MESSAGE_ID_GET_DISPLAY_LIST, 5s);
    ASSERT_TRUE(answer);
    auto waited = std::chrono::steady_clock::now() - asked;
    __KOVA_DISPLAY_LIST list;
    ASSERT_EQ(answer->body.size(), sizeof(list));
    std::memcpy(&list, answer->body.data(), sizeof(list));
    EXPECT_EQ(list.display_info_count, 0);
    // The window is 100 ms early to 1500 ms late. The lower bound shows the core really waited;
    // the upper one shows the wait ended on its own bound rather than on the 5 s receive timeout.
    EXPECT_GE(waited, std::chrono::milliseconds(KOVA_FIRST_DISPLAY_LIST_WAIT) - 100ms);
    EXPECT_LT(waited, std::chrono::milliseconds(KOVA_FIRST_DISPLAY_LIST_WAIT) + 1500ms);
}

// Two devices ask for the display list while the helper is still starting:
// neither holds the thread that serves all devices. The second device's other
// requests are answered at once meanwhile, and both lists come when the
// helper reports.
TEST_F(ProcChannelTest, FirstDisplayListWaitsHoldNoOtherDevice) {
    m_helper.set_accepting(false);
    start_supervision();
    device_peer controls[2];
    for (int i = 0; i < 2; ++i) {
        kova_client_ptr client = attach_client(controls[i].port(), i == 0 ? "FIRST" : "SECOND");
        client->m_client_info.client_app_type = KOVA_CLIENT_APP_TYPE_SLATEWORK;
        kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
        ASSERT_TRUE(controls[i].accept(5s));
    }
    controls[0].send_request(KOVA_MESSAGE_ID_GET_DISPLAY_LIST);
    ASSERT_TRUE(wait_log("message_id: 6, message_type: 0"));  // the first device waits now
    for (int ping = 0; ping < 3; ++ping) {
        const auto asked = std::chrono::steady_clock::now();
        // Each of three pings from the second device must be answered within 500 ms while the
        // first device still waits; a core that blocked its device thread on that wait would hold
        // them back.
        controls[1].send_request(KOVA_MESSAGE_ID_GET_ENCODE_MODE);
        ASSERT_TRUE(controls[1].receive_id(KOVA_MESSAGE_ID_GET_ENCODE_MODE, 1500ms)) << "ping " << ping;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << "ping " << ping << " waited for the other device";
    }
    // The second list request is also sent before accepting resumes, so both waits are pending
    // together and both must end with the helper's two-record list.
    controls[1].send_request(KOVA_MESSAGE_ID_GET_DISPLAY_LIST);
    m_helper.set_accepting(true);
    for (device_peer& control : controls) {
        std::optional<received_message> answer = control.receive_id(KOVA_MESSAGE_ID_GET_DISPLAY_LIST, 5s);
        ASSERT_TRUE(answer);
        __KOVA_DISPLAY_LIST list;
        ASSERT_EQ(answer->body.size(), sizeof(list));
        std::memcpy(&list, answer->body.data(), sizeof(list));
        EXPECT_EQ(list.display_info_count, 2);
    }
}

// Nothing listens on a port that was just found free, so the connect returns 1 and the error code
// is logged. The same manager then connects normally to the helper, showing a failed attempt
// leaves it usable.
TEST_F(ProcChannelTest, ConnectToAPortWithoutHelperFails) {
    uint16_t port = kova_test::free_port();
    EXPECT_EQ(kova_server_core_proc_manager_connect(m_manager, port), 1);
    EXPECT_TRUE(wait_log("proc connect failure. error_code : 111"));
    EXPECT_NE(m_manager->m_proc_state, KOVA_PROC_STATE_CONNECTED);
    EXPECT_EQ(kova_server_core_proc_manager_connect(m_manager, m_helper.port()), 0);
    EXPECT_TRUE(wait_connected_with_list());
}

TEST_F(ProcChannelTest, MissingHelperProgramIsTriedEverySecond) {
    EXPECT_EQ(kova_server_core_proc_manager_program_folder(), KOVA_BIN_DIR);
    // m_supervisor is set so that its first callable returns false and its second tries to execute
    // a program that does not exist. Two logged failures within 5 s show the attempt is repeated,
    // and the helper never sees a connection.
    m_manager->m_supervisor = {[] { return false; }, [] { return execute_process("kova_no_such_program"); }, [] {}, ""};
    start_supervision();
    EXPECT_TRUE(kova_test::wait_until([&] { return log_count("execute_process_in_session_0, fRet: 0") >= 2; }, 5s));
    EXPECT_EQ(m_helper.connections(), 0);
    EXPECT_EQ(m_manager->m_proc_state, KOVA_PROC_STATE_DISCONNECTED);
}

TEST_F(ProcChannelTest, DisplayInfoAnswersFoundAndNotFound) {
    start_supervision();
    ASSERT_TRUE(wait_connected_with_list());
    const struct {
        std::u16string name;
        uint16_t status;
        int32_t width;
    } cases[] = {{u"display_2", 0, 1280}, {u"display_1", 0, 1920}, {u"display_9", 9, 0}};
    for (const auto& c : cases) {
        __KOVA_DISPLAY_INFO info = {};
        EXPECT_EQ(kova_server_core_proc_manager_get_display_info(m_manager, c.name, &info), c.status);
        EXPECT_EQ(+info.width, c.width);
        if (c.status == 0) {
            EXPECT_EQ(kova_test::record_name(info), c.name);
        }
    }
    auto request = m_helper.wait_received(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, 1s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.message_type, KOVA_MESSAGE_TYPE_REQUEST);
    // The body is 512 bytes, the size the fake helper needs before it reads a name at all.
    ASSERT_EQ(request->body.size(), 512u);
    EXPECT_EQ(kova_read_text16(request->body.data(), 256), u"display_2");
}

TEST_F(ProcChannelTest, DisplayListAndDisplaySettingsRequests) {
    start_supervision();
    ASSERT_TRUE(wait_connected_with_list());
    __KOVA_DISPLAY_LIST list = {};
    EXPECT_EQ(kova_server_core_proc_manager_get_display_list(m_manager, &list), 0);
    EXPECT_EQ(+list.display_info_count, 2);
    EXPECT_EQ(kova_test::record_name(list.display_info[1]), u"display_2");
    // It is sent after the list request on the same connection, so its sequence number must be one
    // past that request's.
    EXPECT_EQ(kova_server_core_proc_manager_change_display_settings_sync(m_manager, u"display_1", 1600, 900), 0);

    auto settings = m_helper.wait_received(KOVA_MESSAGE_ID_DISPLAY_CHANGE_DISPLAY_SETTINGS, 1s);
    ASSERT_TRUE(settings);
    // 512 name bytes plus two int32 values make the 520-byte body, with width at body offset 512
    // and height at 516.
    ASSERT_EQ(settings->body.size(), 520u);
    EXPECT_EQ(kova_read_text16(settings->body.data(), 256), u"display_1");
    EXPECT_EQ(body_int(*settings, 532 - 20), 1600);  // message offsets 532 and 536
    EXPECT_EQ(body_int(*settings, 536 - 20), 900);
    // Each request takes the next sequence number.
    auto first = m_helper.wait_received(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST, 1s);
    ASSERT_TRUE(first);
    EXPECT_EQ(settings->header.message_seqnum, first->header.message_seqnum + 1);
}

// No supervision is started, so there is no channel. Each request must fail with
// KOVA_PROC_NO_RESPONSE, a null manager gives KOVA_PROC_NO_MANAGER, the mapping notification is
// only logged, and the helper sees no connection.
TEST_F(ProcChannelTest, RequestsWhileTheChannelIsDownFailAtOnce) {
    __KOVA_DISPLAY_INFO info = {};
    EXPECT_EQ(kova_server_core_proc_manager_get_display_info(m_manager, u"display_1", &info), KOVA_PROC_NO_RESPONSE);
    EXPECT_TRUE(wait_log("socket is not opened"));
    __KOVA_DISPLAY_LIST list = {};
    EXPECT_EQ(kova_server_core_proc_manager_get_display_list(m_manager, &list), KOVA_PROC_NO_RESPONSE);
    EXPECT_EQ(kova_server_core_proc_manager_get_display_list(nullptr, &list), KOVA_PROC_NO_MANAGER);
    EXPECT_EQ(kova_server_core_proc_manager_change_display_settings_sync(nullptr, u"display_1", 1, 1),
              KOVA_PROC_NO_MANAGER);
    EXPECT_TRUE(wait_log("proc_manager == NULL"));
    kova_server_core_proc_manager_send_set_display_mapping_notification(u"display_1");
    EXPECT_TRUE(wait_log("proc not ready"));
    EXPECT_EQ(m_helper.connections(), 0);
}

TEST_F(ProcChannelTest, TopologyModeGetsNoAnswerAndFailsAfterTenSeconds) {
    start_supervision();
    ASSERT_TRUE(wait_connected_with_list());
    auto started = std::chrono::steady_clock::now();
    // The fake helper leaves this request unanswered, so the call returns only when the core's
    // wait runs out; at least 9.5 s shows it waited nearly the full ten seconds.
    EXPECT_EQ(kova_server_core_proc_manager_set_topology_mode(m_manager, 2), KOVA_PROC_NO_RESPONSE);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9500ms);
    auto request = m_helper.wait_received(KOVA_MESSAGE_ID_PROC_SET_TOPOLOGY_MODE, 1s);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->body.size(), 1u);
    EXPECT_EQ(request->body[0], 2);
    EXPECT_EQ(m_manager->m_proc_state, KOVA_PROC_STATE_CONNECTED);  // a missing answer is no channel error
}

TEST_F(ProcChannelTest, DroppedConnectionReleasesWaitersKeepsTheListAndReconnects) {
    start_supervision();
    ASSERT_TRUE(wait_connected_with_list());
    // The call runs on another thread because it blocks until an answer arrives or the channel
    // goes down.
    auto waiting = std::async(std::launch::async,
                              [&] { return kova_server_core_proc_manager_set_topology_mode(m_manager, 1); });
    ASSERT_TRUE(m_helper.wait_received(KOVA_MESSAGE_ID_PROC_SET_TOPOLOGY_MODE, 3s));
    m_helper.set_accepting(false);  // the next connection waits unanswered meanwhile
    m_helper.drop_connection();

    // Released by the disconnect, well before its 10-second wait would end.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), KOVA_PROC_NO_RESPONSE);
    EXPECT_TRUE(wait_log("observer request, message_id: 319"));
    // On disconnect, m_display_list_received must drop to 0 while the stored list keeps its two
    // records.
    EXPECT_TRUE(kova_test::wait_until([&] { return m_manager->m_display_list_received == 0; }, 3s));
    // The displays did not change because the helper went away.
    EXPECT_EQ(stored_list(m_manager).display_info_count, 2);

    m_helper.set_accepting(true);
    EXPECT_TRUE(kova_test::wait_until([&] { return m_helper.connections() == 2; }, 5s));
    EXPECT_TRUE(wait_connected_with_list());
    // Zero closes by the core shows the only close came from drop_connection, which m_dropping
    // keeps out of that count.
    EXPECT_EQ(m_helper.closed_by_core(), 0);
}

TEST_F(ProcChannelTest, BodyLongerThanTheReadBufferClosesTheChannel) {
    start_supervision();
    ASSERT_TRUE(wait_connected_with_list());
    // The header claims a body one byte longer than the buffer holds (buffer size less 20), yet
    // only 4096 body bytes follow. The core must refuse on the header's length alone and close the
    // channel, and supervision then reconnects.
    __KOVA_MESSAGE_HEADER header = {KOVA_MESSAGE_VERSION, KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED,
                                    KOVA_MESSAGE_TYPE_NOTIFICATION, 2, KOVA_PROC_READ_BUFFER_SIZE - 19, 0};
    std::vector<uint8_t> message(sizeof(header) + 4096, 0xAB);
    std::memcpy(message.data(), &header, sizeof(header));
    ASSERT_TRUE(m_helper.send_raw(message.data(), message.size()));
    EXPECT_TRUE(wait_log("message_length: 1048557 is longer than the read buffer holds (1048556)"));
    EXPECT_TRUE(kova_test::wait_until([&] { return m_helper.closed_by_core() == 1; }, 3s));
    // The supervision connects again and the helper's list comes back.
    EXPECT_TRUE(kova_test::wait_until([&] { return m_helper.connections() == 2; }, 5s));
    EXPECT_TRUE(wait_connected_with_list());
}

TEST_F(ProcChannelTest, LargestBodyTheBufferHoldsIsRead) {
    start_supervision();
    ASSERT_TRUE(wait_connected_with_list());
    // A body of exactly buffer size less 20 is the largest allowed. It must be read whole, its
    // unhandled id logged, and the channel must keep answering, as the display-info request below
    // shows.
    std::vector<uint8_t> body(KOVA_PROC_READ_BUFFER_SIZE - 20, 0);
    ASSERT_TRUE(m_helper.notify(399, body.data(), static_cast<uint32_t>(body.size())));
    EXPECT_TRUE(wait_log("unknown message_id : 399"));
    __KOVA_DISPLAY_INFO info = {};
    EXPECT_EQ(kova_server_core_proc_manager_get_display_info(m_manager, u"display_1", &info), 0);
    EXPECT_EQ(m_helper.closed_by_core(), 0);
}

TEST_F(ProcChannelTest, UnexpectedMessagesAreLoggedAndTheChannelStays) {
    start_supervision();
    ASSERT_TRUE(wait_connected_with_list());
    const struct {
        uint16_t id;
        uint16_t type;
        std::string line;
    } cases[] = {
        {KOVA_MESSAGE_ID_DISPLAY_CHANGE_DISPLAY_SETTINGS, KOVA_MESSAGE_TYPE_RESPONSE,
         "received DISPLAY_CHANGE_DISPLAY_SETTINGS with status : 0"},
        {KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST, KOVA_MESSAGE_TYPE_RESPONSE, "unknown message id : 311"},
        {KOVA_MESSAGE_ID_PROC_SESSION_STATE_CHANGED, KOVA_MESSAGE_TYPE_NOTIFICATION, "unknown message_id : 303"},
        {7, 9, "unknown message type, message_ver: 13, message_id: 7"},
    };
    for (const auto& c : cases) {
        // Each header has length 0 and is sent raw with an arbitrary sequence number, so the core
        // gets no body. Every case must only be logged, with the channel staying open.
        __KOVA_MESSAGE_HEADER header = {KOVA_MESSAGE_VERSION, c.id, c.type, 4242, 0, 0};
        ASSERT_TRUE(m_helper.send_raw(&header, sizeof(header)));
        EXPECT_TRUE(wait_log(c.line)) << c.line;
    }
    // Short bodies are refused; the stored list stays as it was.
    uint8_t short_body[100] = {};
    ASSERT_TRUE(m_helper.notify(KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED, short_body, sizeof(short_body)));
    EXPECT_TRUE(wait_log("message_length: 100 shorter than a display list (12425), refused"));
    ASSERT_TRUE(m_helper.notify(KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED, short_body, 2));
    EXPECT_TRUE(wait_log("KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED, message_length: 2 shorter than its event, refused"));
    // A full-size list whose count is 11 passes the size check and is refused by the count check.
    // The stored list must still hold its two records, and the channel must stay up.
    __KOVA_DISPLAY_LIST crowded = m_helper_list;
    crowded.display_info_count = 11;
    ASSERT_TRUE(m_helper.notify(KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED, &crowded, sizeof(crowded)));
    EXPECT_TRUE(wait_log("display_info_count: 11 above 10, refused"));
    EXPECT_EQ(+stored_list(m_manager).display_info_count, 2);
    EXPECT_EQ(m_helper.closed_by_core(), 0);
    EXPECT_EQ(m_manager->m_proc_state, KOVA_PROC_STATE_CONNECTED);
}

TEST_F(ProcChannelTest, DisplayMappingGoesToTheConnectedHelper) {
    start_supervision();
    ASSERT_TRUE(wait_connected_with_list());
    kova_server_core_proc_manager_send_set_display_mapping_notification(u"display_2");
    auto mapping = m_helper.wait_received(KOVA_MESSAGE_ID_PROC_SET_DISPLAY_MAPPING, 3s);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->header.message_type, KOVA_MESSAGE_TYPE_NOTIFICATION);
    // Mapping notifications from the core carry sequence number 0, while the fake helper numbers
    // its own notifications from 1 on each connection.
    EXPECT_EQ(mapping->header.message_seqnum, 0u);
    ASSERT_EQ(mapping->body.size(), 512u);
    EXPECT_EQ(kova_read_text16(mapping->body.data(), 256), u"display_2");
}

TEST_F(ProcChannelTest, WritesOfManyThreadsArriveWhole) {
    start_supervision();
    ASSERT_TRUE(wait_connected_with_list());
    // Eight threads send at once, odd i asking for the list (four requests) and even i changing
    // settings (four, widths 800 to 806). The main thread adds four mapping notifications, twelve
    // messages in all. A write torn between threads would show as a bad version, an unexpected id
    // or a closed channel.
    std::vector<std::future<uint16_t>> requests;
    for (int i = 0; i < 8; ++i)
        requests.push_back(std::async(std::launch::async, [&, i] {
            __KOVA_DISPLAY_LIST list = {};
            if (i % 2) return kova_server_core_proc_manager_get_display_list(m_manager, &list);
            return kova_server_core_proc_manager_change_display_settings_sync(m_manager, u"display_2", 800 + i, 600);
        }));
    for (int i = 0; i < 4; ++i) kova_server_core_proc_manager_send_set_display_mapping_notification(u"display_1");
    for (auto& request : requests) EXPECT_EQ(request.get(), 0);
    EXPECT_TRUE(kova_test::wait_until([&] { return m_helper.received().size() == 12; }, 3s));
    for (const received_message& message : m_helper.received()) {
        EXPECT_EQ(message.header.message_ver, KOVA_MESSAGE_VERSION);
        EXPECT_TRUE(message.header.message_id == 301 || message.header.message_id == 311 ||
                    message.header.message_id == 320)
            << message.header.message_id;
    }
    EXPECT_EQ(m_helper.closed_by_core(), 0);
}

// Here the core listens and the helper side connects. Listening on a port that busy already holds
// must fail with -1, and listening again on the first port must return 0.
TEST_F(ProcChannelTest, PassiveModeAcceptsTheHelperOnLoopback) {
    uint16_t port = kova_test::free_port();
    ASSERT_EQ(kova_server_core_proc_manager_listen(m_manager, port), 0);
    EXPECT_TRUE(wait_log("socket listen started, port_num: " + std::to_string(port)));
    kova_test::device_peer busy;  // a port that is taken
    EXPECT_EQ(kova_server_core_proc_manager_listen(m_manager, busy.port()), -1);
    EXPECT_TRUE(wait_log("bind error, error_code: "));
    ASSERT_EQ(kova_server_core_proc_manager_listen(m_manager, port), 0);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A complete display-changed notification is sent right after connecting, as the fake helper
    // would do, so the core should report connected with the two-record list.
    __KOVA_NOTI_DISPLAY_CHANGED notification = {};
    notification.header = {KOVA_MESSAGE_VERSION, KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED, KOVA_MESSAGE_TYPE_NOTIFICATION,
                           1, sizeof(__KOVA_DISPLAY_LIST), 0};
    notification.display_list = m_helper_list;
    ASSERT_EQ(send(fd, &notification, sizeof(notification), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(notification)));
    EXPECT_TRUE(wait_log("socket accepted"));
    EXPECT_TRUE(wait_connected_with_list());
    kova_server_core_proc_manager_close_acceptor(m_manager);
    EXPECT_TRUE(wait_log("socket listen closed"));
    close(fd);
    // The connected state must end once the client socket closes, after the acceptor has already
    // been closed.
    EXPECT_TRUE(kova_test::wait_until([&] { return m_manager->m_proc_state == KOVA_PROC_STATE_DISCONNECTED; }, 3s));
}

TEST_F(ProcChannelTest, CleanupReleasesAWaitingRequest) {
    start_supervision();
    ASSERT_TRUE(wait_connected_with_list());
    // The manager pointer is captured by value, so the blocked call keeps using the manager it
    // started with while cleanup runs on this thread.
    auto waiting = std::async(std::launch::async,
                              [manager = m_manager] { return kova_server_core_proc_manager_set_topology_mode(manager, 1); });
    ASSERT_TRUE(m_helper.wait_received(KOVA_MESSAGE_ID_PROC_SET_TOPOLOGY_MODE, 3s));
    // Cleanup must release the blocked topology request with KOVA_PROC_NO_RESPONSE and clear
    // g_context.m_proc_manager.
    EXPECT_EQ(kova_server_core_proc_manager_cleanup(), 0);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), KOVA_PROC_NO_RESPONSE);
    EXPECT_FALSE(g_context.m_proc_manager);
    EXPECT_EQ(kova_server_core_proc_manager_cleanup(), -1);  // a second one only logs
    EXPECT_TRUE(wait_log("proc_manager not initialized"));
}

}  // namespace
