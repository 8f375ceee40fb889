// One proc-channel connection of the display helper: reads the core's
// requests, answers them from the helper's producer, and carries the
// notifications that the main thread produces from system events.
//
// Threads: everything that touches the socket runs on the server's network
// thread; the notification senders may be called from any thread and hand
// their message over to it. Writes leave in the order they were queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "display_capture_producer.h"
#include "kova_server_core_message.h"
#include "kova_write_queue.h"

class display_capture_server;

// Bytes that may wait to be written to the core: room for the largest
// frame-buffer response (132,775,936 bytes) and what queues behind it.
constexpr size_t KOVA_PROC_SESSION_WRITE_LIMIT = 256u << 20;

// Room for every request of the channel; longer bodies up to the channel's
// maximum are skipped by the reader, longer ones close the connection.
constexpr size_t KOVA_PROC_RECEIVE_BODY_CAPACITY = 64 * 1024;

// A capture started through one connection.
struct __DISPLAY_CAPTURE_SESSION {
    std::u16string display_name;
    uint32_t filemap_id = 0;
};

class display_capture_client_session : public std::enable_shared_from_this<display_capture_client_session> {
public:
    display_capture_client_session(display_capture_server* server, boost::asio::io_context& io_context,
                                   uint32_t session_id, std::shared_ptr<display_capture_producer> producer);
    ~display_capture_client_session();  // stops the captures this connection started
    display_capture_client_session(const display_capture_client_session&) = delete;
    display_capture_client_session& operator=(const display_capture_client_session&) = delete;

    boost::asio::ip::tcp::socket& socket() { return m_socket; }
    uint32_t session_id() const { return m_session_id; }
    // True from start_async_read() until close(); any thread.
    bool is_open() const { return m_open; }

    // Network thread: marks the session connected and reads messages until an error.
    void start_async_read();
    // What the reader does with each header, request and the error that ends
    // it (network thread); the session is held by each.
    kova_message_reader_handlers reader_handlers();
    // Network thread: closes the socket and stops the captures it started. Idempotent.
    void close();

    // Any thread: queue one whole message (header and body) for writing.
    void async_write(std::unique_ptr<uint8_t[]> buffer, size_t size);

    // Any thread: notifications with the next notification sequence number.
    void send_display_changed_notification();
    void send_session_state_changed_notification(uint32_t state);
    void send_power_state_changed_notification(uint16_t state);
    void send_usb_device_changed_notification(uint32_t event);

private:
    struct pending_write {
        std::unique_ptr<uint8_t[]> buffer;
        size_t size = 0;
        bool notification = false;  // stamped with the sequence number when queued
    };

    void queue_write(pending_write write);
    void on_write_error(const boost::system::error_code& error);
    void send_notification(kova_message message);
    void on_read_error(const boost::system::error_code& error);
    void on_header(const __KOVA_MESSAGE_HEADER& header);
    void process_message(const __KOVA_MESSAGE_HEADER& header, const uint8_t* body);
    bool body_long_enough(const __KOVA_MESSAGE_HEADER& header, size_t required);
    void respond(const __KOVA_MESSAGE_HEADER& request, uint32_t status);
    void respond(const __KOVA_MESSAGE_HEADER& request, kova_message response, uint32_t status);

    void process_get_display_info(const __KOVA_MESSAGE_HEADER& header, const uint8_t* body);
    void process_get_display_list(const __KOVA_MESSAGE_HEADER& header);
    void process_get_display_buffer(const __KOVA_MESSAGE_HEADER& header, const uint8_t* body);
    void process_start_capture(const __KOVA_MESSAGE_HEADER& header, const uint8_t* body);
    void process_stop_capture(const __KOVA_MESSAGE_HEADER& header, const uint8_t* body);
    void process_message_change_display_settings(const __KOVA_MESSAGE_HEADER& header);

    void add_capture_session(const std::u16string& display_name, uint32_t filemap_id);
    void remove_capture_session(uint32_t filemap_id);
    void stop_all_captures();

    display_capture_server* m_server;
    boost::asio::io_context& m_io_context;
    boost::asio::ip::tcp::socket m_socket;
    const uint32_t m_session_id;
    std::shared_ptr<display_capture_producer> m_producer;
    std::atomic<bool> m_open{false};
    bool m_closed = false;                    // network thread
    uint32_t m_notification_seqnum = 1;       // network thread
    std::shared_ptr<kova_write_queue> m_writer;  // open while connected
    std::vector<__DISPLAY_CAPTURE_SESSION> m_capture_sessions;  // network thread
};
