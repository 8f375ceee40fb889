// The display helper's end of the proc channel: listens on the loopback
// address, admits only peers of this user (or root), and serves each
// connection with a display_capture_client_session on one network thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "display_capture_client_session.h"
#include "display_capture_producer.h"

// Events of the connection callback.
enum : uint32_t {
    KOVA_PROC_EVENT_CONNECTED = 1,
    KOVA_PROC_EVENT_LAST_DISCONNECTED = 2,
};

class display_capture_server {
public:
    using session_ptr = std::shared_ptr<display_capture_client_session>;
    using connection_callback = std::function<void(uint32_t event)>;

    // Starts the network thread; the producer captures the desktop it was made on.
    display_capture_server(connection_callback callback, std::shared_ptr<display_capture_producer> producer);
    // Stops accepting, closes every session and stops the network thread (at most about 5 s).
    ~display_capture_server();
    display_capture_server(const display_capture_server&) = delete;
    display_capture_server& operator=(const display_capture_server&) = delete;

    // Listens on 127.0.0.1:port (0: any free port) and accepts until stopped;
    // 0, or -1 when the port cannot be bound.
    int start_accept(uint16_t port);
    uint16_t listen_port() const { return m_listen_port; }
    void stop_accept();
    void close_all_sessions();
    // Closes the session's socket and, with `erase`, forgets it; reports the
    // last connection gone through the callback.
    void close_session(const session_ptr& session, bool erase);
    // True when no connection is open (only the session waiting to be accepted exists).
    bool get_client_session_empty();

    std::shared_ptr<display_capture_producer> get_display_capture_producer() { return m_producer; }

    // Any thread: to every connected session.
    void send_display_changed_notification();
    void send_usb_device_changed_notification(uint32_t event);
    void send_session_state_changed_notification(uint32_t state);
    void send_power_state_changed_notification(uint16_t state);

    void set_display_state(int16_t state);
    int16_t get_display_state();

private:
    void accept_next();
    void on_accept(const session_ptr& session, const boost::system::error_code& error);
    bool peer_allowed(const session_ptr& session);
    void remove_session(const session_ptr& session);
    std::vector<session_ptr> connected_sessions();

    boost::asio::io_context m_io_context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work_guard;
    boost::asio::ip::tcp::acceptor m_acceptor;  // network thread once accepting
    uint16_t m_listen_port = 0;
    std::mutex m_sessions_lock;  // guards m_sessions
    std::vector<session_ptr> m_sessions;  // the last one waits to be accepted
    std::shared_ptr<display_capture_producer> m_producer;
    uint32_t m_next_session_id = 1;  // network thread once accepting
    connection_callback m_callback;
    std::thread m_network_thread;
};
