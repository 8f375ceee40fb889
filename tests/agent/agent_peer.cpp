/*
 * A loopback TCP client for tests, keeping its socket in m_socket, which is -1 when none is open.
 * connect makes a new socket for each attempt and retries every 20 ms until the deadline; send
 * puts a header before the body and hands the whole frame to send_bytes. receive and
 * closed_by_server both read through read_exact, which polls against one deadline, so a message's
 * header and body share one timeout.
 */
#include "agent_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "kova_server_core_device_protocol.h"

namespace kova_test {

agent_peer::~agent_peer() { close(); }

bool agent_peer::connect(uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A socket's state after a failed connect is unspecified, so each attempt starts from a
        // new one.
        close();
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return true;
        // The deadline is checked after the attempt, so even a zero timeout makes one connect.
        if (std::chrono::steady_clock::now() >= deadline) {
            close();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void agent_peer::close() {
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
}

void agent_peer::send_bytes(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
        // so the failure reaches the throw.
        ssize_t written = ::send(m_socket, bytes + done, length - done, MSG_NOSIGNAL);
        if (written <= 0) throw std::runtime_error("agent_peer: send failed");
        done += static_cast<size_t>(written);
    }
}

void agent_peer::send(uint16_t id, uint16_t type, const void* body, uint32_t length) {
    std::vector<uint8_t> message(KOVA_MESSAGE_HEADER_SIZE + length);
    __KOVA_MESSAGE_HEADER header = {KOVA_MESSAGE_VERSION, id, type, 0, length, 0};
    std::memcpy(message.data(), &header, sizeof(header));
    if (length) std::memcpy(message.data() + sizeof(header), body, length);
    send_bytes(message.data(), message.size());
}

bool agent_peer::read_exact(void* data, size_t length, std::chrono::steady_clock::time_point deadline, bool* eof) {
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd = {m_socket, POLLIN, 0};
        // A passed deadline, a poll timeout or a poll error returns false without setting eof;
        // only recv returning zero or less sets it.
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) != 1) return false;
        ssize_t got = ::recv(m_socket, bytes + done, length - done, 0);
        if (got <= 0) {
            if (eof) *eof = true;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

std::optional<received_message> agent_peer::receive(std::chrono::milliseconds timeout) {
    if (m_socket < 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    received_message message;
    if (!read_exact(&message.header, sizeof(message.header), deadline, nullptr)) return std::nullopt;
    // A zero length in the header skips the body read.
    message.body.resize(message.header.message_length);
    if (!message.body.empty() && !read_exact(message.body.data(), message.body.size(), deadline, nullptr))
        return std::nullopt;
    return message;
}

bool agent_peer::closed_by_server(std::chrono::milliseconds timeout) {
    if (m_socket < 0) return false;
    bool eof = false;
    uint8_t byte;
    // A byte that arrives first is consumed and dropped, and eof stays false.
    read_exact(&byte, 1, std::chrono::steady_clock::now() + timeout, &eof);
    return eof;
}

std::vector<uint8_t> uuid_field(const std::u16string& uuid) {
    std::vector<uint8_t> field(256, 0);
    kova_write_text16(field.data(), 128, uuid);
    return field;
}

}  // namespace kova_test
