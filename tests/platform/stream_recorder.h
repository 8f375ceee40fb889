// Test helpers for display streams. stream_recorder records what a stream hands its handler: statuses, dirty
// rectangles and a copy of the pixels the update says changed, so tests can
// compare exact rectangles and pixels after the fact.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kova_platform.h"

namespace kova_test {

// Runs the platform's notification loop on a thread of its own for the test's duration.
class loop_thread {
public:
    explicit loop_thread(kova_platform& platform) : m_platform(platform) {
        m_thread = std::thread([this] {
            m_id = std::this_thread::get_id();
            m_platform.run_main_loop();
        });
    }
    ~loop_thread() {
        m_platform.stop_main_loop();
        m_thread.join();
    }
    std::thread::id id() const { return m_id; }

private:
    kova_platform& m_platform;
    std::atomic<std::thread::id> m_id{};
    std::thread m_thread;
};


struct recorded_update {
    int status = 0;
    std::vector<kova_rect> rects;
};

class stream_recorder {
public:
    kova_stream_handler handler() {
        return [this](int status, uint64_t, kova_surface* surface, const kova_stream_update* update) {
            on_update(status, surface, update);
        };
    }

    // Waits until `count` updates arrived in all; false on timeout.
    bool wait_for(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_updates.size() >= count; });
    }
    // Waits until an update from index `first` on satisfies `match`; false on timeout.
    template <typename Match>
    bool wait_until(size_t first, Match match, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (size_t i = first; i < m_updates.size(); ++i) {
                if (match(m_updates[i])) return true;
            }
            return false;
        });
    }
    std::vector<recorded_update> updates() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_updates;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_updates.size();
    }
    // The pixel (B, G, R, A as 0xAARRGGBB) last written by an update; 0 before any.
    uint32_t pixel(size_t x, size_t y) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (x >= m_width || y >= m_height) return 0;
        uint32_t value;
        std::memcpy(&value, &m_frame[(y * m_width + x) * 4], 4);
        return value;
    }

private:
    void on_update(int status, kova_surface* surface, const kova_stream_update* update) {
        std::lock_guard<std::mutex> lock(m_mutex);
        recorded_update record;
        record.status = status;
        if (status == KOVA_STREAM_STATUS_FRAME_COMPLETE && surface && update) {
            record.rects = update->dirty_rects();
            copy(surface, record.rects);
        }
        m_updates.push_back(record);
        m_changed.notify_all();
    }

    // Keeps only what the rectangles cover, as a consumer copying by dirty rectangles would.
    void copy(kova_surface* surface, const std::vector<kova_rect>& rects) {
        surface->lock();
        if (m_width != surface->width() || m_height != surface->height()) {
            m_width = surface->width();
            m_height = surface->height();
            m_frame.assign(m_width * m_height * 4, 0);
        }
        for (const auto& rect : rects) {
            size_t x = static_cast<size_t>(rect.x), y = static_cast<size_t>(rect.y);
            size_t w = static_cast<size_t>(rect.width), h = static_cast<size_t>(rect.height);
            for (size_t row = y; row < y + h && row < m_height; ++row) {
                const uint8_t* source = surface->base_address() + row * surface->bytes_per_row() + x * 4;
                std::memcpy(&m_frame[(row * m_width + x) * 4], source, std::min(w, m_width - x) * 4);
            }
        }
        surface->unlock();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<recorded_update> m_updates;
    std::vector<uint8_t> m_frame;
    size_t m_width = 0;
    size_t m_height = 0;
};

inline uint32_t image_pixel(const kova_display_image& image, size_t x, size_t y) {
    uint32_t value;
    std::memcpy(&value, &image.data[y * image.bytes_per_row + x * 4], 4);
    return value;
}

}  // namespace kova_test
