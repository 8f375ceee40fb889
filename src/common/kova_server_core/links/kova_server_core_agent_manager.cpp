// The agent manager's lifecycle, state, listener, reader and writer. All of
// the socket work runs on the manager's event loop.
#include "kova_server_core_agent_manager.h"

#include <chrono>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kova_logger.h"
#include "kova_run_and_wait.h"
#include "kova_settings.h"
#include "kova_tcp_endpoint.h"
#include "kova_tcp_peer.h"
#include "server_header.h"

namespace {

using boost::asio::ip::tcp;

// The peer's process must belong to our user or to root: the channel
// switches displays and releases devices.
bool peer_allowed(tcp::socket& socket) {
    // Both endpoints are fetched with error-code overloads, so a peer that has already reset the
    // connection gets a refusal rather than an exception on the event loop.
    boost::system::error_code local_error, remote_error;
    tcp::endpoint local = socket.local_endpoint(local_error);
    tcp::endpoint remote = socket.remote_endpoint(remote_error);
    if (local_error || remote_error || !local.address().is_v4() || !remote.address().is_v4()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "agent connection without IPv4 endpoints, refused");
        return false;
    }
    return kova_tcp_peer_allowed(kova_tcp_sockaddr(local), kova_tcp_sockaddr(remote));
}

// Runs `action` on the manager's event loop and waits for it (at most 2 s);
// directly when already there.
void run_on_loop(const kova_agent_manager_ptr& manager, const std::function<void()>& action) {
    // On a false result only a warning is logged; the caller goes on without knowing whether the
    // action ran.
    if (!kova_run_and_wait(manager->m_event_loop.m_io_context, action, std::chrono::seconds(2)))
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "agent event loop busy, not waiting any longer");
}

void close_agent_socket(const kova_agent_manager_ptr& manager) {
    // The atomic flag is cleared first, so senders on other threads see the agent gone before the
    // socket is torn down.
    manager->m_agent_connected = false;
    manager->m_writer->close();
    boost::system::error_code ignored;
    // The same socket object is reused by the next accept, and the deadline handlers only check
    // is_open; without this cancel, a stale body or header deadline could fire and end the next
    // agent's connection.
    manager->m_body_timer.cancel(ignored);
    // Errors are ignored because the peer may already have reset the socket; once it is closed,
    // the socket can be handed to the next async_accept.
    if (manager->m_agent_socket.is_open()) {
        manager->m_agent_socket.shutdown(tcp::socket::shutdown_both, ignored);
        manager->m_agent_socket.close(ignored);
    }
}

void close_acceptor_here(const kova_agent_manager_ptr& manager) {
    boost::system::error_code error;
    // An acceptor that is already closed returns here, so cleanup and listen_agent may both call
    // this.
    if (!manager->m_acceptor.is_open()) return;
    // Cancelling makes a pending async_accept complete with an error. During cleanup m_stopping is
    // already set, so on_accept does not bind again.
    manager->m_acceptor.cancel(error);
    if (error) KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "failed to cancel acceptor");
    manager->m_acceptor.close(error);
    if (error) KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "failed to close acceptor");
}

void start_accept(const kova_agent_manager_ptr& manager) {
    // The accept fills m_agent_socket itself. A new accept starts only after a bind or after that
    // socket was closed, so at most one agent connection exists. The lambda's copy of the manager
    // keeps it alive while the accept waits.
    manager->m_acceptor.async_accept(manager->m_agent_socket, [manager](const boost::system::error_code& error) {
        kova_server_core_agent_on_accept(manager, error);
    });
}

// After a connection ends: serve the next agent, which may already wait in
// the listener's backlog (rebinding would reset its connection).
void serve_next_agent(const kova_agent_manager_ptr& manager) {
    // Once cleanup has set m_stopping, no accept or bind is started, so the closes done by cleanup
    // end the chain here.
    if (manager->m_stopping) return;
    // A closed acceptor, as after a failed accept, is bound afresh through listen_agent, with its
    // retries.
    if (manager->m_acceptor.is_open())
        start_accept(manager);
    else
        kova_server_core_agent_listen_agent(manager, manager->m_port);
}

// Binds 127.0.0.1 only: no other host may reach the channel.
bool bind_listener(const kova_agent_manager_ptr& manager, uint16_t port, boost::system::error_code& error) {
    tcp::acceptor& acceptor = manager->m_acceptor;
    // Each step runs only if the earlier ones succeeded, so error holds the first failure, which
    // listen_agent logs.
    acceptor.open(tcp::v4(), error);
    // reuse_address lets the port be bound again while connections from an earlier listener still
    // linger in TIME_WAIT.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
    if (!error) acceptor.listen(KOVA_AGENT_LISTEN_BACKLOG, error);
    // On any failure the partly set-up acceptor is closed, so the next attempt's open starts from
    // a closed acceptor.
    if (error) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return !error;
}

void on_read_error(const kova_agent_manager_ptr& manager, const boost::system::error_code& error) {
    // Every end of a connection during reading arrives here through the reader's on_error: the
    // peer closing, a socket error, or the shutdown done by end_agent_reading.
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "failed to read from client socket. ec : %s",
             error.message().c_str());
    close_agent_socket(manager);
    serve_next_agent(manager);
}

// Ends the connection through its reader, whose error handling closes it and
// serves the next agent (event loop only).
void end_agent_reading(const kova_agent_manager_ptr& manager) {
    boost::system::error_code ignored;
    // Shutdown and cancel only make the pending read fail; closing is left to on_read_error, the
    // single place that closes the socket and serves the next agent.
    manager->m_agent_socket.shutdown(tcp::socket::shutdown_both, ignored);
    manager->m_agent_socket.cancel(ignored);
}

// An agent that sent a header owes its body within the deadline; closing the
// connection ends the read, whose error handling serves the next agent.
void await_body(const kova_agent_manager_ptr& manager, const __KOVA_MESSAGE_HEADER& header) {
    // expires_after cancels any earlier wait on this timer, so only the latest deadline can fire.
    manager->m_body_timer.expires_after(std::chrono::milliseconds(KOVA_AGENT_BODY_TIMEOUT_MS));
    // Only copies are captured, because the header reference does not outlive this call; they
    // serve the log line.
    uint16_t id = header.message_id;
    uint32_t length = header.message_length;
    manager->m_body_timer.async_wait([manager, id, length](const boost::system::error_code& waited) {
        // waited is set when the timer was cancelled (body arrived, new deadline, connection
        // closed); the is_open check skips a deadline whose connection is already gone.
        if (waited || !manager->m_agent_socket.is_open()) return;
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET,
                 "message_id: %d, body of %u bytes not complete after %u ms: closing the agent connection", id, length,
                 KOVA_AGENT_BODY_TIMEOUT_MS);
        end_agent_reading(manager);
    });
}

// An agent that began a header owes the rest of it within the same deadline
// as a body: from its first byte, so that a trickle of bytes cannot hold the
// channel. (Waiting for the first byte has no deadline: an agent may stay
// connected and silent.)
void await_rest_of_header(const kova_agent_manager_ptr& manager) {
    // This shares m_body_timer with the body deadline. They never overlap, since read_header
    // cancels this deadline when the header completes.
    manager->m_body_timer.expires_after(std::chrono::milliseconds(KOVA_AGENT_BODY_TIMEOUT_MS));
    manager->m_body_timer.async_wait([manager](const boost::system::error_code& waited) {
        if (waited || !manager->m_agent_socket.is_open()) return;
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET,
                 "message header of %zu bytes not complete %u ms after its first byte: closing the agent connection",
                 KOVA_MESSAGE_HEADER_SIZE, KOVA_AGENT_BODY_TIMEOUT_MS);
        end_agent_reading(manager);
    });
}

using read_done = std::function<void(const boost::system::error_code&, size_t)>;

void read_header(const kova_agent_manager_ptr& manager, boost::asio::mutable_buffer buffer, read_done done) {
    // Example: a header buffer of N bytes is read as 1 byte here, then N−1 bytes through buffer +
    // 1; the second completion reports rest + 1, so the reader sees N.
    boost::asio::async_read(
        manager->m_agent_socket, boost::asio::buffer(buffer.data(), 1),
        [manager, buffer, done = std::move(done)](const boost::system::error_code& error, size_t length) mutable {
            // A failed first byte, including the peer closing while silent, goes straight to done,
            // and no deadline was started.
            if (error) return done(error, length);
            await_rest_of_header(manager);
            boost::asio::async_read(manager->m_agent_socket, buffer + 1,
                                    [manager, done = std::move(done)](const boost::system::error_code& rest_error,
                                                                      size_t rest) {
                                        boost::system::error_code ignored;
                                        // The deadline is cancelled whether the rest arrived or
                                        // failed, so it cannot fire after done has handed the
                                        // header on.
                                        manager->m_body_timer.cancel(ignored);
                                        done(rest_error, rest + 1);
                                    });
        });
}

void dispatch(const kova_agent_manager_ptr& manager, const __KOVA_MESSAGE_HEADER& header, uint8_t* body) {
    // An unset handler silently drops messages of its type; an unknown type is logged and dropped.
    // In both cases the connection stays open and reading goes on.
    switch (header.message_type) {
        case KOVA_MESSAGE_TYPE_REQUEST:
            if (manager->m_handlers.request) manager->m_handlers.request(header, body, manager);
            break;
        case KOVA_MESSAGE_TYPE_NOTIFICATION:
            if (manager->m_handlers.notification) manager->m_handlers.notification(header, body, manager);
            break;
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "message_type: %d, unknown", header.message_type);
    }
}

}  // namespace

// ---- lifecycle

int kova_server_core_agent_channel_init(kova_agent_message_handlers handlers) {
    kova_agent_manager_ptr manager;
    try {
        // A throw from allocation, settings or starting the loop leaves g_context untouched and
        // returns -1; the partly built manager is freed with the local pointer.
        manager = std::make_shared<__AGENT_MANAGER>();
        manager->m_handlers = std::move(handlers);
        manager->m_port = kova_settings::agent_port();
        manager->m_event_loop.start();
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "agent_manager allocate failed: %s", e.what());
        return -1;
    }
    // The manager is published before the listen is posted, so cleanup and the state calls find it
    // even while the first bind is still pending or retrying.
    g_context.m_agent_manager = manager;
    // Binding is posted so that the acceptor is touched only on the event loop; init returns 0
    // even if this bind fails, since it then retries.
    boost::asio::post(manager->m_event_loop.m_io_context,
                      [manager] { kova_server_core_agent_listen_agent(manager, manager->m_port); });
    return 0;
}

int kova_server_core_agent_manager_cleanup() {
    // The local copy keeps the manager alive through cleanup, although g_context is reset before
    // the end.
    kova_agent_manager_ptr manager = g_context.m_agent_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "agent_manager not initialized");
        return -1;
    }
    KOVA_LOG_ENTER();
    // First, so that the errors the closing causes reopen nothing.
    manager->m_stopping = true;
    kova_server_core_agent_close_acceptor();
    // Cancelling the bind timer drops a pending retry; with m_stopping set it would bind nothing
    // anyway.
    run_on_loop(manager, [manager] {
        boost::system::error_code ignored;
        manager->m_bind_timer.cancel(ignored);
        close_agent_socket(manager);
    });
    try {
        // A failure to stop the loop is only logged; the manager is unpublished either way.
        manager->m_event_loop.stop(1000);
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "io service_stop has exception: %s", e.what());
    }
    // Posted sends hold only weak references, so once g_context and the local copy are gone,
    // nothing they queued keeps the manager alive.
    g_context.m_agent_manager.reset();
    KOVA_LOG_LEAVE();
    return 0;
}

void kova_server_core_agent_close_acceptor() {
    kova_agent_manager_ptr manager = g_context.m_agent_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "agent manager is not initialized");
        return;
    }
    run_on_loop(manager, [manager] { close_acceptor_here(manager); });
}

// ---- state

__KOVA_AGENT_STATE kova_server_core_agent_manager_get_agent_state() {
    kova_agent_manager_ptr manager = g_context.m_agent_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_GENERAL, "agent_mgr is not valid");
        return KOVA_AGENT_STATE_NONE;
    }
    // The atomic is cast back without a check; set_agent_state stores only __KOVA_AGENT_STATE
    // values.
    return static_cast<__KOVA_AGENT_STATE>(manager->m_agent_state.load());
}

void kova_server_core_agent_manager_set_agent_state(__KOVA_AGENT_STATE state) {
    // Without a manager the state is dropped; a later manager starts again at NONE.
    if (kova_agent_manager_ptr manager = g_context.m_agent_manager) manager->m_agent_state = state;
}

const char* kova_server_core_agent_manager_agent_state_to_string(uint16_t state) {
    switch (state) {
        case KOVA_AGENT_STATE_NONE: return "NONE";
        case KOVA_AGENT_STATE_ONLINE: return "ONLINE";
        case KOVA_AGENT_STATE_OFFLINE: return "OFFLINE";
        default: return "UNKNOWN";
    }
}

// ---- listener

void kova_server_core_agent_listen_agent(const kova_agent_manager_ptr& manager, uint16_t port) {
    // This is checked on every retry too, so a retry firing after cleanup has begun binds nothing.
    if (manager->m_stopping) return;
    // Any previous acceptor is closed first, so bind_listener opens a fresh one.
    close_acceptor_here(manager);
    boost::system::error_code error;
    if (!bind_listener(manager, port, error)) {
        // The first attempts log each failure; the background ones only their start.
        const int failures = ++manager->m_bind_failures;
        if (failures <= KOVA_AGENT_BIND_ATTEMPTS)
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "bind error, error_code: %d (%s)", error.value(),
                     error.message().c_str());
        if (failures == KOVA_AGENT_BIND_ATTEMPTS)
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                     "port %u: %d binds failed, retrying every %u ms in the background", port, failures,
                     KOVA_AGENT_BIND_BACKGROUND_RETRY_MS);
        manager->m_bind_timer.expires_after(std::chrono::milliseconds(
            failures < KOVA_AGENT_BIND_ATTEMPTS ? KOVA_AGENT_BIND_RETRY_MS : KOVA_AGENT_BIND_BACKGROUND_RETRY_MS));
        // waited is set when cleanup cancels the timer, so a cancelled retry does nothing.
        manager->m_bind_timer.async_wait([manager, port](const boost::system::error_code& waited) {
            if (!waited) kova_server_core_agent_listen_agent(manager, port);
        });
        return;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "listening for the agent on 127.0.0.1:%u%s", port,
             manager->m_bind_failures >= KOVA_AGENT_BIND_ATTEMPTS ? " (port free again)" : "");
    // The count is reset so that a later loss of the listener starts again with fast, logged
    // retries.
    manager->m_bind_failures = 0;
    start_accept(manager);
}

void kova_server_core_agent_on_accept(const kova_agent_manager_ptr& manager, const boost::system::error_code& error) {
    // This also covers the error that close_acceptor_here's cancel causes; the code rebinds rather
    // than accepting again, since the acceptor itself may be unusable.
    if (error) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "failed to accept client socket. ec : %s",
                 error.message().c_str());
        // The socket is closed so that the next accept can reuse it.
        close_agent_socket(manager);
        if (!manager->m_stopping) kova_server_core_agent_listen_agent(manager, manager->m_port);
        return;
    }
    // A refused peer is closed before any read or connected flag, and the open acceptor goes on to
    // the next agent.
    if (!peer_allowed(manager->m_agent_socket)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "agent connection refused and closed");
        close_agent_socket(manager);
        serve_next_agent(manager);
        return;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "agent is connected");
    manager->m_agent_connected = true;
    tcp::socket* socket = &manager->m_agent_socket;  // the manager outlives its event loop
    // Capturing the socket rather than the manager keeps the writer, which the manager owns, from
    // holding a shared pointer back to it.
    manager->m_writer->open([socket](boost::asio::const_buffer bytes,
                                     std::function<void(const boost::system::error_code&, size_t)> done) {
        boost::asio::async_write(*socket, bytes, std::move(done));
    });
    // Reading starts only after the writer is open, so a handler answering the first message can
    // already send.
    kova_server_core_agent_async_read_protocol_header(manager);
}

// ---- reader

kova_message_reader_handlers kova_server_core_agent_reader_handlers(const kova_agent_manager_ptr& manager) {
    kova_message_reader_handlers handlers;
    handlers.on_header = [manager](const __KOVA_MESSAGE_HEADER& header) {
        // Only a non-empty body gets a deadline; a zero-length message is complete with its
        // header.
        if (header.message_length != 0) await_body(manager, header);
    };
    handlers.dispatch = [manager](const __KOVA_MESSAGE_HEADER& header, uint8_t* body) {
        boost::system::error_code ignored;
        // Without this cancel, the body deadline would still run while the reader waits, with no
        // deadline, for the next header's first byte, and would close an idle agent.
        manager->m_body_timer.cancel(ignored);
        dispatch(manager, header, body);
    };
    handlers.on_error = [manager](const boost::system::error_code& error) { on_read_error(manager, error); };
    return handlers;
}

void kova_server_core_agent_async_read_protocol_header(const kova_agent_manager_ptr& manager) {
    kova_read_messages(
        manager->m_receive_buffer,
        [manager](boost::asio::mutable_buffer buffer,
                  std::function<void(const boost::system::error_code&, size_t)> done) {
            // Headers are read to the start of the buffer, bodies after them.
            if (buffer.data() == manager->m_receive_buffer->data() && buffer.size() > 1)
                return read_header(manager, buffer, std::move(done));
            // Bodies, and a header buffer of one byte, are read whole here; a body's deadline
            // comes from on_header.
            boost::asio::async_read(manager->m_agent_socket, buffer, std::move(done));
        },
        kova_server_core_agent_reader_handlers(manager));
}

// ---- writer

int kova_server_core_agent_async_send(const kova_agent_manager_ptr& manager, kova_message message) {
    // An empty or null message is refused on the caller's thread before anything is posted.
    if (message.size == 0 || !message.data) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "failed to async send. reason : zero buffer size");
        return -1;
    }
    // A weak reference: a send posted while the loop stops is dropped with
    // the loop instead of keeping the manager alive.
    std::weak_ptr<__AGENT_MANAGER> weak = manager;
    // The message is moved into shared storage owned by the posted handler until it runs.
    auto pending = std::make_shared<kova_message>(std::move(message));
    boost::asio::post(manager->m_event_loop.m_io_context, [weak, pending] {
        kova_agent_manager_ptr owner = weak.lock();
        if (!owner) return;
        // This is checked on the loop rather than at post time, because the connection may end in
        // between. A message with no agent is dropped, yet the caller has already got 0.
        if (!owner->m_agent_socket.is_open()) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "agent is not connected");
            return;
        }
        // Write errors are only logged here; the connection's end is left to the reader, which
        // sees the same loss.
        kova_write_result result = owner->m_writer->push(
            pending->data, pending->size, [](const boost::system::error_code& error, size_t written, uint64_t) {
                // Dropped unwritten with the connection: not a failed write.
                if (error && !(error == boost::asio::error::operation_aborted && written == 0))
                    kova_server_core_agent_on_write_error(error);
            });
        // over_limit ends the connection through the reader, like the deadlines, so closing and
        // serving the next agent stay in on_read_error.
        if (result != kova_write_result::over_limit) return;
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET,
                 "more than %zu bytes wait to be written, the agent does not read: closing the agent connection",
                 KOVA_AGENT_WRITE_LIMIT);
        end_agent_reading(owner);
    });
    // 0 means only that the message was posted; whether it was written is known only on the loop.
    return 0;
}

void kova_server_core_agent_on_write_error(const boost::system::error_code& error) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "failed to send to client socket. ec : %s",
             error.message().c_str());
}

void kova_server_core_agent_send_logged(const kova_agent_manager_ptr& agent_manager, kova_message message,
                                        const char* function, uint32_t line, const char* failure) {
    int result = kova_server_core_agent_async_send(agent_manager, std::move(message));
    // result is the failure format's argument; async_send returns only 0 or -1, so it is always -1
    // here.
    if (result != 0) CVDebugPrint(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, function, line, failure, result);
}
