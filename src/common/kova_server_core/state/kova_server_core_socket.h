// KOVA_SOCKET: the stream socket to one device port, over TCP (an adb
// forward on loopback) or over the multiplexer's local socket (a tunnel to
// an iOS device). Message code reads and writes through it without caring
// which one is active.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "kova_server_core_message.h"
#include "kova_write_queue.h"

struct __KOVA_CLIENT_CONTEXT;

// Bytes that may wait to be written to one device port; a device that lets
// more pile up does not read, and its connection is closed. A socket that
// also carries frames gets a bound of its own (see the constructor).
constexpr size_t KOVA_SOCKET_WRITE_LIMIT = 8u << 20;
// send_within() gave up before any byte of the message went out: the message
// is dropped and the connection is whole.
constexpr int KOVA_SOCKET_SEND_NOT_TAKEN = -2;
// How long a blocking send may take, its turn and its write together.
constexpr unsigned KOVA_SOCKET_SEND_TIMEOUT_MS = 5000;
// How long closing waits for a blocking sender to leave the descriptor.
constexpr unsigned KOVA_SOCKET_CLOSE_WAIT_MS = 2000;

enum : uint16_t {
    KOVA_SOCKET_KIND_TCP = 0,
    KOVA_SOCKET_KIND_LOCAL = 1,
};

class KOVA_SOCKET {
public:
    // `write_limit` bounds the bytes waiting to be written, a blocking
    // sender's message included: it must hold the largest message sent on it.
    explicit KOVA_SOCKET(boost::asio::io_context& io_context, size_t write_limit = KOVA_SOCKET_WRITE_LIMIT);
    KOVA_SOCKET(const KOVA_SOCKET&) = delete;
    KOVA_SOCKET& operator=(const KOVA_SOCKET&) = delete;

    // Whether the socket holds a connection; safe from any thread.
    bool is_open() const;
    // Cancels every pending operation of the active member; on a closed socket
    // only logs the bad-descriptor error.
    void cancel();
    // Drops the messages that wait, shuts the connection down, waits for a
    // blocking sender to leave it and closes the descriptor on the event
    // thread, so that no writer ever uses a closed (or reused) descriptor.
    void close();
    // Closes, on the calling thread, a connection that no asynchronous
    // operation was started on (by the thread that connected it, which the
    // event thread may be joining).
    void close_unstarted();
    // Blocking write of all bytes, in turn with the queued messages so that
    // no two messages interleave; bounded by `timeout_ms`, past which a torn
    // message shuts the connection down. Bytes written, or -1. Never call it
    // on the event loop's own thread.
    int send(const void* data, size_t length, unsigned timeout_ms = KOVA_SOCKET_SEND_TIMEOUT_MS);
    // As send(), but bounded in two steps. Until its first byte goes out the
    // message may be given up at no cost: once `start_limit` passed, or when
    // `cancelled` says so (checked a few times a second while waiting for its
    // turn or for the peer to take anything), the result is
    // KOVA_SOCKET_SEND_NOT_TAKEN and the connection stays whole. A message
    // under way is only given up when `finish_limit` (from the call) passed,
    // or `start_limit` after `cancelled` said so: it is cut short then, which
    // shuts the connection down so that the peer never reads what follows as
    // its rest, and the result is -1 (as for any other failure).
    int send_within(const void* data, size_t length, std::chrono::milliseconds start_limit,
                    std::chrono::milliseconds finish_limit, const std::function<bool()>& cancelled);
    // One limit for both steps.
    int send_within(const void* data, size_t length, std::chrono::milliseconds limit,
                    const std::function<bool()>& cancelled) {
        return send_within(data, length, limit, limit, cancelled);
    }
    // Blocking read of exactly `length` bytes; bytes read, or -1.
    int receive(void* data, size_t length);
    // Reads exactly buffer.size() bytes from the active member; the handler
    // runs on the event loop.
    void async_read(boost::asio::mutable_buffer buffer,
                    std::function<void(const boost::system::error_code&, size_t)> handler);
    // Queues a whole message; written after every message queued before it.
    // The completion releases the buffer and then drops `owner`. Takes the
    // buffer only when the result is queued; past the write limit the
    // connection is closed (WARN).
    kova_write_result async_write(std::shared_ptr<__KOVA_CLIENT_CONTEXT> owner, std::unique_ptr<uint8_t[]>& data,
                                  size_t length);
    // Bytes queued and not yet written.
    size_t queued_bytes() const { return m_writer->queued_bytes(); }

    boost::asio::io_context& io_context() { return m_io_context; }

    uint16_t m_kind = KOVA_SOCKET_KIND_TCP;
    boost::asio::ip::tcp::socket m_tcp_socket;
    boost::asio::local::stream_protocol::socket m_local_socket;

private:
    friend int kova_server_core_socket_connect(KOVA_SOCKET&, const std::string&, uint16_t);
    friend int kova_server_core_muxd_connect(KOVA_SOCKET&, const std::string&, uint16_t, boost::system::error_code&);

    // A new connection on the active member: the queue writes to it.
    void connected();
    template <typename Action>
    void on_event_thread(Action action);
    void cancel_here();
    void close_here();
    void shut_down_here();
    // The one blocking write path of send() and send_within(); `had_turn`
    // tells whether the wait for its turn ended in the turn.
    kova_write_queue::outcome send_in_turn(const void* data, size_t length, std::chrono::milliseconds start_limit,
                                           std::chrono::milliseconds finish_limit,
                                           const std::function<bool()>& cancelled, bool* had_turn);
    // On the event thread: ends connection number `connection` of a peer past the write limit.
    void drop_connection_here(uint64_t connection);

    boost::asio::io_context& m_io_context;
    std::shared_ptr<kova_write_queue> m_writer;
    std::atomic<uint64_t> m_connections{0};  // counts connects, so a late close spares a newer connection
    // Mirrors whether the active member is open, for is_open() from other
    // threads: the members themselves are used only by the thread that
    // connects them and then by the event thread.
    std::atomic<bool> m_open{false};
};

// Connects over TCP to a numeric IPv4 or IPv6 address; 0, or -1 (logged).
int kova_server_core_socket_connect(KOVA_SOCKET& socket, const std::string& address, uint16_t port);
// Connects the local member to the multiplexer's socket at `path`; `port` is
// not used. 0, or the system error number after the line "adb socket connect
// error, error_code: %d (%s)".
int kova_server_core_muxd_connect(KOVA_SOCKET& socket, const std::string& path, uint16_t port);
// The same without a log line: 0, or 2 with the failure in `error`.
int kova_server_core_muxd_connect(KOVA_SOCKET& socket, const std::string& path, uint16_t port,
                                  boost::system::error_code& error);
// Cancels and closes the socket if it is open.
void kova_server_core_socket_cleanup(KOVA_SOCKET& socket);

// As KOVA_SOCKET::send; -1 when the socket is not open. The client is kept alive during the call.
int kova_server_core_socket_sync_send(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, KOVA_SOCKET& socket,
                                      const void* data, size_t length);
// Sends the complete message that starts at `header` (20 + message_length bytes).
int kova_server_core_socket_sync_send2(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, KOVA_SOCKET& socket,
                                       const __KOVA_MESSAGE_HEADER* header);
// Starts sending a whole message and takes the buffer: 0 when started (the
// buffer is moved out of `data`), -1 when refused (a null buffer, a zero
// count, a closed socket), in which case `data` still holds the buffer and
// the caller releases it.
int kova_server_core_socket_async_send(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, KOVA_SOCKET& socket,
                                       std::unique_ptr<uint8_t[]>& data, size_t length);
// Completion of an asynchronous send: logs errors and short writes; the caller releases the buffer.
void kova_server_core_socket_on_write(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, const uint8_t* data,
                                      size_t length, size_t written, const boost::system::error_code& error);
