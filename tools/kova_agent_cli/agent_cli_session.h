// One conversation of the command-line agent with the server: connect,
// announce the agent, then wait for what the server tells it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "kova_server_agent.h"

// True when another agent holds the server's agent channel on 127.0.0.1:port:
// besides our own connection, which waits in the listener's backlog, the
// kernel lists another established connection to the port.
bool agent_cli_channel_busy(uint16_t port);

// A response as it arrived: header and body.
struct agent_cli_response {
    __KOVA_MESSAGE_RESP_HEADER header;
    std::vector<uint8_t> body;
};

class agent_cli_session {
public:
    // Each notification as it arrives, on the connector's thread.
    using notification_callback = std::function<void(const std::string& name, const std::vector<uint8_t>& bytes)>;

    agent_cli_session();
    ~agent_cli_session();
    agent_cli_session(const agent_cli_session&) = delete;
    agent_cli_session& operator=(const agent_cli_session&) = delete;

    // Connects to the server (about 6 s of attempts): the connector's result.
    int connect();
    // Starts reading and sends agent start; true once the server's answering
    // connect status has arrived within `timeout`. `give_up`, asked every
    // half second after the first two, ends the wait early when it says so.
    bool announce(std::chrono::milliseconds timeout, const std::function<bool()>& give_up = nullptr);
    void on_notification(notification_callback callback) { m_callback = std::move(callback); }

    std::optional<__KOVA_NOTI_AGENT_CONNECT_STATUS> connect_status() const;
    std::optional<__KOVA_DISPLAY_LIST> display_list() const;
    bool closed() const;

    const kova_server_connector_ptr& connector() const { return m_connector; }
    // The first response with `id` that arrives after this call's request was sent.
    std::optional<agent_cli_response> wait_response(uint16_t id, std::chrono::milliseconds timeout);
    // Forgets responses received so far; call before sending a request.
    void clear_responses();

private:
    void observe(const std::string& name, const std::vector<uint8_t>& bytes);

    kova_notification_center m_center;
    kova_server_connector_ptr m_connector;
    std::vector<uint64_t> m_tokens;
    notification_callback m_callback;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::optional<__KOVA_NOTI_AGENT_CONNECT_STATUS> m_connect_status;
    std::optional<__KOVA_DISPLAY_LIST> m_display_list;
    std::vector<agent_cli_response> m_responses;
    bool m_closed = false;
    bool m_started = false;
};
