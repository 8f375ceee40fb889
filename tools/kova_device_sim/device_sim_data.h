// The data connection: accepted in the background once connect-port
// succeeded; a reader thread hands frame-data messages to the frame sinks,
// and the session thread sends input records on it.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "device_sim_context.h"
#include "device_sim_frames.h"
#include "device_sim_result.h"
#include "device_sim_wire.h"

class device_sim_data {
public:
    // `frames_target` 0: no limit. `extra_sink` (may be null) sees every
    // frame after the built-in counter, on the data thread.
    device_sim_data(int listener, uint32_t version, uint64_t frames_target, device_sim_frame_sink* extra_sink,
                    device_sim_context& context);
    ~device_sim_data();
    device_sim_data(const device_sim_data&) = delete;
    device_sim_data& operator=(const device_sim_data&) = delete;

    // Starts the thread that accepts the server's data connection and reads it.
    void start();
    bool connected() const { return m_connected; }
    // The frame limit is reached; later frames are not read.
    bool frames_done() const { return m_frames_done; }
    // Sends one data message; false with `error` when the send fails.
    bool send(uint16_t id, const std::vector<uint8_t>& body, std::string* error);
    // Ends accepting and reading and joins the thread.
    void stop();
    void fill(device_sim_stream_stats* stats) const;

private:
    void run();
    void read_loop();
    void on_frame(const device_sim_message& message);
    void end_reading(int outcome, const std::string& error);

    const int m_listener;
    const uint32_t m_version;
    const uint64_t m_frames_target;
    device_sim_frame_sink* const m_extra_sink;
    device_sim_context& m_context;
    device_sim_frame_counter m_counter;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_frames_done{false};
    std::atomic<uint64_t> m_unexpected{0};

    std::mutex m_lock;  // hands the connection between the data thread and stop()
    device_sim_fd m_connection;
};
