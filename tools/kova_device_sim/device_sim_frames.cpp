#include "device_sim_frames.h"

void device_sim_frame_counter::on_frame(const device_sim_frame& frame) {
    const auto now = std::chrono::steady_clock::now();
    // The system clock, so that arrivals compare with other processes' events.
    const std::chrono::duration<double, std::milli> wall = std::chrono::system_clock::now().time_since_epoch();
    std::lock_guard<std::mutex> guard(m_lock);
    m_arrivals.push_back(wall.count());
    if (m_frames == 0) {
        m_first_seq = frame.seqnum;
        m_first_time = now;
    }
    ++m_frames;
    m_bytes += frame.packet_size;
    m_codec = frame.codec;
    m_last_time = now;
}

uint64_t device_sim_frame_counter::frames() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frames;
}

void device_sim_frame_counter::fill(device_sim_stream_stats* stats) const {
    std::lock_guard<std::mutex> guard(m_lock);
    stats->frames = m_frames;
    stats->bytes = m_bytes;
    stats->first_seq = m_first_seq;
    stats->codec = m_codec;
    stats->frame_times = m_arrivals;
    // Frames - 1 intervals between the first and the last frame: the stream's
    // own rate, independent of set-up time and of how the run ended.
    const std::chrono::duration<double> span = m_last_time - m_first_time;
    if (m_frames >= 2 && span.count() > 0) stats->fps = static_cast<double>(m_frames - 1) / span.count();
}
