/*
 * Acts as the test-side client of the proc channel: a non-blocking TCP socket on which every wait
 * is bounded by a deadline through poll. Requests are framed as a __KOVA_MESSAGE_HEADER followed
 * by the body and numbered from m_seqnum. request reads until the response with the same id and
 * sequence number arrives, moving any notifications read meanwhile into m_notifications, which
 * next_notification hands out first, in arrival order. connect must succeed before sending or
 * reading, and each connect closes the previous socket. The free functions build the headers and
 * the fixed-size request bodies the tests send.
 */
#include "proc_channel_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kova_test {

namespace {

// Gives the time left until the deadline in milliseconds, never negative. poll treats a negative
// timeout as waiting forever, so an expired deadline gives 0 and poll returns at once.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Appends the value's bytes in host byte order; a uint32_t adds 4 bytes and an int16_t adds 2.
template <typename Value>
void append(std::vector<uint8_t>* body, Value value) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
    body->insert(body->end(), bytes, bytes + sizeof(value));
}

}  // namespace

proc_channel_client::~proc_channel_client() { close(); }

bool proc_channel_client::connect(const std::string& address, uint16_t port, std::chrono::milliseconds timeout) {
    // Drops any earlier connection first, so a retried connect replaces the old socket.
    close();
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return false;
    // The socket stays non-blocking after connecting, which is why the send and receive loops
    // below handle EAGAIN with poll.
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) return false;
    int result = ::connect(m_fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    // A loopback connect may finish at once. Otherwise it is in progress, and it counts as made
    // only if the socket becomes writable within the timeout and SO_ERROR reports no error.
    if (result != 0 && errno == EINPROGRESS) {
        pollfd entry{m_fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        if (poll(&entry, 1, static_cast<int>(timeout.count())) == 1 &&
            getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            result = 0;
    }
    if (result != 0) {
        close();
        return false;
    }
    return true;
}

// Sets m_fd to -1, so a second call and the destructor do nothing and the read and send loops
// stop.
void proc_channel_client::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool proc_channel_client::send_bytes(const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // One 10 s deadline covers the whole buffer, however many partial sends it takes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (size > 0 && m_fd >= 0) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE, which would end the test process.
        ssize_t sent = ::send(m_fd, bytes, size, MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            size -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd entry{m_fd, POLLOUT, 0};
            if (poll(&entry, 1, remaining_ms(deadline)) <= 0) return false;
            continue;
        }
        return false;
    }
    // Returns true only when every byte went out. A closed socket or an expired deadline leaves
    // size above 0.
    return size == 0;
}

uint32_t proc_channel_client::send_request(uint16_t id, const std::vector<uint8_t>& body) {
    // Takes the next sequence number even when sending fails. On failure it returns 0, which
    // request treats as an error.
    uint32_t seqnum = m_seqnum++;
    __KOVA_MESSAGE_HEADER header = proc_request_header(id, seqnum, static_cast<uint32_t>(body.size()));
    std::vector<uint8_t> message(sizeof(header) + body.size());
    std::memcpy(message.data(), &header, sizeof(header));
    if (!body.empty()) std::memcpy(message.data() + sizeof(header), body.data(), body.size());
    return send_bytes(message.data(), message.size()) ? seqnum : 0;
}

// Reads until size bytes have arrived. A peer close (recv returns 0), another error or the
// deadline returns false with the buffer partly filled.
bool proc_channel_client::read_exact(uint8_t* data, size_t size, std::chrono::steady_clock::time_point deadline) {
    while (size > 0 && m_fd >= 0) {
        ssize_t got = ::recv(m_fd, data, size, 0);
        if (got > 0) {
            data += got;
            size -= static_cast<size_t>(got);
            continue;
        }
        if (got == 0) return false;
        if (errno != EAGAIN && errno != EINTR) return false;
        pollfd entry{m_fd, POLLIN, 0};
        if (poll(&entry, 1, remaining_ms(deadline)) <= 0) return false;
    }
    return size == 0;
}

// The header and the body share one deadline. The body length comes from the header's
// message_length, so a header announcing 12 bytes makes the next 12 bytes the body.
std::optional<proc_message> proc_channel_client::read_message(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    proc_message message;
    if (!read_exact(reinterpret_cast<uint8_t*>(&message.header), sizeof(message.header), deadline))
        return std::nullopt;
    message.body.resize(message.header.message_length);
    if (!read_exact(message.body.data(), message.body.size(), deadline)) return std::nullopt;
    return message;
}

std::optional<proc_message> proc_channel_client::request(uint16_t id, const std::vector<uint8_t>& body,
                                                         std::chrono::milliseconds timeout) {
    uint32_t seqnum = send_request(id, body);
    if (seqnum == 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Any message that is neither a notification nor the response with this id and sequence number
    // is dropped.
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = read_message(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!message) return std::nullopt;
        if (message->header.message_type == KOVA_MESSAGE_TYPE_NOTIFICATION) {
            m_notifications.push_back(std::move(*message));
            continue;
        }
        if (message->header.message_id == id && message->header.message_seqnum == seqnum) return message;
    }
    return std::nullopt;
}

// Notifications kept by request come out first. Messages read here that are not notifications are
// discarded.
std::optional<proc_message> proc_channel_client::next_notification(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_notifications.empty()) {
        auto message = read_message(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!message) return std::nullopt;
        if (message->header.message_type == KOVA_MESSAGE_TYPE_NOTIFICATION) m_notifications.push_back(*message);
    }
    proc_message first = std::move(m_notifications.front());
    m_notifications.erase(m_notifications.begin());
    return first;
}

// Reads and discards incoming data until the peer closes. End of stream or a receive error counts
// as closed, while an expired deadline or a missing socket returns false.
bool proc_channel_client::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t scratch[4096];
    while (m_fd >= 0) {
        ssize_t got = ::recv(m_fd, scratch, sizeof(scratch), 0);
        if (got == 0) return true;
        if (got < 0 && errno != EAGAIN && errno != EINTR) return true;
        if (got > 0) continue;
        pollfd entry{m_fd, POLLIN, 0};
        if (poll(&entry, 1, remaining_ms(deadline)) <= 0) return false;
    }
    return false;
}

// All other header fields stay zero.
__KOVA_MESSAGE_HEADER proc_request_header(uint16_t id, uint32_t seqnum, uint32_t body_length) {
    __KOVA_MESSAGE_HEADER header{};
    header.message_ver = KOVA_MESSAGE_VERSION;
    header.message_id = id;
    header.message_type = KOVA_MESSAGE_TYPE_REQUEST;
    header.message_seqnum = seqnum;
    header.message_length = body_length;
    return header;
}

// Builds a 512-byte name field. Each character goes into the low byte of a 16-bit little-endian
// unit, up to 256 characters, and the rest stays zero; "display_1" fills bytes 0 to 17, with zeros
// at the odd positions.
std::vector<uint8_t> proc_name_body(const std::string& display_name) {
    std::vector<uint8_t> body(512, 0);
    for (size_t i = 0; i < display_name.size() && i < 256; ++i) body[i * 2] = static_cast<uint8_t>(display_name[i]);
    return body;
}

// Builds the name field followed by a 32-bit value, 516 bytes in all.
std::vector<uint8_t> proc_name_body(const std::string& display_name, uint32_t value) {
    std::vector<uint8_t> body = proc_name_body(display_name);
    append(&body, value);
    return body;
}

// Builds the name, the filemap id and a 16-bit frame rate: 512 + 4 + 2 = 518 bytes.
std::vector<uint8_t> proc_start_capture_body(const std::string& display_name, uint32_t filemap_id,
                                             int16_t frame_rate) {
    std::vector<uint8_t> body = proc_name_body(display_name, filemap_id);
    append(&body, frame_rate);
    return body;
}

// Builds the name, the width and the height: 512 + 4 + 4 = 520 bytes.
std::vector<uint8_t> proc_display_settings_body(const std::string& display_name, int32_t width, int32_t height) {
    std::vector<uint8_t> body = proc_name_body(display_name);
    append(&body, width);
    append(&body, height);
    return body;
}

}  // namespace kova_test
