// The agent manager: the server side of the channel to the tray agent. One
// agent is served at a time on 127.0.0.1; everything that touches its socket
// runs on the manager's own event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kova_server_core_agent_protocol.h"
#include "kova_server_core_io_loop.h"
#include "kova_server_core_message.h"
#include "kova_write_queue.h"

struct __KOVA_CLIENT_CONTEXT;

enum __KOVA_AGENT_STATE : uint16_t {
    KOVA_AGENT_STATE_NONE = 0,  // no agent has announced itself since the server started
    KOVA_AGENT_STATE_ONLINE = 1,
    KOVA_AGENT_STATE_OFFLINE = 2,
};

constexpr size_t KOVA_AGENT_RECEIVE_BUFFER_SIZE = 1024;
constexpr int KOVA_AGENT_BIND_ATTEMPTS = 11;
constexpr unsigned KOVA_AGENT_BIND_RETRY_MS = 100;
// After the first attempts, binding goes on in the background at this pace:
// a port held for a while at start must not leave the server without agent channel.
constexpr unsigned KOVA_AGENT_BIND_BACKGROUND_RETRY_MS = 1000;
constexpr int KOVA_AGENT_LISTEN_BACKLOG = 128;
// Bytes that may wait to be written to the agent: its notifications are at
// most 12445 bytes, so more means the agent does not read.
constexpr size_t KOVA_AGENT_WRITE_LIMIT = 1u << 20;
// Once a header has arrived, its body must follow within this time; an agent
// that stops halfway would otherwise hold the channel from every other agent.
constexpr unsigned KOVA_AGENT_BODY_TIMEOUT_MS = 5000;

// Logs a failed write to the agent.
void kova_server_core_agent_on_write_error(const boost::system::error_code& error);

// What the core does with the agent's requests and notifications: code of a
// layer above the channel, handed in at init. Each runs on the event loop.
struct kova_agent_message_handlers {
    std::function<void(const __KOVA_MESSAGE_HEADER&, uint8_t*, const std::shared_ptr<struct __AGENT_MANAGER>&)> request;
    std::function<void(const __KOVA_MESSAGE_HEADER&, uint8_t*, const std::shared_ptr<struct __AGENT_MANAGER>&)>
        notification;
};

struct __AGENT_MANAGER {
    kova_io_loop m_event_loop;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint16_t> m_agent_state{KOVA_AGENT_STATE_NONE};
    uint16_t m_port = 0;
    // Event loop only: the listener, its bind retry timer, the one agent
    // connection and the messages waiting to be written to it.
    boost::asio::ip::tcp::acceptor m_acceptor{m_event_loop.m_io_context};
    boost::asio::steady_timer m_bind_timer{m_event_loop.m_io_context};
    int m_bind_failures = 0;
    boost::asio::ip::tcp::socket m_agent_socket{m_event_loop.m_io_context};
    std::shared_ptr<kova_write_queue> m_writer =
        kova_write_queue::create(m_event_loop.m_io_context, KOVA_AGENT_WRITE_LIMIT);
    // Runs while a message's body is awaited (event loop only).
    boost::asio::steady_timer m_body_timer{m_event_loop.m_io_context};
    // Mirrors whether an agent is connected, for the senders on other threads.
    std::atomic<bool> m_agent_connected{false};
    std::shared_ptr<kova_receive_buffer> m_receive_buffer =
        std::make_shared<kova_receive_buffer>(KOVA_AGENT_RECEIVE_BUFFER_SIZE);
    // Set at init, before the event loop reads anything.
    kova_agent_message_handlers m_handlers;
};

using kova_agent_manager_ptr = std::shared_ptr<__AGENT_MANAGER>;

// Creates the manager with its message handlers, starts its event loop and
// listens on the agent port (KOVA_AGENT_PORT, else 18819); 0, or -1 when it
// could not be created. kova_server_core_agent_manager_init()
// (kova_server_core_agent_handlers.h) calls it with the core's handlers.
int kova_server_core_agent_channel_init(kova_agent_message_handlers handlers);
// Stops listening, closes the agent connection and the event loop; -1 without a manager.
int kova_server_core_agent_manager_cleanup();
// Cancels and closes the listener; on the event loop when called from elsewhere.
void kova_server_core_agent_close_acceptor();

__KOVA_AGENT_STATE kova_server_core_agent_manager_get_agent_state();
void kova_server_core_agent_manager_set_agent_state(__KOVA_AGENT_STATE state);
const char* kova_server_core_agent_manager_agent_state_to_string(uint16_t state);

// ---- the event loop's chain (kova_server_core_agent_manager.cpp)

void kova_server_core_agent_listen_agent(const kova_agent_manager_ptr& agent_manager, uint16_t port);
void kova_server_core_agent_on_accept(const kova_agent_manager_ptr& agent_manager,
                                      const boost::system::error_code& error);
void kova_server_core_agent_async_read_protocol_header(const kova_agent_manager_ptr& agent_manager);
// The agent reader's handlers (on the agent manager's event thread).
kova_message_reader_handlers kova_server_core_agent_reader_handlers(const kova_agent_manager_ptr& agent_manager);
// Hands a whole message to the event loop, which writes it after those queued
// before it; 0, or -1 (logged) for an empty message.
int kova_server_core_agent_async_send(const kova_agent_manager_ptr& agent_manager, kova_message message);
// Hands a message to the event loop as kova_server_core_agent_async_send does;
// a failure is logged with `failure` (its format takes the error code) as from `function`, `line`.
void kova_server_core_agent_send_logged(const kova_agent_manager_ptr& agent_manager, kova_message message,
                                        const char* function, uint32_t line, const char* failure);
#define KOVA_SEND_AGENT(manager, message, failure) \
    kova_server_core_agent_send_logged((manager), std::move(message), __func__, __LINE__, (failure))
