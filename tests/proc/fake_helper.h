// A stand-in for the display helper on the proc channel: listens on a free
// loopback port, sends its display list as soon as the core connects, answers
// the display-record (310), display-list (311) and display-settings (320)
// requests as the helper does, and leaves every other request unanswered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "device_peer.h"
#include "kova_server_core_device_protocol.h"

namespace kova_test {

class fake_helper {
public:
    explicit fake_helper(const __KOVA_DISPLAY_LIST& list);
    ~fake_helper();
    fake_helper(const fake_helper&) = delete;
    fake_helper& operator=(const fake_helper&) = delete;

    uint16_t port() const { return m_port; }
    // The list of later answers and notifications.
    void set_list(const __KOVA_DISPLAY_LIST& list);
    // Sends a notification on the current connection (numbered per connection
    // from 1, as the helper does); false without one.
    bool notify(uint16_t id, const void* body, uint32_t length);
    bool notify_display_changed();  // 300 with the current list
    bool send_raw(const void* data, size_t length);
    // Ends the current connection from this side.
    void drop_connection();
    // While false, connections wait in the listen queue unanswered.
    void set_accepting(bool accepting) { m_accepting = accepting; }

    int connections() const { return m_connections; }
    int closed_by_core() const { return m_closed_by_core; }
    // Every message the core sent, in order.
    std::vector<received_message> received() const;
    // The first message with this id, waiting up to `timeout`.
    std::optional<received_message> wait_received(uint16_t id, std::chrono::milliseconds timeout) const;

private:
    void run();
    void accept_connection();
    bool read_message(int connection, received_message* message);
    void answer(const received_message& request);
    bool send_locked(const void* data, size_t length);
    bool send_message(uint16_t id, uint16_t type, uint32_t seqnum, uint32_t status, const void* body, uint32_t length);

    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_accepting{true};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_closed_by_core{0};
    mutable std::mutex m_lock;  // guards everything below
    int m_connection = -1;      // closed only by the serving thread
    bool m_dropping = false;
    uint32_t m_notification_seqnum = 1;
    __KOVA_DISPLAY_LIST m_list;
    std::vector<received_message> m_received;
    std::thread m_thread;
};

}  // namespace kova_test
