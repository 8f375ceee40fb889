// The image of one virtual screen: a static gradient, rectangles painted on
// it, and a box that moves a few pixels per 60 Hz tick while motion runs.
// Every change is logged as an exact dirty rectangle so that streams can
// report precisely what changed. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "kova_platform.h"

class kova_virtual_screen {
public:
    kova_virtual_screen(uint32_t display_id, size_t width, size_t height, bool moving);

    uint32_t display_id() const { return m_display_id; }
    size_t width() const { return m_width; }    // pixels
    size_t height() const { return m_height; }  // pixels

    // Starts or pauses the box; a paused box stays where it is.
    void set_motion(bool moving);
    // Fills a rectangle (pixels, origin top left, clipped to the image) with
    // 0xAARRGGBB; false when nothing of it lies on the image.
    bool paint(const kova_rect& rect, uint32_t argb);
    void set_active(bool active);
    bool active() const;
    // Marks the screen as removed (or replaced by one of another size).
    void set_gone();
    bool gone() const;

    // Copies into `target` (width*4 bytes per row) what changed since
    // `*sequence` and appends the changed rectangles; everything when `whole`
    // or when the changes are too old to tell. False when nothing changed.
    bool copy_changes(uint64_t* sequence, bool whole, uint8_t* target, std::vector<kova_rect>* rects);
    // The whole current image, rows packed.
    void copy_image(kova_display_image* image);

    // Descriptors (eventfds) written to on every change of the image, of the
    // box's motion, of activity or presence; so that a stream can sleep
    // until something happens. The caller keeps and closes the descriptor.
    void add_change_fd(int fd);
    void remove_change_fd(int fd);
    // Whether the box moves: the image then changes at 60 Hz by itself.
    bool moving() const;

private:
    struct change {
        uint64_t sequence;
        kova_rect rect;
    };
    struct box_rect {
        size_t x, y, width, height;
    };

    void advance_locked();
    box_rect box_at(uint64_t step) const;
    void fill_background(const box_rect& rect, uint32_t argb);
    void restore(const box_rect& rect);
    void draw_box(const box_rect& rect);
    void record_locked(const box_rect& rect);
    void signal_change_locked();

    const uint32_t m_display_id;
    const size_t m_width;
    const size_t m_height;

    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_background;  // gradient plus painted rectangles
    std::vector<uint32_t> m_image;       // background plus the box
    bool m_moving;
    bool m_active = true;
    bool m_gone = false;
    uint64_t m_steps_at_origin = 0;  // box steps taken before m_motion_origin
    std::chrono::steady_clock::time_point m_motion_origin;
    uint64_t m_box_step = 0;  // where the box is drawn now
    uint64_t m_sequence = 0;
    uint64_t m_forgotten = 0;  // changes up to this sequence are no longer logged
    std::deque<change> m_changes;
    std::vector<int> m_change_fds;
};
