#include "kova_server_core_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kova_logger.h"

// Logs an error code with its number and text, at the level and area of every socket error.
#define KOVA_LOG_ERROR_CODE(format, error) \
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, format, (error).value(), (error).message().c_str())

namespace {

using boost::system::error_code;

void log_not_open() { KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "socket not opened (closed)"); }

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

KOVA_SOCKET::KOVA_SOCKET(boost::asio::io_context& io_context)
    : m_tcp_socket(io_context), m_local_socket(io_context), m_io_context(io_context) {}

bool KOVA_SOCKET::is_open() const {
    return m_kind == KOVA_SOCKET_KIND_LOCAL ? m_local_socket.is_open() : m_tcp_socket.is_open();
}

// Cancel and close change the descriptor state that the event thread's
// operations use: from another thread they are handed to the event thread and
// waited for. A loop that no longer runs has no operation to race with.
template <typename Action>
void KOVA_SOCKET::on_event_thread(Action action) {
    if (m_io_context.get_executor().running_in_this_thread() || m_io_context.stopped()) {
        action();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    boost::asio::post(m_io_context, [&] {
        action();
        done.set_value();
    });
    // A loop that stops before running the task leaves nobody to race with either.
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (m_io_context.stopped()) {
            action();
            return;
        }
    }
}

void KOVA_SOCKET::cancel() {
    on_event_thread([this] { cancel_here(); });
}

void KOVA_SOCKET::close() {
    on_event_thread([this] { close_here(); });
    discard_queued_writes();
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

void KOVA_SOCKET::close_here() {
    error_code error;
    with_active(*this, [&](auto& member) { member.close(error); });
    if (error) KOVA_LOG_ERROR_CODE("error_code: %d (%s)", error);
}

// Messages of a closed connection must never reach the next one; the write
// under way (the front) ends with its own error.
void KOVA_SOCKET::discard_queued_writes() {
    std::deque<pending_write> dropped;
    {
        std::lock_guard<std::mutex> lock(m_write_lock);
        auto first_unstarted = m_write_queue.begin() + (m_writing && !m_write_queue.empty() ? 1 : 0);
        std::move(first_unstarted, m_write_queue.end(), std::back_inserter(dropped));
        m_write_queue.erase(first_unstarted, m_write_queue.end());
    }
    if (!dropped.empty())
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "%zu queued messages dropped on close", dropped.size());
}

int KOVA_SOCKET::send(const void* data, size_t length) {
    std::unique_lock<std::mutex> lock(m_write_lock);
    // Queued messages go first; the queue restarts once this write is done.
    m_write_idle.wait(lock, [this] { return !m_writing && m_write_queue.empty(); });
    m_writing = true;
    lock.unlock();

    error_code error;
    size_t written = with_active(*this, [&](auto& member) {
        return boost::asio::write(member, boost::asio::buffer(data, length), error);
    });

    lock.lock();
    m_writing = false;
    start_next_write_locked();
    m_write_idle.notify_all();
    lock.unlock();

    if (error) {
        KOVA_LOG_ERROR_CODE("write failed. error_code : %d (%s)", error);
        return -1;
    }
    return static_cast<int>(written);
}

namespace {

constexpr auto KOVA_SEND_CHECK_INTERVAL = std::chrono::milliseconds(50);

// Writes what the descriptor takes until all is written, the deadline passes
// or `cancelled` says so. Bytes written; *error set unless all went out.
size_t write_until(int fd, const uint8_t* data, size_t length, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& cancelled, error_code* error) {
    size_t written = 0;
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
        if (now >= deadline) {
            *error = boost::asio::error::timed_out;
            return written;
        }
        // Once part of the message is out, only the deadline ends it: a
        // message cut short costs the peer its connection.
        if (written == 0 && cancelled && cancelled()) {
            *error = boost::asio::error::operation_aborted;
            return written;
        }
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, KOVA_SEND_CHECK_INTERVAL);
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    }
    return written;
}

}  // namespace

int KOVA_SOCKET::send_within(const void* data, size_t length, std::chrono::milliseconds limit,
                             const std::function<bool()>& cancelled) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(m_write_lock);
    while (m_writing || !m_write_queue.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (cancelled && cancelled())) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "earlier messages still unsent, message dropped");
            return -1;
        }
        m_write_idle.wait_until(lock, std::min(deadline, now + KOVA_SEND_CHECK_INTERVAL));
    }
    m_writing = true;
    lock.unlock();

    error_code error;
    const int fd = with_active(*this, [](auto& member) { return member.is_open() ? member.native_handle() : -1; });
    size_t written = 0;
    if (fd < 0)
        error = boost::asio::error::bad_descriptor;
    else
        written = write_until(fd, static_cast<const uint8_t*>(data), length, deadline, cancelled, &error);
    // Part of a message went out: the peer would read what follows as its
    // rest. Only the connection's end tells it cleanly.
    if (error && written > 0) ::shutdown(fd, SHUT_RDWR);

    lock.lock();
    m_writing = false;
    start_next_write_locked();
    m_write_idle.notify_all();
    lock.unlock();

    if (error) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "write failed after %zu of %zu bytes, error_code: %d (%s)",
                 written, length, error.value(), error.message().c_str());
        return -1;
    }
    return static_cast<int>(written);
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

void KOVA_SOCKET::async_write(std::shared_ptr<__KOVA_CLIENT_CONTEXT> owner, std::unique_ptr<uint8_t[]> data,
                              size_t length) {
    std::lock_guard<std::mutex> lock(m_write_lock);
    m_write_queue.push_back(pending_write{std::move(owner), std::move(data), length});
    start_next_write_locked();
}

// The front of the queue stays there while it is written, so a blocking
// sender sees the queue busy until the completion removed it.
void KOVA_SOCKET::start_next_write_locked() {
    if (m_writing || m_write_queue.empty()) return;
    m_writing = true;
    const uint8_t* data = m_write_queue.front().data.get();
    size_t length = m_write_queue.front().length;
    boost::asio::post(m_io_context, [this, data, length] {
        with_active(*this, [&](auto& member) {
            boost::asio::async_write(member, boost::asio::buffer(data, length),
                                     [this](const error_code& error, size_t written) {
                                         on_write_complete(error, written);
                                     });
        });
    });
}

void KOVA_SOCKET::on_write_complete(const boost::system::error_code& error, size_t written) {
    pending_write done;
    {
        std::lock_guard<std::mutex> lock(m_write_lock);
        done = std::move(m_write_queue.front());
        m_write_queue.pop_front();
        m_writing = false;
        start_next_write_locked();
        m_write_idle.notify_all();
    }
    // The owner may hold this socket: nothing of it is touched once the owner is dropped.
    kova_server_core_socket_on_write(done.owner, done.data.get(), done.length, written, error);
    done.data.reset();
    done.owner.reset();
}

int kova_server_core_socket_connect(KOVA_SOCKET& socket, const std::string& address, uint16_t port) {
    error_code error;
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
    return 0;
}

int kova_server_core_muxd_connect(KOVA_SOCKET& socket, const std::string& path, uint16_t /*port*/,
                                  boost::system::error_code& error) {
    error_code ignored;
    if (socket.m_tcp_socket.is_open()) socket.m_tcp_socket.close(ignored);  // one active connection at a time
    socket.m_kind = KOVA_SOCKET_KIND_LOCAL;
    try {
        error = connect_fresh(socket.m_local_socket, boost::asio::local::stream_protocol::endpoint(path));
    } catch (const boost::system::system_error& e) {  // a path too long for a socket address
        error = e.code();
    }
    return error ? 2 : 0;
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
        log_not_open();
        return -1;
    }
    socket.async_write(client, std::move(data), length);
    return 0;
}

void kova_server_core_socket_on_write(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& /*client*/, const uint8_t* /*data*/,
                                      size_t length, size_t written, const boost::system::error_code& error) {
    if (error) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "failed to send to client(device) socket. error_code: %d (%s)", error.value(),
                 error.message().c_str());
    }
    if (written != length) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "buffer_length: %d, written: %d",
                 static_cast<int>(length), static_cast<int>(written));
    }
}
