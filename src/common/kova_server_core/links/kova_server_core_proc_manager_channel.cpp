// The proc channel: connecting, reading and dispatching messages, writing
// them one whole message at a time, and matching responses to the requests
// that wait for them. Every operation on the socket runs on the io thread.
#include <chrono>
#include <cstdio>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kova_logger.h"
#include "kova_server_core_proc_identity.h"
#include "kova_server_core_proc_manager.h"
#include "kova_run_and_wait.h"

namespace {

using boost::system::error_code;
using boost::asio::ip::tcp;

// Expands to a log call that passes the error's number and then its message text, so each format
// given to it must hold a %d followed by a %s.
#define KOVA_LOG_CHANNEL_ERROR(format, error) \
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, format, (error).value(), (error).message().c_str())

// Every post and kova_run_and_wait in this file targets this context, so each socket step it runs
// happens on the io thread.
boost::asio::io_context& io_of(const kova_proc_manager_ptr& proc_manager) {
    return proc_manager->m_event_loop.m_io_context;
}

// The outcome of one connect attempt. Shared with the completion, which may
// come after its caller gave up waiting.
struct connect_attempt {
    // Starts as pending; connect() polls it until finish() stores 0 (connected) or 1 (failed), or
    // until its wait ends.
    std::atomic<int> result{KOVA_PROC_CONNECT_PENDING};
    // Once set, the completion reports 1 with operation_aborted even when the connect succeeded,
    // so a late success is never taken as connected.
    std::atomic<bool> abandoned{false};  // the caller stopped waiting
    // Set right after the counter is raised; close_attempt and the final post compare it with
    // m_connection_id to touch the socket only while it is still this attempt's.
    uint32_t connection_id = 0;          // io thread only
    // Because the atomic store of result comes after this write, a caller that reads a result of 0
    // also sees this endpoint.
    tcp::endpoint local;                 // written before the result
    // error_code is not atomic: the caller reads it under this lock after seeing a result of 1,
    // while the completion writes it.
    std::mutex error_lock;
    error_code error;

    // The error is stored before the result, so a caller that sees a result of 1 finds the error
    // that goes with it.
    void finish(int value, const error_code& failure) {
        {
            std::lock_guard<std::mutex> lock(error_lock);
            error = failure;
        }
        result = value;
    }
};

// ---- closing (io thread)

void close_socket_here(PROC_CONTEXT& context) {
    // Cleared first, so other threads' synchronous writes and requests start refusing before the
    // socket is torn down.
    context.m_socket_open = false;
    if (context.m_socket.is_open()) {
        error_code error;
        // Cancelling first makes pending reads, writes and connects finish with operation_aborted;
        // their handlers then drop them by connection number.
        context.m_socket.cancel(error);
        if (error)
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "socket cancel error : %d (%s)", error.value(),
                     error.message().c_str());
        context.m_socket.close(error);
        if (error) KOVA_LOG_CHANNEL_ERROR("socket close error : %d (%s)", error);
    }
    // Runs even when the socket was not open, so writes queued for a connection that never opened
    // still fail.
    context.m_writer->close();
}

// The queue writes to the socket of the connection `connection_id`.
void open_writer(PROC_CONTEXT& context, uint32_t connection_id) {
    tcp::socket* socket = &context.m_socket;  // the context outlives its io thread
    context.m_writer->open(
        [socket](boost::asio::const_buffer bytes, std::function<void(const error_code&, size_t)> done) {
            // Each queued message goes out with one async_write, which completes only when every
            // byte is written or on error.
            boost::asio::async_write(*socket, bytes, std::move(done));
        },
        connection_id);
}

// ---- reading (io thread)

void on_read_error(const kova_proc_manager_ptr& proc_manager, uint32_t connection_id, const error_code& error) {
    PROC_CONTEXT& context = proc_manager->m_proc_context;
    // Example: connection 3's close reports an aborted read after connection 4 has opened; that
    // error returns here and leaves connection 4 and the state alone.
    if (connection_id != context.m_connection_id) return;  // a connection replaced since
    KOVA_LOG_CHANNEL_ERROR("error_code: %d (%s)", error);
    // Closing before the state change means that requests released by the disconnect cannot write
    // to this socket again.
    close_socket_here(context);
    kova_server_core_proc_manager_set_state(proc_manager, KOVA_PROC_STATE_DISCONNECTED);
}

// A body the read buffer cannot hold ends the connection: the helper never
// sends one, so the stream is not what we expect.
void kova_server_core_proc_manager_on_read_protocol_header(const kova_proc_manager_ptr& proc_manager,
                                                           const __KOVA_MESSAGE_HEADER& header) {
    PROC_CONTEXT& context = proc_manager->m_proc_context;
    // A display-changed notification, 12445 bytes with its header, fits easily; only a length
    // above the body capacity goes on to close.
    if (header.message_length <= context.m_read_buffer->body_capacity()) return;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
             "message_id: %u, message_length: %u is longer than the read buffer holds (%zu), closing the channel",
             header.message_id, header.message_length, context.m_read_buffer->body_capacity());
    close_socket_here(context);  // the reader's next read fails and reports the disconnect
}

void kova_server_core_proc_manager_async_read_protocol_header(const kova_proc_manager_ptr& proc_manager,
                                                              uint32_t connection_id) {
    PROC_CONTEXT& context = proc_manager->m_proc_context;
    if (connection_id != context.m_connection_id) return;  // replaced before its reading began
    if (!context.m_socket_open) {  // closed before its reading began
        kova_server_core_proc_manager_set_state(proc_manager, KOVA_PROC_STATE_DISCONNECTED);
        return;
    }
    // Each call fills the whole buffer it is given with async_read, which completes only when the
    // buffer is full or on error.
    kova_read_exact_function read = [proc_manager](boost::asio::mutable_buffer buffer,
                                                   std::function<void(const error_code&, size_t)> handler) {
        boost::asio::async_read(proc_manager->m_proc_context.m_socket, buffer, std::move(handler));
    };
    // The one read buffer of the context is reused for every message and every connection, so a
    // handler must copy any body it keeps.
    kova_read_messages(context.m_read_buffer, std::move(read),
                       kova_server_core_proc_manager_reader_handlers(proc_manager, connection_id));
}

// ---- connecting (io thread)

void open_and_connect(const kova_proc_manager_ptr& proc_manager, const tcp::endpoint& endpoint,
                      const std::shared_ptr<connect_attempt>& attempt) {
    PROC_CONTEXT& context = proc_manager->m_proc_context;
    // Closes any earlier connection first, which also fails the writes still queued for it.
    close_socket_here(context);
    error_code error;
    // A socket that cannot be opened fails the attempt without raising the connection number.
    context.m_socket.open(tcp::v4(), error);
    if (error) {
        attempt->finish(1, error);
        return;
    }
    // Raised before the connect starts, so completions of the previous socket compare unequal and
    // change nothing.
    uint32_t connection_id = ++context.m_connection_id;
    attempt->connection_id = connection_id;
    context.m_socket.async_connect(endpoint, [proc_manager, attempt, connection_id](const error_code& failure) {
        PROC_CONTEXT& context = proc_manager->m_proc_context;
        // Only the current socket is closed here; a stale attempt's socket has already been
        // replaced by a newer connection.
        bool current = connection_id == context.m_connection_id;
        if (failure || !current || attempt->abandoned) {
            if (current) close_socket_here(context);
            // A stale or abandoned attempt that reported no error still gets operation_aborted, so
            // the caller always has an error to log with a result of 1.
            attempt->finish(1, failure ? failure : error_code(boost::asio::error::operation_aborted));
            return;
        }
        error_code ignored;
        // Disables Nagle's algorithm so small requests and notifications go out at once; a failure
        // to set it is ignored.
        context.m_socket.set_option(tcp::no_delay(true), ignored);
        // The identity check uses this local endpoint, together with the remote one, to find the
        // peer process.
        attempt->local = context.m_socket.local_endpoint(ignored);
        // Open for writers only once the peer has been checked.
        attempt->finish(0, {});
    });
}

// ---- writing

// The helper does not read what we write: drop the connection (the supervision reconnects).
void drop_unreading_helper(const kova_proc_manager_ptr& proc_manager, size_t length) {
    // It may be called on any writing thread; the close itself is posted to the io thread.
    KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET,
             "%zu more bytes would pass the write limit of %zu, the helper does not read: closing the channel", length,
             KOVA_PROC_WRITE_LIMIT);
    // Taken now, so the posted close only ends the connection that hit the limit, not a newer one.
    uint32_t connection_id = proc_manager->m_proc_context.m_connection_id;
    boost::asio::post(io_of(proc_manager), [proc_manager, connection_id] {
        PROC_CONTEXT& context = proc_manager->m_proc_context;
        if (connection_id != context.m_connection_id) return;
        close_socket_here(context);
        kova_server_core_proc_manager_set_state(proc_manager, KOVA_PROC_STATE_DISCONNECTED);
    });
}

void kova_server_core_proc_manager_on_write(const kova_proc_manager_ptr& proc_manager, const error_code& error,
                                            uint64_t connection_id) {
    // A write that succeeded needs nothing more.
    if (!error) return;
    KOVA_LOG_CHANNEL_ERROR("error_code: %d (%s)", error);
    PROC_CONTEXT& context = proc_manager->m_proc_context;
    // A push on a closed queue reports connection 0: it is logged, but it closes nothing and
    // changes no state.
    if (connection_id == 0 || connection_id != context.m_connection_id) return;
    close_socket_here(context);
    kova_server_core_proc_manager_set_state(proc_manager, KOVA_PROC_STATE_DISCONNECTED);
}

// ---- observers and dispatch

std::string message_line(int index, const char* what, const kova_message& message) {
    // The header is copied out of the message bytes instead of being read in place, because the
    // packed header may not be aligned there.
    __KOVA_MESSAGE_HEADER header;
    std::memcpy(&header, message.data.get(), sizeof(header));
    // snprintf cuts the line at 159 characters; the line is only logged.
    char text[160];
    std::snprintf(text, sizeof(text), "%d: observer %s, message_id: %d, message_type: %d, message_length: %d", index,
                  what, header.message_id, header.message_type, header.message_length);
    return text;
}

bool kova_server_core_proc_manager_process_request_observer(const kova_proc_manager_ptr& proc_manager,
                                                            const __KOVA_MESSAGE_HEADER& header, const uint8_t* body) {
    PROC_CONTEXT& context = proc_manager->m_proc_context;
    // Held through the match and the copy; remove_observer takes the same lock, so an observer
    // cannot be dropped while its response is being written.
    std::lock_guard<std::mutex> lock(context.m_observer_lock);
    for (const kova_proc_observer_ptr& observer : context.m_observers) {
        // A null request marks an observer that has been removed or released; such an observer
        // never takes a response.
        if (!observer->m_request) continue;
        __KOVA_MESSAGE_HEADER request;
        std::memcpy(&request, observer->m_request->data.get(), sizeof(request));
        // Example: a request with id 311 and seqnum 42 is answered only by a 311 with seqnum 42; a
        // late answer to a request that timed out matches nothing and goes on to type dispatch.
        if (request.message_id != header.message_id || request.message_seqnum != header.message_seqnum) continue;
        // The body is copied because the read buffer will hold the next message once this handler
        // returns.
        auto response = std::make_unique<kova_message>(header.message_length);
        std::memcpy(response->data.get(), &header, sizeof(header));
        if (header.message_length) std::memcpy(response->body(), body, header.message_length);
        {
            std::lock_guard<std::mutex> observer_lock(observer->m_lock);
            observer->m_response = std::move(response);
            // m_responded is set under the observer's lock and notify follows, so a waiter whose
            // predicate checks it cannot miss the wake-up.
            observer->m_responded = 1;
        }
        observer->m_condition.notify_all();
        // Only the first match gets the response; the message is then not dispatched by type.
        return true;
    }
    return false;
}

void kova_server_core_proc_manager_process_response_message(const __KOVA_MESSAGE_HEADER& header) {
    // Reached only when no request was waiting for this response, for example after its 10 s wait
    // ended; the helper's status sits in the low 16 bits of message_reserved.
    if (header.message_id == KOVA_MESSAGE_ID_DISPLAY_CHANGE_DISPLAY_SETTINGS) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_SOCKET, "received DISPLAY_CHANGE_DISPLAY_SETTINGS with status : %d",
                 static_cast<int>(header.message_reserved & 0xFFFF));
        return;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "unknown message id : %d", header.message_id);
}

}  // namespace

kova_message_reader_handlers kova_server_core_proc_manager_reader_handlers(const kova_proc_manager_ptr& proc_manager,
                                                                           uint32_t connection_id) {
    kova_message_reader_handlers handlers;
    // Each handler holds the manager's shared_ptr, so the manager stays alive while a read is
    // pending.
    handlers.on_header = [proc_manager](const __KOVA_MESSAGE_HEADER& header) {
        kova_server_core_proc_manager_on_read_protocol_header(proc_manager, header);
    };
    handlers.dispatch = [proc_manager](const __KOVA_MESSAGE_HEADER& header, uint8_t* body) {
        kova_server_core_proc_manager_process_message(proc_manager, header, body);
    };
    // The error handler alone carries the connection number, so that errors from a replaced
    // connection are ignored.
    handlers.on_error = [proc_manager, connection_id](const error_code& error) {
        on_read_error(proc_manager, connection_id, error);
    };
    return handlers;
}

// ---- connecting and state

int kova_server_core_proc_manager_connect(const kova_proc_manager_ptr& proc_manager, uint16_t port) {
    // Loopback only: the helper runs on this machine.
    tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    auto attempt = std::make_shared<connect_attempt>();
    // The socket is opened and connected on the io thread, which owns every socket operation.
    boost::asio::post(io_of(proc_manager), [proc_manager, endpoint, attempt] {
        open_and_connect(proc_manager, endpoint, attempt);
    });
    try {
        // Up to 1000 polls of 10 ms, about 10 s; msleep is an interruption point, so stopping the
        // supervision thread lands in the catch.
        for (unsigned poll = 0; poll < KOVA_PROC_CONNECT_POLLS && attempt->result == KOVA_PROC_CONNECT_PENDING; ++poll)
            kova_server_core_msleep(KOVA_PROC_CONNECT_POLL_MS);
    } catch (const boost::thread_interrupted&) {
        // Marked before the rethrow, so a completion that comes later reports failure and does not
        // leave an open connection.
        attempt->abandoned = true;
        throw;
    }
    int result = attempt->result;
    // Posted rather than run here, and it closes only while the socket is still this attempt's, so
    // a newer connection is never closed.
    auto close_attempt = [&] {
        boost::asio::post(io_of(proc_manager), [proc_manager, attempt] {
            if (attempt->connection_id == proc_manager->m_proc_context.m_connection_id)
                close_socket_here(proc_manager->m_proc_context);
        });
    };
    if (result == KOVA_PROC_CONNECT_PENDING) {
        // A completion that still comes must not leave a connection nobody reads.
        attempt->abandoned = true;
        close_attempt();
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "proc connect failure. connection time out : %d.", result);
        return result;
    }
    // Only a result of 1 reaches this point; its error was stored under the lock by finish().
    if (result != 0) {
        std::lock_guard<std::mutex> lock(attempt->error_lock);
        KOVA_LOG_CHANNEL_ERROR("proc connect failure. error_code : %d (%s)", attempt->error);
        return result;
    }
    // Before anything the peer says is read: its list decides where the pen lands.
    bool trusted = false;
    // Bounded by KOVA_PROC_ACCEPT_WAIT_MS (2000 ms); an interrupt closes the attempt's socket
    // before it is rethrown.
    try {
        trusted = kova_server_core_proc_identity_peer_is_helper(attempt->local, endpoint,
                                                               proc_manager->m_supervisor.helper_path,
                                                               std::chrono::milliseconds(KOVA_PROC_ACCEPT_WAIT_MS));
    } catch (const boost::thread_interrupted&) {
        close_attempt();
        throw;
    }
    // An untrusted peer gets the same 1 as a refused connect; its socket is closed before anything
    // has been read from it.
    if (!trusted) {
        close_attempt();
        return 1;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "proc connect success");
    // The state turns connected before the post runs; until m_socket_open is set there, writes are
    // still refused with "socket is not opened".
    kova_server_core_proc_manager_set_state(proc_manager, KOVA_PROC_STATE_CONNECTED);
    uint32_t connection_id = attempt->connection_id;  // written before the result, on the io thread
    boost::asio::post(io_of(proc_manager), [proc_manager, connection_id] {
        PROC_CONTEXT& context = proc_manager->m_proc_context;
        // If the socket was closed or replaced meanwhile, the writer is not opened, and the read
        // call below sets the state to disconnected or does nothing.
        if (connection_id == context.m_connection_id && context.m_socket.is_open()) {
            context.m_socket_open = true;
            open_writer(context, connection_id);
        }
        // Runs even for a stale connection: that function returns at once when the number no
        // longer matches.
        kova_server_core_proc_manager_async_read_protocol_header(proc_manager, connection_id);
    });
    return 0;
}

void kova_server_core_proc_manager_set_state(const kova_proc_manager_ptr& proc_manager, uint16_t state) {
    if (!proc_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "proc_manager not exists");
        return;
    }
    // Connected only stores the state; requests waiting from earlier are left as they are.
    if (state == KOVA_PROC_STATE_CONNECTED) {
        proc_manager->m_proc_state = KOVA_PROC_STATE_CONNECTED;
        return;
    }
    proc_manager->m_proc_state = KOVA_PROC_STATE_DISCONNECTED;
    // Every waiting request wakes with no response, so each write_and_read returns false at once
    // instead of after its 10 s.
    kova_server_core_proc_manager_clear_all_request_observer(proc_manager);
    // The stored list stays: the displays have not changed because the helper
    // went away, and the next helper's equal list must be no change (a zeroed
    // list would stop every stream and re-announce the same display).
    proc_manager->m_display_list_received = 0;
}

void kova_server_core_proc_manager_close_socket(const kova_proc_manager_ptr& proc_manager) {
    // kova_run_and_wait makes the caller wait until the close has run on the io thread.
    kova_run_and_wait(io_of(proc_manager), [proc_manager] { close_socket_here(proc_manager->m_proc_context); });
}

// ---- writing

size_t kova_server_core_proc_manager_write(const kova_proc_manager_ptr& proc_manager,
                                           const __KOVA_MESSAGE_HEADER* message) {
    PROC_CONTEXT& context = proc_manager->m_proc_context;
    // A quick refusal on the caller's thread, before any copy or queueing.
    if (!context.m_socket_open) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "socket is not opened");
        return 0;
    }
    // push_and_wait waits for a write completion that only the io thread runs, so waiting on that
    // same thread could never end.
    if (io_of(proc_manager).get_executor().running_in_this_thread()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "synchronous write on the io thread refused");
        return 0;
    }
    // Example: a header and an 8-byte body make 28 bytes to copy and queue.
    size_t length = KOVA_MESSAGE_HEADER_SIZE + message->message_length;
    // The queue gets its own copy, so the caller's message is free once this returns.
    auto copy = std::make_unique<uint8_t[]>(length);
    std::memcpy(copy.get(), message, length);
    kova_write_queue::outcome outcome = context.m_writer->push_and_wait(std::move(copy), length, KOVA_WAIT_FOREVER);
    // no_buffer_space means the write limit was passed; the connection is dropped.
    if (outcome.error == boost::asio::error::no_buffer_space) drop_unreading_helper(proc_manager, length);
    // An aborted write with the io loop stopped only happens at shutdown, and it is logged apart
    // from other errors.
    if (outcome.error == boost::asio::error::operation_aborted && io_of(proc_manager).stopped()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "io loop stopped, write abandoned");
        return 0;
    }
    if (outcome.error) {
        KOVA_LOG_CHANNEL_ERROR("error_code: %d (%s)", outcome.error);
        return 0;
    }
    // Callers treat any nonzero count as sent; write_and_read waits for a response only then.
    return outcome.written;
}

int kova_server_core_proc_manager_async_write(const kova_proc_manager_ptr& proc_manager,
                                              std::unique_ptr<uint8_t[]> buffer, size_t length) {
    // An empty or null buffer is refused before anything is queued; this is the only case that
    // returns -1.
    if (length == 0 || !buffer) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "buffer_length: %d", static_cast<int>(length));
        return -1;
    }
    // The completion passes the connection number the queue was opened with, so on_write closes
    // only that connection.
    kova_write_result result = proc_manager->m_proc_context.m_writer->push(
        buffer, length, [proc_manager](const error_code& error, size_t, uint64_t connection_id) {
            kova_server_core_proc_manager_on_write(proc_manager, error, connection_id);
        });
    // Reported with connection 0, so it is logged and nothing is closed; the call still returns 0.
    if (result == kova_write_result::closed)  // as a write on a closed channel ends
        kova_server_core_proc_manager_on_write(proc_manager, boost::asio::error::not_connected, 0);
    // Over the write limit: the message is not queued and the connection is dropped, yet the
    // return is still 0.
    if (result == kova_write_result::over_limit) drop_unreading_helper(proc_manager, length);
    return 0;
}

bool kova_server_core_proc_manager_write_and_read(const kova_proc_manager_ptr& proc_manager,
                                                  const kova_message& request, std::unique_ptr<kova_message>* response) {
    // Cleared first, so every false return leaves *response null.
    response->reset();
    if (!proc_manager->m_proc_context.m_socket_open) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "socket is not opened");
        return false;
    }
    auto observer = std::make_shared<__KOVA_MESSAGE_REQUEST_OBSERVER>();
    // The observer's message is built from the body length and then gets the whole request;
    // example: a size of 28 gives an 8-byte body.
    observer->m_request = std::make_unique<kova_message>(request.size - KOVA_MESSAGE_HEADER_SIZE);
    std::memcpy(observer->m_request->data.get(), request.data.get(), request.size);
    // Registered before the write, so a response that arrives before the wait begins still finds
    // its observer.
    kova_server_core_proc_manager_add_observer(proc_manager, observer);
    // A write returning 0 skips the wait; *response stays null and false is returned.
    if (kova_server_core_proc_manager_write(
            proc_manager, reinterpret_cast<const __KOVA_MESSAGE_HEADER*>(request.data.get())) != 0) {
        std::unique_lock<std::mutex> lock(observer->m_lock);
        // The predicate ignores spurious wake-ups; after 10 s without a response, m_response is
        // still null.
        observer->m_condition.wait_for(lock, std::chrono::milliseconds(KOVA_PROC_RESPONSE_TIMEOUT_MS),
                                       [&] { return observer->m_responded != 0; });
        *response = std::move(observer->m_response);
    }
    // Removing resets m_request, so a response that arrives later matches nothing.
    kova_server_core_proc_manager_remove_observer(proc_manager, observer);
    return *response != nullptr;
}

// ---- observers

void kova_server_core_proc_manager_add_observer(const kova_proc_manager_ptr& proc_manager,
                                                const kova_proc_observer_ptr& observer) {
    PROC_CONTEXT& context = proc_manager->m_proc_context;
    std::lock_guard<std::mutex> lock(context.m_observer_lock);
    // Each request adds its own observer; matching picks the first with equal id and seqnum.
    context.m_observers.push_back(observer);
}

void kova_server_core_proc_manager_remove_observer(const kova_proc_manager_ptr& proc_manager,
                                                   const kova_proc_observer_ptr& observer) {
    PROC_CONTEXT& context = proc_manager->m_proc_context;
    std::lock_guard<std::mutex> lock(context.m_observer_lock);
    // Reset under m_observer_lock, which the matcher holds, so a response being copied is never
    // cut off halfway.
    observer->m_request.reset();
    for (auto it = context.m_observers.begin(); it != context.m_observers.end(); ++it) {
        if (*it != observer) continue;
        // Only the first entry that holds this observer is erased; after
        // clear_all_request_observer none is left, and nothing happens.
        context.m_observers.erase(it);
        return;
    }
}

void kova_server_core_proc_manager_clear_all_request_observer(const kova_proc_manager_ptr& proc_manager) {
    KOVA_LOG_ENTER();
    PROC_CONTEXT& context = proc_manager->m_proc_context;
    std::lock_guard<std::mutex> lock(context.m_observer_lock);
    // The index only numbers the log lines.
    int index = 0;
    for (const kova_proc_observer_ptr& observer : context.m_observers) {
        if (observer->m_request)
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "%s",
                     message_line(index, "request", *observer->m_request).c_str());
        observer->m_request.reset();
        {
            std::lock_guard<std::mutex> observer_lock(observer->m_lock);
            if (observer->m_response)
                KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "%s",
                         message_line(index, "response", *observer->m_response).c_str());
            observer->m_response.reset();
            // Marked as responded with no response, so each waiter returns false at once.
            observer->m_responded = 1;
        }
        observer->m_condition.notify_all();
        ++index;
    }
    // Once cleared, a later remove_observer for these requests finds nothing.
    context.m_observers.clear();
    KOVA_LOG_LEAVE();
}

// ---- dispatch

void kova_server_core_proc_manager_process_message(const kova_proc_manager_ptr& proc_manager,
                                                   const __KOVA_MESSAGE_HEADER& header, const uint8_t* body) {
    // A response to a waiting request is taken first; only unmatched messages are dispatched by
    // type.
    if (kova_server_core_proc_manager_process_request_observer(proc_manager, header, body)) return;
    switch (header.message_type) {
        // Requests from the helper are dropped without a log.
        case KOVA_MESSAGE_TYPE_REQUEST:  // the helper asks the core nothing
            return;
        case KOVA_MESSAGE_TYPE_RESPONSE:
            kova_server_core_proc_manager_process_response_message(header);
            return;
        case KOVA_MESSAGE_TYPE_NOTIFICATION:
            // Runs on the io thread: a blocking request made from the handler is refused by the
            // write, so it returns failure at once. Without a handler, notifications are dropped.
            if (proc_manager->m_notification_handler) proc_manager->m_notification_handler(proc_manager, header, body);
            return;
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "unknown message type, %s",
                     kova_message_header_text(header).c_str());
    }
}

// ---- passive mode

namespace {

// Runs on the io thread as the completion of the one accept started by listen_here.
void kova_server_core_proc_manager_on_accept(const kova_proc_manager_ptr& proc_manager, const error_code& error) {
    PROC_CONTEXT& context = proc_manager->m_proc_context;
    // An aborted accept, such as the one cancelled by close_acceptor, also lands here: it closes
    // the socket and sets the state to disconnected.
    if (error) {
        KOVA_LOG_CHANNEL_ERROR("error_code: %d (%s)", error);
        close_socket_here(context);
        kova_server_core_proc_manager_set_state(proc_manager, KOVA_PROC_STATE_DISCONNECTED);
        return;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "socket accepted");
    // The accepted socket gets a new connection number, so completions left from an earlier
    // connection do nothing.
    uint32_t connection_id = ++context.m_connection_id;
    context.m_socket_open = true;
    open_writer(context, connection_id);
    kova_server_core_proc_manager_set_state(proc_manager, KOVA_PROC_STATE_CONNECTED);
    kova_server_core_proc_manager_async_read_protocol_header(proc_manager, connection_id);
}

int listen_here(const kova_proc_manager_ptr& proc_manager, uint16_t port) {
    tcp::acceptor& acceptor = proc_manager->m_acceptor;
    // The accept writes into the channel socket, so any earlier connection is closed first.
    close_socket_here(proc_manager->m_proc_context);
    error_code error;
    if (acceptor.is_open()) acceptor.close(error);
    // Loopback only: the helper runs on this machine, and nothing else may feed the core display lists.
    tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol(), error);
    // reuse_address lets the port be bound again soon after an earlier listener closed it.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    // Any failure in the chain closes the acceptor and returns -1; later steps are skipped once
    // error is set.
    if (error) {
        KOVA_LOG_CHANNEL_ERROR("bind error, error_code: %d (%s)", error);
        error_code ignored;
        acceptor.close(ignored);
        return -1;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "socket listen started, port_num: %d", port);
    // Only one accept is started; a later connection needs another listen.
    acceptor.async_accept(proc_manager->m_proc_context.m_socket, [proc_manager](const error_code& failure) {
        kova_server_core_proc_manager_on_accept(proc_manager, failure);
    });
    return 0;
}

}  // namespace

int kova_server_core_proc_manager_listen(const kova_proc_manager_ptr& proc_manager, uint16_t port) {
    int result = -1;
    // Starts at -1, so the value stays -1 unless listen_here ran and set it.
    kova_run_and_wait(io_of(proc_manager), [&] { result = listen_here(proc_manager, port); });
    return result;
}

void kova_server_core_proc_manager_close_acceptor(const kova_proc_manager_ptr& proc_manager) {
    // Runs on the io thread like every other acceptor step; an acceptor that is not open is left
    // alone.
    kova_run_and_wait(io_of(proc_manager), [proc_manager] {
        tcp::acceptor& acceptor = proc_manager->m_acceptor;
        if (!acceptor.is_open()) return;
        error_code error;
        // Cancel completes a pending accept with operation_aborted before the close.
        acceptor.cancel(error);
        if (error)
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "acceptor.cancel error, ec: %s",
                     error.message().c_str());
        acceptor.close(error);
        if (error)
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "acceptor.close error, ec: %s",
                     error.message().c_str());
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "socket listen closed");
    });
}
