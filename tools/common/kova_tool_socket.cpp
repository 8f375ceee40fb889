/*
 * Owns a socket descriptor through kova_tool_fd and moves whole buffers over blocking sockets. It
 * loops on recv and send until the byte count is met, and reports through the shared KOVA_TOOL_IO
 * codes with a message in error.
 */
#include "kova_tool_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

kova_tool_fd& kova_tool_fd::operator=(kova_tool_fd&& other) noexcept {
    // The self-check keeps a move into itself from closing the descriptor it would then hold.
    if (this != &other) reset(other.release());
    return *this;
}

int kova_tool_fd::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void kova_tool_fd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

int kova_tool_read_exact(int fd, void* data, size_t size, std::string* error) {
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::recv(fd, bytes + done, size - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // A reset or broken pipe before any byte counts as the peer closing, like an end of
        // stream; after some bytes it is an error.
        const bool reset = got < 0 && (errno == ECONNRESET || errno == EPIPE);
        if (done == 0 && (got == 0 || reset)) return KOVA_TOOL_IO_CLOSED;
        *error = got == 0 ? "connection closed after " + std::to_string(done) + " of " + std::to_string(size) +
                                " bytes"
                          : system_error("recv");
        return KOVA_TOOL_IO_ERROR;
    }
    return KOVA_TOOL_IO_OK;
}

int kova_tool_write_all(int fd, const void* data, size_t size, std::string* error) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal.
        const ssize_t sent = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            *error = system_error("send");
            return KOVA_TOOL_IO_ERROR;
        }
        done += static_cast<size_t>(sent);
    }
    return KOVA_TOOL_IO_OK;
}
