// The write queue and run-and-wait that every channel uses, on real sockets
// and a real event loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kova_run_and_wait.h"
#include "kova_server_core_io_loop.h"
#include "kova_write_queue.h"
#include "test_support.h"

using local_stream = boost::asio::local::stream_protocol;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// A test message: who wrote it, its number among that writer's, and filler
// that tells a torn message from a whole one.
struct record_head {
    uint32_t writer;
    uint32_t number;
    uint32_t length;  // of the whole message
};

// Allocates at least sizeof(record_head) bytes so the head always fits, then fills byte i with
// writer * 31 + number + i cut to a byte. The reader can therefore rebuild the expected filler
// from the head alone. For example, writer 2, number 5 puts 2 * 31 + 5 + 12 = 79 in byte 12.
std::unique_ptr<uint8_t[]> make_record(uint32_t writer, uint32_t number, uint32_t length) {
    auto data = std::make_unique<uint8_t[]>(std::max<size_t>(length, sizeof(record_head)));
    record_head head{writer, number, length};
    std::memcpy(data.get(), &head, sizeof(head));
    for (uint32_t i = sizeof(head); i < length; ++i) data[i] = static_cast<uint8_t>(writer * 31 + number + i);
    return data;
}

// The queue's socket on a running loop; the peer end stays with the test.
class WriteQueueTest : public ::testing::Test {
protected:
    // The loop is started before the queue is created on its io_context. The over-limit callback
    // counts its calls and keeps the queued size it was given, so tests can check both. It also
    // checks that the limit passed back is m_limit.
    void SetUp() override {
        m_loop.start();
        m_queue = kova_write_queue::create(m_loop.m_io_context, m_limit, [this](size_t queued, size_t limit) {
            ++m_over_limit_calls;
            m_over_limit_queued = queued;
            EXPECT_EQ(limit, m_limit);
        });
        connect();
    }
    // The queue is closed first. The socket is then closed on the loop thread through
    // kova_run_and_wait, where its handlers run, and only after that is the loop stopped.
    void TearDown() override {
        m_queue->close();
        kova_run_and_wait(m_loop.m_io_context, [this] {
            error_code ignored;
            m_socket.close(ignored);
        });
        m_loop.stop(5000);
    }

    // A fresh connection for the queue: the previous one is closed first.
    void connect(uint64_t connection = 1) {
        // The pair is rebuilt on the loop thread. The peer end belongs to m_peer_io, which no test
        // runs, so the test reads it only with blocking calls.
        kova_run_and_wait(m_loop.m_io_context, [this] {
            error_code ignored;
            m_socket.close(ignored);
            m_peer.close(ignored);
            boost::asio::local::connect_pair(m_socket, m_peer);
        });
        // The queue gets a writer built on async_write, which completes only when all the bytes
        // are written or an error ends it. It also gets the connection number that push callbacks
        // later report back.
        m_queue->open(
            [this](boost::asio::const_buffer bytes, std::function<void(const error_code&, size_t)> done) {
                boost::asio::async_write(m_socket, bytes, std::move(done));
            },
            connection);
    }

    // Blocking write on the caller's thread, as a blocking sender does.
    kova_write_queue::outcome write_here(const uint8_t* data, size_t size) {
        // boost::asio::write blocks until every byte is written or an error occurs. The outcome
        // carries both, so write_in_turn can tell a whole write from a short one.
        error_code error;
        size_t written = boost::asio::write(m_socket, boost::asio::buffer(data, size), error);
        return {error, written};
    }

    // Reads exactly the head, then exactly length minus the head's size, so each record the peer
    // reads must be at least sizeof(record_head) long.
    record_head read_record(std::vector<uint8_t>* body = nullptr) {
        record_head head{};
        boost::asio::read(m_peer, boost::asio::buffer(&head, sizeof(head)));
        std::vector<uint8_t> rest(head.length - sizeof(head));
        boost::asio::read(m_peer, boost::asio::buffer(rest));
        if (body) *body = rest;
        return head;
    }

    // Fills the socket's buffers so that the next write waits for the peer.
    void stall_peer() {
        // Both kernel buffers are asked for 4096 bytes, so a few unread kilobytes at the peer are
        // enough to hold back the queue's writes.
        int size = 4096;
        m_socket.set_option(boost::asio::socket_base::send_buffer_size(size));
        m_peer.set_option(boost::asio::socket_base::receive_buffer_size(size));
    }

    // 1 MiB, unless a test changes it before creating a queue of its own.
    size_t m_limit = 1 << 20;
    kova_io_loop m_loop;
    boost::asio::io_context m_peer_io;
    local_stream::socket m_socket{m_loop.m_io_context};
    local_stream::socket m_peer{m_peer_io};
    std::shared_ptr<kova_write_queue> m_queue;
    // Atomic because the over-limit callback may run on the loop thread while the test thread
    // reads these.
    std::atomic<int> m_over_limit_calls{0};
    std::atomic<size_t> m_over_limit_queued{0};
};

TEST_F(WriteQueueTest, EightWritersKeepTheirOrderAndNoMessageIsTorn) {
    // 8 writers of 150 messages each gives 1200 messages, and the main thread must read all of
    // them.
    constexpr uint32_t kWriters = 8, kEach = 150;
    std::vector<std::thread> writers;
    std::atomic<int> refused{0};
    for (uint32_t writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([&, writer] {
            for (uint32_t number = 0; number < kEach; ++number) {
                // Lengths vary from 12 to 6011 bytes. For example, writer 3, number 10 gives 12 +
                // (2931 + 1310) % 6000 = 4253.
                uint32_t length = sizeof(record_head) + (writer * 977 + number * 131) % 6000;
                auto data = make_record(writer, number, length);
                if ((writer + number) % 3 == 0) {  // a blocking sender between the queued ones
                    const uint8_t* bytes = data.get();
                    // The turn is asked for the message's size with a 10 s limit. A failed or
                    // short blocking write counts as refused, just like a push that is not queued.
                    auto result = m_queue->write_in_turn(length, 10s, [&] { return write_here(bytes, length); });
                    if (result.error || result.written != length) ++refused;
                } else if (m_queue->push(data, length) != kova_write_result::queued) {
                    ++refused;
                }
            }
        });
    }
    // operator[] starts each writer at 0, so the first message seen from any writer must be its
    // number 0.
    std::map<uint32_t, uint32_t> next;
    for (uint32_t i = 0; i < kWriters * kEach; ++i) {
        std::vector<uint8_t> body;
        record_head head = read_record(&body);
        ASSERT_LT(head.writer, kWriters);
        ASSERT_EQ(head.number, next[head.writer]) << "writer " << head.writer << " out of order";
        ++next[head.writer];
        // Only the filler after the head is compared, against a record rebuilt from the head that
        // was read.
        auto expected = make_record(head.writer, head.number, head.length);
        ASSERT_TRUE(body.empty() || std::memcmp(body.data(), expected.get() + sizeof(head), body.size()) == 0)
            << "torn message";
    }
    // Reading happens before the joins so the socket keeps draining; otherwise blocking senders
    // would wait on a full buffer.
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(refused, 0);
    // The last completion may be handled after the peer has read its bytes, so this waits for the
    // queued count to reach 0 rather than checking it once.
    EXPECT_TRUE(kova_test::wait_until([&] { return m_queue->queued_bytes() == 0; }, 5s));
}

TEST_F(WriteQueueTest, CloseDropsWhatWaitsAndNothingReachesTheNextConnection) {
    stall_peer();
    // 40 messages of 16 KiB against a stalled peer. Each callback counts aborts and records the
    // connection number it was given.
    std::atomic<int> aborted{0}, finished{0};
    std::vector<uint64_t> connections;
    std::mutex connections_lock;
    for (uint32_t number = 0; number < 40; ++number) {
        auto data = make_record(1, number, 16 * 1024);
        ASSERT_EQ(m_queue->push(data, 16 * 1024,
                                [&](const error_code& error, size_t, uint64_t connection) {
                                    if (error == boost::asio::error::operation_aborted) ++aborted;
                                    std::lock_guard<std::mutex> guard(connections_lock);
                                    connections.push_back(connection);
                                    ++finished;
                                }),
                  kova_write_result::queued);
    }
    // A blocking sender waiting behind them ends with the close, not with its timeout.
    std::atomic<bool> turn_ended{false};
    kova_write_queue::outcome turn_result;
    std::thread blocked([&] {
        // A blocking sender asks for a 100-byte turn behind the 40 messages. Its write function
        // does nothing, so only the wait is under test.
        turn_result = m_queue->write_in_turn(100, 30s, [] { return kova_write_queue::outcome{}; });
        turn_ended = true;
    });
    // 40 * 16384 = 655360. A count above that shows the waiting turn's 100 bytes are counted, so
    // the sender is queued before the close.
    ASSERT_TRUE(kova_test::wait_until([&] { return m_queue->queued_bytes() > 40 * 16 * 1024; }, 5s));
    auto start = std::chrono::steady_clock::now();
    m_queue->close();
    blocked.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(turn_result.error, boost::asio::error::not_connected);
    EXPECT_GE(aborted, 38);  // everything but the one or two the socket took

    auto late = make_record(1, 99, 64);
    // Once closed, push refuses with closed instead of queuing.
    EXPECT_EQ(m_queue->push(late, 64), kova_write_result::closed);
    EXPECT_TRUE(late) << "a refused message stays with its caller";

    // The write under way ends with its own result once its socket closes.
    connect(2);
    // All 40 callbacks must fire. Checking that none reports connection 2 shows that the queued
    // writes were not carried onto the new connection.
    ASSERT_TRUE(kova_test::wait_until([&] { return finished == 40; }, 5s));
    {
        std::lock_guard<std::mutex> guard(connections_lock);
        for (uint64_t connection : connections) EXPECT_NE(connection, 2u);
    }
    auto fresh = make_record(2, 0, 100);
    // The first record the new peer reads is this one, so nothing from the closed connection
    // arrives there.
    ASSERT_EQ(m_queue->push(fresh, 100), kova_write_result::queued);
    record_head head = read_record();
    EXPECT_EQ(head.writer, 2u);
    EXPECT_EQ(head.number, 0u);
}

TEST_F(WriteQueueTest, PassingTheBoundClosesTheQueueOnceAndTellsTheOwner) {
    m_limit = 256 * 1024;
    // Replaces the queue with one bounded at 256 KiB = 262144 bytes. connect() then hands it a
    // fresh socket pair.
    m_queue = kova_write_queue::create(m_loop.m_io_context, m_limit, [this](size_t queued, size_t) {
        ++m_over_limit_calls;
        m_over_limit_queued = queued;
    });
    connect();
    stall_peer();
    kova_write_result result = kova_write_result::queued;
    int pushed = 0;
    // Pushes 10000-byte messages until one is not queued, with 1000 as a backstop.
    while (result == kova_write_result::queued && pushed < 1000) {
        auto data = make_record(0, pushed, 10000);
        result = m_queue->push(data, 10000);
        ++pushed;
    }
    EXPECT_EQ(result, kova_write_result::over_limit);
    // 262144 + 10000 + 65536 = 337680, so at most 33 pushes may happen before the refusal.
    EXPECT_LE(pushed * 10000, static_cast<int>(m_limit) + 10000 + 64 * 1024) << "bounded near the limit";
    EXPECT_EQ(m_over_limit_calls, 1);
    EXPECT_GT(m_over_limit_queued.load(), m_limit);
    // After the refusal, at most the one 10000-byte write in progress is still counted.
    EXPECT_LE(m_queue->queued_bytes(), 10000u) << "only the write under way is left";
    auto more = make_record(0, 0, 10);
    EXPECT_EQ(m_queue->push(more, 10), kova_write_result::closed);
    EXPECT_EQ(m_over_limit_calls, 1);

    // A single message larger than the bound is refused the same way.
    connect(2);
    auto huge = make_record(0, 0, static_cast<uint32_t>(m_limit + 1));
    // After reopening, a single message of 262145 bytes is refused at once, and the callback fires
    // a second time.
    EXPECT_EQ(m_queue->push(huge, m_limit + 1), kova_write_result::over_limit);
    EXPECT_EQ(m_over_limit_calls, 2);
}

TEST_F(WriteQueueTest, WaitsEndAtTheirTimeout) {
    stall_peer();
    // Enough to fill the socket: the waits below stand behind it.
    auto big = make_record(0, 0, 512 * 1024);
    // 512 KiB against a 4096-byte stall is more than the socket can take, so anything queued after
    // it waits.
    ASSERT_EQ(m_queue->push(big, 512 * 1024), kova_write_result::queued);

    auto start = std::chrono::steady_clock::now();
    // push_and_wait takes its message as a temporary. Its timeout only ends the wait: the reader
    // below still gets this record as number 1.
    auto result = m_queue->push_and_wait(make_record(0, 1, 100), 100, 200ms);
    EXPECT_EQ(result.error, boost::asio::error::timed_out);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);

    bool wrote = false;
    start = std::chrono::steady_clock::now();
    // A turn that times out while waiting never calls its write function.
    result = m_queue->write_in_turn(100, 200ms, [&] {
        wrote = true;
        return kova_write_queue::outcome{};
    });
    EXPECT_EQ(result.error, boost::asio::error::timed_out);
    EXPECT_FALSE(wrote);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    // The timed-out turn left no place behind: the peer reads on and gets the
    // two queued messages, and a later turn is granted.
    std::thread reader([&] {
        EXPECT_EQ(read_record().number, 0u);
        EXPECT_EQ(read_record().number, 1u);
        EXPECT_EQ(read_record().number, 2u);
    });
    auto last = make_record(0, 2, 64);
    const uint8_t* bytes = last.get();
    // This turn is granted only after the queue drains, which shows the timed-out turn left no
    // entry behind.
    result = m_queue->write_in_turn(64, 10s, [&] { return write_here(bytes, 64); });
    EXPECT_FALSE(result.error);
    reader.join();
    // Expected to report true within 1 s now that the granted turn has returned.
    EXPECT_TRUE(m_queue->wait_until_turn_left(1s));
}

// A blocking sender that is being stopped leaves its wait for a turn soon,
// and one that gave up before writing a byte leaves the connection whole.
TEST_F(WriteQueueTest, ACancelledTurnEndsSoonAndAWholeGiveUpKeepsTheQueueOpen) {
    stall_peer();
    auto big = make_record(0, 0, 512 * 1024);
    ASSERT_EQ(m_queue->push(big, 512 * 1024), kova_write_result::queued);

    std::atomic<bool> stop{false};
    bool wrote = false;
    kova_write_queue::outcome result;
    auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        // The fourth argument is polled as a cancel condition while the sender waits for its turn.
        result = m_queue->write_in_turn(
            100, 30s,
            [&] {
                wrote = true;
                return kova_write_queue::outcome{};
            },
            [&] { return stop.load(); });
    });
    // 512 KiB plus the turn's 100 bytes shows the sender is waiting before stop is set.
    ASSERT_TRUE(kova_test::wait_until([&] { return m_queue->queued_bytes() >= 512 * 1024 + 100; }, 5s));
    stop = true;
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the cancel ended the wait, not the 30 s";
    EXPECT_EQ(result.error, boost::asio::error::operation_aborted);
    EXPECT_FALSE(wrote);
    EXPECT_TRUE(m_queue->is_open());

    // In its turn, a write that gives up before its first byte (timed out or
    // cancelled) keeps the queue open; the peer still reads what follows.
    std::thread reader([&] {
        EXPECT_EQ(read_record().number, 0u);
        EXPECT_EQ(read_record().number, 1u);
    });
    for (auto gave_up : {boost::asio::error::timed_out, boost::asio::error::operation_aborted}) {
        // Both give-up errors with 0 bytes written must come back unchanged and leave the queue
        // open.
        result = m_queue->write_in_turn(100, 10s, [&] { return kova_write_queue::outcome{gave_up, 0}; });
        EXPECT_EQ(result.error, gave_up);
        EXPECT_TRUE(m_queue->is_open());
    }
    auto next = make_record(0, 1, 64);
    EXPECT_EQ(m_queue->push(next, 64), kova_write_result::queued);
    reader.join();

    // A write cut short is a broken connection: the queue closes.
    result = m_queue->write_in_turn(100, 10s, [&] { return kova_write_queue::outcome{boost::asio::error::timed_out, 40}; });
    EXPECT_EQ(result.error, boost::asio::error::timed_out);
    EXPECT_FALSE(m_queue->is_open());
}

TEST_F(WriteQueueTest, AFailedWriteClosesTheQueue) {
    std::atomic<bool> failed{false};
    // The peer end is closed so that writes from the queue's socket start to fail.
    kova_run_and_wait(m_loop.m_io_context, [this] {
        error_code ignored;
        m_peer.close(ignored);
    });
    // One 1000-byte message at a time, waiting up to 1 s for each to finish or fail. The first
    // writes may still land in the kernel buffer before an error shows.
    for (int i = 0; i < 50 && !failed; ++i) {
        auto data = make_record(0, i, 1000);
        if (m_queue->push(data, 1000, [&](const error_code& error, size_t, uint64_t) {
                if (error) failed = true;
            }) != kova_write_result::queued)
            break;
        kova_test::wait_until([&] { return failed.load() || m_queue->queued_bytes() == 0; }, 1s);
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(kova_test::wait_until([&] { return !m_queue->is_open(); }, 5s));
}

// ---- run and wait

class RunAndWaitTest : public ::testing::Test {
protected:
    void SetUp() override { m_loop.start(); }
    void TearDown() override { m_loop.stop(5000); }
    kova_io_loop m_loop;
};

TEST_F(RunAndWaitTest, RunsOnTheLoopThreadAndInlineThere) {
    std::thread::id ran_on;
    std::thread::id loop_thread;
    // From a foreign thread, the function runs on another thread: the loop's. Its id is kept for
    // the nested check.
    EXPECT_TRUE(kova_run_and_wait(m_loop.m_io_context, [&] { ran_on = std::this_thread::get_id(); }));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    loop_thread = ran_on;
    bool nested = false;
    // A nested call made on the loop thread must run its function there directly, and it must
    // still return true.
    EXPECT_TRUE(kova_run_and_wait(m_loop.m_io_context, [&] {
        EXPECT_TRUE(kova_run_and_wait(m_loop.m_io_context, [&] { nested = std::this_thread::get_id() == loop_thread; }));
    }));
    EXPECT_TRUE(nested);
}

TEST_F(RunAndWaitTest, AStoppedLoopRunsTheFunctionHere) {
    m_loop.stop(1000);
    std::thread::id ran_on;
    // With the loop stopped, the function runs on the caller's thread and the call still returns
    // true.
    EXPECT_TRUE(kova_run_and_wait(m_loop.m_io_context, [&] { ran_on = std::this_thread::get_id(); }, 100ms));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(RunAndWaitTest, ABusyLoopTimesOutAndTheFunctionNeverRuns) {
    std::atomic<bool> release{false};
    // This task spins until release, so the loop cannot take anything else.
    boost::asio::post(m_loop.m_io_context, [&] {
        while (!release) std::this_thread::yield();
    });
    std::atomic<int> runs{0};
    auto start = std::chrono::steady_clock::now();
    // The call gives up after at least 150 ms and returns false.
    EXPECT_FALSE(kova_run_and_wait(m_loop.m_io_context, [&] { ++runs; }, 150ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    release = true;
    // Everything queued after the withdrawn task has run once this returns.
    EXPECT_TRUE(kova_run_and_wait(m_loop.m_io_context, [] {}));
    // The withdrawn function never ran, not even after the loop was freed.
    EXPECT_EQ(runs, 0);
}

TEST_F(RunAndWaitTest, AStartedFunctionIsWaitedForPastTheTimeout) {
    auto start = std::chrono::steady_clock::now();
    int local = 0;  // the function may use the caller's locals
    // The function starts before the 50 ms limit and runs for 300 ms. The call waits for it, so it
    // can safely touch the caller's locals by reference.
    EXPECT_TRUE(kova_run_and_wait(
        m_loop.m_io_context,
        [&] {
            while (std::chrono::steady_clock::now() - start < 300ms) std::this_thread::yield();
            local = 7;
        },
        50ms));
    EXPECT_EQ(local, 7);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

}  // namespace
