// The control connection: the session thread sends requests and
// notifications; one reader thread hands each response to the request that
// waits for it (by message id) and books the server's notifications.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_sim_context.h"
#include "device_sim_result.h"
#include "device_sim_wire.h"

class device_sim_control {
public:
    enum class reply_state { answered, timed_out, closed, send_failed };

    device_sim_control(device_sim_fd connection, uint32_t version, device_sim_context& context);
    ~device_sim_control();
    device_sim_control(const device_sim_control&) = delete;
    device_sim_control& operator=(const device_sim_control&) = delete;

    // Starts the reader thread.
    void start();
    // Sends a request and waits up to `timeout` for the response with its id.
    // Call from one thread only (requests go one at a time).
    reply_state request(uint16_t id, const std::vector<uint8_t>& body, std::chrono::milliseconds timeout,
                        device_sim_message* response);
    // Sends a notification; false when the send fails, which is logged as an
    // error unless `failure_is_error` is false (then only as a warning).
    bool notify(uint16_t id, const std::vector<uint8_t>& body, bool failure_is_error = true);
    // The reader has stopped: the server closed, or a read failed.
    bool ended() const;
    bool closed_by_server() const;
    // Half-closes, keeps reading what the server sent before it closes (at
    // most `linger`), then closes and joins the reader.
    void finish(std::chrono::milliseconds linger);
    void fill(device_sim_notice_counts* counts) const;
    // The display the last display-changed notification selected, if any.
    std::optional<std::string> selected_display() const;

private:
    void read_loop();
    void end_reading(int outcome, const std::string& error);
    void route_response(device_sim_message& message);
    void on_notification(const device_sim_message& message);
    void on_display_changed(const device_sim_message& message);
    void on_server_env(const device_sim_message& message);
    void on_analytics(const device_sim_message& message);

    device_sim_fd m_fd;
    const uint32_t m_version;
    device_sim_context& m_context;
    std::thread m_reader;
    std::atomic<bool> m_finishing{false};

    mutable std::mutex m_lock;  // guards everything below
    std::condition_variable m_changed;
    int m_waiting_id = -1;  // id of the request that waits, -1 for none
    bool m_have_response = false;
    device_sim_message m_response;
    bool m_ended = false;
    bool m_closed_by_server = false;
    device_sim_notice_counts m_counts;
};
