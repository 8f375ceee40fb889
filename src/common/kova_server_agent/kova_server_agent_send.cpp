// The connector's senders: each builds one whole message and hands it to the
// network thread.
#include <chrono>
#include <cstring>
#include <vector>

#include <boost/asio/write.hpp>

#include "kova_logger.h"
#include "kova_server_agent.h"

namespace {

// How long a synchronous write may wait for the network thread.
constexpr auto kSyncSendWait = std::chrono::seconds(5);

// Serves as the write queue's completion handler. It is also called directly with bad_descriptor
// and 0 bytes for a message pushed to a closed connection, and that case is logged as an error.
void log_write_error(const boost::system::error_code& error, size_t written, uint64_t) {
    if (!error || (error == boost::asio::error::operation_aborted && written == 0)) return;  // dropped on close
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "failed to send to server socket. ec : %s",
             error.message().c_str());
}

// Logs and returns true for a null connector; the caller then returns 6.
bool connector_missing(const kova_server_connector_ptr& connector) {
    if (connector) return false;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "server connector is not initialized yet");
    return true;
}

// Returns 0 when the message may go, so callers can test it inside an if. The buffer is checked
// before the length, so a null buffer with length 0 gives 4, not 5.
int refused(const uint8_t* message, size_t length) {
    if (!message) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "buffer is not vaild.");
        return KOVA_AGENT_RESULT_NO_BUFFER;
    }
    if (length == 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "zero buffer size");
        return KOVA_AGENT_RESULT_EMPTY_MESSAGE;
    }
    return KOVA_AGENT_RESULT_OK;
}

// Builds the header and body into one kova_message. Any type other than the request type gets a
// notification header, and the body length is narrowed to 32 bits for the header.
kova_message build(uint16_t id, uint16_t type, const void* body, size_t body_length) {
    kova_message message(body_length);
    if (type == KOVA_MESSAGE_TYPE_REQUEST)
        kova_server_core_set_request_message_header(message.header(), id, static_cast<uint32_t>(body_length));
    else
        kova_server_core_set_notification_message_header(message.header(), id, static_cast<uint32_t>(body_length));
    // A zero-length body skips the copy, so `body` may be null only then.
    if (body_length) std::memcpy(message.body(), body, body_length);
    return message;
}

// Hands the message over; a refused one is released here.
int send_async(const kova_server_connector_ptr& connector, kova_message message) {
    // message.data is passed by reference so async_send can move it into the queue; whatever is
    // left is freed when `message` goes out of scope.
    return kova_server_agent_async_send(connector, message.data, message.size);
}

// Shared by the display-scaling and frame-rate requests, which send the same
// uuid-plus-16-bit-value record and differ only in the message id.
int send_value_request(const kova_server_connector_ptr& connector, uint16_t id, const void* client_uuid,
                       uint16_t value) {
    if (connector_missing(connector)) return KOVA_AGENT_RESULT_NO_CONNECTOR;
    __KOVA_AGENT_SET_VALUE body;
    // Copies the whole uuid field, so the caller's buffer must be at least that long (256 bytes,
    // per the header).
    std::memcpy(body.client_uuid, client_uuid, sizeof(body.client_uuid));
    body.value = value;
    return send_async(connector, build(id, KOVA_MESSAGE_TYPE_REQUEST, &body, sizeof(body)));
}

}  // namespace

int kova_server_agent_async_send(const kova_server_connector_ptr& connector, std::unique_ptr<uint8_t[]>& message,
                                 size_t length) {
    if (connector_missing(connector)) return KOVA_AGENT_RESULT_NO_CONNECTOR;
    if (int result = refused(message.get(), length)) return result;
    // Each queued write reports its outcome through log_write_error when it completes.
    const kova_write_result pushed = connector->m_writer->push(message, length, log_write_error);
    // Past the write limit the server is treated as no longer reading, and its connection is
    // dropped.
    if (pushed == kova_write_result::over_limit)
        kova_server_agent_drop_unreading_server(connector);
    else if (pushed != kova_write_result::queued)  // a message for a closed connection fails as a write on it would
        log_write_error(boost::asio::error::bad_descriptor, 0, 0);
    // 0 is also returned when the queue was over its limit or closed; those outcomes show only in
    // the log and the drop.
    return KOVA_AGENT_RESULT_OK;
}

int kova_server_agent_sync_send(const kova_server_connector_ptr& connector, const uint8_t* message, size_t length) {
    if (connector_missing(connector)) return KOVA_AGENT_RESULT_NO_CONNECTOR;
    if (int result = refused(message, length)) return result;
    // The copy lets the caller keep its buffer while the queue takes ownership of the copy's data.
    kova_message copy(0);
    copy.data = std::make_unique<uint8_t[]>(length);
    copy.size = length;
    std::memcpy(copy.data.get(), message, length);
    boost::system::error_code error;
    // Called on the network thread itself, waiting for the queue would wait on this same thread,
    // so the socket is written directly and the call blocks until the write is done.
    if (connector->m_io_thread.get_id() == std::this_thread::get_id()) {
        boost::asio::write(connector->m_socket, boost::asio::buffer(copy.data.get(), length), error);
    } else {
        // Written in turn with the queued messages, on the thread that owns the socket.
        error = connector->m_writer->push_and_wait(std::move(copy.data), length, kSyncSendWait).error;
        // not_connected is reported as bad_descriptor, the same error that a queued message for a
        // closed connection logs.
        if (error == boost::asio::error::not_connected) error = boost::asio::error::bad_descriptor;
        // no_buffer_space means the write limit was passed, and it is handled as in async_send by
        // dropping the server.
        if (error == boost::asio::error::no_buffer_space) kova_server_agent_drop_unreading_server(connector);
    }
    // Any error, from either path, gives 3.
    if (error) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "failed to read from server socket. ec : %s",
                 error.message().c_str());
        return KOVA_AGENT_RESULT_WRITE_FAILED;
    }
    return KOVA_AGENT_RESULT_OK;
}

int kova_server_agent_send_agent_start_notification(const kova_server_connector_ptr& connector) {
    if (connector_missing(connector)) return KOVA_AGENT_RESULT_NO_CONNECTOR;
    return send_async(connector, build(KOVA_MESSAGE_ID_AGENT_START, KOVA_MESSAGE_TYPE_NOTIFICATION, nullptr, 0));
}

int kova_server_agent_send_agent_exit_notification(const kova_server_connector_ptr& connector) {
    if (connector_missing(connector)) return KOVA_AGENT_RESULT_NO_CONNECTOR;
    // Sent synchronously, so the message has been written before the agent can quit; the buffer is
    // freed when this returns.
    kova_message message = build(KOVA_MESSAGE_ID_AGENT_EXIT, KOVA_MESSAGE_TYPE_NOTIFICATION, nullptr, 0);
    return kova_server_agent_sync_send(connector, message.data.get(), message.size);
}

// An empty request; the answer arrives later through the read loop's response handling.
int kova_server_agent_send_get_client_info_request(const kova_server_connector_ptr& connector) {
    if (connector_missing(connector)) return KOVA_AGENT_RESULT_NO_CONNECTOR;
    return send_async(connector, build(KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO, KOVA_MESSAGE_TYPE_REQUEST, nullptr, 0));
}

int kova_server_agent_send_set_display_request(const kova_server_connector_ptr& connector, const void* client_uuid,
                                               const void* display_name) {
    if (connector_missing(connector)) return KOVA_AGENT_RESULT_NO_CONNECTOR;
    // Both fields are copied at their full fixed sizes, 256 and 512 bytes, whatever text they
    // hold.
    __KOVA_AGENT_SET_DISPLAY body;
    std::memcpy(body.client_uuid, client_uuid, sizeof(body.client_uuid));
    std::memcpy(body.display_name, display_name, sizeof(body.display_name));
    return send_async(connector, build(KOVA_MESSAGE_ID_AGENT_SET_DISPLAY, KOVA_MESSAGE_TYPE_REQUEST, &body, sizeof(body)));
}

int kova_server_agent_send_set_display_scaling_request(const kova_server_connector_ptr& connector,
                                                       const void* client_uuid, uint16_t display_scaling) {
    return send_value_request(connector, KOVA_MESSAGE_ID_AGENT_SET_DISPLAY_SCALING, client_uuid, display_scaling);
}

int kova_server_agent_send_set_frame_rate_request(const kova_server_connector_ptr& connector, const void* client_uuid,
                                                  uint16_t frame_rate) {
    return send_value_request(connector, KOVA_MESSAGE_ID_AGENT_SET_FRAME_RATE, client_uuid, frame_rate);
}

int kova_server_agent_send_analytics_notification(const kova_server_connector_ptr& connector, uint16_t action,
                                                  const void* data, uint32_t length) {
    if (connector_missing(connector)) return KOVA_AGENT_RESULT_NO_CONNECTOR;
    // The body is the analytics record followed by `length` data bytes; for example, length 10
    // gives sizeof(__KOVA_ANALYTICS) + 10 bytes.
    std::vector<uint8_t> body(sizeof(__KOVA_ANALYTICS) + length);
    __KOVA_ANALYTICS record = {action, length};
    std::memcpy(body.data(), &record, sizeof(record));
    // With length 0 no data is read, so `data` may then be null.
    if (length) std::memcpy(body.data() + sizeof(record), data, length);
    return send_async(connector, build(KOVA_MESSAGE_ID_ANALYTICS, KOVA_MESSAGE_TYPE_NOTIFICATION, body.data(), body.size()));
}

int kova_server_agent_send_faq_clicked_analytics_notification(const kova_server_connector_ptr& connector) {
    // Unlike the other senders, this one also requires an open socket, and it warns and returns 6
    // when the socket is closed.
    if (!connector || !connector->m_socket.is_open()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "socket is not opened yet.");
        return KOVA_AGENT_RESULT_NO_CONNECTOR;
    }
    // Sends only the analytics record with the FAQ action and no extra data.
    int result = kova_server_agent_send_analytics_notification(connector, KOVA_ANALYTICS_ACTION_FAQ_CLICKED, nullptr, 0);
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "sent analytics info about FAQ_CLICKED result : %d", result);
    return result;
}
