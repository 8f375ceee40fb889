// The helper's capture server in-process on a virtual desktop: connection
// events, notifications sent from other threads while requests are served,
// and shutdown with connections open.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "display_capture_server.h"
#include "kova_server_core_proc_protocol.h"
#include "kova_virtual_platform.h"
#include "proc_channel_client.h"

namespace {

using namespace std::chrono_literals;
using kova_test::proc_channel_client;

// Reads the first sizeof(Value) bytes of a body in host byte order. A body shorter than that
// yields a zero-initialized value, so the comparison fails instead of reading past the end.
template <typename Value>
Value body_value(const kova_test::proc_message& message) {
    Value value{};
    if (message.body.size() >= sizeof(value)) std::memcpy(&value, message.body.data(), sizeof(value));
    return value;
}

// Polls the condition every 5 ms and returns true as soon as it holds. After 5 s without it, it
// returns false, so effects that happen on the server's own threads can be awaited.
bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs a display_capture_server over a virtual 1920x1080 platform and records each event its
// callback receives.
class capture_server_test : public ::testing::Test {
protected:
    void SetUp() override {
        platform.set_motion(false);
        server = std::make_unique<display_capture_server>(
            [this](uint32_t event) {
                std::lock_guard<std::mutex> lock(events_lock);
                events.push_back(event);
            },
            std::make_shared<display_capture_producer>(platform, kova_producer_role::helper));
        // Port 0 is passed and a nonzero listen_port is required afterwards, so the tests always
        // use the port the server actually bound.
        ASSERT_EQ(server->start_accept(0), 0);
        ASSERT_NE(server->listen_port(), 0);
    }
    // Every connection is greeted with a display-changed message before anything else. Reading it
    // here keeps it out of the reads that follow.
    void connect(proc_channel_client* client) {
        ASSERT_TRUE(client->connect("127.0.0.1", server->listen_port()));
        auto greeting = client->read_message();
        ASSERT_TRUE(greeting);
        ASSERT_EQ(greeting->header.message_id, KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED);
    }
    // Returns a copy taken under the lock, so callers can compare it while the server keeps
    // appending.
    std::vector<uint32_t> seen_events() {
        std::lock_guard<std::mutex> lock(events_lock);
        return events;
    }

    kova_virtual_platform platform{"1920x1080"};
    std::mutex events_lock;
    std::vector<uint32_t> events;
    std::unique_ptr<display_capture_server> server;
};

TEST_F(capture_server_test, reports_the_first_connection_and_the_last_disconnection) {
    EXPECT_TRUE(server->get_client_session_empty());
    proc_channel_client first, second;
    ASSERT_NO_FATAL_FAILURE(connect(&first));
    ASSERT_NO_FATAL_FAILURE(connect(&second));
    EXPECT_FALSE(server->get_client_session_empty());
    // Each of the two connections produces its own CONNECTED event.
    EXPECT_EQ(seen_events(), (std::vector<uint32_t>{KOVA_PROC_EVENT_CONNECTED, KOVA_PROC_EVENT_CONNECTED}));
    first.close();
    second.close();
    // Exactly one event follows the two closes: the count goes from 2 to 3 and the last is
    // LAST_DISCONNECTED, so closing the first of two connections reports nothing.
    EXPECT_TRUE(eventually([&] { return server->get_client_session_empty(); }));
    EXPECT_TRUE(eventually([&] { return seen_events().size() == 3; }));
    EXPECT_EQ(seen_events().back(), KOVA_PROC_EVENT_LAST_DISCONNECTED);
}

// One expected notification: the message id, the body length in bytes and the value read from the
// start of the body.
struct notification_case {
    uint16_t id;
    uint32_t body_length;
    uint32_t value;
};

TEST_F(capture_server_test, sends_each_notification_kind_with_consecutive_numbers) {
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    // Sends from a thread other than the test's and joins before reading, so all five
    // notifications are already queued on the socket.
    std::thread main_thread([&] {
        server->send_usb_device_changed_notification(KOVA_PROC_USB_DEVICE_ADDED);
        server->send_power_state_changed_notification(2);
        server->send_session_state_changed_notification(7);
        server->send_usb_device_changed_notification(KOVA_PROC_USB_DEVICE_REMOVED);
        server->set_display_state(KOVA_DISPLAY_STATE_OFF);
        server->send_display_changed_notification();
    });
    main_thread.join();
    const notification_case expected[] = {
        {KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED, 4, KOVA_PROC_USB_DEVICE_ADDED},
        {KOVA_MESSAGE_ID_PROC_POWER_STATE_CHANGED, 2, 2},
        {KOVA_MESSAGE_ID_PROC_SESSION_STATE_CHANGED, 4, 7},
        {KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED, 4, KOVA_PROC_USB_DEVICE_REMOVED},
        {KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED, sizeof(__KOVA_DISPLAY_LIST), KOVA_DISPLAY_STATE_OFF},
    };
    // The greeting read in connect took sequence number 1 on this connection, so the first
    // notification here must be 2 and each one after it one higher.
    uint32_t seqnum = 2;
    for (const notification_case& c : expected) {
        SCOPED_TRACE(c.id);
        auto message = client.next_notification();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->header.message_id, c.id);
        EXPECT_EQ(message->header.message_type, KOVA_MESSAGE_TYPE_NOTIFICATION);
        EXPECT_EQ(message->header.message_seqnum, seqnum++);
        ASSERT_EQ(message->body.size(), c.body_length);
        // Two-byte bodies, as for power state, are read as uint16_t; four-byte ones are read as
        // uint32_t.
        uint32_t value = c.body_length == 2 ? body_value<uint16_t>(*message) : body_value<uint32_t>(*message);
        // The first two bytes of the display list are read as a signed 16-bit value, which must
        // equal the state set just before the notification was sent.
        if (c.id == KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED) value = uint32_t(body_value<int16_t>(*message));
        EXPECT_EQ(value, c.value);
    }
}

// Notifications from another thread and responses from the network thread
// share the socket: every message arrives whole and numbered in order.
TEST_F(capture_server_test, notifications_and_responses_interleave_whole) {
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    constexpr int kCount = 40;
    // Sends 40 display-changed notifications while this thread makes 40 requests, so writes from
    // both threads reach the same socket.
    std::thread notifier([&] {
        for (int i = 0; i < kCount; ++i) server->send_display_changed_notification();
    });
    int responses = 0;
    for (int i = 0; i < kCount; ++i) {
        // request keeps any notification that arrives before the matching response in the client's
        // queue, so none is lost for the loop below.
        auto response = client.request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, kova_test::proc_name_body("display_1"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status(), KOVA_PROC_STATUS_OK);
        ++responses;
    }
    notifier.join();
    EXPECT_EQ(responses, kCount);
    // Notifications 2 to 41 must come back each with a full display-list body.
    for (uint32_t seqnum = 2; seqnum < 2 + kCount; ++seqnum) {
        auto notification = client.next_notification();
        ASSERT_TRUE(notification);
        EXPECT_EQ(notification->header.message_seqnum, seqnum);
        EXPECT_EQ(notification->body.size(), sizeof(__KOVA_DISPLAY_LIST));
    }
}

TEST_F(capture_server_test, stops_with_connections_and_captures_open) {
    proc_channel_client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    auto started = client.request(KOVA_MESSAGE_ID_PROC_START_CAPTURE, kova_test::proc_start_capture_body("display_1", 4, 60));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status(), KOVA_PROC_STATUS_OK);
    // Keeps a reference to the producer so it can still be checked after the server is destroyed.
    std::shared_ptr<display_capture_producer> producer = server->get_display_capture_producer();
    // Destroying the server while a connection and its capture are open must close the connection
    // and stop the capture.
    server.reset();
    EXPECT_TRUE(client.wait_closed(5s));
    EXPECT_FALSE(producer->get_capture_context(u"display_1")) << "the connection's capture was stopped";
}

TEST_F(capture_server_test, a_taken_port_cannot_be_listened_on) {
    display_capture_server other([](uint32_t) {}, std::make_shared<display_capture_producer>(platform, kova_producer_role::helper));
    // The second server asks for the port the fixture already listens on, and start_accept must
    // return -1.
    EXPECT_EQ(other.start_accept(server->listen_port()), -1);
}

}  // namespace
