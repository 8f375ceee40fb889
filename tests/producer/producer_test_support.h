// Helpers for the producer's tests: a virtual desktop with a producer on it,
// hand-made surfaces and updates for calling the stream handler directly, and
// readers of the filemap buffer layout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "display_capture_producer.h"
#include "kova_virtual_platform.h"

namespace kova_test {

// A BGRA (or other) surface of one colour, with a chosen lock result.
class solid_surface : public kova_surface {
public:
    solid_surface(size_t width, size_t height, uint32_t argb, uint32_t format = KOVA_PIXEL_FORMAT_BGRA)
        : m_width(width), m_height(height), m_format(format), m_pixels(width * height, argb) {}
    int lock() override { return m_lock_result; }
    int unlock() override { return KOVA_PLATFORM_OK; }
    const uint8_t* base_address() const override { return reinterpret_cast<const uint8_t*>(m_pixels.data()); }
    size_t width() const override { return m_width; }
    size_t height() const override { return m_height; }
    size_t bytes_per_row() const override { return m_width * 4; }
    uint32_t pixel_format() const override { return m_format; }

    int m_lock_result = KOVA_PLATFORM_OK;

private:
    size_t m_width;
    size_t m_height;
    uint32_t m_format;
    std::vector<uint32_t> m_pixels;
};

class rect_update : public kova_stream_update {
public:
    explicit rect_update(std::vector<kova_rect> rects) : m_rects(std::move(rects)) {}
    const std::vector<kova_rect>& dirty_rects() const override { return m_rects; }

private:
    std::vector<kova_rect> m_rects;
};

// The pixel at (x, y) of a filemap buffer whose rows are `width` pixels, as 0xAARRGGBB.
uint32_t filemap_pixel(const uint8_t* buffer, size_t width, size_t x, size_t y);
// Sets every pixel of the rectangle to argb (a consumer's own stale content).
void fill_filemap_rect(uint8_t* buffer, size_t width, size_t x, size_t y, size_t w, size_t h, uint32_t argb);
uint32_t filemap_frame_bytes(const uint8_t* buffer);

// Bytes of [data, data + size) that are resident in memory.
size_t resident_bytes(const void* data, size_t size);

// Polls every 5 ms until the capture's last frame time differs from `since`; the new time, or `since`.
int64_t wait_frame_after(const display_capture_context_ptr& capture_context, int64_t since,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// Polls every 5 ms until value >= target; false when the timeout passes first.
bool wait_until_at_least(const std::atomic<uint32_t>& value, uint32_t target, std::chrono::milliseconds timeout);

}  // namespace kova_test
