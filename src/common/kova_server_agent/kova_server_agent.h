// The agent's end of the agent channel: connects to the server on this
// machine, announces the agent, turns the server's notifications into
// in-process notifications and sends the agent's requests. Every socket
// operation runs on the connector's own network thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kova_notification_center.h"
#include "kova_server_core_agent_protocol.h"
#include "kova_server_core_message.h"
#include "kova_write_queue.h"

// Names of the notifications the connector posts.
extern const char* const KOVA_AGENT_CONNECT_STATUS_NOTIFICATION;   // the 800-byte connect status message
extern const char* const KOVA_AGENT_DISPLAY_CHANGED_NOTIFICATION;  // the 12425-byte display list
extern const char* const KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION;  // no bytes

// Result codes of the connector's operations.
enum : int {
    KOVA_AGENT_RESULT_OK = 0,
    KOVA_AGENT_RESULT_CONNECT_FAILED = 2,
    KOVA_AGENT_RESULT_WRITE_FAILED = 3,
    KOVA_AGENT_RESULT_NO_BUFFER = 4,
    KOVA_AGENT_RESULT_EMPTY_MESSAGE = 5,
    KOVA_AGENT_RESULT_NO_CONNECTOR = 6,
    // The agent port is held by a process of another user: it is not our server.
    KOVA_AGENT_RESULT_FOREIGN_SERVER = 7,
};

constexpr size_t KOVA_AGENT_CONNECTOR_BUFFER_SIZE = 65536;
constexpr int KOVA_AGENT_CONNECT_ATTEMPTS = 6;
constexpr unsigned KOVA_AGENT_CONNECT_WAIT_MS = 500;
// Bytes that may wait to be written to the server.
constexpr size_t KOVA_AGENT_CONNECTOR_WRITE_LIMIT = 1u << 20;

struct SERVER_CONNECTOR {
    SERVER_CONNECTOR();
    ~SERVER_CONNECTOR();
    SERVER_CONNECTOR(const SERVER_CONNECTOR&) = delete;
    SERVER_CONNECTOR& operator=(const SERVER_CONNECTOR&) = delete;

    boost::asio::io_context m_io_context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::thread m_io_thread;
    boost::asio::ip::tcp::socket m_socket{m_io_context};
    // Open while connected: every message leaves through it, whole and in order.
    std::shared_ptr<kova_write_queue> m_writer;
    size_t m_receive_buffer_size = KOVA_AGENT_CONNECTOR_BUFFER_SIZE;
    std::shared_ptr<kova_receive_buffer> m_receive_buffer =
        std::make_shared<kova_receive_buffer>(KOVA_AGENT_CONNECTOR_BUFFER_SIZE);
    // The server's port on 127.0.0.1: the agent port setting (KOVA_AGENT_PORT, else 18819).
    uint16_t m_port;
    // Set when the last connection was refused because another user's process
    // holds the port: that process, as the log names it.
    std::string m_foreign_holder;
    // Where the notifications go; the application's default centre unless replaced before connecting.
    kova_notification_center* m_notification_center = &kova_notification_center::default_center();
    // Called on the network thread with every response, after it is logged;
    // for callers that wait for an answer (the command-line agent).
    std::function<void(const __KOVA_MESSAGE_RESP_HEADER& header, const uint8_t* body)> m_response_observer;
};

using kova_server_connector_ptr = std::shared_ptr<SERVER_CONNECTOR>;

// The message that says another user's process holds the agent port.
std::string kova_server_agent_foreign_holder_text(uint16_t port, const std::string& holder);

// UTF-16 text (as the records carry it) as UTF-8; a lone surrogate becomes U+FFFD.
std::string kova_server_agent_utf16_to_utf8(const std::u16string& text);

// ---- connecting and stopping

// Starts the network thread and connects synchronously (6 attempts about 1 s
// apart): 0, 2 when the server could not be reached, 6 without a connector,
// 7 when another user's process holds the port (m_foreign_holder says which).
int kova_server_agent_start_connect_thread(const kova_server_connector_ptr& connector);
int kova_server_agent_connect_to_server(const kova_server_connector_ptr& connector);
// Connects on the network thread (started when it does not run yet); on
// success starts the read loop and sends agent start. 0, or 6 without a connector.
// A port held by another user's process is logged and the connection closed.
int kova_server_agent_async_connect(const kova_server_connector_ptr& connector);
void kova_server_agent_on_connect(const kova_server_connector_ptr& connector, const boost::system::error_code& error);
// Closes the socket, stops the network thread and joins it (unless called on it).
void kova_server_agent_stop_connect_thread(const kova_server_connector_ptr& connector);
// Ends the connection of a server that no longer reads (more than the write
// limit waits): WARN, then the connection closes on the network thread, the
// read loop ends with its closed notification and the agent connects again
// as after any lost connection.
void kova_server_agent_drop_unreading_server(const kova_server_connector_ptr& connector);

// ---- reading (network thread)

// Starts the read loop; it ends with one closed notification when a read fails.
void kova_server_agent_async_read_protocol_header(const kova_server_connector_ptr& connector);
// The read loop's handlers (on the network thread).
kova_message_reader_handlers kova_server_agent_reader_handlers(const kova_server_connector_ptr& connector);
void kova_server_agent_process_notification_message(const kova_server_connector_ptr& connector,
                                                    const __KOVA_MESSAGE_HEADER& header, const uint8_t* body);
void kova_server_agent_process_response_message(const kova_server_connector_ptr& connector,
                                                const __KOVA_MESSAGE_RESP_HEADER& header, const uint8_t* body);

// ---- sending: each returns 0 when the message was handed over, else a result code above

// Takes the message on success (`message` is then empty); on refusal (4, 5)
// the caller still holds it.
int kova_server_agent_async_send(const kova_server_connector_ptr& connector, std::unique_ptr<uint8_t[]>& message,
                                 size_t length);
// Writes the whole message before returning: 0, 3, 4 or 5. The caller keeps the message.
int kova_server_agent_sync_send(const kova_server_connector_ptr& connector, const uint8_t* message, size_t length);

int kova_server_agent_send_agent_start_notification(const kova_server_connector_ptr& connector);
// Written synchronously: the agent may be about to quit.
int kova_server_agent_send_agent_exit_notification(const kova_server_connector_ptr& connector);
int kova_server_agent_send_get_client_info_request(const kova_server_connector_ptr& connector);
// `client_uuid`: the 256-byte uuid field; `display_name`: the 512-byte name field; both copied unchanged.
int kova_server_agent_send_set_display_request(const kova_server_connector_ptr& connector, const void* client_uuid,
                                               const void* display_name);
int kova_server_agent_send_set_display_scaling_request(const kova_server_connector_ptr& connector,
                                                       const void* client_uuid, uint16_t display_scaling);
int kova_server_agent_send_set_frame_rate_request(const kova_server_connector_ptr& connector, const void* client_uuid,
                                                  uint16_t frame_rate);
int kova_server_agent_send_analytics_notification(const kova_server_connector_ptr& connector, uint16_t action,
                                                  const void* data, uint32_t length);
int kova_server_agent_send_faq_clicked_analytics_notification(const kova_server_connector_ptr& connector);
