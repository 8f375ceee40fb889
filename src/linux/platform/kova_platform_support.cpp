/*
 * Implements the helpers the display backends share: diffing two screen lists into per-display
 * changes and announcing them in two passes, a poll-based notification loop woken through a
 * nonblocking self-pipe, a paced capture thread that turns a frame source into handler calls, and
 * the conversion of top-left monitor rectangles into bottom-left frames. The loop's posted queue
 * is guarded by its mutex, and its stop flags are atomics, so any thread may post, wake or stop
 * it. A paced stream is started, stopped and destroyed from outside while its own thread captures:
 * m_mutex guards the stop and gone state, and m_deliver_mutex lets stop() wait out a frame in
 * flight.
 */
#include "kova_platform_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kova_logger.h"

uint64_t kova_platform_monotonic_ns() {
    timespec now{};
    // The seconds are scaled to nanoseconds and added to the nanosecond part, e.g. 5 s and 250 ns
    // give 5000000250.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

namespace {

// This is a linear search returning the first match, or null when no screen has that id. The
// pointer stays valid only while `screens` is unchanged.
const kova_screen* find_screen(const std::vector<kova_screen>& screens, uint32_t display_id) {
    for (const auto& screen : screens) {
        if (screen.display_id == display_id) return &screen;
    }
    return nullptr;
}

}  // namespace

// The algorithm is quadratic in the screen counts. Example: before holds display 1 at 1920x1080,
// after holds display 1 at 2560x1440 plus display 2; the result is {1, SET_MODE} then {2, ADD}.
std::vector<kova_screen_change> kova_screen_changes(const std::vector<kova_screen>& before,
                                                    const std::vector<kova_screen>& after) {
    std::vector<kova_screen_change> changes;
    for (const auto& old_screen : before) {
        const kova_screen* new_screen = find_screen(after, old_screen.display_id);
        if (!new_screen) {
            changes.push_back({old_screen.display_id, KOVA_DISPLAY_REMOVE_FLAG});
            continue;
        }
        uint32_t flags = 0;
        // A size or scale difference counts as a mode change and a position difference as a move;
        // both flags may land in one entry.
        if (old_screen.frame.width != new_screen->frame.width || old_screen.frame.height != new_screen->frame.height ||
            old_screen.backing_scale_factor != new_screen->backing_scale_factor)
            flags |= KOVA_DISPLAY_SET_MODE_FLAG;
        if (old_screen.frame.x != new_screen->frame.x || old_screen.frame.y != new_screen->frame.y)
            flags |= KOVA_DISPLAY_MOVED_FLAG;
        // Displays that did not change produce no entry at all.
        if (flags) changes.push_back({old_screen.display_id, flags});
    }
    for (const auto& new_screen : after) {
        if (!find_screen(before, new_screen.display_id))
            changes.push_back({new_screen.display_id, KOVA_DISPLAY_ADD_FLAG});
    }
    return changes;
}

void kova_notify_reconfiguration(kova_observer_list<kova_reconfiguration_observer>& observers,
                                 const std::vector<kova_screen_change>& changes) {
    for (const auto& change : changes) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "display_id: %u, flags: 0x%08x", change.display_id,
                 change.flags);
    }
    // Every observer gets the begin flag for each changed display before any observer sees a real
    // change, so the whole batch is announced before it lands.
    for (const auto& change : changes) observers.notify(change.display_id, KOVA_DISPLAY_BEGIN_CONFIGURATION_FLAG);
    for (const auto& change : changes) observers.notify(change.display_id, change.flags);
}

kova_main_loop::kova_main_loop() {
    // Nonblocking keeps wake() from blocking on a full pipe and lets the drain loop stop at empty.
    // On failure both ends become -1, and poll() ignores a negative descriptor, so the loop then
    // wakes only by period or sources.
    if (pipe2(m_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "pipe2 failed, errno: %d", errno);
        m_pipe[0] = m_pipe[1] = -1;
    }
}

kova_main_loop::~kova_main_loop() {
    if (m_pipe[0] >= 0) close(m_pipe[0]);
    if (m_pipe[1] >= 0) close(m_pipe[1]);
}

void kova_main_loop::post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted.push_back(std::move(work));
    }
    wake();
}

void kova_main_loop::wake() {
    if (m_pipe[1] < 0) return;
    // wake() may run in a signal handler, so errno must come back unchanged for the code that was
    // interrupted.
    int saved = errno;
    char byte = 'w';
    // A full pipe already holds a wake-up: losing this byte loses nothing.
    ssize_t ignored = write(m_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void kova_main_loop::stop() {
    // This flag is never cleared, so every later run() returns at once. end_run's flag, in
    // contrast, is reset when run() ends.
    m_stop_requested.store(true);
    wake();
}

void kova_main_loop::end_run() {
    m_end_run.store(true);
    wake();
}

// Work is popped one item at a time under the lock and run unlocked, so it may post more work.
// Anything posted while draining also runs before this returns.
void kova_main_loop::run_posted() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_posted.empty()) return;
            work = std::move(m_posted.front());
            m_posted.pop_front();
        }
        work();
    }
}

void kova_main_loop::run(const std::vector<kova_loop_source>& sources, int period_ms,
                         const std::function<void()>& on_wakeup) {
    std::vector<pollfd> fds;
    fds.push_back({m_pipe[0], POLLIN, 0});
    for (const auto& source : sources) fds.push_back({source.fd, POLLIN, 0});
    // Each turn runs posted work, then on_wakeup, then polls. The flags are checked again before
    // poll() so a stop made by that work does not wait a full period.
    while (!m_stop_requested.load() && !m_end_run.load()) {
        run_posted();
        if (on_wakeup) on_wakeup();
        if (m_stop_requested.load() || m_end_run.load()) break;
        for (auto& fd : fds) fd.revents = 0;
        // With period_ms of 1000, a quiet loop still calls on_wakeup once a second.
        int ready = poll(fds.data(), fds.size(), period_ms);
        // EINTR from a signal is treated like a timeout and the loop goes on; any other error ends
        // the run.
        if (ready < 0 && errno != EINTR) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "poll failed, errno: %d", errno);
            break;
        }
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // The pipe is read until empty so it does not stay readable and spin the loop.
            while (read(m_pipe[0], drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            // fds[i] matches sources[i - 1] because index 0 is the pipe. Hang-up and error also
            // call on_readable so the source can notice a closed connection.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) sources[i - 1].on_readable();
        }
    }
    m_end_run.store(false);
    // Work posted before the stop still runs, on this thread.
    run_posted();
}

kova_paced_stream::kova_paced_stream(std::string label, std::unique_ptr<kova_frame_source> source,
                                     double minimum_frame_time, kova_stream_handler handler)
    : m_label(std::move(label)), m_source(std::move(source)), m_handler(std::move(handler)) {
    // Example: 0.02 gives a 20000000 ns interval, while 0 or a negative value gives 1/60 s, about
    // 16666666 ns.
    double seconds = minimum_frame_time > 0 ? minimum_frame_time : 1.0 / 60.0;
    m_interval = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    // If eventfd fails, wait_for_change() returns at once, so the stream captures at every tick.
    m_stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_stop_fd < 0)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "stream %s: eventfd failed, errno: %d",
                 m_label.c_str(), errno);
}

kova_paced_stream::~kova_paced_stream() {
    stop();
    if (m_thread.joinable()) m_thread.join();
    if (m_stop_fd >= 0) close(m_stop_fd);
}

int kova_paced_stream::start() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Once the source has reported gone, the stream can never be started again.
    if (m_gone) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "stream %s: display is gone", m_label.c_str());
        return KOVA_PLATFORM_NOT_FOUND;
    }
    if (m_thread.joinable() && !m_stop_requested) return KOVA_PLATFORM_OK;  // already running
    if (m_thread.joinable()) {
        // A stopped run: its thread ends by itself after sending STOPPED.
        lock.unlock();
        m_thread.join();
        lock.lock();
    }
    // Clearing m_deliver_stop lets the new run deliver frames again.
    m_stop_requested = false;
    m_deliver_stop = false;
    uint64_t drained = 0;
    // The nonblocking read resets the counter left by an earlier stop(); without it, the first
    // wait_for_change() would return at once. With nothing pending it fails with EAGAIN, which is
    // ignored.
    if (m_stop_fd >= 0 && read(m_stop_fd, &drained, sizeof drained) < 0) drained = 0;  // an earlier run's stop
    m_thread = std::thread([this] { run(); });
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "stream %s started, interval: %lld ns", m_label.c_str(),
             static_cast<long long>(m_interval.count()));
    return KOVA_PLATFORM_OK;
}

int kova_paced_stream::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stopping a stream that was never started, or stopping twice, changes nothing and reports
        // OK.
        if (!m_thread.joinable() || m_stop_requested) return KOVA_PLATFORM_OK;
        m_stop_requested = true;
        // deliver() checks this flag under m_deliver_mutex, so any frame not yet handed over is
        // dropped.
        m_deliver_stop = true;
    }
    m_wake.notify_all();
    if (m_stop_fd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(m_stop_fd, &one, sizeof one);
        (void)ignored;
    }
    // Wait out a frame being handed over, so that none arrives after stop()
    // returns; from the handler itself that would wait for ourselves.
    if (std::this_thread::get_id() != m_thread.get_id()) {
        // Taking and releasing the lock returns only after a deliver() in progress has finished.
        std::lock_guard<std::mutex> wait_for_delivery(m_deliver_mutex);
    }
    return KOVA_PLATFORM_OK;
}

bool kova_paced_stream::wait_for_tick(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // This returns at the deadline, or sooner on stop; true means it is time to capture.
    m_wake.wait_until(lock, until, [this] { return m_stop_requested; });
    return !m_stop_requested;
}

bool kova_paced_stream::wait_for_change() {
    const int change_fd = m_source->change_fd();
    // Without a change descriptor there is nothing to wait on, so every tick captures.
    if (change_fd < 0 || m_stop_fd < 0) return true;
    if (m_source->change_pending()) return true;
    pollfd fds[2] = {{m_stop_fd, POLLIN, 0}, {change_fd, POLLIN, 0}};
    // The wait is bounded by the source's longest wait (1000 ms by default) so a gone or blank
    // display is still noticed. A poll error is only logged and is treated like a timeout.
    int ready = poll(fds, 2, static_cast<int>(m_source->longest_wait().count()));
    if (ready < 0 && errno != EINTR)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "stream %s: poll failed, errno: %d", m_label.c_str(),
                 errno);
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_stop_requested;
}

void kova_paced_stream::deliver(int status, kova_surface* surface, const kova_stream_update* update,
                                uint64_t display_time) {
    std::lock_guard<std::mutex> lock(m_deliver_mutex);
    if (m_deliver_stop) return;
    m_handler(status, display_time, surface, update);
}

void kova_paced_stream::run() {
    kova_buffer_surface surface;
    kova_rect_update update;
    bool whole = true;
    bool blank = false;
    auto next = std::chrono::steady_clock::now();
    // One frame interval after the previous capture at the soonest, then
    // whenever the source reports a change (or its longest wait passed).
    bool first = true;
    // The first pass skips the change wait, and since whole starts true it reports the whole
    // display.
    while (wait_for_tick(next) && (first || wait_for_change())) {
        first = false;
        const auto captured_at = std::chrono::steady_clock::now();
        // A wake-up that brought nothing (an event about another monitor)
        // holds the next capture back only a little: a change right after it
        // still goes out at once.
        next = captured_at + m_interval / 4;
        update.rects.clear();
        kova_frame_result result = m_source->capture(whole, &surface, &update);
        if (result == kova_frame_result::gone) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "stream %s: display gone, stream ends",
                     m_label.c_str());
            std::lock_guard<std::mutex> lock(m_mutex);
            // m_gone makes any later start() fail with NOT_FOUND.
            m_gone = true;
            break;
        }
        if (result == kova_frame_result::blank) {
            // FRAME_BLANK goes out only on the step into blank. Setting whole makes the first
            // frame after the display returns a complete one.
            if (!blank) deliver(KOVA_STREAM_STATUS_FRAME_BLANK, nullptr, nullptr, kova_platform_monotonic_ns());
            blank = true;
            whole = true;
            continue;
        }
        blank = false;
        if (result != kova_frame_result::changed) continue;
        whole = false;
        // After a delivered change, the next capture waits a full interval.
        next = captured_at + m_interval;
        // The display time is when the change was taken in, so that consumers
        // can tell how long the frame has been on its way.
        deliver(KOVA_STREAM_STATUS_FRAME_COMPLETE, &surface, &update,
                uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(captured_at.time_since_epoch()).count()));
    }
    // STOPPED bypasses deliver() and m_deliver_stop, so it arrives after stop() too. It is sent
    // whether the loop ended by stop or because the display was gone.
    m_handler(KOVA_STREAM_STATUS_STOPPED, kova_platform_monotonic_ns(), nullptr, nullptr);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "stream %s stopped", m_label.c_str());
}

kova_rect kova_bottom_left_frame(int x, int y, int width, int height, int primary_x, int primary_y,
                                 int primary_height) {
    kova_rect frame;
    // Example: primary at (0,0) 1920x1080 and a monitor at (1920,0) 1280x1024 give x = 1920 and y
    // = 1080 - 1024 = 56.
    frame.x = x - primary_x;
    frame.y = (primary_y + primary_height) - (y + height);
    frame.width = width;
    frame.height = height;
    return frame;
}
