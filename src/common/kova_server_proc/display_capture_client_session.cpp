/*
 * Serves one connection from the server core to the capture helper: each request read from the
 * socket is checked and answered through the display_capture_producer, and notifications go to the
 * same peer. Reading runs through kova_read_messages, with on_header, process_message and
 * on_read_error as its handlers. Every write, whether a response or a notification, ends in
 * queue_write on the event loop, which stamps notification numbers and hands the bytes to a
 * bounded kova_write_queue. start_async_read opens that queue on the socket and starts the reader.
 * Each capture a request starts is listed, so that close() or the destructor stops whatever the
 * peer left running.
 */
#include "display_capture_client_session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "display_capture_server.h"
#include "kova_logger.h"
#include "kova_server_core_proc_protocol.h"

namespace {

// Every request that names a display carries the name at the start of its body, read as
// KOVA_DISPLAY_NAME_UNITS UTF-16 units.
std::u16string display_name_at(const uint8_t* body) { return kova_read_text16(body, KOVA_DISPLAY_NAME_UNITS); }

// Copies the field out with memcpy, so a body offset that is not aligned for Value is still read
// correctly.
template <typename Value>
Value value_at(const uint8_t* body, size_t offset) {
    Value value;
    std::memcpy(&value, body + offset, sizeof(value));
    return value;
}

// The display name in narrow text, used only for log lines.
std::string name_text(const std::u16string& name) { return CVDebugTraceW2A(name.c_str()); }

}  // namespace

// The write queue is bounded at KOVA_PROC_SESSION_WRITE_LIMIT bytes, and queue_write closes the
// session once a push reports over_limit. Asio runs every completion on the socket on a thread
// that runs io_context.
display_capture_client_session::display_capture_client_session(display_capture_server* server,
                                                               boost::asio::io_context& io_context,
                                                               uint32_t session_id,
                                                               std::shared_ptr<display_capture_producer> producer)
    : m_server(server),
      m_io_context(io_context),
      m_socket(io_context),
      m_session_id(session_id),
      m_producer(std::move(producer)),
      m_writer(kova_write_queue::create(io_context, KOVA_PROC_SESSION_WRITE_LIMIT)) {}

// If close() ran first, stop_all_captures finds an empty list here, so no capture is stopped
// twice.
display_capture_client_session::~display_capture_client_session() {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "==>");
    boost::system::error_code ignored;
    m_socket.close(ignored);
    stop_all_captures();
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "<==");
}

// Each handler holds a shared pointer to the session, so the session lives as long as the reader
// can still call into it.
kova_message_reader_handlers display_capture_client_session::reader_handlers() {
    auto self = shared_from_this();
    kova_message_reader_handlers handlers;
    handlers.on_header = [self](const __KOVA_MESSAGE_HEADER& header) { self->on_header(header); };
    handlers.dispatch = [self](const __KOVA_MESSAGE_HEADER& header, uint8_t* body) {
        self->process_message(header, body);
    };
    handlers.on_error = [self](const boost::system::error_code& error) { self->on_read_error(error); };
    return handlers;
}

void display_capture_client_session::start_async_read() {
    m_open = true;
    auto self = shared_from_this();
    // The queue gets only a weak pointer because the session owns m_writer, so a strong one would
    // keep both alive. Once the session is gone, a write completes as aborted with no byte
    // written, which is the case queue_write's completion ignores.
    std::weak_ptr<display_capture_client_session> weak = self;
    m_writer->open([weak](boost::asio::const_buffer bytes,
                          std::function<void(const boost::system::error_code&, size_t)> done) {
        if (auto session = weak.lock())
            boost::asio::async_write(session->m_socket, bytes, std::move(done));
        else
            done(boost::asio::error::operation_aborted, 0);
    });
    // The receive buffer holds one header and KOVA_PROC_RECEIVE_BODY_CAPACITY body bytes.
    // async_read completes only when the whole buffer is filled or the socket fails.
    kova_read_messages(
        std::make_shared<kova_receive_buffer>(KOVA_MESSAGE_HEADER_SIZE + KOVA_PROC_RECEIVE_BODY_CAPACITY),
        [self](boost::asio::mutable_buffer buffer, std::function<void(const boost::system::error_code&, size_t)> done) {
            boost::asio::async_read(self->m_socket, buffer, std::move(done));
        },
        reader_handlers());
}

// m_open drops on every call, but the rest runs once. Closing the socket makes the pending read
// fail, and that failure comes back here through the server, where m_closed returns early.
void display_capture_client_session::close() {
    m_open = false;
    if (m_closed) return;
    m_closed = true;
    m_writer->close();
    boost::system::error_code ignored;
    m_socket.close(ignored);
    stop_all_captures();
}

// Any end of the read loop, the peer closing included, is logged as an error and hands the session
// to the server to close.
void display_capture_client_session::on_read_error(const boost::system::error_code& error) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "error_code: %d (%s)", error.value(),
             error.message().c_str());
    m_server->close_session(shared_from_this(), true);
}

// A body beyond the channel's maximum is no request of ours: the peer is out
// of step or hostile, so the connection ends rather than skipping gigabytes.
void display_capture_client_session::on_header(const __KOVA_MESSAGE_HEADER& header) {
    // A length equal to KOVA_PROC_MAX_BODY_LENGTH is still accepted; only a longer one closes the
    // socket.
    uint32_t length = header.message_length;
    if (length <= KOVA_PROC_MAX_BODY_LENGTH) return;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
             "message_id: %u, message_length: %u above %u, closing the session %u", header.message_id, length,
             KOVA_PROC_MAX_BODY_LENGTH, m_session_id);
    boost::system::error_code ignored;
    m_socket.close(ignored);  // the reader's next read fails and ends the session
}

// --- Writing ---

void display_capture_client_session::async_write(std::unique_ptr<uint8_t[]> buffer, size_t size) {
    // boost::asio::dispatch runs the lambda at once when called on a thread running the event loop
    // and posts it otherwise, so queue_write runs only there. This path sends the caller's header,
    // seqnum included, as it was built.
    auto self = shared_from_this();
    auto write = std::make_shared<pending_write>(pending_write{std::move(buffer), size, false});
    boost::asio::dispatch(m_io_context, [self, write] { self->queue_write(std::move(*write)); });
}

void display_capture_client_session::send_notification(kova_message message) {
    auto self = shared_from_this();
    // Marked as a notification, so queue_write writes its sequence number into the header.
    auto write = std::make_shared<pending_write>(pending_write{std::move(message.data), message.size, true});
    boost::asio::dispatch(m_io_context, [self, write] { self->queue_write(std::move(*write)); });
}

void display_capture_client_session::queue_write(pending_write write) {
    // After close() a write is dropped, and its buffer is freed with the pending_write.
    if (m_closed) return;
    // Numbered here, on the network thread, so that numbers follow the order on the wire.
    if (write.notification) {
        // The counter is unsigned and wraps from 4294967295 to 0.
        uint32_t seqnum = m_notification_seqnum++;
        std::memcpy(write.buffer.get() + offsetof(__KOVA_MESSAGE_HEADER, message_seqnum), &seqnum, sizeof(seqnum));
    }
    auto self = shared_from_this();
    kova_write_result result =
        m_writer->push(write.buffer, write.size, [self](const boost::system::error_code& error, size_t written, uint64_t) {
            if (error && !(error == boost::asio::error::operation_aborted && written == 0)) self->on_write_error(error);
        });
    if (result != kova_write_result::over_limit) return;
    KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET,
             "session %u: more than %zu bytes wait to be written, the core does not read: closing the session",
             m_session_id, KOVA_PROC_SESSION_WRITE_LIMIT);
    m_server->close_session(self, true);
}

// Once the session is closed, write errors are expected, so they are not logged; the server is
// still told.
void display_capture_client_session::on_write_error(const boost::system::error_code& error) {
    if (!m_closed)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "error_code: %d (%s)", error.value(),
                 error.message().c_str());
    m_server->close_session(shared_from_this(), true);
}

// --- Notifications ---

void display_capture_client_session::send_display_changed_notification() {
    // Without a producer there is no list to send, so no notification goes out.
    if (!m_producer) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "m_capture_producer not found");
        return;
    }
    // The header is written before the list is read, and if get_display_list fails the message is
    // dropped and the peer gets no notice.
    kova_message message(sizeof(__KOVA_DISPLAY_LIST));
    kova_server_core_set_notification_message_header(message.header(), KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED,
                                                     sizeof(__KOVA_DISPLAY_LIST));
    __KOVA_DISPLAY_LIST list = {};
    if (!m_producer->get_display_list(&list)) return;
    std::memcpy(message.body(), &list, sizeof(list));
    send_notification(std::move(message));
}

// Each of these notifications carries one value as its whole body, copied in host byte order.
void display_capture_client_session::send_usb_device_changed_notification(uint32_t event) {
    kova_message message(sizeof(event));
    kova_server_core_set_notification_message_header(message.header(), KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED,
                                                     sizeof(event));
    std::memcpy(message.body(), &event, sizeof(event));
    send_notification(std::move(message));
}

void display_capture_client_session::send_session_state_changed_notification(uint32_t state) {
    kova_message message(sizeof(state));
    kova_server_core_set_notification_message_header(message.header(), KOVA_MESSAGE_ID_PROC_SESSION_STATE_CHANGED,
                                                     sizeof(state));
    std::memcpy(message.body(), &state, sizeof(state));
    send_notification(std::move(message));
}

void display_capture_client_session::send_power_state_changed_notification(uint16_t state) {
    kova_message message(sizeof(state));
    kova_server_core_set_notification_message_header(message.header(), KOVA_MESSAGE_ID_PROC_POWER_STATE_CHANGED,
                                                     sizeof(state));
    std::memcpy(message.body(), &state, sizeof(state));
    send_notification(std::move(message));
}

// --- Requests ---

void display_capture_client_session::respond(const __KOVA_MESSAGE_HEADER& request, uint32_t status) {
    // A bodiless answer: the length written in the header is response.size minus the header size,
    // 0 for a message built with no body.
    respond(request, kova_message(0), status);
}

void display_capture_client_session::respond(const __KOVA_MESSAGE_HEADER& request, kova_message response,
                                             uint32_t status) {
    // The response keeps the request's id and sequence number, so the peer can pair it with its
    // request. It goes to queue_write without dispatch because requests are handled from the
    // reader's completions on the event loop.
    kova_server_core_set_response_message_header(response.resp_header(), request.message_id,
                                                 uint32_t(response.size - KOVA_MESSAGE_HEADER_SIZE), status);
    response.resp_header()->message_seqnum = request.message_seqnum;
    queue_write(pending_write{std::move(response.data), response.size, false});
}

// A request shorter than its fixed body would make us read past what arrived:
// it is answered with its own status and otherwise ignored.
bool display_capture_client_session::body_long_enough(const __KOVA_MESSAGE_HEADER& header, size_t required) {
    // If required is 12 and message_length is 8, the request gets REQUEST_TOO_SHORT and false is
    // returned; 12 or more passes.
    uint32_t length = header.message_length;
    if (length >= required) return true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
             "message_id: %u, message_length: %u shorter than %zu, request refused", header.message_id, length,
             required);
    respond(header, KOVA_PROC_STATUS_REQUEST_TOO_SHORT);
    return false;
}

void display_capture_client_session::process_message(const __KOVA_MESSAGE_HEADER& header, const uint8_t* body) {
    uint16_t id = header.message_id;
    uint16_t type = header.message_type;
    if (id != KOVA_MESSAGE_ID_PROC_GET_DISPLAY_BUFFER)
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "ver: %d, id: %d, type: %d, length: %d",
                 int(header.message_ver), int(id), int(type), int(header.message_length));
    // Messages of any type other than a request, and anything read after close(), are dropped
    // without an answer.
    if (type != KOVA_MESSAGE_TYPE_REQUEST || m_closed) return;
    switch (id) {
    case KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO:
        if (body_long_enough(header, sizeof(__KOVA_REQ_DISPLAY_NAME))) process_get_display_info(header, body);
        break;
    // This request reads no body, so no length is checked.
    case KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST:
        process_get_display_list(header);
        break;
    case KOVA_MESSAGE_ID_PROC_GET_DISPLAY_BUFFER:
        if (body_long_enough(header, sizeof(__KOVA_REQ_GET_DISPLAY_BUFFER))) process_get_display_buffer(header, body);
        break;
    case KOVA_MESSAGE_ID_PROC_START_CAPTURE:
        if (body_long_enough(header, sizeof(__KOVA_REQ_START_CAPTURE))) process_start_capture(header, body);
        break;
    case KOVA_MESSAGE_ID_PROC_STOP_CAPTURE:
        if (body_long_enough(header, sizeof(__KOVA_REQ_STOP_CAPTURE))) process_stop_capture(header, body);
        break;
    case KOVA_MESSAGE_ID_DISPLAY_CHANGE_DISPLAY_SETTINGS:
        // The length is checked here even though the handler reads nothing of the body.
        if (body_long_enough(header, sizeof(__KOVA_REQ_CHANGE_DISPLAY_SETTINGS)))
            process_message_change_display_settings(header);
        break;
    // An unknown id gets no response.
    default:
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "message_id: %d, unknown", int(id));
        break;
    }
}

void display_capture_client_session::process_get_display_info(const __KOVA_MESSAGE_HEADER& header,
                                                              const uint8_t* body) {
    // The response body has room for one display info whatever the outcome; the info is copied in
    // only when the display was found.
    kova_message response(sizeof(__KOVA_DISPLAY_INFO));
    if (!m_producer) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "m_capture_producer not found");
        respond(header, std::move(response), KOVA_PROC_STATUS_FAILED);
        return;
    }
    __KOVA_DISPLAY_INFO info = {};
    bool found = m_producer->get_display_info(display_name_at(body), &info);
    if (found) std::memcpy(response.body(), &info, sizeof(info));
    respond(header, std::move(response), found ? KOVA_PROC_STATUS_OK : KOVA_PROC_STATUS_DISPLAY_NOT_FOUND);
}

void display_capture_client_session::process_get_display_list(const __KOVA_MESSAGE_HEADER& header) {
    kova_message response(sizeof(__KOVA_DISPLAY_LIST));
    if (!m_producer) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "m_capture_producer not found");
        respond(header, std::move(response), KOVA_PROC_STATUS_FAILED);
        return;
    }
    __KOVA_DISPLAY_LIST list = {};
    bool built = m_producer->get_display_list(&list);
    if (built) std::memcpy(response.body(), &list, sizeof(list));
    respond(header, std::move(response), built ? KOVA_PROC_STATUS_OK : KOVA_PROC_STATUS_LIST_FAILED);
}

void display_capture_client_session::process_get_display_buffer(const __KOVA_MESSAGE_HEADER& header,
                                                                const uint8_t* body) {
    __KOVA_DISPLAY_INFO current = m_producer->get_current_display_info();
    // Zero in both aw and ah is taken as no display being captured, and the request is refused
    // with FAILED.
    if (current.aw == 0 && current.ah == 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "display capture info is NULL");
        respond(header, KOVA_PROC_STATUS_FAILED);
        return;
    }
    std::u16string display_name = display_name_at(body);
    uint32_t filemap_id = value_at<uint32_t>(body, offsetof(__KOVA_REQ_GET_DISPLAY_BUFFER, filemap_id));
    // The filemap is looked up by the request's display name and filemap id together.
    display_filemap_context_ptr filemap_context = m_producer->get_filemap_context(display_name, filemap_id);
    if (!filemap_context) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "display_name: %s, filemap_id: %d, filemap_context not found", name_text(display_name).c_str(),
                 int(filemap_id));
        respond(header, KOVA_PROC_STATUS_FILEMAP_NOT_FOUND);
        return;
    }
    int result = m_producer->get_display_buffer(display_name, filemap_context);
    // get_display_buffer's own code is sent back as the status when it is not KOVA_CAPTURE_OK.
    if (result != KOVA_CAPTURE_OK) {
        respond(header, uint32_t(result));
        return;
    }
    // Copied under the consumer's lock, so the response never mixes two frames.
    std::unique_ptr<kova_message> response;
    // frame_bytes in the filemap header sets how much is copied, clamped to the pixel area so the
    // copy never reads past it. A count of 0 sends the header alone, and one above
    // KOVA_FILEMAP_PIXEL_AREA_SIZE sends the whole area.
    bool read = display_capture_producer::read_filemap_buffer(filemap_context, [&](const uint8_t* buffer) {
        uint32_t frame_bytes = value_at<uint32_t>(buffer, KOVA_FILEMAP_FRAME_BYTES_OFFSET);
        size_t body_length = KOVA_FILEMAP_HEADER_SIZE + std::min<size_t>(frame_bytes, KOVA_FILEMAP_PIXEL_AREA_SIZE);
        response = std::make_unique<kova_message>(body_length);
        std::memcpy(response->body(), buffer, body_length);
    });
    // A filemap that cannot be read is answered as not found.
    if (!read) {
        respond(header, KOVA_PROC_STATUS_FILEMAP_NOT_FOUND);
        return;
    }
    respond(header, std::move(*response), KOVA_PROC_STATUS_OK);
}

void display_capture_client_session::process_start_capture(const __KOVA_MESSAGE_HEADER& header,
                                                           const uint8_t* body) {
    std::u16string display_name = display_name_at(body);
    uint32_t filemap_id = value_at<uint32_t>(body, offsetof(__KOVA_REQ_START_CAPTURE, filemap_id));
    // The rate is read signed, so -1 is mapped to 0 instead of becoming 65535 as a uint16_t; 30
    // stays 30.
    int16_t frame_rate = value_at<int16_t>(body, offsetof(__KOVA_REQ_START_CAPTURE, frame_rate));
    // A rate that is not positive makes the producer use its default.
    int result = m_producer->start_capture(display_name, frame_rate > 0 ? uint16_t(frame_rate) : 0, filemap_id);
    // On failure the current display info is cleared. On success it is set from a fresh lookup and
    // the capture is listed for stop_all_captures. Either way the producer's code is sent back as
    // the status.
    if (result != KOVA_CAPTURE_OK) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "start_capture error, error_code: 0x%08x",
                 unsigned(result));
        m_producer->clear_current_display_info();
    } else {
        __KOVA_DISPLAY_INFO info = {};
        m_producer->get_display_info(display_name, &info);
        m_producer->set_current_display_info(info);
        add_capture_session(display_name, filemap_id);
    }
    respond(header, uint32_t(result));
}

void display_capture_client_session::process_stop_capture(const __KOVA_MESSAGE_HEADER& header, const uint8_t* body) {
    std::u16string display_name = display_name_at(body);
    uint32_t filemap_id = value_at<uint32_t>(body, offsetof(__KOVA_REQ_STOP_CAPTURE, filemap_id));
    int result = m_producer->stop_capture(display_name, filemap_id);
    if (result != KOVA_CAPTURE_OK)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "stop_capture error, error_code: 0x%08x",
                 unsigned(result));
    // The current info is cleared and the listing removed even when the producer failed to stop,
    // so a later close does not try again.
    m_producer->clear_current_display_info();
    remove_capture_session(filemap_id);
    respond(header, uint32_t(result));
}

// Display modes are not changed by this helper; the request is acknowledged.
void display_capture_client_session::process_message_change_display_settings(const __KOVA_MESSAGE_HEADER& header) {
    respond(header, KOVA_PROC_STATUS_OK);
}

void display_capture_client_session::add_capture_session(const std::u16string& display_name, uint32_t filemap_id) {
    // The same filemap id can be listed twice; remove_capture_session then erases only the first
    // match.
    m_capture_sessions.push_back(__DISPLAY_CAPTURE_SESSION{display_name, filemap_id});
}

void display_capture_client_session::remove_capture_session(uint32_t filemap_id) {
    auto found = std::find_if(m_capture_sessions.begin(), m_capture_sessions.end(),
                              [&](const __DISPLAY_CAPTURE_SESSION& capture) { return capture.filemap_id == filemap_id; });
    if (found != m_capture_sessions.end()) m_capture_sessions.erase(found);
}

void display_capture_client_session::stop_all_captures() {
    // Swapping the list out first leaves it empty before the producer is called, so a second call
    // stops nothing.
    std::vector<__DISPLAY_CAPTURE_SESSION> captures;
    captures.swap(m_capture_sessions);
    for (const __DISPLAY_CAPTURE_SESSION& capture : captures)
        m_producer->stop_capture(capture.display_name, capture.filemap_id);
}
