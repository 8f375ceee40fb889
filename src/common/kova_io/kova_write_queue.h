// The writer of one connection: whole messages, one after the other, in the
// order they were handed in, from any thread. It is bounded in bytes, drops
// what waits when the connection closes, and lets a thread write a message
// itself (a blocking send) in its turn between the queued ones.
//
//   push ──► [ m1 | m2 | turn(t) | m3 ] ──► one write at a time on the loop,
//                                            or on thread t when its turn comes
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

enum class kova_write_result {
    queued,      // will be written after everything queued before it
    closed,      // the queue is closed (no connection, or it failed); nothing was taken
    over_limit,  // the bound was passed: the queue closed itself, the peer must be dropped
};

class kova_write_queue : public std::enable_shared_from_this<kova_write_queue> {
public:
    // The result of one message: the error, the bytes written and the
    // connection it was written on (0: never started).
    using completion = std::function<void(const boost::system::error_code& error, size_t written, uint64_t connection)>;
    // Starts writing `bytes` whole on the loop's thread and calls `done` once.
    using write_function = std::function<void(boost::asio::const_buffer bytes,
                                              std::function<void(const boost::system::error_code&, size_t)> done)>;
    // Called once, on the pushing thread, after a push passed the bound; the
    // queue is closed by then. `queued` counts the bytes with the refused message.
    using over_limit_function = std::function<void(size_t queued, size_t limit)>;

    struct outcome {
        boost::system::error_code error;
        size_t written = 0;
    };

    // A closed queue on `io`; `byte_limit` bounds the bytes waiting and being written.
    static std::shared_ptr<kova_write_queue> create(boost::asio::io_context& io, size_t byte_limit,
                                                    over_limit_function on_over_limit = nullptr);
    kova_write_queue(const kova_write_queue&) = delete;
    kova_write_queue& operator=(const kova_write_queue&) = delete;

    // Any thread: attaches the queue to a new connection; pushes are taken again.
    void open(write_function write, uint64_t connection = 0);
    // Any thread: refuses pushes and drops every message not yet started (its
    // completion gets operation_aborted); waiting turns end with the same
    // error. The write under way ends with its own result. Returns how many
    // messages were dropped.
    size_t close();
    bool is_open() const;
    size_t queued_bytes() const;
    size_t byte_limit() const { return m_byte_limit; }

    // Any thread. Takes the message only when the result is queued.
    kova_write_result push(std::unique_ptr<uint8_t[]>& data, size_t size, completion done = nullptr);
    // Not on the loop's thread: pushes and waits for the write, at most
    // `timeout` (then timed_out; the message stays queued). A refused push
    // gives not_connected (closed) or no_buffer_space (over the bound).
    outcome push_and_wait(std::unique_ptr<uint8_t[]> data, size_t size, std::chrono::milliseconds timeout);
    // Not on the loop's thread: waits up to `timeout` for this caller's turn
    // (timed_out), or until `cancelled` says so (operation_aborted, checked a
    // few times a second), then runs `write` here, which writes `size` bytes
    // itself. A write that fails closes the queue, unless it gave up
    // (timed_out, operation_aborted) before any byte went out: the
    // connection is then still whole.
    outcome write_in_turn(size_t size, std::chrono::milliseconds timeout, const std::function<outcome()>& write,
                          const std::function<bool()>& cancelled = nullptr);
    // After close(): waits up to `timeout` until no thread writes in its turn,
    // so that the descriptor can be closed under nobody. False on timeout.
    bool wait_until_turn_left(std::chrono::milliseconds timeout);

private:
    struct turn {
        bool granted = false;
        bool ended = false;  // closed before it was granted, or abandoned by its caller
    };
    struct entry {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
        completion done;
        std::shared_ptr<turn> caller;  // a blocking writer's place, instead of data
    };

    kova_write_queue(boost::asio::io_context& io, size_t byte_limit, over_limit_function on_over_limit);
    kova_write_result admit_locked(size_t size);
    void start_next_locked();
    void on_written(uint64_t generation, const boost::system::error_code& error, size_t written);
    void end_turn(uint64_t generation, bool failed);
    void refuse_over_limit(std::unique_lock<std::mutex>& guard, size_t size);
    std::deque<entry> close_locked();  // returns what waited, to be aborted outside the lock
    std::deque<entry> take_waiting_locked();
    static void abort(std::deque<entry>& dropped);

    boost::asio::io_context& m_io;
    const size_t m_byte_limit;
    const over_limit_function m_on_over_limit;

    mutable std::mutex m_lock;  // guards everything below
    std::condition_variable m_changed;
    std::deque<entry> m_waiting;
    entry m_current;          // the message being written (by the loop or by a caller in its turn)
    bool m_writing = false;
    bool m_open = false;
    uint64_t m_generation = 0;  // changes at every open and close: a write started before belongs to the past
    size_t m_bytes = 0;       // of m_waiting and m_current
    uint64_t m_connection = 0;
    write_function m_write;
};
