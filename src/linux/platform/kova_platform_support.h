// Pieces both display backends share: observer lists with subscription
// tokens, the notification loop with its self-pipe, and the paced stream
// thread that turns a frame source into handler calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova_platform.h"

// Monotonic clock in nanoseconds: the display time of stream updates.
uint64_t kova_platform_monotonic_ns();

// One display's part in a reconfiguration: its id and its flags (add,
// remove, set-mode, moved).
struct kova_screen_change {
    uint32_t display_id;
    uint32_t flags;
    bool operator==(const kova_screen_change& other) const {
        return display_id == other.display_id && flags == other.flags;
    }
};

// The displays that differ between two screen lists, matched by display id:
// those of `before` in its order, then the added ones in the order of `after`.
std::vector<kova_screen_change> kova_screen_changes(const std::vector<kova_screen>& before,
                                                    const std::vector<kova_screen>& after);

// Observers of one kind. subscribe() hands back a token whose release removes
// the observer; a token may outlive the list. Observers are called without
// the list's lock, so they may subscribe or unsubscribe.
template <typename Observer>
class kova_observer_list {
public:
    kova_observer_list() : m_state(std::make_shared<state>()) {}

    kova_subscription subscribe(Observer observer) {
        auto item = std::make_shared<entry>();
        item->observer = std::move(observer);
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->entries.push_back(item);
        }
        std::weak_ptr<state> weak_state = m_state;
        // The token's deleter does the unsubscribing; it points at a dummy byte.
        return kova_subscription(new char(0), [weak_state, item](char* token) {
            delete token;
            item->active = false;
            if (auto owner = weak_state.lock()) {
                std::lock_guard<std::mutex> lock(owner->mutex);
                auto& list = owner->entries;
                for (auto it = list.begin(); it != list.end(); ++it) {
                    if (*it == item) {
                        list.erase(it);
                        break;
                    }
                }
            }
        });
    }

    // Calls every observer subscribed when the call starts and still subscribed when its turn comes.
    template <typename... Args>
    void notify(Args&&... args) {
        for (const auto& item : snapshot()) {
            if (item->active) item->observer(args...);
        }
    }

    bool empty() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->entries.empty();
    }

private:
    struct entry {
        Observer observer;
        std::atomic<bool> active{true};
    };
    struct state {
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<entry>> entries;
    };

    std::vector<std::shared_ptr<entry>> snapshot() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->entries;
    }

    std::shared_ptr<state> m_state;
};

// Tells reconfiguration observers: flag 1 for each changed display, then each one's flags.
void kova_notify_reconfiguration(kova_observer_list<kova_reconfiguration_observer>& observers,
                                 const std::vector<kova_screen_change>& changes);

// One file descriptor the notification loop watches.
struct kova_loop_source {
    int fd = -1;
    std::function<void()> on_readable;
};

// The notification loop: poll() over the backend's descriptors and a
// self-pipe. Work posted from any thread runs on the loop's thread.
class kova_main_loop {
public:
    kova_main_loop();
    ~kova_main_loop();
    kova_main_loop(const kova_main_loop&) = delete;
    kova_main_loop& operator=(const kova_main_loop&) = delete;

    // Queues `work` for the loop's thread; it runs once the loop runs.
    void post(std::function<void()> work);
    // Wakes the loop; async-signal-safe.
    void wake();
    // Ends run() for good; async-signal-safe.
    void stop();
    // Ends the run() under way only (from the loop's thread or any other); a later run() runs.
    void end_run();
    bool stopped() const { return m_stop_requested.load(); }
    // Descriptor a signal handler may write one byte to, to wake the loop.
    int wake_fd() const { return m_pipe[1]; }

    // Runs until stop(): reads `sources` when readable, runs posted work, and
    // calls `on_wakeup` after every wake-up and at least every `period_ms`.
    void run(const std::vector<kova_loop_source>& sources, int period_ms, const std::function<void()>& on_wakeup);

private:
    void run_posted();

    int m_pipe[2] = {-1, -1};
    std::atomic<bool> m_stop_requested{false};
    std::atomic<bool> m_end_run{false};
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_posted;
};

// A surface over memory the stream owns; lock and unlock only count.
class kova_buffer_surface final : public kova_surface {
public:
    void set(const uint8_t* base, size_t width, size_t height, size_t bytes_per_row) {
        m_base = base;
        m_width = width;
        m_height = height;
        m_bytes_per_row = bytes_per_row;
    }
    int lock() override { return KOVA_PLATFORM_OK; }
    int unlock() override { return KOVA_PLATFORM_OK; }
    const uint8_t* base_address() const override { return m_base; }
    size_t width() const override { return m_width; }
    size_t height() const override { return m_height; }
    size_t bytes_per_row() const override { return m_bytes_per_row; }
    uint32_t pixel_format() const override { return KOVA_PIXEL_FORMAT_BGRA; }

private:
    const uint8_t* m_base = nullptr;
    size_t m_width = 0;
    size_t m_height = 0;
    size_t m_bytes_per_row = 0;
};

class kova_rect_update final : public kova_stream_update {
public:
    const std::vector<kova_rect>& dirty_rects() const override { return rects; }
    std::vector<kova_rect> rects;
};

// What a frame source reports for one tick.
enum class kova_frame_result {
    changed,    // surface and rectangles filled
    unchanged,  // nothing to send
    blank,      // the display is off
    gone,       // the display no longer exists (or changed size): the stream ends
};

// The backend's half of a display stream: captures on the stream's thread.
class kova_frame_source {
public:
    virtual ~kova_frame_source() = default;
    // One tick. whole: report the whole display (first tick after start or
    // after a blank period). Fills `surface` and `update` when changed.
    virtual kova_frame_result capture(bool whole, kova_buffer_surface* surface, kova_rect_update* update) = 0;

    // A descriptor that turns readable when the display may have changed;
    // -1 when the source cannot tell (the stream then captures every interval).
    virtual int change_fd() { return -1; }
    // True when a change is known already (the stream captures without
    // waiting on change_fd). Also consumes what made change_fd readable.
    virtual bool change_pending() { return true; }
    // The longest the stream waits without a change before it captures anyway
    // (so that a source notices a display that went away or turned off).
    virtual std::chrono::milliseconds longest_wait() { return std::chrono::milliseconds(1000); }
};

// A display stream run by its own thread. It captures when the source reports
// a change, and no sooner than the minimum frame time (1/60 s when 0) after
// its previous capture; with nothing changing it only wakes for the source's
// longest wait. Nothing is delivered while nothing changes; FRAME_BLANK once
// when the display turns off. stop() waits for a frame being delivered and the
// thread then sends STOPPED; destruction waits for that. Not to be destroyed
// from its own handler.
class kova_paced_stream final : public kova_display_stream {
public:
    kova_paced_stream(std::string label, std::unique_ptr<kova_frame_source> source, double minimum_frame_time,
                      kova_stream_handler handler);
    ~kova_paced_stream() override;
    int start() override;
    int stop() override;

private:
    void run();
    bool wait_for_tick(std::chrono::steady_clock::time_point until);
    // Blocks until the source reports a change, its longest wait passed or
    // stop() was called; false on stop.
    bool wait_for_change();
    void deliver(int status, kova_surface* surface, const kova_stream_update* update, uint64_t display_time);

    std::string m_label;
    std::unique_ptr<kova_frame_source> m_source;
    std::chrono::nanoseconds m_interval;
    kova_stream_handler m_handler;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop_requested = false;
    bool m_gone = false;
    std::mutex m_deliver_mutex;
    std::atomic<bool> m_deliver_stop{false};
    int m_stop_fd = -1;  // eventfd: readable once stop() was called
    std::thread m_thread;
};

// A monitor given top-left (origin at the top, y downwards, as X and mutter count) as the layer's frame:
// origin at the primary's bottom-left corner, y upwards.
kova_rect kova_bottom_left_frame(int x, int y, int width, int height, int primary_x, int primary_y,
                                 int primary_height);

// The layer's screens for a backend's monitors (primary first, each with
// display_id, x, y, width, height top-left), each at the scale `scale_of` gives.
template <typename Monitor, typename Scale>
std::vector<kova_screen> kova_monitor_screens(const std::vector<Monitor>& monitors, Scale scale_of) {
    std::vector<kova_screen> screens;
    if (monitors.empty()) return screens;
    const Monitor& primary = monitors.front();
    for (const Monitor& monitor : monitors) {
        kova_screen screen;
        screen.display_id = monitor.display_id;
        screen.frame = kova_bottom_left_frame(monitor.x, monitor.y, monitor.width, monitor.height, primary.x, primary.y,
                                              primary.height);
        screen.backing_scale_factor = scale_of(monitor);
        screens.push_back(screen);
    }
    return screens;
}
