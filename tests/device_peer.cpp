/*
 * Plays the device's end of one control or data connection: a loopback listener on a kernel-chosen
 * port, one accepted connection at a time, and messages framed as a header followed by
 * message_length body bytes. Sending writes a whole message in a loop and throws on failure.
 * Receiving reads the header, then exactly the body, against a deadline, and returns nothing on
 * timeout or close. receive_id builds on receive, discarding messages until the wanted id arrives.
 */
#include "device_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kova_test {

device_peer::device_peer() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The address leaves the port zero, so the kernel picks a free one; getsockname reads it back
    // so that tests can hand it to the server.
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(m_listener, 4) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("device_peer: cannot listen");
    m_port = ntohs(address.sin_port);
}

device_peer::~device_peer() {
    close_connection();
    if (m_listener >= 0) close(m_listener);
}

bool device_peer::accept(std::chrono::milliseconds timeout) {
    pollfd fd = {m_listener, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return false;
    // A new accept drops any earlier connection, so at most one is held.
    close_connection();
    m_connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    // The option's result is ignored; a failed accept4 leaves -1, and the method returns false.
    setsockopt(m_connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return m_connection >= 0;
}

void device_peer::close_connection() {
    if (m_connection >= 0) close(m_connection);
    m_connection = -1;
}

std::vector<uint8_t> device_peer::frame(uint32_t version, uint16_t id, uint16_t type, const void* body,
                                       uint32_t length) {
    std::vector<uint8_t> message(KOVA_MESSAGE_HEADER_SIZE + length);
    // Only version, id, type and length are set; the other header fields stay zero.
    __KOVA_MESSAGE_HEADER header = {version, id, type, 0, length, 0};
    std::memcpy(message.data(), &header, sizeof(header));
    // Skipped for an empty body, so body may be null when length is 0.
    if (length) std::memcpy(message.data() + sizeof(header), body, length);
    return message;
}

void device_peer::send_bytes(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL keeps a closed server end from raising SIGPIPE in the test process; the
        // loop resends after a partial write.
        ssize_t written = ::send(m_connection, bytes + done, length - done, MSG_NOSIGNAL);
        if (written <= 0) throw std::runtime_error("device_peer: send failed");
        done += static_cast<size_t>(written);
    }
}

void device_peer::send(uint32_t version, uint16_t id, uint16_t type, const void* body, uint32_t length) {
    std::vector<uint8_t> message = frame(version, id, type, body, length);
    send_bytes(message.data(), message.size());
}

void device_peer::send_request(uint16_t id, const void* body, uint32_t length, uint32_t version) {
    send(version, id, KOVA_MESSAGE_TYPE_REQUEST, body, length);
}

bool device_peer::read_exact(void* data, size_t length, std::chrono::steady_clock::time_point deadline) {
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        // The remaining time is recomputed on each pass, so every partial recv shares the caller's
        // one deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd = {m_connection, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) != 1) return false;
        ssize_t got = ::recv(m_connection, bytes + done, length - done, 0);
        // recv returns 0 when the server has closed; that and an error both fail the read.
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

std::optional<received_message> device_peer::receive(std::chrono::milliseconds timeout) {
    if (m_connection < 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    received_message message;
    if (!read_exact(&message.header, sizeof(message.header), deadline)) return std::nullopt;
    message.body.resize(message.header.message_length);
    // A whole message, once its header is in, arrives promptly.
    if (!read_exact(message.body.data(), message.body.size(), deadline + std::chrono::seconds(5))) return std::nullopt;
    return message;
}

std::optional<received_message> device_peer::receive_id(uint16_t id, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Each skipped message uses time from the same deadline; a timeout or a closed connection
        // ends the search with nothing.
        std::optional<received_message> message = receive(left);
        if (!message || message->header.message_id == id) return message;
    }
}

}  // namespace kova_test
