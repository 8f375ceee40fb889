#include "kova_server_core_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kova_logger.h"
#include "kova_run_and_wait.h"
#include "server_header.h"

// Logs an error code with its number and text, at the level and area of every socket error.
#define KOVA_LOG_ERROR_CODE(format, error) \
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, format, (error).value(), (error).message().c_str())

namespace {

using boost::system::error_code;

void log_not_open() { KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "socket not opened (closed)"); }

// A removed client's sockets are closed on purpose: what fails on them is no error.
uint32_t failure_level(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
    return client && kova_client_removed(*client) ? KOVA_DEBUG_LEVEL_TRACE : KOVA_DEBUG_LEVEL_ERROR;
}

// Runs `action` on whichever member the kind flag makes active.
template <typename Action>
auto with_active(KOVA_SOCKET& socket, Action&& action) {
    if (socket.m_kind == KOVA_SOCKET_KIND_LOCAL) return action(socket.m_local_socket);
    return action(socket.m_tcp_socket);
}

// Connects from a closed member, and leaves it closed on failure (asio keeps a
// socket it opened itself open then), so that the next connect starts afresh.
template <typename Socket, typename Endpoint>
error_code connect_fresh(Socket& socket, const Endpoint& endpoint) {
    error_code ignored;
    if (socket.is_open()) socket.close(ignored);
    error_code error;
    socket.connect(endpoint, error);
    if (error) socket.close(ignored);
    return error;
}

}  // namespace

KOVA_SOCKET::KOVA_SOCKET(boost::asio::io_context& io_context, size_t write_limit)
    : m_tcp_socket(io_context),
      m_local_socket(io_context),
      m_io_context(io_context),
      m_writer(kova_write_queue::create(io_context, write_limit)) {}

bool KOVA_SOCKET::is_open() const { return m_open; }

// Cancel and close change the descriptor state that the event thread's
// operations use: from another thread they are handed to the event thread and
// waited for. A loop that no longer runs has no operation to race with.
template <typename Action>
void KOVA_SOCKET::on_event_thread(Action action) {
    kova_run_and_wait(m_io_context, action);
}

void KOVA_SOCKET::connected() {
    m_open = true;
    m_writer->open([this](boost::asio::const_buffer bytes, std::function<void(const error_code&, size_t)> done) {
        with_active(*this, [&](auto& member) { boost::asio::async_write(member, bytes, std::move(done)); });
    }, ++m_connections);
}

void KOVA_SOCKET::cancel() {
    on_event_thread([this] { cancel_here(); });
}

void KOVA_SOCKET::close() {
    // Messages of a closed connection must never reach the next one; the
    // write under way ends with its own error.
    if (size_t dropped = m_writer->close())
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "%zu queued messages dropped on close", dropped);
    on_event_thread([this] {
        shut_down_here();
        // The shutdown ends a blocking write at once; only then may the number go.
        if (!m_writer->wait_until_turn_left(std::chrono::milliseconds(KOVA_SOCKET_CLOSE_WAIT_MS)))
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET,
                     "a blocking sender still writes after %u ms; closing under it", KOVA_SOCKET_CLOSE_WAIT_MS);
        close_here();
    });
}

void KOVA_SOCKET::cancel_here() {
    error_code error;
    if (!is_open()) {
        error = boost::asio::error::bad_descriptor;
        KOVA_LOG_ERROR_CODE("error_code: %d (%s)", error);
        return;
    }
    with_active(*this, [&](auto& member) { member.cancel(error); });
    if (error) KOVA_LOG_ERROR_CODE("error_code: %d (%s)", error);
}

void KOVA_SOCKET::shut_down_here() {
    if (!is_open()) return;
    error_code ignored;  // a connection the peer ended already is not connected
    with_active(*this, [&](auto& member) { member.shutdown(boost::asio::socket_base::shutdown_both, ignored); });
}

// A peer past the write limit: its connection ends, unless a newer one replaced it already.
void KOVA_SOCKET::drop_connection_here(uint64_t connection) {
    if (connection != m_connections) return;
    shut_down_here();
    m_writer->wait_until_turn_left(std::chrono::milliseconds(KOVA_SOCKET_CLOSE_WAIT_MS));
    if (is_open()) close_here();
}

void KOVA_SOCKET::close_here() {
    m_open = false;
    error_code error;
    with_active(*this, [&](auto& member) { member.close(error); });
    if (error) KOVA_LOG_ERROR_CODE("error_code: %d (%s)", error);
}

void KOVA_SOCKET::close_unstarted() {
    m_open = false;
    error_code error;
    with_active(*this, [&](auto& member) {
        if (member.is_open()) member.close(error);
    });
    if (error) KOVA_LOG_ERROR_CODE("error_code: %d (%s)", error);
}

namespace {

constexpr auto KOVA_SEND_CHECK_INTERVAL = std::chrono::milliseconds(50);

// When a blocking write gives up: before its first byte at `start`, or when
// cancelled; under way at `finish`, or `cancel_grace` after it was cancelled.
struct write_deadlines {
    std::chrono::steady_clock::time_point start, finish;
    std::chrono::steady_clock::duration cancel_grace;
};

// Writes what the descriptor takes until all is written, a deadline passes,
// `cancelled` says so or the connection is `retired` (its descriptor is about
// to close). Bytes written; *error set unless all went out.
size_t write_until(int fd, const uint8_t* data, size_t length, write_deadlines deadlines,
                   const std::function<bool()>& cancelled, const std::function<bool()>& retired, error_code* error) {
    size_t written = 0;
    bool cancel_seen = false;
    while (written < length) {
        ssize_t sent = ::send(fd, data + written, length - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            *error = error_code(errno, boost::system::system_category());
            return written;
        }
        auto now = std::chrono::steady_clock::now();
        if (retired() || (written == 0 && cancelled && cancelled())) {
            *error = boost::asio::error::operation_aborted;
            return written;
        }
        // Once part of the message is out, only a deadline ends it: a message
        // cut short costs the peer its connection. A stop still ends it soon.
        if (written > 0 && !cancel_seen && cancelled && cancelled()) {
            cancel_seen = true;
            deadlines.finish = std::min(deadlines.finish, now + deadlines.cancel_grace);
        }
        const auto deadline = written == 0 ? deadlines.start : deadlines.finish;
        if (now >= deadline) {
            *error = boost::asio::error::timed_out;
            return written;
        }
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, KOVA_SEND_CHECK_INTERVAL);
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    }
    return written;
}

}  // namespace

// The descriptor is used only in this caller's turn, and close() waits for the
// turn to end before it lets the number go: it is never closed (or reused) under it.
kova_write_queue::outcome KOVA_SOCKET::send_in_turn(const void* data, size_t length,
                                                    std::chrono::milliseconds start_limit,
                                                    std::chrono::milliseconds finish_limit,
                                                    const std::function<bool()>& cancelled, bool* had_turn) {
    const auto now = std::chrono::steady_clock::now();
    const write_deadlines deadlines{now + start_limit, now + std::max(start_limit, finish_limit), start_limit};
    *had_turn = false;
    kova_write_queue::outcome result = m_writer->write_in_turn(
        length, start_limit,
        [&] {
            *had_turn = true;
            kova_write_queue::outcome outcome;
            const int fd =
                with_active(*this, [](auto& member) { return member.is_open() ? member.native_handle() : -1; });
            if (fd < 0) {
                outcome.error = boost::asio::error::bad_descriptor;
                return outcome;
            }
            // Retired: whoever closed the writer closes the descriptor once this turn ends.
            auto retired = [this] { return !m_writer->is_open(); };
            outcome.written = write_until(fd, static_cast<const uint8_t*>(data), length, deadlines, cancelled, retired,
                                          &outcome.error);
            // Part of a message went out: the peer would read what follows as
            // its rest. Only the connection's end tells it cleanly.
            if (outcome.error && outcome.written > 0 && !retired()) ::shutdown(fd, SHUT_RDWR);
            return outcome;
        },
        cancelled);
    if (result.error == boost::asio::error::no_buffer_space) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET,
                 "%zu more bytes would pass the write limit of %zu, the peer does not read: closing the connection",
                 length, m_writer->byte_limit());
        // Bounded: this thread may be one that the loop waits for.
        const uint64_t connection = m_connections.load();
        kova_run_and_wait(m_io_context, [this, connection] { drop_connection_here(connection); },
                          std::chrono::milliseconds(KOVA_SOCKET_CLOSE_WAIT_MS));
    }
    return result;
}

int KOVA_SOCKET::send(const void* data, size_t length, unsigned timeout_ms) {
    bool had_turn = false;
    const std::chrono::milliseconds limit(timeout_ms);
    kova_write_queue::outcome result = send_in_turn(data, length, limit, limit, nullptr, &had_turn);
    if (result.error) {
        KOVA_LOG_ERROR_CODE("write failed. error_code : %d (%s)", result.error);
        return -1;
    }
    return static_cast<int>(result.written);
}

int KOVA_SOCKET::send_within(const void* data, size_t length, std::chrono::milliseconds start_limit,
                             std::chrono::milliseconds finish_limit, const std::function<bool()>& cancelled) {
    bool had_turn = false;
    kova_write_queue::outcome result = send_in_turn(data, length, start_limit, finish_limit, cancelled, &had_turn);
    if (!result.error) return static_cast<int>(result.written);
    const bool gave_up =
        result.error == boost::asio::error::timed_out || result.error == boost::asio::error::operation_aborted;
    if (gave_up && result.written == 0) {
        // Per message: the sender says once what a run of them means.
        KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_SOCKET, "%s, message of %zu bytes not sent",
                 had_turn ? "the peer takes nothing" : "earlier messages still unsent", length);
        return KOVA_SOCKET_SEND_NOT_TAKEN;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "write failed after %zu of %zu bytes, error_code: %d (%s)",
             result.written, length, result.error.value(), result.error.message().c_str());
    return -1;
}

int KOVA_SOCKET::receive(void* data, size_t length) {
    error_code error;
    size_t received = with_active(*this, [&](auto& member) {
        return boost::asio::read(member, boost::asio::buffer(data, length), error);
    });
    if (error) {
        KOVA_LOG_ERROR_CODE("receive failed. error_code : %d (%s) ", error);
        return -1;
    }
    return static_cast<int>(received);
}

void KOVA_SOCKET::async_read(boost::asio::mutable_buffer buffer,
                             std::function<void(const boost::system::error_code&, size_t)> handler) {
    // Started on the event thread, like every other operation on the members.
    boost::asio::dispatch(m_io_context, [this, buffer, handler = std::move(handler)]() mutable {
        with_active(*this, [&](auto& member) { boost::asio::async_read(member, buffer, std::move(handler)); });
    });
}

kova_write_result KOVA_SOCKET::async_write(std::shared_ptr<__KOVA_CLIENT_CONTEXT> owner,
                                           std::unique_ptr<uint8_t[]>& data, size_t length) {
    // The completion holds the owner, which may hold this socket: nothing of
    // the socket is touched there.
    kova_write_result result = m_writer->push(
        data, length, [owner, length](const error_code& error, size_t written, uint64_t connection) {
            // Dropped unwritten because the connection closed: counted at the close, not an error.
            if (error == boost::asio::error::operation_aborted && written == 0 && connection == 0) return;
            kova_server_core_socket_on_write(owner, nullptr, length, written, error);
        });
    if (result != kova_write_result::over_limit) return result;
    KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET,
             "serial_number: %s, more than %zu bytes wait to be written, the device does not read: closing the "
             "connection",
             owner ? kova_client_serial(*owner).c_str() : "", m_writer->byte_limit());
    // On the event thread, and without waiting for it: the caller may hold
    // locks that a handler there waits for. The owner keeps this socket alive.
    const uint64_t connection = m_connections.load();
    boost::asio::post(m_io_context, [this, owner, connection] { drop_connection_here(connection); });
    return result;
}

// A connect replaces the connection in place, off the event thread: its
// writers are stopped first, so that its descriptor is never closed (and its
// number reused by the new connection) under a blocking sender.
static void retire_connection(kova_write_queue& writer) {
    if (size_t dropped = writer.close())
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "%zu queued messages dropped on close", dropped);
    if (!writer.wait_until_turn_left(std::chrono::milliseconds(KOVA_SOCKET_CLOSE_WAIT_MS)))
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET,
                 "a blocking sender still writes after %u ms; closing under it", KOVA_SOCKET_CLOSE_WAIT_MS);
}

int kova_server_core_socket_connect(KOVA_SOCKET& socket, const std::string& address, uint16_t port) {
    error_code error;
    retire_connection(*socket.m_writer);
    socket.m_open = false;
    if (socket.m_local_socket.is_open()) socket.m_local_socket.close(error);  // one active connection at a time
    socket.m_kind = KOVA_SOCKET_KIND_TCP;
    boost::asio::ip::address ip = boost::asio::ip::make_address(address, error);
    if (!error) error = connect_fresh(socket.m_tcp_socket, boost::asio::ip::tcp::endpoint(ip, port));
    if (error) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "connect error, address: %s, port:%d, ec: %d (%s)",
                 address.c_str(), port, error.value(), error.message().c_str());
        return -1;
    }
    socket.m_tcp_socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
    if (error) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "set_option error, ec;%d (%s)", error.value(),
                 error.message().c_str());
    }
    socket.connected();
    return 0;
}

int kova_server_core_muxd_connect(KOVA_SOCKET& socket, const std::string& path, uint16_t /*port*/,
                                  boost::system::error_code& error) {
    error_code ignored;
    retire_connection(*socket.m_writer);
    socket.m_open = false;
    if (socket.m_tcp_socket.is_open()) socket.m_tcp_socket.close(ignored);  // one active connection at a time
    socket.m_kind = KOVA_SOCKET_KIND_LOCAL;
    try {
        error = connect_fresh(socket.m_local_socket, boost::asio::local::stream_protocol::endpoint(path));
    } catch (const boost::system::system_error& e) {  // a path too long for a socket address
        error = e.code();
    }
    if (error) return 2;
    socket.connected();
    return 0;
}

int kova_server_core_muxd_connect(KOVA_SOCKET& socket, const std::string& path, uint16_t port) {
    error_code error;
    if (kova_server_core_muxd_connect(socket, path, port, error) == 0) return 0;
    KOVA_LOG_ERROR_CODE("adb socket connect error, error_code: %d (%s)", error);
    return error.value() != 0 ? error.value() : -1;
}

void kova_server_core_socket_cleanup(KOVA_SOCKET& socket) {
    if (!socket.is_open()) return;
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "==>");
    socket.cancel();
    socket.close();
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "<==");
}

int kova_server_core_socket_sync_send(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, KOVA_SOCKET& socket,
                                      const void* data, size_t length) {
    // The caller's pointer may be reset by another thread while the write blocks.
    std::shared_ptr<__KOVA_CLIENT_CONTEXT> hold = client;
    if (!socket.is_open()) {
        log_not_open();
        return -1;
    }
    return socket.send(data, length);
}

int kova_server_core_socket_sync_send2(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, KOVA_SOCKET& socket,
                                       const __KOVA_MESSAGE_HEADER* header) {
    if (!header) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "buffer is not vaild.");
        return -1;
    }
    return kova_server_core_socket_sync_send(client, socket, header, KOVA_MESSAGE_HEADER_SIZE + header->message_length);
}

int kova_server_core_socket_async_send(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, KOVA_SOCKET& socket,
                                       std::unique_ptr<uint8_t[]>& data, size_t length) {
    if (!data) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "buffer is not vaild.");
        return -1;
    }
    if (length == 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "zero buffer size");
        return -1;
    }
    if (!socket.is_open()) {
        KOVA_LOG(failure_level(client), KOVA_DEBUG_AREA_SOCKET, "socket not opened (closed)");
        return -1;
    }
    kova_write_result result = socket.async_write(client, data, length);
    if (result == kova_write_result::closed)  // the connection failed or was closed
        KOVA_LOG(failure_level(client), KOVA_DEBUG_AREA_SOCKET, "socket not opened (closed)");
    return result == kova_write_result::queued ? 0 : -1;
}

void kova_server_core_socket_on_write(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, const uint8_t* /*data*/,
                                      size_t length, size_t written, const boost::system::error_code& error) {
    if (!error && written == length) return;
    const uint32_t level = failure_level(client);
    if (error) {
        KOVA_LOG(level, KOVA_DEBUG_AREA_SOCKET,
                 "failed to send to client(device) socket. error_code: %d (%s)", error.value(),
                 error.message().c_str());
    }
    if (written != length) {
        KOVA_LOG(level, KOVA_DEBUG_AREA_SOCKET, "buffer_length: %d, written: %d",
                 static_cast<int>(length), static_cast<int>(written));
    }
}
