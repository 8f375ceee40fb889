// kova_server_proc as a program on the virtual desktop, spoken to over the
// proc channel on loopback. The helper is one per machine: these tests run
// one at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "display_capture_producer.h"
#include "kova_server_core_proc_helper.h"
#include "kova_server_core_proc_protocol.h"
#include "kova_procfs.h"
#include "kova_tcp_peer.h"
#include "proc_channel_client.h"
#include "test_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using kova_test::proc_channel_client;
using kova_test::proc_message;

// The helper binary, found in the KOVA_BIN_DIR directory.
const std::string kHelper = std::string(KOVA_BIN_DIR) + "/kova_server_proc";
// One 1920x1080 frame at four bytes per pixel: 1920 × 1080 × 4 = 8,294,400 bytes, the size
// display_1 must deliver.
const size_t kFrameBytes = 1920u * 1080u * 4u;

// Reads a Value at a byte offset of the body. If the offset plus its size passes the end, the zero
// value is returned; for example, a uint32_t at offset 4 needs a body of at least 8 bytes.
template <typename Value>
Value body_value(const proc_message& message, size_t offset) {
    Value value{};
    if (offset + sizeof(value) <= message.body.size()) std::memcpy(&value, message.body.data() + offset, sizeof(value));
    return value;
}

// Copies the body into a display list only when its size matches exactly. Any other size gives an
// all-zero list, so the counts checked afterwards fail.
__KOVA_DISPLAY_LIST list_of(const proc_message& message) {
    __KOVA_DISPLAY_LIST list = {};
    if (message.body.size() == sizeof(list)) std::memcpy(&list, message.body.data(), sizeof(list));
    return list;
}

// Starts a fresh helper program for each test, with its own data directory, screen file and port
// passed through environment variables.
class helper_program : public ::testing::Test {
protected:
    void SetUp() override {
        // One helper per machine: another one (of another build or test run) would make ours exit at once.
        kova_test::end_programs_at(kHelper);  // left by an earlier test of this build
        // Waits up to 15 s for every process of that name to be gone. One that stays makes the
        // test skip rather than fail.
        if (!kova_test::wait_until([] { return !is_process_running("kova_server_proc"); }, 15s))
            GTEST_SKIP() << "another kova_server_proc runs on this machine";
        // Two virtual screens: display_1 at 1920x1080 and display_2 from 1280x800@2.
        kova_test::write_text(m_dir.file("screens"), "1920x1080,1280x800@2");
        // The variables are set before the program is started, so the helper starts with them. The
        // guards are kept in m_env for the whole test.
        m_env.push_back(std::make_unique<kova_test::scoped_env>("KOVA_DATA_DIR", m_dir.path()));
        m_env.push_back(std::make_unique<kova_test::scoped_env>("KOVA_PLATFORM", "virtual"));
        m_env.push_back(std::make_unique<kova_test::scoped_env>("KOVA_VIRTUAL_SCREENS", "@" + m_dir.file("screens")));
        m_env.push_back(std::make_unique<kova_test::scoped_env>("KOVA_PROC_PORT", std::to_string(m_port)));
        m_helper = std::make_unique<kova_test::program>(std::vector<std::string>{kHelper}, m_dir.file("helper.out"));
    }

    // Connects (retrying while the helper starts) and takes the greeting display list.
    void connect(proc_channel_client* client, proc_message* greeting = nullptr) {
        // Each attempt is a new connect, which first closes the socket of the failed one. The wait
        // gives up after 10 s.
        ASSERT_TRUE(kova_test::wait_until([&] { return client->connect("127.0.0.1", m_port); }, 10s))
            << "the helper does not listen on port " << m_port;
        auto first = client->read_message();
        ASSERT_TRUE(first) << "no display list after connecting";
        // The greeting is copied out only when the caller asks for it; otherwise it is just
        // consumed.
        if (greeting) *greeting = *first;
    }

    kova_test::temp_dir m_dir;
    // A port taken at construction; SetUp exports it as KOVA_PROC_PORT.
    uint16_t m_port = kova_test::free_port();
    std::vector<std::unique_ptr<kova_test::scoped_env>> m_env;
    // Declared last, so it is destroyed first, before the environment guards and the directory.
    std::unique_ptr<kova_test::program> m_helper;
};

TEST_F(helper_program, greets_every_connection_with_the_display_list) {
    proc_channel_client client;
    proc_message greeting;
    ASSERT_NO_FATAL_FAILURE(connect(&client, &greeting));
    EXPECT_EQ(greeting.header.message_ver, KOVA_MESSAGE_VERSION);
    EXPECT_EQ(greeting.header.message_id, KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED);
    EXPECT_EQ(greeting.header.message_type, KOVA_MESSAGE_TYPE_NOTIFICATION);
    EXPECT_EQ(greeting.header.message_seqnum, 1u);
    ASSERT_EQ(greeting.body.size(), sizeof(__KOVA_DISPLAY_LIST));
    __KOVA_DISPLAY_LIST list = list_of(greeting);
    // Two displays match the two entries of the screens file. The unary plus turns a narrow field
    // into an int, so it compares and prints as a number.
    EXPECT_EQ(+list.display_info_count, 2);
    EXPECT_EQ(+list.display_state, KOVA_DISPLAY_STATE_ON);

    // A second connection, open at the same time, gets its own greeting.
    proc_channel_client second;
    proc_message second_greeting;
    ASSERT_NO_FATAL_FAILURE(connect(&second, &second_greeting));
    EXPECT_EQ(second_greeting.header.message_seqnum, 1u) << "each connection numbers its own notifications";
}

TEST_F(helper_program, a_second_instance_exits_with_255_and_the_first_keeps_serving) {
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    // A second helper started while the first is serving must end with status 255 within 10 s. The
    // first must still answer a request afterwards.
    kova_test::program second({kHelper}, m_dir.file("second.out"));
    EXPECT_EQ(second.wait(10s), 255);
    auto list = client.request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST, {});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status(), KOVA_PROC_STATUS_OK);
}

// One request and what its response must carry: the status and the body length in bytes.
struct request_case {
    const char* label;
    uint16_t id;
    std::vector<uint8_t> body;
    uint32_t status;
    size_t body_length;
};

TEST_F(helper_program, answers_display_requests) {
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    // Unknown displays, and buffer, stop and start requests that fail, still get a response, only
    // with a status other than OK. The two display-info cases return bodies of the same length
    // either way.
    const request_case cases[] = {
        {"known display", KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, kova_test::proc_name_body("display_2"), 0, 1242},
        {"unknown display", KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, kova_test::proc_name_body("display_9"), 9, 1242},
        {"display list", KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST, {}, 0, 12425},
        {"display settings", KOVA_MESSAGE_ID_DISPLAY_CHANGE_DISPLAY_SETTINGS,
         kova_test::proc_display_settings_body("display_1", 1280, 720), 0, 0},
        {"buffer before any start", KOVA_MESSAGE_ID_PROC_GET_DISPLAY_BUFFER, kova_test::proc_name_body("display_1", 1), 1,
         0},
        {"stop of nothing", KOVA_MESSAGE_ID_PROC_STOP_CAPTURE, kova_test::proc_name_body("display_1", 1), 1, 0},
        {"start of an unknown display", KOVA_MESSAGE_ID_PROC_START_CAPTURE,
         kova_test::proc_start_capture_body("display_9", 1, 60), 1, 0},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.label);
        auto response = client.request(c.id, c.body);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->header.message_type, KOVA_MESSAGE_TYPE_RESPONSE);
        EXPECT_EQ(response->status(), c.status);
        EXPECT_EQ(response->body.size(), c.body_length);
    }
    // The unknown display's 1242-byte body is all zeros, while display_2's record holds its own
    // width and id.
    auto unknown = client.request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, kova_test::proc_name_body("display_9"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->body, std::vector<uint8_t>(1242, 0)) << "an unknown display's record is zero";
    auto known = client.request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, kova_test::proc_name_body("display_2"));
    ASSERT_TRUE(known);
    // display_2 is declared as 1280x800@2, and its width is expected as 2560, twice 1280.
    EXPECT_EQ(body_value<int32_t>(*known, offsetof(__KOVA_DISPLAY_INFO, width)), 2560);
    EXPECT_EQ(body_value<uint32_t>(*known, offsetof(__KOVA_DISPLAY_INFO, display_id)), 2u);
}

TEST_F(helper_program, leaves_the_topology_request_unanswered) {
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    // Sends the topology request and then, without waiting, a display-list request. send_request
    // returns 0 only when sending fails.
    ASSERT_NE(client.send_request(KOVA_MESSAGE_ID_PROC_SET_TOPOLOGY_MODE, {1}), 0u);
    uint32_t list_seqnum = client.send_request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST, {});
    // The first message read must be the display-list response with its own sequence number, so
    // nothing was sent for the topology request in between.
    auto next = client.read_message();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->header.message_id, KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST) << "no answer to 319 came first";
    EXPECT_EQ(next->header.message_seqnum, list_seqnum);
}

TEST_F(helper_program, serves_frames_between_start_and_stop) {
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    // Starts a capture of display_1 under filemap id 7 at a frame rate of 60. The response carries
    // no body.
    auto started = client.request(KOVA_MESSAGE_ID_PROC_START_CAPTURE, kova_test::proc_start_capture_body("display_1", 7, 60));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status(), KOVA_PROC_STATUS_OK);
    EXPECT_TRUE(started->body.empty());

    // The frame comes after a header of KOVA_FILEMAP_HEADER_SIZE bytes, and that header records
    // the 8,294,400 frame bytes at KOVA_FILEMAP_FRAME_BYTES_OFFSET.
    auto frame = client.request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_BUFFER, kova_test::proc_name_body("display_1", 7));
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->status(), KOVA_PROC_STATUS_OK);
    ASSERT_EQ(frame->body.size(), KOVA_FILEMAP_HEADER_SIZE + kFrameBytes);
    EXPECT_EQ(body_value<uint32_t>(*frame, KOVA_FILEMAP_FRAME_BYTES_OFFSET), kFrameBytes);
    auto info = client.request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, kova_test::proc_name_body("display_1"));
    ASSERT_TRUE(info);
    // The first bytes of the header equal the display-info record of the same display.
    EXPECT_TRUE(std::equal(info->body.begin(), info->body.end(), frame->body.begin())) << "the header starts with the record";

    // A buffer request with filemap id 8, which nobody started, gets FILEMAP_NOT_FOUND and no
    // body.
    auto other = client.request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_BUFFER, kova_test::proc_name_body("display_1", 8));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status(), KOVA_PROC_STATUS_FILEMAP_NOT_FOUND);
    EXPECT_TRUE(other->body.empty());

    auto stopped = client.request(KOVA_MESSAGE_ID_PROC_STOP_CAPTURE, kova_test::proc_name_body("display_1", 7));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status(), KOVA_PROC_STATUS_OK);
    // After the stop, the same request with id 7 fails with FAILED, not with FILEMAP_NOT_FOUND.
    auto after = client.request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_BUFFER, kova_test::proc_name_body("display_1", 7));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status(), KOVA_PROC_STATUS_FAILED) << "no display is current after a stop";
}

TEST_F(helper_program, closing_a_connection_stops_its_captures) {
    proc_channel_client owner;
    proc_channel_client watcher;
    ASSERT_NO_FATAL_FAILURE(connect(&owner));
    ASSERT_NO_FATAL_FAILURE(connect(&watcher));
    // The owner starts the capture, and the watcher, a second connection, reads its buffer by the
    // same filemap id 5.
    auto started = owner.request(KOVA_MESSAGE_ID_PROC_START_CAPTURE, kova_test::proc_start_capture_body("display_1", 5, 30));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status(), KOVA_PROC_STATUS_OK);
    auto shared = watcher.request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_BUFFER, kova_test::proc_name_body("display_1", 5));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->status(), KOVA_PROC_STATUS_OK);

    owner.close();
    // The capture may end some time after the owner's close, so the watcher retries for up to 5 s
    // until the id is no longer found.
    EXPECT_TRUE(kova_test::wait_until(
        [&] {
            auto response =
                watcher.request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_BUFFER, kova_test::proc_name_body("display_1", 5));
            return response && response->status() == KOVA_PROC_STATUS_FILEMAP_NOT_FOUND;
        },
        5s));
}

TEST_F(helper_program, refuses_short_requests_and_keeps_serving) {
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    // Each length is below what the matching builder of proc_channel_client.cpp produces: 512
    // bytes for a name, 516 for a name and an id, 518 for a start and 520 for settings. The last
    // case sends no body.
    const std::pair<uint16_t, size_t> short_requests[] = {
        {KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, 511},   {KOVA_MESSAGE_ID_PROC_GET_DISPLAY_BUFFER, 512},
        {KOVA_MESSAGE_ID_PROC_START_CAPTURE, 516},      {KOVA_MESSAGE_ID_PROC_STOP_CAPTURE, 515},
        {KOVA_MESSAGE_ID_DISPLAY_CHANGE_DISPLAY_SETTINGS, 519}, {KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, 0},
    };
    for (const auto& [id, length] : short_requests) {
        SCOPED_TRACE(id);
        // Every body is cut from a full 518-byte start body, so its leading bytes still hold the
        // display name.
        std::vector<uint8_t> body = kova_test::proc_start_capture_body("display_1", 3, 60);
        body.resize(length);
        auto response = client.request(id, body);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status(), KOVA_PROC_STATUS_REQUEST_TOO_SHORT);
        EXPECT_TRUE(response->body.empty());
    }
    // Stopping filemap 3 fails, so the truncated start request that carried that id started no
    // capture.
    auto stop = client.request(KOVA_MESSAGE_ID_PROC_STOP_CAPTURE, kova_test::proc_name_body("display_1", 3));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status(), KOVA_PROC_STATUS_FAILED) << "the short start started nothing";
    auto list = client.request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST, {});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status(), KOVA_PROC_STATUS_OK);
}

TEST_F(helper_program, closes_a_connection_that_announces_an_oversized_body) {
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    // Announces a 2 MiB body (2 × 1024 × 1024 = 2,097,152 bytes) but sends only the header. The
    // helper must close the connection without waiting for the body, and a new connection must
    // still be greeted.
    __KOVA_MESSAGE_HEADER header =
        kova_test::proc_request_header(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, 99, 2 * 1024 * 1024);
    ASSERT_TRUE(client.send_bytes(&header, sizeof(header)));
    EXPECT_TRUE(client.wait_closed(5s));
    proc_channel_client next;
    ASSERT_NO_FATAL_FAILURE(connect(&next));
}

// The listening socket itself says where it can be reached: only 127.0.0.1.
TEST_F(helper_program, listens_on_loopback_only) {
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    std::vector<kova_tcp_listener> listeners = kova_tcp_listeners(m_port);
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].address, "127.0.0.1");
    EXPECT_EQ(kova_procfs_socket_owner(listeners[0].socket.inode), m_helper->pid());
}

// A peer that sends a request and closes at once leaves a socket nobody holds
// (shown as root's): such connections are refused, and no request of theirs runs.
TEST_F(helper_program, connect_send_close_bursts_from_another_user_are_never_served) {
    // Switching to another user needs root; otherwise the test is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Waits for the listener to appear without connecting, so the only connections before the
    // counts are the 60 of the burst.
    ASSERT_TRUE(kova_test::wait_until([&] { return !kova_tcp_listeners(m_port).empty(); }, 10s));
    constexpr int kConnections = 60;
    __KOVA_MESSAGE_HEADER header =
        kova_test::proc_request_header(KOVA_MESSAGE_ID_PROC_START_CAPTURE, 7, sizeof(__KOVA_REQ_START_CAPTURE));
    std::vector<uint8_t> body = kova_test::proc_start_capture_body("display_1", 5, 60);
    // The message is the header and the 518-byte start body in one buffer. It is sent whole on
    // each of the 60 connections made as nobody, and connect_send_close_as_nobody must return 0.
    std::vector<uint8_t> message(reinterpret_cast<const uint8_t*>(&header),
                                 reinterpret_cast<const uint8_t*>(&header) + sizeof(header));
    message.insert(message.end(), body.begin(), body.end());
    ASSERT_EQ(kova_test::connect_send_close_as_nobody(m_port, message, kConnections), 0);
    // Counts the helper's log lines that contain a text. The log is kova_server_proc-0.log in the
    // data directory.
    auto count = [&](const std::string& text) {
        size_t found = 0;
        for (const std::string& line : kova_test::read_lines(m_dir.file("kova_server_proc-0.log")))
            if (line.find(text) != std::string::npos) ++found;
        return found;
    };
    // All 60 connections must be logged as refused within 10 s, and none as an accepted socket, so
    // no start request of theirs ran.
    EXPECT_TRUE(kova_test::wait_until([&] { return count("connection refused, address") >= kConnections; }, 10s))
        << count("connection refused, address") << " of " << kConnections << " refused";
    EXPECT_EQ(count("socket accepted, address"), 0u);
    // Prints how many refusals gave each logged reason; the figures are not checked.
    std::printf("[ figure   ] refused: %zu already closed, %zu live and of another user\n",
                count("is not live and established"), count("is neither ours"));
    proc_channel_client after;
    ASSERT_NO_FATAL_FAILURE(connect(&after)) << "our own user is still served";
}

TEST_F(helper_program, refuses_peers_of_another_user) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    // The child switches to user and group 65534 and connects. Only its exit status carries the
    // result back to the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As nobody: the helper closes the connection without a word.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        proc_channel_client stranger;
        if (!stranger.connect("127.0.0.1", m_port)) _exit(3);
        // Exits with 0 only when the helper closed the connection within 5 s.
        _exit(stranger.wait_closed(5s) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: served, 2: cannot switch user, 3: cannot connect";
    proc_channel_client after;
    ASSERT_NO_FATAL_FAILURE(connect(&after)) << "the acceptor keeps accepting";
}

TEST_F(helper_program, reports_a_reconfiguration_to_every_connection) {
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    // The screens file is rewritten to one display and SIGUSR1 is sent. The helper must then send
    // a display-changed notification, numbered 2 after the greeting.
    kova_test::write_text(m_dir.file("screens"), "1920x1080");
    ASSERT_EQ(kill(m_helper->pid(), SIGUSR1), 0);
    auto notification = client.next_notification(10s);
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->header.message_id, KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED);
    EXPECT_EQ(notification->header.message_seqnum, 2u);
    // Built after the change: the list shows the new layout.
    __KOVA_DISPLAY_LIST list = list_of(*notification);
    EXPECT_EQ(+list.display_info_count, 1);
}

TEST_F(helper_program, ends_with_status_0_on_sigterm) {
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    // A capture is left running when SIGTERM arrives. The helper must still end with status 0
    // within 10 s and close the connection.
    auto started = client.request(KOVA_MESSAGE_ID_PROC_START_CAPTURE, kova_test::proc_start_capture_body("display_2", 1, 60));
    ASSERT_TRUE(started);
    ASSERT_EQ(kill(m_helper->pid(), SIGTERM), 0);
    EXPECT_EQ(m_helper->wait(10s), 0);
    EXPECT_TRUE(client.wait_closed(2s));
}

}  // namespace
