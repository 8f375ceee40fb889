/*
 * Helpers that reach into a filemap buffer past its header, measure resident memory, and poll
 * shared values with a 5 ms sleep until they change or a deadline passes. Pixel (x, y) sits at the
 * header size plus (y * width + x) * 4, so with width 1920 pixel (2, 1) starts 7688 bytes past the
 * header.
 */
#include "producer_test_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace kova_test {

uint32_t filemap_pixel(const uint8_t* buffer, size_t width, size_t x, size_t y) {
    uint32_t pixel;
    std::memcpy(&pixel, buffer + KOVA_FILEMAP_HEADER_SIZE + (y * width + x) * 4, sizeof(pixel));
    return pixel;
}

void fill_filemap_rect(uint8_t* buffer, size_t width, size_t x, size_t y, size_t w, size_t h, uint32_t argb) {
    for (size_t row = y; row < y + h; ++row)
        for (size_t column = x; column < x + w; ++column)
            std::memcpy(buffer + KOVA_FILEMAP_HEADER_SIZE + (row * width + column) * 4, &argb, sizeof(argb));
}

uint32_t filemap_frame_bytes(const uint8_t* buffer) {
    uint32_t bytes;
    std::memcpy(&bytes, buffer + KOVA_FILEMAP_FRAME_BYTES_OFFSET, sizeof(bytes));
    return bytes;
}

size_t resident_bytes(const void* data, size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // One status byte per page, rounded up: with 4096-byte pages, a size of 4097 needs 2.
    std::vector<unsigned char> pages((size + page - 1) / page);
    if (mincore(const_cast<void*>(data), size, pages.data()) != 0) return SIZE_MAX;
    size_t resident = 0;
    // Bit 0 marks a resident page, and each one counts whole, so the result is a multiple of the
    // page size.
    for (unsigned char flags : pages)
        if (flags & 1) resident += page;
    return resident;
}

int64_t wait_frame_after(const display_capture_context_ptr& capture_context, int64_t since,
                         std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int64_t now = capture_context->m_last_frame_time_us;
        // Any change counts, not only an increase, so passing INT64_MIN returns at the first frame
        // time that differs from it.
        if (now != since) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return since;
}

bool wait_until_at_least(const std::atomic<uint32_t>& value, uint32_t target, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (value < target) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kova_test
