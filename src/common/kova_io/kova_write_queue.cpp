/*
 * Serialises the writes of one connection through a mutex-guarded deque of entries. Each entry is
 * either a message that the loop writes through the write_function, or a turn that a blocking
 * thread takes to write itself. start_next_locked takes the front entry only when nothing is being
 * written, so m_writing, m_current and m_waiting together keep one write at a time in push order;
 * on_written and end_turn finish a write and start the next. A generation counter, bumped by open
 * and close, marks writes begun before a close, so their bytes and failures never touch a later
 * connection. Dropped entries are collected under the lock and aborted after it is released, so
 * completions never run with the lock held.
 */
#include "kova_write_queue.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace {

using boost::system::error_code;

// Polled while waiting on a write: a loop that stops never completes it.
constexpr auto kLoopPoll = std::chrono::milliseconds(50);

// Saturates instead of overflowing: a timeout longer than the time left before the clock's
// maximum, such as KOVA_WAIT_FOREVER, gives time_point::max, where now + timeout would overflow.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    auto now = std::chrono::steady_clock::now();
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() -
                                                                          now))
        return std::chrono::steady_clock::time_point::max();
    return now + timeout;
}

}  // namespace

std::shared_ptr<kova_write_queue> kova_write_queue::create(boost::asio::io_context& io, size_t byte_limit,
                                                           over_limit_function on_over_limit) {
    return std::shared_ptr<kova_write_queue>(new kova_write_queue(io, byte_limit, std::move(on_over_limit)));
}

kova_write_queue::kova_write_queue(boost::asio::io_context& io, size_t byte_limit, over_limit_function on_over_limit)
    : m_io(io), m_byte_limit(byte_limit), m_on_over_limit(std::move(on_over_limit)) {}

void kova_write_queue::open(write_function write, uint64_t connection) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_write = std::move(write);
    m_connection = connection;
    m_open = true;
    // Bumping the generation makes any write still posted on the loop from an older connection
    // find itself stale and abort instead of reaching this one.
    ++m_generation;
    start_next_locked();  // a write of the previous connection may still be under way
}

size_t kova_write_queue::close() {
    std::deque<entry> dropped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        dropped = close_locked();
    }
    size_t count = 0;
    // Only entries carrying data count as dropped messages; waiting turns are ended but not
    // counted.
    for (const entry& waiting : dropped) count += waiting.caller ? 0 : 1;
    abort(dropped);
    return count;
}

bool kova_write_queue::is_open() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_open;
}

size_t kova_write_queue::queued_bytes() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bytes;
}

kova_write_result kova_write_queue::admit_locked(size_t size) {
    if (!m_open) return kova_write_result::closed;
    // Written as m_bytes > limit - size so that the sum cannot overflow. With a limit of 100, 90
    // bytes queued and a size of 20, the test 90 > 80 refuses the push.
    if (size > m_byte_limit || m_bytes > m_byte_limit - size) return kova_write_result::over_limit;
    return kova_write_result::queued;
}

// Closes the queue (the peer is not reading) and tells the owner, outside the lock.
void kova_write_queue::refuse_over_limit(std::unique_lock<std::mutex>& guard, size_t size) {
    // Counted before close_locked subtracts the waiting bytes, so the owner sees the total that
    // the refused message would have made.
    const size_t queued = m_bytes + size;
    std::deque<entry> dropped = close_locked();
    guard.unlock();
    abort(dropped);
    // Called after the lock is released, so the owner may call the queue's methods from inside it.
    if (m_on_over_limit) m_on_over_limit(queued, m_byte_limit);
}

kova_write_result kova_write_queue::push(std::unique_ptr<uint8_t[]>& data, size_t size, completion done) {
    std::unique_lock<std::mutex> guard(m_lock);
    kova_write_result result = admit_locked(size);
    // An over-limit push closes the queue and returns without taking `data`, which stays with the
    // caller.
    if (result == kova_write_result::over_limit) refuse_over_limit(guard, size);
    if (result != kova_write_result::queued) return result;
    m_bytes += size;
    m_waiting.push_back(entry{std::move(data), size, std::move(done), nullptr});
    start_next_locked();
    return result;
}

void kova_write_queue::start_next_locked() {
    if (m_writing || !m_open || m_waiting.empty()) return;
    m_current = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_writing = true;
    // A turn is granted, not written. m_writing stays set, so no other entry starts until the
    // caller's end_turn clears it.
    if (m_current.caller) {
        m_current.caller->granted = true;
        m_changed.notify_all();
        return;
    }
    // Captured now, so the posted task can tell whether a close came between queuing and running.
    const uint64_t generation = m_generation;
    boost::asio::const_buffer bytes(m_current.data.get(), m_current.size);
    auto self = shared_from_this();
    // `self` keeps the queue, and with it m_current's buffer, alive until the write completes. The
    // write function is copied, so a later close clearing m_write does not affect this task.
    boost::asio::post(m_io, [self, generation, bytes, write = m_write] {
        bool stale;
        {
            std::lock_guard<std::mutex> guard(self->m_lock);
            stale = generation != self->m_generation;
        }
        // Closed (and maybe reopened) since: these bytes must not reach another
        // connection. Sockets are opened and closed on this thread, so the check holds.
        if (stale) {
            // A stale write still goes through on_written, so m_writing clears and the next entry
            // can start.
            self->on_written(generation, boost::asio::error::operation_aborted, 0);
            return;
        }
        write(bytes, [self, generation](const error_code& error, size_t written) {
            self->on_written(generation, error, written);
        });
    });
}

void kova_write_queue::on_written(uint64_t generation, const error_code& error, size_t written) {
    entry finished;
    std::deque<entry> dropped;
    uint64_t connection = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        finished = std::move(m_current);
        m_current = entry{};
        m_writing = false;
        // The bytes are released whether the write succeeded, failed or was stale.
        m_bytes -= finished.size;
        // Only a write of the current generation reports its connection and may close the queue. A
        // failure on an older connection leaves a reopened queue alone, and its completion gets
        // connection 0.
        if (generation == m_generation) {
            connection = m_connection;
            // The connection is broken: what waits would fail the same way.
            if (error) {
                dropped = close_locked();
            }
        }
        start_next_locked();
        m_changed.notify_all();
    }
    // Completions run outside the lock: the finished one first, then the aborted ones in queue
    // order.
    if (finished.done) finished.done(error, written, connection);
    abort(dropped);
}

// Refuses pushes from now on; a write started before belongs to the past.
std::deque<kova_write_queue::entry> kova_write_queue::close_locked() {
    m_open = false;
    ++m_generation;
    // Clearing m_write drops the queue's reference to the old connection's writer; tasks already
    // posted hold their own copy.
    m_write = nullptr;
    return take_waiting_locked();
}

std::deque<kova_write_queue::entry> kova_write_queue::take_waiting_locked() {
    std::deque<entry> dropped;
    dropped.swap(m_waiting);
    for (entry& waiting : dropped) {
        m_bytes -= waiting.size;
        if (waiting.caller) waiting.caller->ended = true;
    }
    m_changed.notify_all();
    return dropped;
}

void kova_write_queue::abort(std::deque<entry>& dropped) {
    for (entry& waiting : dropped)
        if (waiting.done) waiting.done(boost::asio::error::operation_aborted, 0, 0);
    dropped.clear();
}

kova_write_queue::outcome kova_write_queue::push_and_wait(std::unique_ptr<uint8_t[]> data, size_t size,
                                                          std::chrono::milliseconds timeout) {
    // On the loop's thread, waiting would block the very loop that must complete the write, so the
    // call refuses at once with would_block.
    if (m_io.get_executor().running_in_this_thread()) return {boost::asio::error::would_block, 0};
    struct waiter {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        outcome result;
    };
    auto state = std::make_shared<waiter>();
    // The completion shares ownership of the waiter, so it can still fire without harm after this
    // call has returned on a timeout.
    kova_write_result pushed = push(data, size, [state](const error_code& error, size_t written, uint64_t) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->result = {error, written};
        state->done = true;
        state->changed.notify_all();
    });
    if (pushed == kova_write_result::closed) return {boost::asio::error::not_connected, 0};
    if (pushed == kova_write_result::over_limit) return {boost::asio::error::no_buffer_space, 0};
    const auto deadline = deadline_after(timeout);
    std::unique_lock<std::mutex> guard(state->lock);
    while (!state->done) {
        auto now = std::chrono::steady_clock::now();
        // On timeout the message stays queued and is still written later; only the wait ends.
        if (now >= deadline) return {boost::asio::error::timed_out, 0};
        // A stopped loop never runs the write, so the wait wakes every 50 ms to check this instead
        // of sleeping until the deadline.
        if (m_io.stopped()) return {boost::asio::error::operation_aborted, 0};
        state->changed.wait_until(guard, deadline - now < kLoopPoll ? deadline : now + kLoopPoll);
    }
    return state->result;
}

kova_write_queue::outcome kova_write_queue::write_in_turn(size_t size, std::chrono::milliseconds timeout,
                                                          const std::function<outcome()>& write,
                                                          const std::function<bool()>& cancelled) {
    if (m_io.get_executor().running_in_this_thread()) return {boost::asio::error::would_block, 0};
    auto place = std::make_shared<turn>();
    uint64_t generation = 0;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        kova_write_result result = admit_locked(size);
        if (result == kova_write_result::over_limit) {
            refuse_over_limit(guard, size);
            return {boost::asio::error::no_buffer_space, 0};
        }
        if (result == kova_write_result::closed) return {boost::asio::error::not_connected, 0};
        m_bytes += size;
        // The turn reserves `size` bytes of the bound like a message but carries no data;
        // start_next_locked grants it when it reaches the front.
        m_waiting.push_back(entry{nullptr, size, nullptr, place});
        start_next_locked();
        const auto deadline = deadline_after(timeout);
        while (!place->granted && !place->ended) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline || (cancelled && cancelled())) break;
            // Sliced only when someone may cancel: the flag has no way to wake this wait.
            auto wake = cancelled && deadline - now > kLoopPoll ? now + kLoopPoll : deadline;
            m_changed.wait_until(guard, wake);
        }
        // Not granted means either that a close ended the turn (not_connected) or that this caller
        // gave up. In the second case, marking the turn ended and removing its entry keeps
        // start_next_locked from granting a turn that nobody would end.
        if (!place->granted) {
            if (place->ended) return {boost::asio::error::not_connected, 0};
            place->ended = true;
            for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
                if (it->caller != place) continue;
                m_bytes -= it->size;
                m_waiting.erase(it);
                break;
            }
            // The reason is worked out afterwards: past the deadline means timed_out; otherwise
            // the cancel flag stopped the wait.
            const bool timed_out = std::chrono::steady_clock::now() >= deadline;
            return {timed_out ? boost::asio::error::timed_out : boost::asio::error::operation_aborted, 0};
        }
        // The generation at the moment of the grant lets end_turn tell whether a close happened
        // during this write.
        generation = m_generation;
    }
    // Runs outside the lock, so pushes and closes continue while this thread writes; other writes
    // still wait, because m_writing stays set.
    outcome result = write();
    // A write that gave up before sending any byte leaves the stream whole, so only other errors
    // close the queue. For example, timed_out with 0 bytes written keeps the queue open, but
    // timed_out after 10 bytes closes it.
    const bool gave_up_whole = result.written == 0 && (result.error == boost::asio::error::timed_out ||
                                                       result.error == boost::asio::error::operation_aborted);
    end_turn(generation, result.error && !gave_up_whole);
    return result;
}

void kova_write_queue::end_turn(uint64_t generation, bool failed) {
    std::deque<entry> dropped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The granted turn's size is released here, since on_written never sees a turn.
        m_bytes -= m_current.size;
        m_current = entry{};
        m_writing = false;
        // A failure closes only the connection the turn was written on; after a close and reopen,
        // the new connection stays open.
        if (failed && generation == m_generation) {
            dropped = close_locked();
        }
        start_next_locked();
        m_changed.notify_all();
    }
    abort(dropped);
}

bool kova_write_queue::wait_until_turn_left(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate becomes true once no turn holds the writer; a write in progress on the loop
    // does not count.
    return m_changed.wait_until(guard, deadline_after(timeout), [this] { return !(m_writing && m_current.caller); });
}
