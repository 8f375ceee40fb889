/*
 * Accepts loopback TCP connections on a private network thread and gives each one a client session
 * that was made before its accept was armed, so the last entry of the shared session list is
 * always the one still waiting. An accepted peer is checked against the local endpoint, then
 * starts reading, gets a display-changed notification, and the next accept is armed. Callers on
 * other threads touch the list only under m_sessions_lock; the notification broadcasters copy the
 * open sessions under it and send outside it. Shutdown runs the stop on the network thread, then
 * drains and joins it.
 */
#include "display_capture_server.h"

#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include <boost/asio/post.hpp>

#include "kova_logger.h"
#include "kova_run_and_wait.h"
#include "kova_tcp_peer.h"

namespace {

constexpr int KOVA_PROC_LISTEN_BACKLOG = 128;
// Used twice in the destructor: as the wait for the stop task and as the drain deadline after it.
constexpr auto KOVA_PROC_STOP_TIMEOUT = std::chrono::seconds(5);

// The endpoint as the kernel's IPv4 address record; false for anything else.
bool to_sockaddr_in(const boost::asio::ip::tcp::endpoint& endpoint, sockaddr_in* address) {
    // The size check makes the memcpy below copy exactly one sockaddr_in; IPv6 endpoints are
    // refused.
    if (!endpoint.address().is_v4() || endpoint.size() != sizeof(sockaddr_in)) return false;
    std::memcpy(address, endpoint.data(), sizeof(sockaddr_in));
    return true;
}

}  // namespace

display_capture_server::display_capture_server(connection_callback callback,
                                               std::shared_ptr<display_capture_producer> producer)
    : m_work_guard(boost::asio::make_work_guard(m_io_context)),
      m_acceptor(m_io_context),
      m_producer(std::move(producer)),
      m_callback(std::move(callback)) {
    m_sessions.reserve(100);
    // The work guard keeps run() from returning while nothing is queued, which is the case until
    // start_accept posts the first accept.
    m_network_thread = std::thread([this] { m_io_context.run(); });
}

display_capture_server::~display_capture_server() {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "==>");
    // The acceptor and the sockets belong to the network thread: close them there.
    kova_run_and_wait(
        m_io_context,
        [this] {
            // Closing the acceptor first makes the pending async_accept finish with
            // operation_aborted, and accept_next then sees it closed, so no new session appears
            // while the list is swapped out.
            stop_accept();
            close_all_sessions();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(KOVA_PROC_STOP_TIMEOUT));
    // Without the guard, run() returns once the aborted reads, writes and accepts have run their
    // handlers.
    m_work_guard.reset();
    // Pending completions (aborted reads and writes) drain; a stuck thread is stopped.
    auto deadline = std::chrono::steady_clock::now() + KOVA_PROC_STOP_TIMEOUT;
    while (!m_io_context.stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!m_io_context.stopped()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "network thread still busy, stopping it");
        // stop() makes run() return with handlers still queued, so the join below cannot hang on
        // them.
        m_io_context.stop();
    }
    m_network_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_sessions_lock);
        // After the join, no handler can touch the list any more; this drops the server's last
        // references.
        m_sessions.clear();
    }
    m_producer.reset();
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "<==");
}

// Closing first lets a second call rebind; each later step runs only if every earlier one
// succeeded, and any failure leaves the acceptor closed.
int display_capture_server::start_accept(uint16_t port) {
    boost::system::error_code error;
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    m_acceptor.close(error);
    m_acceptor.open(endpoint.protocol(), error);
    if (!error) m_acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
    if (!error) m_acceptor.bind(endpoint, error);
    if (!error) m_acceptor.listen(KOVA_PROC_LISTEN_BACKLOG, error);
    if (error) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "bind error, error_code: %d (%s)", error.value(),
                 error.message().c_str());
        m_acceptor.close(error);
        return -1;
    }
    // With port 0 this reads back the port the kernel picked.
    m_listen_port = m_acceptor.local_endpoint(error).port();
    // Accepting runs on the network thread from here on.
    boost::asio::post(m_io_context, [this] { accept_next(); });
    return 0;
}

// One acceptor serves every connection: it is never closed between them, so
// no connection attempt meets a closed port and no rebind can fail.
void display_capture_server::accept_next() {
    // Ends the accept chain once stop_accept has closed the acceptor.
    if (!m_acceptor.is_open()) return;
    // Ids count up from 1 per accepted attempt, including refused and aborted ones.
    auto session = std::make_shared<display_capture_client_session>(this, m_io_context, m_next_session_id++,
                                                                    m_producer);
    {
        std::lock_guard<std::mutex> lock(m_sessions_lock);
        m_sessions.push_back(session);
    }
    // The handler holds the session, so it outlives the list entry until the accept completes.
    m_acceptor.async_accept(session->socket(), [this, session](const boost::system::error_code& error) {
        on_accept(session, error);
    });
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "socket accept start, listen_port: %d",
             int(m_listen_port));
}

// False when either endpoint cannot be read or is not IPv4; otherwise kova_tcp_peer_allowed
// decides from both addresses.
bool display_capture_server::peer_allowed(const session_ptr& session) {
    boost::system::error_code local_error;
    boost::system::error_code peer_error;
    auto local = session->socket().local_endpoint(local_error);
    auto peer = session->socket().remote_endpoint(peer_error);
    sockaddr_in local_address{};
    sockaddr_in peer_address{};
    if (local_error || peer_error || !to_sockaddr_in(local, &local_address) || !to_sockaddr_in(peer, &peer_address))
        return false;
    return kova_tcp_peer_allowed(local_address, peer_address);
}

void display_capture_server::on_accept(const session_ptr& session, const boost::system::error_code& error) {
    if (error) {
        // Aborts come from stop_accept and are not logged; no accept is armed again after any
        // error.
        if (error != boost::asio::error::operation_aborted)
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "error_code : %d (%s)", error.value(),
                     error.message().c_str());
        remove_session(session);
        return;
    }
    // A refused peer is closed and forgotten, and accepting continues.
    if (!peer_allowed(session)) {
        boost::system::error_code ignored;
        auto peer = session->socket().remote_endpoint(ignored);
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "connection refused, address: %s, port: %d",
                 peer.address().to_string(ignored).c_str(), int(peer.port()));
        session->close();
        remove_session(session);
        accept_next();
        return;
    }
    boost::system::error_code ignored;
    auto local = m_acceptor.local_endpoint(ignored);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "socket accepted, address: %s, port: %d",
             local.address().to_string(ignored).c_str(), int(local.port()));
    // Reported for every accepted connection, not just the first.
    if (m_callback) m_callback(KOVA_PROC_EVENT_CONNECTED);
    // Reading starts first, so the session already counts as open when its first notification is
    // queued.
    session->start_async_read();
    session->send_display_changed_notification();
    accept_next();
}

void display_capture_server::stop_accept() {
    boost::system::error_code error;
    m_acceptor.close(error);
    if (error)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "error_code : %d (%s)", error.value(),
                 error.message().c_str());
}

void display_capture_server::remove_session(const session_ptr& session) {
    std::lock_guard<std::mutex> lock(m_sessions_lock);
    m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), session), m_sessions.end());
}

void display_capture_server::close_all_sessions() {
    std::vector<session_ptr> sessions;
    {
        std::lock_guard<std::mutex> lock(m_sessions_lock);
        // The list is emptied under the lock and the sessions are closed outside it.
        sessions.swap(m_sessions);
    }
    for (const session_ptr& session : sessions) session->close();
}

void display_capture_server::close_session(const session_ptr& session, bool erase) {
    bool last_gone = false;
    {
        std::lock_guard<std::mutex> lock(m_sessions_lock);
        auto found = std::find(m_sessions.begin(), m_sessions.end(), session);
        // A session closed twice reports nothing the second time.
        if (found == m_sessions.end()) return;  // already closed
        if (erase) m_sessions.erase(found);
        // After an erase, a size of one means only the session waiting for accept remains.
        last_gone = m_sessions.size() == 1;
    }
    session->close();
    // The callback runs outside the lock.
    if (last_gone && m_callback) m_callback(KOVA_PROC_EVENT_LAST_DISCONNECTED);
}

bool display_capture_server::get_client_session_empty() { return connected_sessions().empty(); }

std::vector<display_capture_server::session_ptr> display_capture_server::connected_sessions() {
    std::vector<session_ptr> sessions;
    std::lock_guard<std::mutex> lock(m_sessions_lock);
    // The waiting session and closed ones still listed are not open and are skipped.
    for (const session_ptr& session : m_sessions)
        if (session->is_open()) sessions.push_back(session);
    return sessions;
}

void display_capture_server::send_display_changed_notification() {
    // Works on a copy, so the sends never hold m_sessions_lock.
    for (const session_ptr& session : connected_sessions()) session->send_display_changed_notification();
}

void display_capture_server::send_usb_device_changed_notification(uint32_t event) {
    for (const session_ptr& session : connected_sessions()) session->send_usb_device_changed_notification(event);
}

void display_capture_server::send_session_state_changed_notification(uint32_t state) {
    for (const session_ptr& session : connected_sessions()) session->send_session_state_changed_notification(state);
}

void display_capture_server::send_power_state_changed_notification(uint16_t state) {
    for (const session_ptr& session : connected_sessions()) session->send_power_state_changed_notification(state);
}

void display_capture_server::set_display_state(int16_t state) { m_producer->set_display_state(state); }

int16_t display_capture_server::get_display_state() { return m_producer->get_display_state(); }
