/*
 * Keeps one virtual screen's image in memory, together with a bounded log of the rectangles that
 * changed in it. The image is a per-display gradient with a box drawn on top, and advance_locked
 * derives the box's position from elapsed time whenever a reader or painter calls it. Each change
 * gets a rising sequence number and bumps the registered eventfds. copy_changes then lets each
 * reader copy just the rectangles newer than its own sequence. Mutable state is guarded by
 * m_mutex, and the *_locked helpers expect it to be held.
 */
#include "kova_virtual_screen.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The box advances one step every 16667 microseconds, moving KOVA_VIRTUAL_STEP_PIXELS pixels per
// step; the log keeps the last 1024 changes.
constexpr auto KOVA_VIRTUAL_STEP = std::chrono::microseconds(16667);  // 60 Hz
constexpr size_t KOVA_VIRTUAL_STEP_PIXELS = 4;
constexpr size_t KOVA_VIRTUAL_CHANGE_LOG = 1024;
constexpr uint32_t KOVA_VIRTUAL_BOX_COLOUR = 0xFFF0F0F0;

}  // namespace

kova_virtual_screen::kova_virtual_screen(uint32_t display_id, size_t width, size_t height, bool moving)
    : m_display_id(display_id),
      m_width(width),
      m_height(height),
      m_background(width * height),
      m_moving(moving),
      m_motion_origin(std::chrono::steady_clock::now()) {
    // Blue grows to the right, green downwards, red tells the screens apart.
    uint32_t red = (display_id * 60u) & 0xFF;
    // Example: display 2 has red 120; on a 1920-wide screen, blue is 0 at x 0 and 255 at x 1919.
    for (size_t y = 0; y < height; ++y) {
        uint32_t green = static_cast<uint32_t>(height > 1 ? y * 255 / (height - 1) : 0);
        for (size_t x = 0; x < width; ++x) {
            uint32_t blue = static_cast<uint32_t>(width > 1 ? x * 255 / (width - 1) : 0);
            m_background[y * width + x] = 0xFF000000u | (red << 16) | (green << 8) | blue;
        }
    }
    // The background is kept apart from the image so the box's old position can be restored from
    // it.
    m_image = m_background;
    draw_box(box_at(0));
}

kova_virtual_screen::box_rect kova_virtual_screen::box_at(uint64_t step) const {
    // Example: 1920x1080 gives side 64 (1080/4 is 270, capped), span 1857 and y 508. Step 500 puts
    // x at 2000 mod 1857 = 143, so the box wraps back to the left edge after reaching the right.
    size_t side = std::max<size_t>(1, std::min<size_t>(64, std::min(m_width, m_height) / 4));
    size_t span = m_width - side + 1;
    size_t x = static_cast<size_t>((step * KOVA_VIRTUAL_STEP_PIXELS) % span);
    return {x, (m_height - side) / 2, side, side};
}

void kova_virtual_screen::restore(const box_rect& rect) {
    for (size_t row = rect.y; row < rect.y + rect.height; ++row) {
        std::memcpy(&m_image[row * m_width + rect.x], &m_background[row * m_width + rect.x], rect.width * 4);
    }
}

void kova_virtual_screen::draw_box(const box_rect& rect) {
    for (size_t row = rect.y; row < rect.y + rect.height; ++row) {
        std::fill_n(&m_image[row * m_width + rect.x], rect.width, KOVA_VIRTUAL_BOX_COLOUR);
    }
}

void kova_virtual_screen::fill_background(const box_rect& rect, uint32_t argb) {
    for (size_t row = rect.y; row < rect.y + rect.height; ++row) {
        std::fill_n(&m_background[row * m_width + rect.x], rect.width, argb);
        // Painting both buffers keeps the paint when the box later moves off it and restore copies
        // the background back.
        std::fill_n(&m_image[row * m_width + rect.x], rect.width, argb);
    }
}

void kova_virtual_screen::record_locked(const box_rect& rect) {
    m_changes.push_back({++m_sequence,
                         {static_cast<double>(rect.x), static_cast<double>(rect.y), static_cast<double>(rect.width),
                          static_cast<double>(rect.height)}});
    while (m_changes.size() > KOVA_VIRTUAL_CHANGE_LOG) {
        // m_forgotten is the newest dropped sequence; a reader at or past it still finds every
        // later entry.
        m_forgotten = m_changes.front().sequence;
        m_changes.pop_front();
    }
}

void kova_virtual_screen::signal_change_locked() {
    for (int fd : m_change_fds) {
        uint64_t one = 1;
        ssize_t ignored = write(fd, &one, sizeof one);
        (void)ignored;
    }
}

void kova_virtual_screen::add_change_fd(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_change_fds.push_back(fd);
}

void kova_virtual_screen::remove_change_fd(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_change_fds.erase(std::remove(m_change_fds.begin(), m_change_fds.end(), fd), m_change_fds.end());
}

bool kova_virtual_screen::moving() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_moving;
}

void kova_virtual_screen::advance_locked() {
    if (!m_moving) return;
    auto elapsed = std::chrono::steady_clock::now() - m_motion_origin;
    // Example: 1.5 s after the origin, elapsed/step is 89, which is added to the steps counted
    // when motion was last rebased.
    uint64_t step = m_steps_at_origin + static_cast<uint64_t>(elapsed / KOVA_VIRTUAL_STEP);
    box_rect before = box_at(m_box_step);
    box_rect after = box_at(step);
    m_box_step = step;
    // Less than one step, or a wrap back to the same x, changes nothing and logs nothing.
    if (before.x == after.x) return;
    restore(before);
    draw_box(after);
    // Both the vacated and the new rectangle are logged, so readers repaint the uncovered
    // background too.
    record_locked(before);
    record_locked(after);
}

void kova_virtual_screen::set_motion(bool moving) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (moving == m_moving) return;
    // The box is first brought to now under the old setting, then the origin is rebased on its
    // step, so it does not jump. Frozen at step 300, it resumes from 300 however long it waited.
    advance_locked();
    m_moving = moving;
    m_steps_at_origin = m_box_step;
    m_motion_origin = std::chrono::steady_clock::now();
    signal_change_locked();
}

bool kova_virtual_screen::paint(const kova_rect& rect, uint32_t argb) {
    // The rectangle is widened to whole pixels and clipped: x -2.5 with width 5 becomes columns 0
    // to 2, width 3.
    double left = std::max(0.0, std::floor(rect.x));
    double top = std::max(0.0, std::floor(rect.y));
    double right = std::min(static_cast<double>(m_width), std::ceil(rect.x + rect.width));
    double bottom = std::min(static_cast<double>(m_height), std::ceil(rect.y + rect.height));
    if (!(right > left && bottom > top)) return false;
    box_rect area{static_cast<size_t>(left), static_cast<size_t>(top), static_cast<size_t>(right - left),
                  static_cast<size_t>(bottom - top)};
    std::lock_guard<std::mutex> lock(m_mutex);
    advance_locked();
    fill_background(area, argb);
    // The box stays on top of what is painted under it.
    box_rect box = box_at(m_box_step);
    bool overlaps = area.x < box.x + box.width && box.x < area.x + area.width && area.y < box.y + box.height &&
                    box.y < area.y + area.height;
    if (overlaps) draw_box(box);
    // Only the painted area is logged, because a redrawn box pixel outside it already showed the
    // box.
    record_locked(area);
    signal_change_locked();
    return true;
}

void kova_virtual_screen::set_active(bool active) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = active;
    signal_change_locked();
}

bool kova_virtual_screen::active() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active;
}

void kova_virtual_screen::set_gone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gone = true;
    signal_change_locked();
}

bool kova_virtual_screen::gone() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gone;
}

bool kova_virtual_screen::copy_changes(uint64_t* sequence, bool whole, uint8_t* target, std::vector<kova_rect>* rects) {
    std::lock_guard<std::mutex> lock(m_mutex);
    advance_locked();
    // A whole frame is sent when asked for, or when entries newer than the reader's sequence have
    // dropped out of the log.
    if (whole || *sequence < m_forgotten) {
        std::memcpy(target, m_image.data(), m_image.size() * 4);
        rects->push_back({0, 0, static_cast<double>(m_width), static_cast<double>(m_height)});
        *sequence = m_sequence;
        return true;
    }
    bool changed = false;
    for (const auto& entry : m_changes) {
        if (entry.sequence <= *sequence) continue;
        const kova_rect& r = entry.rect;
        size_t x = static_cast<size_t>(r.x), y = static_cast<size_t>(r.y);
        size_t w = static_cast<size_t>(r.width), h = static_cast<size_t>(r.height);
        for (size_t row = y; row < y + h; ++row) {
            // Pixels come from the current image, not as they were when logged, so target must
            // already hold the reader's previous frame for untouched areas.
            std::memcpy(target + (row * m_width + x) * 4, &m_image[row * m_width + x], w * 4);
        }
        rects->push_back(r);
        changed = true;
    }
    *sequence = m_sequence;
    return changed;
}

void kova_virtual_screen::copy_image(kova_display_image* image) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The box is advanced first so the snapshot shows it where it is now.
    advance_locked();
    image->width = m_width;
    image->height = m_height;
    image->bytes_per_row = m_width * 4;
    image->bits_per_pixel = 32;
    image->data.resize(m_image.size() * 4);
    std::memcpy(image->data.data(), m_image.data(), image->data.size());
}
