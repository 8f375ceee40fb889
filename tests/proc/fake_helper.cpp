/*
 * Runs a one-connection TCP server on loopback in a background thread that stands in for the
 * helper. It accepts the core, pushes the current display list as its first notification, records
 * every message the core sends, and answers three request ids from the stored list. The
 * constructor binds and starts run(); the destructor stops and joins that thread before closing
 * any socket. One mutex guards the connection descriptor, the list, the received log and the
 * per-connection notification counter. Every write goes through send_locked, which its callers
 * reach while holding that lock.
 */
#include "fake_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "kova_server_core_proc_protocol.h"

namespace kova_test {

// The zeroed address leaves port 0, so the kernel picks a free port; getsockname reads it back
// into address, and m_port comes from there. The thread is started last, after every member that
// run reads is set, so a bind or listen failure throws before any thread exists.
fake_helper::fake_helper(const __KOVA_DISPLAY_LIST& list) : m_list(list) {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(m_listener, 4) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("fake_helper: cannot listen");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

// Join comes before the closes so the serving thread never polls or reads a descriptor that is
// already closed; run checks m_stop once per 20 ms poll round.
fake_helper::~fake_helper() {
    m_stop = true;
    m_thread.join();
    if (m_connection >= 0) close(m_connection);
    close(m_listener);
}

void fake_helper::set_list(const __KOVA_DISPLAY_LIST& list) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_list = list;
}

// Holding the lock across the send keeps notification bytes from interleaving with an answer
// written by the serving thread. The sequence number advances even when the send fails.
bool fake_helper::notify(uint16_t id, const void* body, uint32_t length) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_connection < 0) return false;
    return send_message(id, KOVA_MESSAGE_TYPE_NOTIFICATION, m_notification_seqnum++, 0, body, length);
}

// The list is copied under the lock, which is released before notify; notify takes the same
// non-recursive mutex itself, so calling it while still holding the lock would deadlock.
bool fake_helper::notify_display_changed() {
    __KOVA_DISPLAY_LIST list;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        list = m_list;
    }
    return notify(KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED, &list, sizeof(list));
}

bool fake_helper::send_raw(const void* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_lock);
    return send_locked(data, length);
}

// m_dropping marks this close as coming from this side, so run will not count it in
// m_closed_by_core when its read then fails.
void fake_helper::drop_connection() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_connection < 0) return;
    m_dropping = true;
    shutdown(m_connection, SHUT_RDWR);  // the serving thread sees the end and closes it
}

std::vector<received_message> fake_helper::received() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_received;
}

// received() is polled every 10 ms until the deadline. The loop body runs once before the first
// check, so a zero timeout still looks once. It returns the earliest match in arrival order,
// including messages from earlier connections, because m_received is never cleared here.
std::optional<received_message> fake_helper::wait_received(uint16_t id, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (const received_message& message : received())
            if (message.header.message_id == id) return message;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// The caller must hold m_lock. It loops because send may write fewer bytes than asked. With
// MSG_NOSIGNAL, a peer that has gone away yields an error instead of SIGPIPE. A zero or negative
// result returns false, and any bytes already written stay sent.
bool fake_helper::send_locked(const void* data, size_t length) {
    if (m_connection < 0) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < length;) {
        ssize_t written = ::send(m_connection, bytes + done, length - done, MSG_NOSIGNAL);
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

// Header and body go into one buffer so a single send_locked call writes them together. With
// length 0 the body pointer is never read, so nullptr is allowed.
bool fake_helper::send_message(uint16_t id, uint16_t type, uint32_t seqnum, uint32_t status, const void* body,
                               uint32_t length) {
    std::vector<uint8_t> message(KOVA_MESSAGE_HEADER_SIZE + length);
    __KOVA_MESSAGE_RESP_HEADER header = {KOVA_MESSAGE_VERSION, id, type, seqnum, length, status};
    std::memcpy(message.data(), &header, sizeof(header));
    if (length) std::memcpy(message.data() + sizeof(header), body, length);
    return send_locked(message.data(), message.size());
}

// Each round copies the descriptor under the lock and polls without it, so notify and
// drop_connection are not blocked during the 20 ms wait. poll ignores an entry with fd -1, which
// switches off the listener while not accepting and the connection while none is open. A timeout
// or error simply starts the next round, which is where m_stop is checked.
void fake_helper::run() {
    while (!m_stop) {
        int connection;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            connection = m_connection;
        }
        pollfd fds[2] = {{m_accepting ? m_listener : -1, POLLIN, 0}, {connection, POLLIN, 0}};
        if (poll(fds, 2, 20) <= 0) continue;
        // Checked again after the poll: set_accepting(false) may land while a
        // poll that still watched the listener is running.
        if ((fds[0].revents & POLLIN) && m_accepting) accept_connection();
        // POLLHUP and POLLERR are let through so that read_message runs and fails; that failure is
        // how a closed or broken connection reaches the close below.
        if (connection < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        received_message message;
        // The message is logged before it is answered, so a test waiting on received() can see a
        // request before its response has gone out.
        if (read_message(connection, &message)) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_received.push_back(message);
            }
            answer(message);
            continue;
        }
        // A failed read means the peer closed, the connection broke, or drop_connection shut it
        // down; only the first two count as closed by the core.
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_dropping) ++m_closed_by_core;
        m_dropping = false;
        close(m_connection);
        m_connection = -1;
    }
}

// This runs on the serving thread. The notification counter is reset so each connection's
// notifications start again at 1, and m_dropping left from an earlier connection is cleared.
// TCP_NODELAY lets small messages go out without waiting to be batched.
void fake_helper::accept_connection() {
    int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    int one = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_connection >= 0) close(m_connection);  // the helper serves one core at a time here
        m_connection = connection;
        m_dropping = false;
        m_notification_seqnum = 1;
    }
    ++m_connections;
    notify_display_changed();  // the helper's first message on every connection
}

// A fixed-size header is read first, then exactly message_length body bytes, looping over short
// recv results. End of stream or an error at either step returns false. A zero length leaves the
// body empty, and the second read returns true at once.
bool fake_helper::read_message(int connection, received_message* message) {
    auto read_exact = [connection](void* data, size_t length) {
        auto* bytes = static_cast<uint8_t*>(data);
        for (size_t done = 0; done < length;) {
            ssize_t got = ::recv(connection, bytes + done, length - done, 0);
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    };
    if (!read_exact(&message->header, sizeof(message->header))) return false;
    message->body.resize(message->header.message_length);
    return read_exact(message->body.data(), message->body.size());
}

// Only requests are answered; responses and notifications from the core are only logged. The lock
// is held for the whole switch because m_list is read and send_message needs the lock. Each
// response reuses the request's id and sequence number.
void fake_helper::answer(const received_message& request) {
    const __KOVA_MESSAGE_HEADER& header = request.header;
    if (header.message_type != KOVA_MESSAGE_TYPE_REQUEST) return;
    std::lock_guard<std::mutex> lock(m_lock);
    switch (header.message_id) {
        case KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO: {
            __KOVA_DISPLAY_INFO info = {};
            uint32_t status = 9;
            // A body shorter than 512 bytes leaves the wanted name empty. Otherwise the name is
            // compared with each record's display_name, both read through kova_read_text16 over
            // 256 units. The first match goes back with status 0; with no match, a zeroed record
            // is sent with status 9.
            std::u16string wanted = request.body.size() >= 512 ? kova_read_text16(request.body.data(), 256) : u"";
            for (size_t i = 0; i < m_list.display_info_count; ++i) {
                if (kova_read_text16(m_list.display_info[i].display_name, 256) != wanted) continue;
                info = m_list.display_info[i];
                status = 0;
                break;
            }
            send_message(header.message_id, KOVA_MESSAGE_TYPE_RESPONSE, header.message_seqnum, status, &info,
                         sizeof(info));
            return;
        }
        case KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST:
            send_message(header.message_id, KOVA_MESSAGE_TYPE_RESPONSE, header.message_seqnum, 0, &m_list,
                         sizeof(m_list));
            return;
        case KOVA_MESSAGE_ID_DISPLAY_CHANGE_DISPLAY_SETTINGS:
            send_message(header.message_id, KOVA_MESSAGE_TYPE_RESPONSE, header.message_seqnum, 0, nullptr, 0);
            return;
        default:  // the helper answers nothing else the core sends
            return;
    }
}

}  // namespace kova_test
