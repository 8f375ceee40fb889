#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kova_logger.h"
#include "kova_server_core_client.h"
#include "kova_server_core_io_loop.h"
#include "kova_server_core_socket.h"
#include "server_header.h"
#include "test_support.h"

using boost::asio::ip::tcp;
using local_stream = boost::asio::local::stream_protocol;

namespace {

// A device that is connected: what fails on its sockets is an error (a
// removed one's sockets are closed on purpose).
std::shared_ptr<__KOVA_CLIENT_CONTEXT> connected_client() {
    auto client = std::make_shared<__KOVA_CLIENT_CONTEXT>();
    kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_CONNECT_COMPLETE);
    return client;
}

// One KOVA_SOCKET on a running event loop, peers on the test's side, and the
// log written into a folder of the test's own.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_DebugLevel = KOVA_DEBUG_LEVEL_VERB;
        CVDebugSetManualLogPath(m_logs.path().c_str());
        m_loop.start();
    }
    void TearDown() override {
        // Cleanup on the loop's own thread, the way the core ends a connection.
        boost::asio::post(m_loop.m_io_context, [this] { kova_server_core_socket_cleanup(m_socket); });
        m_loop.stop(5000);
        g_DebugLevel = KOVA_DEBUG_LEVEL_INFO;
        g_tszLogFilePath[0] = '\0';
    }

    size_t log_lines_with(const std::string& text) const {
        size_t count = 0;
        for (const std::string& line : kova_test::read_lines(m_logs.file(kova_logger_process_name() + "-0.log")))
            count += line.find(text) != std::string::npos;
        return count;
    }

    tcp::acceptor listen_tcp(const std::string& address = "127.0.0.1", uint16_t port = 0) {
        tcp::acceptor acceptor(m_peer_io);
        tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        return acceptor;
    }
    // Connects the socket under test to a fresh loopback listener and returns the accepted peer.
    tcp::socket connected_tcp_peer() {
        tcp::acceptor acceptor = listen_tcp();
        EXPECT_EQ(kova_server_core_socket_connect(m_socket, "127.0.0.1", acceptor.local_endpoint().port()), 0);
        tcp::socket peer(m_peer_io);
        acceptor.accept(peer);
        return peer;
    }
    template <typename Peer>
    static std::string read_text(Peer& peer, size_t size) {
        std::string text(size, '\0');
        boost::asio::read(peer, boost::asio::buffer(text));
        return text;
    }

    kova_test::temp_dir m_logs;
    kova_io_loop m_loop;
    boost::asio::io_context m_peer_io;
    KOVA_SOCKET m_socket{m_loop.m_io_context};
};

std::unique_ptr<uint8_t[]> heap_copy(const std::string& text) {
    auto data = std::make_unique<uint8_t[]>(text.size());
    memcpy(data.get(), text.data(), text.size());
    return data;
}

TEST_F(SocketTest, ConnectWithoutListenerFailsOnceLoggedAndCanBeRetried) {
    uint16_t port = listen_tcp().local_endpoint().port();  // the listener is gone again at once
    ASSERT_EQ(kova_server_core_socket_connect(m_socket, "127.0.0.1", port), -1);
    EXPECT_FALSE(m_socket.is_open());
    std::string refused = "connect error, address: 127.0.0.1, port:" + std::to_string(port) +
                          ", ec: 111 (Connection refused)";
    EXPECT_EQ(log_lines_with(refused), 1u);
    EXPECT_EQ(log_lines_with("[SOCKET:ERROR]"), 1u);

    tcp::acceptor acceptor = listen_tcp("127.0.0.1", port);
    ASSERT_EQ(kova_server_core_socket_connect(m_socket, "127.0.0.1", port), 0);
    tcp::socket peer(m_peer_io);
    acceptor.accept(peer);
    EXPECT_TRUE(m_socket.is_open());
    tcp::no_delay no_delay;
    m_socket.m_tcp_socket.get_option(no_delay);
    EXPECT_TRUE(no_delay.value());
    EXPECT_EQ(kova_server_core_socket_sync_send(nullptr, m_socket, "hi", 2), 2);
    EXPECT_EQ(read_text(peer, 2), "hi");
    EXPECT_EQ(log_lines_with("connect error"), 1u);
}

TEST_F(SocketTest, ConnectTakesNumericAddressesOfBothFamiliesOnly) {
    struct {
        const char* address;
        bool listening;
        int result;
    } cases[] = {
        {"127.0.0.1", true, 0}, {"::1", true, 0},         {"localhost", false, -1},
        {"1.2.3", false, -1},   {"256.0.0.1", false, -1}, {"", false, -1},
    };
    for (const auto& c : cases) {
        std::optional<tcp::acceptor> acceptor;
        uint16_t port = 9;  // nothing may be reached with a bad address anyway
        if (c.listening) {
            try {
                acceptor.emplace(listen_tcp(c.address));
            } catch (const boost::system::system_error& e) {
                std::cout << "no listener on " << c.address << " (" << e.what() << "), case left out\n";
                continue;
            }
            port = acceptor->local_endpoint().port();
        }
        size_t failures = log_lines_with("connect error, address: " + std::string(c.address) + ", port:");
        EXPECT_EQ(kova_server_core_socket_connect(m_socket, c.address, port), c.result) << c.address;
        EXPECT_EQ(m_socket.is_open(), c.result == 0) << c.address;
        EXPECT_EQ(log_lines_with("connect error, address: " + std::string(c.address) + ", port:"),
                  failures + (c.result == 0 ? 0 : 1))
            << c.address;
        kova_server_core_socket_cleanup(m_socket);
    }
}

TEST_F(SocketTest, RefusedAsyncSendLeavesTheBufferWithTheCaller) {
    tcp::socket peer = connected_tcp_peer();
    struct {
        bool null_buffer;
        size_t length;
        bool closed;
        const char* log;
    } cases[] = {
        {true, 16, false, "buffer is not vaild."},
        {false, 0, false, "zero buffer size"},
        {false, 16, true, "socket not opened (closed)"},
    };
    auto client = connected_client();
    KOVA_SOCKET never_opened(m_loop.m_io_context);
    for (const auto& c : cases) {
        std::unique_ptr<uint8_t[]> data = c.null_buffer ? nullptr : heap_copy(std::string(16, 'r'));
        const uint8_t* before = data.get();
        size_t errors = log_lines_with("[SOCKET:ERROR]");
        EXPECT_EQ(kova_server_core_socket_async_send(client, c.closed ? never_opened : m_socket, data, c.length), -1)
            << c.log;
        EXPECT_EQ(data.get(), before) << c.log;  // the caller frees it at the end of this scope, once
        EXPECT_EQ(log_lines_with("[SOCKET:ERROR]"), errors + 1) << c.log;
        EXPECT_EQ(log_lines_with(c.log), 1u) << c.log;
    }
    EXPECT_EQ(client.use_count(), 1);

    // Nothing of the refused sends reached the peer: the first bytes it sees are the next message.
    std::unique_ptr<uint8_t[]> data = heap_copy("taken");
    EXPECT_EQ(kova_server_core_socket_async_send(client, m_socket, data, 5), 0);
    EXPECT_FALSE(data);
    EXPECT_EQ(read_text(peer, 5), "taken");
    EXPECT_TRUE(kova_test::wait_until([&] { return client.use_count() == 1; }, std::chrono::seconds(5)));
}

TEST_F(SocketTest, SendsOnClosedSocketAreRefusedAndLogged) {
    kova_message message(4);
    kova_server_core_set_notification_message_header(message.header(), 8, 4);
    EXPECT_EQ(kova_server_core_socket_sync_send(nullptr, m_socket, message.data.get(), message.size), -1);
    EXPECT_EQ(kova_server_core_socket_sync_send2(nullptr, m_socket, message.header()), -1);
    EXPECT_EQ(log_lines_with("socket not opened (closed)"), 2u);
}

TEST_F(SocketTest, CancelOnNeverOpenedSocketLogsBadDescriptorAndChangesNothing) {
    for (uint16_t kind : {KOVA_SOCKET_KIND_TCP, KOVA_SOCKET_KIND_LOCAL}) {
        KOVA_SOCKET socket(m_loop.m_io_context);
        socket.m_kind = kind;
        size_t before = log_lines_with("[SOCKET:ERROR]");
        socket.cancel();
        EXPECT_EQ(log_lines_with("[SOCKET:ERROR]"), before + 1);
        EXPECT_EQ(log_lines_with("error_code: 9 (Bad file descriptor)"), before + 1);
        EXPECT_EQ(socket.m_kind, kind);
        EXPECT_FALSE(socket.m_tcp_socket.is_open());
        EXPECT_FALSE(socket.m_local_socket.is_open());
        kova_server_core_socket_cleanup(socket);  // closed: nothing to do, nothing logged
        EXPECT_EQ(log_lines_with("==>"), 0u);
    }
}

TEST_F(SocketTest, CleanupCancelsPendingReadAndClosesWithEntryAndExitLines) {
    tcp::socket peer = connected_tcp_peer();
    std::promise<boost::system::error_code> completion;
    char byte = 0;
    m_socket.async_read(boost::asio::buffer(&byte, 1),
                        [&](const boost::system::error_code& error, size_t) { completion.set_value(error); });
    boost::asio::post(m_loop.m_io_context, [this] { kova_server_core_socket_cleanup(m_socket); });
    auto result = completion.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), boost::asio::error::operation_aborted);
    EXPECT_FALSE(m_socket.is_open());
    EXPECT_EQ(log_lines_with("[SOCKET:TRACE]"), 2u);
    EXPECT_EQ(log_lines_with("] ==>"), 1u);
    EXPECT_EQ(log_lines_with("] <=="), 1u);
    EXPECT_EQ(log_lines_with("[SOCKET:ERROR]"), 0u);
}

TEST_F(SocketTest, BlockingReceiveReadsExactlyTheAskedCount) {
    tcp::socket peer = connected_tcp_peer();
    std::thread writer([&] {
        for (const char* piece : {"abc", "def", "ghij"}) {
            boost::asio::write(peer, boost::asio::buffer(piece, strlen(piece)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        peer.shutdown(tcp::socket::shutdown_send);
    });
    char first[8] = {};
    char second[4] = {};
    EXPECT_EQ(m_socket.receive(first, 7), 7);
    EXPECT_STREQ(first, "abcdefg");
    EXPECT_EQ(m_socket.receive(second, 3), 3);
    EXPECT_STREQ(second, "hij");
    writer.join();
    EXPECT_EQ(m_socket.receive(second, 1), -1);
    EXPECT_EQ(log_lines_with("receive failed. error_code : 2 (End of file) "), 1u);
}

TEST_F(SocketTest, LocalConnectUsesLocalMemberUntilTcpConnectSwitchesBack) {
    std::string path = m_logs.file("muxd.sock");
    local_stream::acceptor local_acceptor(m_peer_io, local_stream::endpoint(path));
    ASSERT_EQ(kova_server_core_muxd_connect(m_socket, path, 0), 0);
    local_stream::socket local_peer(m_peer_io);
    local_acceptor.accept(local_peer);
    EXPECT_EQ(m_socket.m_kind, KOVA_SOCKET_KIND_LOCAL);
    EXPECT_TRUE(m_socket.m_local_socket.is_open());
    EXPECT_FALSE(m_socket.m_tcp_socket.is_open());

    EXPECT_EQ(kova_server_core_socket_sync_send(nullptr, m_socket, "sync", 4), 4);
    std::unique_ptr<uint8_t[]> data = heap_copy("async");
    EXPECT_EQ(kova_server_core_socket_async_send(nullptr, m_socket, data, 5), 0);
    EXPECT_EQ(read_text(local_peer, 9), "syncasync");

    boost::asio::write(local_peer, boost::asio::buffer("pongtail", 8));
    char pong[5] = {};
    EXPECT_EQ(m_socket.receive(pong, 4), 4);
    EXPECT_STREQ(pong, "pong");
    std::promise<std::string> tail;
    char tail_bytes[4];
    m_socket.async_read(boost::asio::buffer(tail_bytes), [&](const boost::system::error_code& error, size_t size) {
        tail.set_value(error ? error.message() : std::string(tail_bytes, size));
    });
    EXPECT_EQ(tail.get_future().get(), "tail");

    tcp::socket tcp_peer = connected_tcp_peer();
    EXPECT_EQ(m_socket.m_kind, KOVA_SOCKET_KIND_TCP);
    EXPECT_EQ(kova_server_core_socket_sync_send(nullptr, m_socket, "tcp", 3), 3);
    EXPECT_EQ(read_text(tcp_peer, 3), "tcp");
    EXPECT_EQ(local_peer.available(), 0u);
    EXPECT_FALSE(m_socket.m_local_socket.is_open());  // the local connection ended with the switch
}

TEST_F(SocketTest, MessagesQueuedOnAClosedConnectionNeverReachTheNextOne) {
    tcp::socket old_peer = connected_tcp_peer();  // never reads: the queue backs up
    const size_t kSize = 256 * 1024;
    for (int i = 0; i < 24; ++i) {  // 6 MiB: more than the kernel takes, within the write limit
        auto data = std::make_unique<uint8_t[]>(kSize);
        memset(data.get(), 'o', kSize);
        ASSERT_EQ(kova_server_core_socket_async_send(nullptr, m_socket, data, kSize), 0);
    }
    std::promise<void> closed;
    boost::asio::post(m_loop.m_io_context, [&] {
        kova_server_core_socket_cleanup(m_socket);
        closed.set_value();
    });
    closed.get_future().get();
    tcp::socket new_peer = connected_tcp_peer();
    std::unique_ptr<uint8_t[]> fresh = heap_copy("fresh");
    ASSERT_EQ(kova_server_core_socket_async_send(nullptr, m_socket, fresh, 5), 0);
    EXPECT_EQ(read_text(new_peer, 5), "fresh");
    EXPECT_TRUE(kova_test::wait_until([&] { return log_lines_with("queued messages dropped on close") == 1; },
                                      std::chrono::seconds(5)));
}

// A blocking sender (the encode thread) may be inside a write when the event
// thread closes the connection: it must be woken and gone before the
// descriptor number is released, and nothing it sends later may reach
// whatever reuses that number.
TEST_F(SocketTest, ABlockingSenderIsStoppedBeforeTheDescriptorCloses) {
    tcp::socket peer = connected_tcp_peer();  // never reads
    m_socket.m_tcp_socket.set_option(boost::asio::socket_base::send_buffer_size(4096));
    const size_t kSize = 4 << 20;  // far more than the socket buffers hold
    auto big = std::make_unique<uint8_t[]>(kSize);
    std::atomic<int> result{0};
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        result = m_socket.send(big.get(), kSize, 60000);
        returned = true;
    });
    // The sender holds its turn and is blocked in the write.
    ASSERT_TRUE(kova_test::wait_until([&] { return m_socket.queued_bytes() == kSize; }, std::chrono::seconds(5)));
    int descriptor = static_cast<int>(m_socket.m_tcp_socket.native_handle());

    auto start = std::chrono::steady_clock::now();
    std::promise<void> closed;
    boost::asio::post(m_loop.m_io_context, [&] {
        kova_server_core_socket_cleanup(m_socket);
        closed.set_value();
    });
    ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The sender's turn (its use of the descriptor) ended before the close;
    // the sender itself returns right after.
    EXPECT_EQ(m_socket.queued_bytes(), 0u) << "the descriptor was closed under a writer";
    EXPECT_TRUE(kova_test::wait_until([&] { return returned.load(); }, std::chrono::seconds(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    sender.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(log_lines_with("error_code : 9"), 0u) << "no write on a closed descriptor";

    // The number is free now; whatever takes it never sees the sender's bytes.
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC), 0);
    EXPECT_EQ(m_socket.send("late", 4), -1);
    EXPECT_EQ(kova_server_core_socket_sync_send(nullptr, m_socket, "late", 4), -1);
    char seen[8];
    for (int end : pipe_ends) EXPECT_LT(read(end, seen, sizeof(seen)), 1) << "descriptor " << end << " was " << descriptor;
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

// A connect over a connection still in use (a device port connected again)
// stops the blocking sender before the old descriptor closes: the new
// connection, which may well get the same descriptor number, never receives
// the rest of the old message.
TEST_F(SocketTest, AReconnectStopsTheBlockingSenderBeforeTheOldDescriptorCloses) {
    tcp::socket old_peer = connected_tcp_peer();  // never reads
    m_socket.m_tcp_socket.set_option(boost::asio::socket_base::send_buffer_size(4096));
    const size_t kSize = 4 << 20;
    auto big = std::make_unique<uint8_t[]>(kSize);
    std::memset(big.get(), 'x', kSize);
    std::future<int> sent = std::async(std::launch::async, [&] {
        return m_socket.send_within(big.get(), kSize, std::chrono::seconds(60), nullptr);
    });
    ASSERT_TRUE(kova_test::wait_until([&] { return m_socket.queued_bytes() == kSize; }, std::chrono::seconds(5)));

    tcp::acceptor acceptor = listen_tcp();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kova_server_core_socket_connect(m_socket, "127.0.0.1", acceptor.local_endpoint().port()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the sender left at once";
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "still writing after the connect";
    EXPECT_EQ(sent.get(), -1);
    tcp::socket new_peer(m_peer_io);
    acceptor.accept(new_peer);

    // The first bytes the new connection carries are its own message.
    EXPECT_EQ(kova_server_core_socket_sync_send(nullptr, m_socket, "fresh", 5), 5);
    EXPECT_EQ(read_text(new_peer, 5), "fresh");
    EXPECT_EQ(log_lines_with("error_code: 9"), 0u) << "no write on a closed descriptor";
}

// The frame sender's bounded send: it waits for its turn behind queued
// messages, and a stop (or the limit) ends that wait without a byte sent and
// without costing the device its connection.
TEST_F(SocketTest, ABoundedSendGivesUpItsTurnOnCancelOrLimitAndKeepsTheConnection) {
    tcp::socket peer = connected_tcp_peer();  // reads only at the end
    m_socket.m_tcp_socket.set_option(boost::asio::socket_base::send_buffer_size(4096));
    const size_t kQueued = 2 << 20;
    auto queued = std::make_unique<uint8_t[]>(kQueued);
    ASSERT_EQ(kova_server_core_socket_async_send(nullptr, m_socket, queued, kQueued), 0);

    struct limit_case {
        std::chrono::milliseconds limit;
        bool cancel;
    };
    for (const limit_case& c : {limit_case{std::chrono::seconds(30), true}, limit_case{std::chrono::milliseconds(300), false}}) {
        std::atomic<bool> stop{false};
        auto start = std::chrono::steady_clock::now();
        std::future<int> sent = std::async(std::launch::async, [&] {
            return m_socket.send_within("frame", 5, c.limit, [&] { return stop.load(); });
        });
        if (c.cancel) {
            ASSERT_TRUE(kova_test::wait_until([&] { return m_socket.queued_bytes() == kQueued + 5; },
                                              std::chrono::seconds(5)));
            stop = true;
        }
        ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(sent.get(), KOVA_SOCKET_SEND_NOT_TAKEN);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(m_socket.queued_bytes(), kQueued) << "the given-up place is gone";
    }
    EXPECT_EQ(log_lines_with("earlier messages still unsent, message of 5 bytes not sent"), 2u);
    EXPECT_TRUE(m_socket.is_open());

    // The device reads again: the queued message arrives whole, then a new send.
    std::thread reader([&] {
        std::string first = read_text(peer, kQueued);
        EXPECT_EQ(first.size(), kQueued);
        EXPECT_EQ(read_text(peer, 4), "next");
    });
    EXPECT_EQ(m_socket.send_within("next", 4, std::chrono::seconds(10), nullptr), 4);
    reader.join();
}

// A message under way is not cut at the first limit: a peer that pauses for
// longer than that, mid-message, and then reads gets it whole on the same
// connection. A stop cuts it only the first limit after the stop.
TEST_F(SocketTest, AMessageUnderWayOutlivesTheFirstLimitUntilStopped) {
    struct pause_case {
        bool stop;
        int expected;
    };
    const size_t kSize = 4 << 20;
    for (const pause_case& c : {pause_case{false, static_cast<int>(kSize)}, pause_case{true, -1}}) {
        SCOPED_TRACE(c.stop);
        tcp::socket peer = connected_tcp_peer();  // reads only when the test says
        m_socket.m_tcp_socket.set_option(boost::asio::socket_base::send_buffer_size(4096));
        auto big = std::make_unique<uint8_t[]>(kSize);
        std::memset(big.get(), 'm', kSize);
        std::atomic<bool> stop{false};
        std::future<int> sent = std::async(std::launch::async, [&] {
            return m_socket.send_within(big.get(), kSize, std::chrono::milliseconds(300), std::chrono::seconds(30),
                                        [&] { return stop.load(); });
        });
        EXPECT_EQ(sent.wait_for(std::chrono::seconds(1)), std::future_status::timeout) << "ended at the first limit";
        if (c.stop) {
            stop = true;
            ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a stop did not cut it";
        } else {
            std::string whole = read_text(peer, kSize);
            EXPECT_EQ(whole.size(), kSize);
        }
        EXPECT_EQ(sent.get(), c.expected);
        if (c.stop) {  // the cut message ends the connection: the peer reads its part, then the end
            std::vector<char> sink(1 << 16);
            boost::system::error_code error;
            while (!error) peer.read_some(boost::asio::buffer(sink), error);
            EXPECT_EQ(error, boost::asio::error::eof);
        }
    }
}

// A peer that never reads what it is sent fills the queue up to the write
// limit; then its connection is closed with a warning and memory stays bounded.
TEST_F(SocketTest, APeerThatDoesNotReadIsDisconnectedAtTheWriteLimit) {
    tcp::socket peer = connected_tcp_peer();  // never reads
    auto client = connected_client();
    std::strncpy(client->m_usb_info.serial_number, "SERIAL-FLOOD", sizeof(client->m_usb_info.serial_number) - 1);
    const size_t kSize = 12445;  // a display-changed notification
    int refused_at = -1;
    for (int i = 0; i < 4000 && refused_at < 0; ++i) {
        auto data = std::make_unique<uint8_t[]>(kSize);
        if (kova_server_core_socket_async_send(client, m_socket, data, kSize) != 0) refused_at = i;
    }
    ASSERT_GE(refused_at, 0) << "the queue took 48 MiB";
    EXPECT_LE(static_cast<size_t>(refused_at) * kSize, KOVA_SOCKET_WRITE_LIMIT + 8 * kSize + (4 << 20))
        << "refused near the limit (the kernel buffers hold the rest)";
    EXPECT_EQ(log_lines_with("[SOCKET:WARN]"), 1u);
    EXPECT_EQ(log_lines_with("serial_number: SERIAL-FLOOD, more than 8388608 bytes wait to be written"), 1u);
    EXPECT_TRUE(kova_test::wait_until([&] { return !m_socket.is_open(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(kova_test::wait_until([&] { return m_socket.queued_bytes() == 0; }, std::chrono::seconds(5)));
    EXPECT_TRUE(kova_test::wait_until([&] { return client.use_count() == 1; }, std::chrono::seconds(5)));
}

TEST_F(SocketTest, MuxdConnectFailureLeavesTheLocalMemberClosed) {
    struct {
        std::string path;
        int error_number;
    } cases[] = {{m_logs.file("nobody.sock"), ENOENT}, {m_logs.file(std::string(200, 'p')), ENAMETOOLONG}};
    for (const auto& c : cases) {
        EXPECT_EQ(kova_server_core_muxd_connect(m_socket, c.path, 0), c.error_number);
        EXPECT_EQ(m_socket.m_kind, KOVA_SOCKET_KIND_LOCAL);
        EXPECT_FALSE(m_socket.is_open());
        std::string text = boost::system::error_code(c.error_number, boost::system::system_category()).message();
        EXPECT_EQ(log_lines_with("adb socket connect error, error_code: " + std::to_string(c.error_number) + " (" +
                                 text + ")"),
                  1u);
    }
}

TEST_F(SocketTest, QuietMuxdConnectReportsTwoAndTheErrorWithoutALogLine) {
    std::string path = m_logs.file("nobody.sock");
    boost::system::error_code error;
    EXPECT_EQ(kova_server_core_muxd_connect(m_socket, path, 27015, error), 2);
    EXPECT_EQ(error.value(), ENOENT);
    EXPECT_FALSE(m_socket.is_open());
    EXPECT_EQ(log_lines_with("connect error"), 0u);

    local_stream::acceptor local_acceptor(m_peer_io, local_stream::endpoint(path));
    EXPECT_EQ(kova_server_core_muxd_connect(m_socket, path, 27015, error), 0);
    EXPECT_FALSE(error);
    EXPECT_TRUE(m_socket.is_open());
}

// A removed device's sockets are closed on purpose: its failed writes are
// logged quietly, a connected device's as errors.
TEST_F(SocketTest, WriteCompletionLogsErrorsAndShortWrites) {
    auto removed = std::make_shared<__KOVA_CLIENT_CONTEXT>();  // state 0 after its cleanup
    struct {
        std::shared_ptr<__KOVA_CLIENT_CONTEXT> client;
        boost::system::error_code error;
        size_t length, written;
        std::vector<std::string> lines;
        size_t errors;
    } cases[] = {
        {connected_client(), {}, 10, 10, {}, 0},
        {connected_client(), {}, 10, 4, {"buffer_length: 10, written: 4"}, 1},
        {connected_client(), boost::asio::error::broken_pipe, 10, 0,
         {"failed to send to client(device) socket. error_code: 32 (Broken pipe)", "buffer_length: 10, written: 0"}, 2},
        {removed, boost::asio::error::broken_pipe, 10, 0,
         {"failed to send to client(device) socket. error_code: 32 (Broken pipe)", "buffer_length: 10, written: 0"}, 0},
    };
    for (const auto& c : cases) {
        std::remove(m_logs.file(kova_logger_process_name() + "-0.log").c_str());
        uint8_t data[10] = {};
        kova_server_core_socket_on_write(c.client, data, c.length, c.written, c.error);
        EXPECT_EQ(log_lines_with("[SOCKET:ERROR]"), c.errors) << c.written;
        for (const std::string& line : c.lines) EXPECT_EQ(log_lines_with(line), 1u) << line;
    }
}

// Many senders on one socket, some queueing asynchronous writes and some
// writing blocking: every message must arrive whole, unmixed, and in each
// sender's order.
class SocketConcurrencyTest : public SocketTest {
protected:
    static constexpr int kThreads = 8;
    static constexpr uint32_t kMessages = 1000;

    // Mostly small messages; every twentieth is more than the kernel takes in one write on loopback.
    static uint32_t body_length(int thread, uint32_t seq) {
        uint32_t spread = seq * 7919u + thread * 104729u;
        return seq % 20 == 7 ? 70000 + spread % 130000 : 4 + spread % 12000;
    }
    static uint8_t pattern(int thread, uint32_t seq, size_t i) { return static_cast<uint8_t>(thread * 31 + seq + i); }

    static kova_message build(int thread, uint32_t seq) {
        uint32_t length = body_length(thread, seq);
        kova_message message(length);
        kova_server_core_set_notification_message_header(message.header(), static_cast<uint16_t>(100 + thread),
                                                         length);
        message.header()->message_seqnum = seq;
        for (size_t i = 0; i < length; ++i) message.body()[i] = pattern(thread, seq, i);
        return message;
    }

    void send_all(int thread, const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
        for (uint32_t seq = 0; seq < kMessages; ++seq) {
            kova_message message = build(thread, seq);
            // The queue is bounded: a sender that outran the peer by half the
            // limit waits, as the server's senders never queue that much.
            if (thread % 2 == 0)
                kova_test::wait_until([&] { return m_socket.queued_bytes() < KOVA_SOCKET_WRITE_LIMIT / 2; },
                                      std::chrono::seconds(30));
            int result = thread % 2 == 0
                             ? kova_server_core_socket_async_send(client, m_socket, message.data, message.size)
                             : kova_server_core_socket_sync_send2(client, m_socket, message.header());
            if (result < 0) ++m_send_failures;
        }
    }

    // Reads every message off the peer and checks it; stops at the first bad one.
    std::string verify_all(tcp::socket& peer) {
        uint32_t next_seq[kThreads] = {};
        std::vector<uint8_t> body;
        for (uint32_t count = 0; count < kThreads * kMessages; ++count) {
            __KOVA_MESSAGE_HEADER header;
            boost::asio::read(peer, boost::asio::buffer(&header, sizeof(header)));
            int thread = header.message_id - 100;
            if (header.message_ver != KOVA_MESSAGE_VERSION || thread < 0 || thread >= kThreads ||
                header.message_seqnum != next_seq[thread] ||
                header.message_length != body_length(thread, header.message_seqnum))
                return "bad header at message " + std::to_string(count) + ": " + kova_message_header_text(header);
            body.resize(header.message_length);
            boost::asio::read(peer, boost::asio::buffer(body));
            for (size_t i = 0; i < body.size(); ++i)
                if (body[i] != pattern(thread, header.message_seqnum, i))
                    return "mixed body at message " + std::to_string(count) + ", byte " + std::to_string(i);
            ++next_seq[thread];
        }
        return "";
    }

    std::atomic<int> m_send_failures{0};
};

TEST_F(SocketConcurrencyTest, MessagesFromEightThreadsArriveWholeAndInOrder) {
    tcp::socket peer = connected_tcp_peer();
    // A small send buffer makes the large messages go out in many parts, where interleaving would show.
    m_socket.m_tcp_socket.set_option(boost::asio::socket_base::send_buffer_size(65536));
    auto client = connected_client();

    std::future<std::string> verdict = std::async(std::launch::async, [&] {
        std::string result;
        try {
            result = verify_all(peer);
        } catch (const boost::system::system_error& e) {
            result = e.what();
        }
        if (!result.empty()) peer.close();  // unblocks the senders
        return result;
    });
    std::vector<std::thread> senders;
    for (int thread = 0; thread < kThreads; ++thread) senders.emplace_back([&, thread] { send_all(thread, client); });
    for (std::thread& sender : senders) sender.join();

    EXPECT_EQ(verdict.get(), "");
    EXPECT_EQ(m_send_failures, 0);
    EXPECT_TRUE(kova_test::wait_until([&] { return client.use_count() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(log_lines_with("[SOCKET:ERROR]"), 0u);
}

}  // namespace
