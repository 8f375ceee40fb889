// Display streams on GNOME: a ScreenCast session recording one monitor
// (cursor drawn into the frames), its PipeWire stream read with libpipewire
// into memory buffers. The stream's damage metadata gives the dirty
// rectangles; without it, and after a format change, a frame is whole.
// Frames come at mutter's pace, capped at the minimum frame time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kova_gnome_bus.h"
#include "kova_gnome_monitors.h"
#include "kova_platform.h"

// The newest whole image of a stream, for whole-display images.
class kova_gnome_frame_store {
public:
    uint32_t display_id() const { return m_display_id; }
    explicit kova_gnome_frame_store(uint32_t display_id) : m_display_id(display_id) {}
    // Waits up to `timeout` for a frame; copies it. False when none came.
    bool copy(kova_display_image* image, std::chrono::milliseconds timeout);

    // The stream's side: the image is changed only under lock().
    std::mutex& mutex() { return m_mutex; }
    std::vector<uint8_t>& pixels() { return m_pixels; }
    size_t width = 0, height = 0;
    void published();  // a complete frame is in pixels(); wakes copy()

private:
    uint32_t m_display_id;
    std::mutex m_mutex;
    std::condition_variable m_frame;
    bool m_has_frame = false;
    std::vector<uint8_t> m_pixels;
};

// A stream of `monitor` at width x height pixels (the monitor's own size);
// null (logged) for any other size.
std::unique_ptr<kova_display_stream> kova_gnome_open_stream(kova_gnome_bus* bus, const kova_gnome_monitor& monitor,
                                                            size_t width, size_t height,
                                                            const kova_stream_properties& properties,
                                                            kova_stream_handler handler,
                                                            std::shared_ptr<kova_gnome_frame_store>* store);
