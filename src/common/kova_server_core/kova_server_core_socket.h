// KOVA_SOCKET: the stream socket to one device port, over TCP (an adb
// forward on loopback) or over the multiplexer's local socket (a tunnel to
// an iOS device). Message code reads and writes through it without caring
// which one is active.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "kova_server_core_message.h"

struct __KOVA_CLIENT_CONTEXT;

enum : uint16_t {
    KOVA_SOCKET_KIND_TCP = 0,
    KOVA_SOCKET_KIND_LOCAL = 1,
};

class KOVA_SOCKET {
public:
    explicit KOVA_SOCKET(boost::asio::io_context& io_context);
    KOVA_SOCKET(const KOVA_SOCKET&) = delete;
    KOVA_SOCKET& operator=(const KOVA_SOCKET&) = delete;

    bool is_open() const;
    // Cancels every pending operation of the active member; on a closed socket
    // only logs the bad-descriptor error.
    void cancel();
    void close();
    // Blocking write of all bytes, in turn with the queued asynchronous writes
    // so that no two messages interleave. Bytes written, or -1. Never call it
    // on the event loop's own thread.
    int send(const void* data, size_t length);
    // As send(), but gives up once `limit` passed without the whole message
    // written, or when `cancelled` says so (checked a few times a second
    // while the peer takes nothing) before any byte of it went out: -1 then.
    // A message cut short shuts the connection down, so that the peer never
    // reads what follows as its rest.
    int send_within(const void* data, size_t length, std::chrono::milliseconds limit,
                    const std::function<bool()>& cancelled);
    // Blocking read of exactly `length` bytes; bytes read, or -1.
    int receive(void* data, size_t length);
    // Reads exactly buffer.size() bytes from the active member; the handler
    // runs on the event loop.
    void async_read(boost::asio::mutable_buffer buffer,
                    std::function<void(const boost::system::error_code&, size_t)> handler);
    // Queues a whole message; written after every message queued before it.
    // The completion releases the buffer and then drops `owner`.
    void async_write(std::shared_ptr<__KOVA_CLIENT_CONTEXT> owner, std::unique_ptr<uint8_t[]> data, size_t length);

    boost::asio::io_context& io_context() { return m_io_context; }

    uint16_t m_kind = KOVA_SOCKET_KIND_TCP;
    boost::asio::ip::tcp::socket m_tcp_socket;
    boost::asio::local::stream_protocol::socket m_local_socket;

private:
    struct pending_write {
        std::shared_ptr<__KOVA_CLIENT_CONTEXT> owner;
        std::unique_ptr<uint8_t[]> data;
        size_t length;
    };
    void start_next_write_locked();
    void discard_queued_writes();
    template <typename Action>
    void on_event_thread(Action action);
    void cancel_here();
    void close_here();
    void on_write_complete(const boost::system::error_code& error, size_t written);

    boost::asio::io_context& m_io_context;
    std::mutex m_write_lock;
    std::condition_variable m_write_idle;
    std::deque<pending_write> m_write_queue;
    bool m_writing = false;  // an asynchronous or blocking write is under way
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
