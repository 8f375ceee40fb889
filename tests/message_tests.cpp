/*
 * Tests the message header helpers and the reader that splits a TCP byte stream into
 * header-plus-body messages. The header tests build a kova_message in memory and compare its raw
 * bytes or its text with fixed expectations. The framing tests run kova_read_messages on a
 * loopback socket inside framing_session. They write crafted streams from the peer end and compare
 * the recorded trace of reads, headers, dispatches and errors. A log fixture checks the single
 * error line written when a body exceeds the buffer, and the last test drives the reader by hand
 * to check what the pending read handler keeps alive.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kova_logger.h"
#include "kova_server_core_io_loop.h"
#include "kova_server_core_message.h"
#include "test_support.h"

using boost::asio::ip::tcp;

namespace {

using bytes = std::vector<uint8_t>;

// Copies `size` bytes into a vector, so whole messages can be compared with EXPECT_EQ and joined
// by concat.
bytes raw(const void* data, size_t size) {
    const uint8_t* begin = static_cast<const uint8_t*>(data);
    return bytes(begin, begin + size);
}

// A whole message on the wire: a request header from the helper, then `body`.
bytes wire_message(uint16_t id, const std::string& body, uint32_t version = KOVA_MESSAGE_VERSION) {
    kova_message message(body.size());
    // The helper fills the header. The body length is narrowed to 32 bits here, the width the
    // helper takes.
    kova_server_core_set_request_message_header(message.header(), id, static_cast<uint32_t>(body.size()));
    // Set after the helper, so the chosen version, not the helper's, is what goes on the wire.
    message.header()->message_ver = version;
    memcpy(message.body(), body.data(), body.size());
    return raw(message.data.get(), message.size);
}

// Joins the parts in order into one stream, as a peer sends several messages back to back.
bytes concat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Each helper runs on a header whose seqnum was set beforehand. The expected 20 bytes still hold
// that seqnum, so a helper that wrote the field would fail its case.
TEST(MessageHeaderTest, HelpersSetExactBytesAndLeaveSeqnumAlone) {
    struct {
        const char* name;
        std::function<void(__KOVA_MESSAGE_HEADER*)> fill;
        bytes expected;
    } cases[] = {
        {"request",
         [](__KOVA_MESSAGE_HEADER* h) { kova_server_core_set_request_message_header(h, 0x0102, 0x0A0B0C0D); },
         {13, 0, 0, 0, 0x02, 0x01, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0}},
        {"notification",
         [](__KOVA_MESSAGE_HEADER* h) { kova_server_core_set_notification_message_header(h, 10, 1004); },
         {13, 0, 0, 0, 10, 0, 2, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0xEC, 0x03, 0, 0, 0, 0, 0, 0}},
        {"response",
         [](__KOVA_MESSAGE_HEADER* h) {
             // The response helper takes its own header type. It is cast over the same leading
             // bytes, which the next test shows resp_header() also points at.
             kova_server_core_set_response_message_header(reinterpret_cast<__KOVA_MESSAGE_RESP_HEADER*>(h), 27, 5,
                                                          1001);
         },
         {13, 0, 0, 0, 27, 0, 1, 0, 0xD4, 0xC3, 0xB2, 0xA1, 5, 0, 0, 0, 0xE9, 0x03, 0, 0}},
    };
    for (const auto& c : cases) {
        kova_message message(0);
        // Preset before filling, so the comparison shows whether the helper leaves it unchanged.
        message.header()->message_seqnum = 0xA1B2C3D4;
        c.fill(message.header());
        EXPECT_EQ(raw(message.data.get(), message.size), c.expected) << c.name;
    }
}

// For a 7-byte body, 20 header bytes plus 7 gives 27. All of them are zero after construction, and
// the body starts right after the header.
TEST(MessageHeaderTest, MessageIsOneZeroedArrayOfHeaderAndBody) {
    kova_message message(7);
    ASSERT_EQ(message.size, 27u);
    EXPECT_EQ(raw(message.data.get(), message.size), bytes(27, 0));
    EXPECT_EQ(message.body(), message.data.get() + 20);
    EXPECT_EQ(static_cast<void*>(message.resp_header()), static_cast<void*>(message.data.get()));
}

TEST(MessageHeaderTest, HeaderTextNamesAllSixFields) {
    struct {
        __KOVA_MESSAGE_HEADER header;
        const char* text;
    } cases[] = {
        {{13, 102, 3, 77, 1004, 0},
         "message_ver: 13, message_id: 102, message_type: 3, message_seqnum: 77, message_length:1004, "
         "message_reserved: 0"},
        {{12, 65535, 1, 0, 0, 1001},
         "message_ver: 12, message_id: 65535, message_type: 1, message_seqnum: 0, message_length:0, "
         "message_reserved: 1001"},
    };
    // Both cases print the six fields in declaration order, including the extremes 65535 for the
    // id and 0 for the seqnum.
    for (const auto& c : cases) EXPECT_EQ(kova_message_header_text(c.header), c.text);
}

// A reader on a loopback connection whose peer the test writes to. Every step
// of the reader (reads with their sizes, headers, dispatches, errors) goes into
// one trace, so a test sees the order in which they happened.
class framing_session {
public:
    // m_loop and m_peer_io are declared before the sockets, so their io_contexts exist when the
    // sockets are built here. The peer side has its own io_context and makes only blocking calls,
    // so the test thread writes while the loop thread reads.
    explicit framing_session(size_t capacity) : m_reader(m_loop.m_io_context), m_peer(m_peer_io) {
        // Port 0 lets the system pick a free loopback port.
        tcp::acceptor acceptor(m_peer_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // A blocking connect succeeds before accept is called, because the system completes the
        // connection into the acceptor's backlog.
        m_reader.connect(acceptor.local_endpoint());
        acceptor.accept(m_peer);
        // Turns off Nagle's delay, so each small write, down to one byte, goes out at once instead
        // of being merged with the next.
        m_peer.set_option(tcp::no_delay(true));
        m_loop.start();
        // The whole chain runs on the loop, as it does for a connection of the core.
        boost::asio::post(m_loop.m_io_context, [this, capacity] {
            // The buffer is shared only with the read chain, which keeps it alive by itself, as
            // ReadingHoldsBufferAndHandlersUntilItEnds checks.
            kova_read_messages(std::make_shared<kova_receive_buffer>(capacity), reader_read(), handlers());
        });
    }
    // Stops the loop before the members are destroyed, so no reader callback touches a destroyed
    // trace or socket.
    ~framing_session() { finish(); }

    void write(const bytes& data) { boost::asio::write(m_peer, boost::asio::buffer(data)); }
    void write_byte_by_byte(const bytes& data) {
        for (uint8_t byte : data) {
            boost::asio::write(m_peer, boost::asio::buffer(&byte, 1));
            // The pause lets each byte arrive on its own, so the reader sees the header trickle in
            // over many socket reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void close_peer() { m_peer.close(); }

    // Waits until the trace is `count` entries long, then returns it.
    std::vector<std::string> trace(size_t count) {
        // Gives up after ten seconds and returns whatever was recorded, so a missing step shows as
        // a mismatch instead of a hang.
        kova_test::wait_until([&] { return snapshot().size() >= count; }, std::chrono::seconds(10));
        return snapshot();
    }
    // Stops the loop; nothing of the reader runs after this.
    void finish() {
        // Guards against a second run when a test calls finish before the destructor does.
        if (m_finished) return;
        m_finished = true;
        boost::asio::post(m_loop.m_io_context, [this] {
            boost::system::error_code ignored;
            // Closed on the loop thread that runs the reader, so a pending read ends there and not
            // concurrently with this thread.
            m_reader.close(ignored);
        });
        m_loop.stop(5000);
    }
    std::vector<std::string> snapshot() {
        // The trace is written on the loop thread and read on the test thread, so both sides take
        // m_lock.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_trace;
    }

private:
    void record(const std::string& entry) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_trace.push_back(entry);
    }
    kova_read_exact_function reader_read() {
        return [this](boost::asio::mutable_buffer buffer, auto handler) {
            // Records the requested size before reading. "read 20" is a header read; any other
            // size is a body read or a discard.
            record("read " + std::to_string(buffer.size()));
            // async_read completes only when the whole buffer is filled or on error, so each trace
            // entry stands for one exact-size request.
            boost::asio::async_read(m_reader, buffer, handler);
        };
    }
    kova_message_reader_handlers handlers() {
        kova_message_reader_handlers h;
        h.on_header = [this](const __KOVA_MESSAGE_HEADER& header) {
            record("header " + std::to_string(header.message_id) + "/" + std::to_string(header.message_length));
        };
        h.dispatch = [this](const __KOVA_MESSAGE_HEADER& header, uint8_t* body) {
            record("dispatch " + std::to_string(header.message_id) + " v" + std::to_string(header.message_ver) + " " +
                   std::string(reinterpret_cast<char*>(body), header.message_length));
        };
        h.on_error = [this](const boost::system::error_code& error) { record("error " + error.message()); };
        return h;
    }

    kova_io_loop m_loop;
    boost::asio::io_context m_peer_io;
    tcp::socket m_reader;
    tcp::socket m_peer;
    std::mutex m_lock;
    std::vector<std::string> m_trace;
    bool m_finished = false;
};

// Large enough that every body in the first cases fits.
const size_t kDeviceBuffer = 1024;

TEST(FramingTest, StreamsAreTakenApartIntoWholeMessagesInOrder) {
    struct {
        const char* name;
        size_t capacity;
        bytes stream;
        bool byte_by_byte;
        std::vector<std::string> expected;
    } cases[] = {
        {"header split over many segments", kDeviceBuffer, wire_message(3, "pen!"), true,
         {"read 20", "header 3/4", "read 4", "dispatch 3 v13 pen!", "read 20"}},
        {"two messages in one segment", kDeviceBuffer, concat({wire_message(2, "first"), wire_message(6, "second")}),
         false,
         {"read 20", "header 2/5", "read 5", "dispatch 2 v13 first", "read 20", "header 6/6", "read 6",
          "dispatch 6 v13 second", "read 20"}},
        {"empty body needs no second read", kDeviceBuffer, concat({wire_message(8, ""), wire_message(9, "abc")}),
         false,
         {"read 20", "header 8/0", "dispatch 8 v13 ", "read 20", "header 9/3", "read 3", "dispatch 9 v13 abc",
          "read 20"}},
        {"older version is still dispatched", kDeviceBuffer, wire_message(2, "x", 12), false,
         {"read 20", "header 2/1", "read 1", "dispatch 2 v12 x", "read 20"}},
        {"body filling the buffer exactly", 20 + 16, wire_message(5, "0123456789abcdef"), false,
         {"read 20", "header 5/16", "read 16", "dispatch 5 v13 0123456789abcdef", "read 20"}},
    };
    for (const auto& c : cases) {
        framing_session session(c.capacity);
        if (c.byte_by_byte)
            session.write_byte_by_byte(c.stream);
        else
            session.write(c.stream);
        // Each case gets a fresh session, so it starts at a header boundary. Every expected trace
        // ends in "read 20", because after a dispatch the reader asks for the next header at once.
        // An empty body is dispatched straight after its header with no body read.
        EXPECT_EQ(session.trace(c.expected.size()), c.expected) << c.name;
    }
}

class FramingLogTest : public ::testing::Test {
protected:
    // Logging goes to this test's temp folder only.
    void SetUp() override { CVDebugSetManualLogPath(m_logs.path().c_str()); }
    // Emptying the first character clears the log path, so later tests do not log into the removed
    // folder.
    void TearDown() override { g_tszLogFilePath[0] = '\0'; }
    size_t log_lines_with(const std::string& text) const {
        size_t count = 0;
        // Adding the bool counts one for each matching line.
        for (const std::string& line : kova_test::read_lines(m_logs.file(kova_logger_process_name() + "-0.log")))
            count += line.find(text) != std::string::npos;
        return count;
    }
    kova_test::temp_dir m_logs;
};

TEST_F(FramingLogTest, LongerBodyIsDiscardedAndTheStreamStaysAligned) {
    // Gives a body capacity of 36 - 20 = 16 bytes.
    framing_session session(20 + 16);
    // The discarded body is itself a well-formed message: a reader that lost
    // its place would dispatch it.
    bytes hidden = wire_message(77, std::string(20, 'h'));
    // Message 4 carries a 40-byte body: message 77's 20-byte header plus its 20 'h'. That is more
    // than the 16 bytes the buffer can hold.
    session.write(concat({wire_message(1, "hello"), wire_message(4, std::string(hidden.begin(), hidden.end())),
                          wire_message(8, ""), wire_message(9, "after")}));
    // Body 4's 40 bytes are read and dropped as 16 + 16 + 8, with no dispatch. The next 20-byte
    // read then finds message 8's header, not message 77's.
    std::vector<std::string> expected = {"read 20", "header 1/5",  "read 5",  "dispatch 1 v13 hello",
                                         "read 20", "header 4/40", "read 16", "read 16",
                                         "read 8",  "read 20",     "header 8/0", "dispatch 8 v13 ",
                                         "read 20", "header 9/5",  "read 5",  "dispatch 9 v13 after",
                                         "read 20"};
    EXPECT_EQ(session.trace(expected.size()), expected);
    // Stops the reader before the log is read, so every line it writes is already in the file.
    session.finish();
    // The oversize body is logged as one error, yet on_error is not called: the trace has no
    // "error" entry.
    EXPECT_EQ(log_lines_with("[SOCKET:ERROR]"), 1u);
    EXPECT_EQ(log_lines_with("message_length: 40 exceeds the receive buffer's body capacity 16"), 1u);
}

TEST(FramingTest, PeerClosingMidBodyEndsTheReadingWithOneError) {
    framing_session session(kDeviceBuffer);
    bytes message = wire_message(7, std::string(100, 'b'));
    // Sends 50 bytes: the 20-byte header and the first 30 of the 100 body bytes, so the body read
    // stays pending.
    session.write(bytes(message.begin(), message.begin() + 50));
    session.trace(3);  // the body read is under way
    session.close_peer();
    // Waits for the error. The snapshot then shows that no further read was requested after it.
    session.trace(4);
    session.finish();
    EXPECT_EQ(session.snapshot(), (std::vector<std::string>{"read 20", "header 7/100", "read 100", "error End of file"}));
}

TEST(FramingTest, ReadingHoldsBufferAndHandlersUntilItEnds) {
    auto buffer = std::make_shared<kova_receive_buffer>(kDeviceBuffer);
    auto captured = std::make_shared<int>(0);
    std::function<void(const boost::system::error_code&, size_t)> pending;
    kova_message_reader_handlers handlers;
    handlers.on_error = [captured](const boost::system::error_code&) { ++*captured; };
    // This read function never reads. It stores the completion handler, leaving the chain
    // suspended at its first header read.
    kova_read_messages(buffer, [&](boost::asio::mutable_buffer, auto handler) { pending = handler; },
                       std::move(handlers));
    std::weak_ptr<kova_receive_buffer> weak_buffer = buffer;
    std::weak_ptr<int> weak_captured = captured;
    // Dropping the test's own references leaves the pending handler as the only owner.
    buffer.reset();
    captured.reset();
    EXPECT_FALSE(weak_buffer.expired());
    EXPECT_FALSE(weak_captured.expired());

    std::function<void(const boost::system::error_code&, size_t)> last = std::move(pending);
    // Completing the read with an error calls on_error once. If a new read had started, `pending`
    // would hold the buffer again and the checks below would fail.
    last(boost::asio::error::connection_reset, 0);
    EXPECT_EQ(*weak_captured.lock(), 1);
    // Releasing the last handler copy frees the buffer and the handlers with their captures.
    last = nullptr;
    EXPECT_TRUE(weak_buffer.expired());
    EXPECT_TRUE(weak_captured.expired());
}

}  // namespace
