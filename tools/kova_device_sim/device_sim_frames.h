// The video stream's way into the simulator: every frame-data message goes
// through a sink, so that a decoder is one more sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "device_sim_result.h"

// One frame-data message; `packet` points into the receive buffer.
struct device_sim_frame {
    uint32_t seqnum = 0;
    uint16_t codec = 0;  // 1 MPEG-2, 2 MPEG-4 Visual, 3 H.264
    uint32_t packet_count = 0;
    const uint8_t* packet = nullptr;
    size_t packet_size = 0;
};

class device_sim_frame_sink {
public:
    virtual ~device_sim_frame_sink() = default;
    // The encoder configuration of a start-display answer (H.264: the
    // parameter sets); called on the session thread before frames flow.
    virtual void on_codec_config(const uint8_t* /*data*/, size_t /*size*/) {}
    // Each frame, on the data thread; `frame.packet` is valid during the call only.
    virtual void on_frame(const device_sim_frame& frame) = 0;
};

// The built-in sink: counts frames and bytes and measures the rate. Safe to
// read from another thread while frames arrive.
class device_sim_frame_counter : public device_sim_frame_sink {
public:
    void on_frame(const device_sim_frame& frame) override;
    uint64_t frames() const;
    // Fills the frame fields of `stats`.
    void fill(device_sim_stream_stats* stats) const;

private:
    mutable std::mutex m_lock;
    uint64_t m_frames = 0;
    uint64_t m_bytes = 0;
    std::optional<uint32_t> m_first_seq;
    std::optional<uint16_t> m_codec;
    std::chrono::steady_clock::time_point m_first_time;
    std::chrono::steady_clock::time_point m_last_time;
    std::vector<double> m_arrivals;  // system clock, ms
};
