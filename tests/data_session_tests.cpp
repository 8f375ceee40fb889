/*
 * Drives the server core's control and data sessions end to end against scripted device peers,
 * then checks what reaches the device, the event sink, the client's stored fields and the log.
 * DataSessionTest installs a recording event sink, starts the core and attaches a client whose
 * control port is one device_peer. Once the server has connected to it, the fixture sends a
 * CONNECT_PORT request naming the second peer's port, so the server connects its data port there
 * too. Each test then pushes notifications on the control connection or records on the data
 * connection and waits for the result. The ServerEnv and Catalogue tests call the record builders
 * and the frame counter directly, with no session.
 */
#include <cstring>
#include <future>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core_fixture.h"
#include "device_peer.h"
#include "kova_logger.h"
#include "kova_platform_events.h"
#include "kova_server_core_capture.h"
#include "kova_server_core_server_env.h"

namespace {

using namespace std::chrono_literals;

// A 16-bit text field of a packed record as 8-bit text.
#define text_of(field) CVDebugTraceW2A(kova_read_text16(field, KOVA_TEXT16_UNITS(field)).c_str())
using kova_test::device_peer;

// A client connected on both ports to scripted device peers, in state 3.
class DataSessionTest : public kova_test::core_fixture {
protected:
    void SetUp() override {
        // The sink is set before the core starts and removed in TearDown only after the core has
        // stopped, so it covers the core's whole life.
        kova_event_sink_set(m_events);
        core_fixture::SetUp();
        m_client = attach_client(m_control.port());
        kova_server_core_client_create_connect_control_port_thread(m_client, KOVA_CLIENT_TARGET_TYPE_USB);
        ASSERT_TRUE(m_control.accept(5s));
        // The data peer's port goes in the third field; the server must answer with a CONNECT_PORT
        // message on control within 3 s, and the data peer must then accept within 5 s.
        __KOVA_CONNECT_PORT port = {0, 0, m_data.port()};
        m_control.send_request(KOVA_MESSAGE_ID_CONNECT_PORT, &port, sizeof(port));
        ASSERT_TRUE(m_control.receive_id(KOVA_MESSAGE_ID_CONNECT_PORT, 3s));
        ASSERT_TRUE(m_data.accept(5s));
    }
    // Notifications always travel on the control connection; data records go on the data
    // connection, with a type the caller may override to test refusals.
    void notify(uint16_t id, const void* body = nullptr, uint32_t length = 0) {
        m_control.send(KOVA_MESSAGE_VERSION, id, KOVA_MESSAGE_TYPE_NOTIFICATION, body, length);
    }
    void send_data(uint16_t id, const void* body, uint32_t length, uint16_t type = KOVA_MESSAGE_TYPE_DATA) {
        m_data.send(KOVA_MESSAGE_VERSION, id, type, body, length);
    }

    void TearDown() override {
        core_fixture::TearDown();
        kova_event_sink_set(nullptr);
    }

    // Types of the events posted so far, once there are at least `count`.
    std::vector<int> posted_types(size_t count) {
        // The wait's result is ignored: after 5 s the types seen so far are returned anyway, so a
        // short list fails the caller's comparison instead of hanging.
        kova_test::wait_until([&] { return m_events->events().size() >= count; }, 5s);
        std::vector<int> types;
        for (const kova_event& event : m_events->events()) types.push_back(event.type);
        return types;
    }

    std::shared_ptr<kova_recording_event_sink> m_events = std::make_shared<kova_recording_event_sink>();
    device_peer m_control, m_data;
    kova_client_ptr m_client;
};

TEST_F(DataSessionTest, ConnectCompleteSendsServerEnvironmentAndOneKeepAliveASecond) {
    notify(KOVA_MESSAGE_ID_CONNECT_COMPLETE);
    auto env = m_control.receive_id(KOVA_MESSAGE_ID_SERVER_ENV_INFO, 3s);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->header.message_type, KOVA_MESSAGE_TYPE_NOTIFICATION);
    ASSERT_EQ(env->body.size(), sizeof(__KOVA_SERVER_ENV_INFO));
    __KOVA_SERVER_ENV_INFO record;
    std::memcpy(&record, env->body.data(), sizeof(record));
    EXPECT_EQ(text_of(record.version), "V4.6.1R");
    EXPECT_EQ(text_of(record.os).rfind("Linux ", 0), 0u);
    EXPECT_EQ(+record.platform, 2u);
    EXPECT_EQ(state(m_client), KOVA_CLIENT_STATE_CONNECT_COMPLETE);

    // Counting over 3.5 s at one keep-alive a second gives 3 or 4; the upper bound of 5 leaves
    // slack, and a second keep-alive thread would push the count past it. Nothing else may arrive
    // on control meanwhile.
    notify(KOVA_MESSAGE_ID_CONNECT_COMPLETE);  // refused in state 4: no second keep-alive thread
    EXPECT_TRUE(wait_log("Prev client state is not connected : 4"));
    int keep_alives = 0, others = 0;
    auto until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < until) {
        auto message = m_control.receive(100ms);
        if (!message) continue;
        if (message->header.message_id == KOVA_MESSAGE_ID_KEEP_ALIVE && message->header.message_length == 0)
            ++keep_alives;
        else
            ++others;
    }
    EXPECT_GE(keep_alives, 3);
    EXPECT_LE(keep_alives, 5);
    EXPECT_EQ(others, 0);
}

// A key frame at a tablet's native resolution may pass 8 MiB, the bound of
// what may wait for a port: it reaches the tablet whole all the same.
TEST_F(DataSessionTest, AFrameMessageOverEightMebibytesReachesTheDevice) {
    // 2732 × 2048 × 4 = 22,380,544 bytes of pixels, more than the 9,449,529-byte packet built
    // below.
    m_client->m_display_info.aw = 2732;  // a large tablet's own resolution
    m_client->m_display_info.ah = 2048;
    m_client->m_display_info.pixelbytes = 4;
    ASSERT_EQ(kova_server_core_proc_manager_create_transfer_buffer(m_client), 0);
    m_client->m_packet.reset(av_packet_alloc());
    // 9 << 20 is 9,437,184; adding 12345 gives 9,449,529 bytes, over 8 MiB (8,388,608) by more
    // than a mebibyte.
    const int kPacketSize = (9 << 20) + 12345;
    ASSERT_EQ(av_new_packet(m_client->m_packet.get(), kPacketSize), 0);
    std::memset(m_client->m_packet->data, 0x5a, kPacketSize);

    // The transfer runs on its own thread because a 9 MiB write blocks until the peer reads;
    // receiving here on the test thread lets it drain.
    std::future<int> sent = std::async(std::launch::async, [&] { return kova_proc_manager_transfer_frame_buffer(m_client); });
    auto frame = m_data.receive(30s);
    ASSERT_TRUE(frame) << "no frame reached the device";
    EXPECT_EQ(frame->header.message_id, KOVA_MESSAGE_ID_FRAME_DATA);
    // The body is the frame-data record followed by the packet, so the exact size and the trailing
    // 0x5a show the packet arrived whole; the transfer's return must match the full message size,
    // and the data socket must stay open.
    ASSERT_EQ(frame->body.size(), sizeof(__KOVA_FRAME_DATA) + kPacketSize);
    EXPECT_EQ(frame->body.back(), 0x5a);
    EXPECT_EQ(sent.get(), static_cast<int>(kova_frame_data_message_size(kPacketSize)));
    EXPECT_TRUE(m_client->m_target.m_client_socket.m_data_socket->is_open());
    EXPECT_EQ(log_count("more than"), 0u) << "refused at a write bound";
}

TEST_F(DataSessionTest, TimingIsStored) {
    // The checks expect the second field stored in m_timing_2, the third in m_spt and the fourth
    // in m_dpt.
    __KOVA_TIMING_INFO timing = {1, 2, 16, 17};
    notify(KOVA_MESSAGE_ID_TIMING_INFO, &timing, sizeof(timing));
    // Control messages are handled in order, so once the log line for the unknown id 55 appears,
    // both timing notifications have been handled, and the short one must not have changed the
    // stored values.
    notify(KOVA_MESSAGE_ID_TIMING_INFO, &timing, 8);  // short: refused
    notify(55);
    EXPECT_TRUE(wait_log("unknown notification, message_ver: 13, message_id: 55"));
    EXPECT_EQ(m_client->m_spt, 16u);
    EXPECT_EQ(m_client->m_dpt, 17u);
    EXPECT_EQ(m_client->m_timing_2, 2u);
}

TEST_F(DataSessionTest, InputRecordsReachTheInputEntryPoints) {
    __KOVA_STYLUS_EVENT stylus = {1, 1, 16384, 16384, 2048, -100, 200};
    send_data(KOVA_MESSAGE_ID_STYLUS_EVENT, &stylus, sizeof(stylus));
    // A pen touching down: proximity, tablet point and mouse down.
    EXPECT_EQ(posted_types(3), (std::vector<int>{24, 5, 1}));
    // Cleared so that the key checks below count only events posted after the stylus.
    m_events->clear();
    __KOVA_TOUCH_EVENT touch = {1, {{0, 1, 7, 100, 200}, {}}};
    send_data(KOVA_MESSAGE_ID_TOUCH_EVENT, &touch, sizeof(touch));
    // One finger is only sampled until the gesture is known.
    EXPECT_TRUE(kova_test::wait_until(
        [&] {
            // The sampling count is guarded by the data reader's input lock, so this read takes
            // the same lock.
            std::lock_guard<std::mutex> lock(m_client->m_input_lock);  // the data reader's
            return m_client->m_touch_sampling_count == 1;
        },
        5s));
    // The Shift modifier becomes its own key-down event ahead of the key in the first slot.
    __KOVA_KEYBOARD_EVENT key = {KOVA_KEY_MODIFIER_SHIFT, 0, {4, 0, 0, 0, 0, 0}, 0};
    send_data(KOVA_MESSAGE_ID_KEYBOARD_EVENT, &key, sizeof(key));
    std::vector<kova_event> keys;
    kova_test::wait_until([&] { return (keys = m_events->events()).size() >= 2; }, 5s);
    ASSERT_EQ(keys.size(), 2u);  // nothing from the touch
    EXPECT_EQ(keys[0].key_code, 56);  // Shift, then 'a'
    EXPECT_TRUE(keys[0].key_down);
    EXPECT_EQ(keys[1].key_code, 0);
    EXPECT_TRUE(keys[1].key_down);
}

// Of four data messages, only the last, a well-formed key release, may post an event; a frame-data
// message from the device, a 4-byte stylus record and a keyboard id sent as a notification must
// each be refused. The port is read in order, so once the key event is posted, the three refusals
// must already be logged exactly once each.
TEST_F(DataSessionTest, UnexpectedDataMessagesAreLoggedAndSkipped) {
    uint8_t frame[10] = {};
    send_data(KOVA_MESSAGE_ID_FRAME_DATA, frame, sizeof(frame));
    send_data(KOVA_MESSAGE_ID_STYLUS_EVENT, frame, 4);  // short record
    send_data(KOVA_MESSAGE_ID_KEYBOARD_EVENT, frame, 9, KOVA_MESSAGE_TYPE_NOTIFICATION);
    __KOVA_KEYBOARD_EVENT key = {0, 0, {5, 0, 0, 0, 0, 0}, 1};
    send_data(KOVA_MESSAGE_ID_KEYBOARD_EVENT, &key, sizeof(key));
    posted_types(1);
    ASSERT_EQ(m_events->events().size(), 1u);  // only the key: the short stylus record never got through
    EXPECT_EQ(m_events->events()[0].key_code, 11);  // 'b' released
    EXPECT_FALSE(m_events->events()[0].key_down);
    EXPECT_EQ(log_count("unknown message id : 102"), 1u);
    EXPECT_EQ(log_count("Unknown message type : 2, target_type: 1"), 1u);
    EXPECT_EQ(log_count("message_id: 100, message_length: 4 is shorter than its 13-byte record, refused"), 1u);
}

// The device closing its end of the data connection is logged, but the client stays CONNECTED.
TEST_F(DataSessionTest, DataPortErrorIsOnlyLogged) {
    m_data.close_connection();
    EXPECT_TRUE(wait_log("data port read error, serial_number: SERIAL-1"));
    EXPECT_EQ(state(m_client), KOVA_CLIENT_STATE_CONNECTED);
}

TEST_F(DataSessionTest, NotificationsToTheDevice) {
    // One primary display; the list sent to a client of this app type must mark it selected.
    set_display_list({{u"DP-1", true}});
    m_client->m_client_info.client_app_type = KOVA_CLIENT_APP_TYPE_SLATEWORK;
    kova_server_core_client_send_display_changed_notification(m_client, false);
    auto changed = m_control.receive_id(KOVA_MESSAGE_ID_DISPLAY_CHANGED, 3s);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->body.size(), sizeof(__KOVA_DISPLAY_LIST));
    __KOVA_DISPLAY_LIST list;
    std::memcpy(&list, changed->body.data(), sizeof(list));
    EXPECT_EQ(+list.display_info[0].selected, 1);

    kova_server_core_client_send_framerate_analystics_notification(m_client, 30);
    auto analytics = m_control.receive_id(KOVA_MESSAGE_ID_ANALYTICS, 3s);
    ASSERT_TRUE(analytics);
    // The body is compared byte for byte; the rate 30 passed above appears as its seventh byte.
    const std::vector<uint8_t> expected = {1, 0, 2, 0, 0, 0, 30, 0};
    EXPECT_EQ(analytics->body, expected);
    EXPECT_TRUE(wait_log("KOVA_MESSAGE_ID_ANALYTICS send success"));
}

// Each field is cut to fit its record: "6.1.0-18-amd64" becomes "Linux 6.1.0", "de_DE.UTF-8"
// becomes "de-DE", 200 CPU characters become 128, and 16 GiB plus 12345 bytes reads as "16 GB".
// The reserved bytes must all be zero.
TEST(ServerEnv, RecordFieldsAreCutToTheirCapacity) {
    kova_server_env_facts facts;
    facts.kernel_release = "6.1.0-18-amd64";
    facts.locale = "de_DE.UTF-8";
    facts.cpu_name = std::string(200, 'c');
    facts.memory_bytes = (16ull << 30) + 12345;
    __KOVA_SERVER_ENV_INFO record;
    kova_server_env_build(facts, &record);
    EXPECT_EQ(text_of(record.os), "Linux 6.1.0");
    EXPECT_EQ(text_of(record.language), "de-DE");
    EXPECT_EQ(+record.cpu_length, 128u);
    EXPECT_EQ(text_of(record.cpu), std::string(128, 'c'));
    EXPECT_EQ(text_of(record.memory), "16 GB");
    EXPECT_EQ(+record.platform, 2u);
    const uint8_t* reserved = record.reserved;
    EXPECT_TRUE(std::all_of(reserved, reserved + sizeof(record.reserved), [](uint8_t b) { return b == 0; }));
}

TEST(ServerEnv, VersionAndLanguageTexts) {
    // Only the first three comma parts are used: "4,6,1,7" drops the 7, and a single part "5"
    // gives "V5R". For locales, the territory follows a hyphen, the encoding and @modifier are
    // dropped, and "C", "POSIX" or empty fall back to "en-US".
    EXPECT_EQ(kova_server_env_version_text("4,6,1"), "V4.6.1R");
    EXPECT_EQ(kova_server_env_version_text("4,6,1,7"), "V4.6.1R");
    EXPECT_EQ(kova_server_env_version_text("5"), "V5R");
    struct {
        const char* locale;
        const char* language;
    } cases[] = {{"en_US.UTF-8", "en-US"}, {"fr_CA", "fr-CA"}, {"ja", "ja"}, {"C", "en-US"}, {"", "en-US"},
                 {"sr_RS@latin", "sr-RS"}, {"POSIX", "en-US"}};
    for (const auto& c : cases) EXPECT_EQ(kova_server_env_language(c.locale), c.language) << c.locale;
}

// The counter never yields 0: after 0, and after the 32-bit maximum, the next value is 1.
TEST(Catalogue, FrameCounterWrapsToOne) {
    EXPECT_EQ(kova_next_frame_seqnum(0), 1u);
    EXPECT_EQ(kova_next_frame_seqnum(41), 42u);
    EXPECT_EQ(kova_next_frame_seqnum(4294967295u), 1u);
}

}  // namespace
