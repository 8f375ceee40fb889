/*
 * Listens, accepts, frames and sends messages over loopback TCP. Listening binds a non-blocking
 * socket on 127.0.0.1. Accepting polls in 50 ms slices until a deadline or a cancel flag, and
 * reading a message takes the fixed header, checks the length it announces against the cap, then
 * reads the body. Building a message lays out header and body in one buffer, which sending writes
 * in a single call. Failures come back as codes, with errno text placed in *error.
 */
#include "device_sim_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Must run right after the failed call, before anything else can change errno.
std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Poll slices keep waits short so that a cancel flag is noticed quickly.
constexpr std::chrono::milliseconds KOVA_DEVICE_SIM_POLL_SLICE{50};

}  // namespace

int kova_device_sim_listen(uint16_t port, device_sim_fd* listener, uint16_t* bound_port, std::string* error) {
    // Non-blocking: a connection that goes away between poll and accept must
    // not leave accept blocked. Accepted sockets are blocking again.
    device_sim_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        *error = system_error("socket");
        return KOVA_DEVICE_SIM_IO_ERROR;
    }
    // Reruns right after a previous session must not wait for TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound to loopback only, so other hosts cannot connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        *error = system_error(("bind 127.0.0.1:" + std::to_string(port)).c_str());
        return KOVA_DEVICE_SIM_IO_ERROR;
    }
    if (::listen(fd.get(), 4) < 0) {
        *error = system_error("listen");
        return KOVA_DEVICE_SIM_IO_ERROR;
    }
    socklen_t length = sizeof address;
    // Reports the port actually bound, which differs from `port` when 0 was asked for.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        *error = system_error("getsockname");
        return KOVA_DEVICE_SIM_IO_ERROR;
    }
    *bound_port = ntohs(address.sin_port);
    *listener = std::move(fd);
    return KOVA_DEVICE_SIM_IO_OK;
}

int kova_device_sim_accept(int listener, std::chrono::steady_clock::time_point deadline,
                           const std::atomic<bool>* cancel, device_sim_fd* connection, std::string* error) {
    for (;;) {
        // Checked once per slice, so a cancel is seen within about 50 ms; it is reported as
        // TIMEOUT, the same as a passed deadline.
        if (cancel && cancel->load()) return KOVA_DEVICE_SIM_IO_TIMEOUT;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is truncated to whole milliseconds, so a deadline under 1 ms away
        // counts as passed.
        if (left.count() <= 0) return KOVA_DEVICE_SIM_IO_TIMEOUT;
        pollfd waiting{listener, POLLIN, 0};
        // Waits min(left, 50 ms): 180 ms left gives 50, and 30 ms left gives 30.
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::min(left, KOVA_DEVICE_SIM_POLL_SLICE).count()));
        // EINTR, for example from the stop signal handler, is handled like an empty slice, so the
        // loop checks cancel and the deadline again.
        if (ready < 0 && errno != EINTR) {
            *error = system_error("poll");
            return KOVA_DEVICE_SIM_IO_ERROR;
        }
        if (ready <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // The connection takes ownership of the accepted descriptor.
            connection->reset(fd);
            return KOVA_DEVICE_SIM_IO_OK;
        }
        // A connection that went away before accept is no reason to give up.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK) {
            *error = system_error("accept");
            return KOVA_DEVICE_SIM_IO_ERROR;
        }
    }
}

int kova_device_sim_read_message(int fd, device_sim_message* message, std::string* error) {
    const int header = kova_device_sim_read_exact(fd, &message->header, sizeof message->header, error);
    // A CLOSED result from the header means the peer closed cleanly between messages and is passed
    // through.
    if (header != KOVA_DEVICE_SIM_IO_OK) return header;
    const uint32_t length = message->header.message_length;
    // Checked before allocating, so a corrupt length cannot request up to 4 GiB.
    if (length > KOVA_DEVICE_SIM_MAX_BODY) {
        *error = "message id " + std::to_string(message->header.message_id) + " announces a body of " +
                 std::to_string(length) + " bytes, more than the limit of " +
                 std::to_string(KOVA_DEVICE_SIM_MAX_BODY);
        return KOVA_DEVICE_SIM_IO_ERROR;
    }
    message->body.assign(length, 0);
    if (length == 0) return KOVA_DEVICE_SIM_IO_OK;
    const int body = kova_device_sim_read_exact(fd, message->body.data(), length, error);
    // A close inside the body is mid-message, so it becomes an ERROR.
    if (body == KOVA_DEVICE_SIM_IO_CLOSED) {
        *error = "connection closed before the body of message id " + std::to_string(message->header.message_id);
        return KOVA_DEVICE_SIM_IO_ERROR;
    }
    return body;
}

std::vector<uint8_t> kova_device_sim_build_message(uint32_t version, uint16_t id, uint16_t type, uint32_t seqnum,
                                                   const void* body, size_t size) {
    // Zero-initialised, so any header bytes not set below stay zero.
    __KOVA_MESSAGE_HEADER header{};
    header.message_ver = version;
    header.message_id = id;
    header.message_type = type;
    header.message_seqnum = seqnum;
    header.message_length = static_cast<uint32_t>(size);
    std::vector<uint8_t> message(sizeof header + size);
    std::memcpy(message.data(), &header, sizeof header);
    // When size is 0 the body pointer is not touched and may be null.
    if (size > 0) std::memcpy(message.data() + sizeof header, body, size);
    return message;
}

int kova_device_sim_send_message(int fd, uint32_t version, uint16_t id, uint16_t type, const void* body,
                                 size_t size, std::string* error) {
    // Messages sent this way always carry sequence number 0.
    const std::vector<uint8_t> message = kova_device_sim_build_message(version, id, type, 0, body, size);
    return kova_device_sim_write_all(fd, message.data(), message.size(), error);
}

void kova_device_sim_shutdown(int fd, bool read_side_too) {
    // SHUT_WR only half-closes, so the peer sees EOF while reads here go on. SHUT_RDWR also ends
    // blocked reads. A negative fd is ignored.
    if (fd >= 0) ::shutdown(fd, read_side_too ? SHUT_RDWR : SHUT_WR);
}
