// The connector's connection and read loop.
#include "kova_server_agent.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kova_logger.h"
#include "kova_settings.h"
#include "kova_tcp_endpoint.h"
#include "kova_tcp_peer.h"

const char* const KOVA_AGENT_CONNECT_STATUS_NOTIFICATION = "KOVA_AGENT_CONNECT_STATUS_NOTIFICATION";
const char* const KOVA_AGENT_DISPLAY_CHANGED_NOTIFICATION = "KOVA_AGENT_DISPLAY_CHANGED_NOTIFICATION";
const char* const KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION =
    "KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION";

namespace {

using boost::asio::ip::tcp;

// Always the IPv4 loopback address. m_port is read from the settings once, when the connector is
// built.
tcp::endpoint server_endpoint(const SERVER_CONNECTOR& connector) {
    return tcp::endpoint(boost::asio::ip::address_v4::loopback(), connector.m_port);
}

// Anyone may listen on the agent port first; only a server of root or of our
// own user is told our choices, and only its device names are shown. False
// (logged, the socket closed) when another user's process holds the port.
bool server_is_ours(SERVER_CONNECTOR& connector) {
    boost::system::error_code error;
    tcp::endpoint local = connector.m_socket.local_endpoint(error);
    // The holder check compares our local address with the server's. A local endpoint that cannot
    // be read counts as a foreign holder too, so the socket is closed.
    std::string holder = error ? "a socket that cannot be read"
                               : kova_tcp_server_foreign_holder(kova_tcp_sockaddr(local), kova_tcp_sockaddr(server_endpoint(connector)));
    // Overwritten by every check; it stays empty when the server passed.
    connector.m_foreign_holder = holder;
    if (holder.empty()) return true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "%s",
             kova_server_agent_foreign_holder_text(connector.m_port, holder).c_str());
    connector.m_socket.close(error);
    return false;
}

void wait_ms(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void start_io_thread(SERVER_CONNECTOR& connector) {
    // A thread whose context has stopped has returned, or is about to return, from run(). It is
    // joined before a new one starts.
    if (connector.m_io_thread.joinable()) {
        // A running thread serves the new connection too: two would run handlers at once.
        if (!connector.m_io_context.stopped()) return;
        connector.m_io_thread.join();
    }
    // run() on a stopped context returns at once, so it has to be restarted first.
    if (connector.m_io_context.stopped()) connector.m_io_context.restart();
    // The work guard keeps run() waiting while no handler is queued, for example before the first
    // connect or read is posted.
    connector.m_work.emplace(connector.m_io_context.get_executor());
    // The lambda captures the connector by reference; the destructor joins or detaches the thread
    // before the connector's members go away.
    connector.m_io_thread = std::thread([&connector] {
        try {
            connector.m_io_context.run();
        } catch (const std::exception& e) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "connector io service has exception: %s", e.what());
        }
    });
}

void process_connect_status(const kova_server_connector_ptr& connector, const __KOVA_MESSAGE_HEADER& header,
                            const uint8_t* body) {
    if (header.message_length == 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "has no body");
        return;
    }
    if (header.message_length < KOVA_AGENT_CONNECT_STATUS_BODY_SIZE) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "connect status body of %u bytes is shorter than %zu, dropped", header.message_length,
                 KOVA_AGENT_CONNECT_STATUS_BODY_SIZE);
        return;
    }
    // The posted bytes are the message header followed by the body's first
    // KOVA_AGENT_CONNECT_STATUS_BODY_SIZE bytes; any longer body is cut to that size.
    std::vector<uint8_t> bytes(sizeof(__KOVA_NOTI_AGENT_CONNECT_STATUS));
    std::memcpy(bytes.data(), &header, KOVA_MESSAGE_HEADER_SIZE);
    std::memcpy(bytes.data() + KOVA_MESSAGE_HEADER_SIZE, body, KOVA_AGENT_CONNECT_STATUS_BODY_SIZE);
    // Copying into a local object reads the fields without assuming anything about the alignment
    // of the byte vector.
    __KOVA_NOTI_AGENT_CONNECT_STATUS record;
    std::memcpy(&record, bytes.data(), sizeof(record));
    // With no status only the number is logged; otherwise the client's uuid and name from
    // client_info are logged as well.
    if (record.connect_status == KOVA_AGENT_CONNECT_STATUS_NONE) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "connect_status: %d", record.connect_status);
    } else {
        const __KOVA_CLIENT_INFO& info = record.client_info;
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET,
                 "connect_status: %d, client_uuid: %s, client_name: %s, client_name_length: %d",
                 record.connect_status,
                 CVDebugTraceW2A(kova_read_text16(info.client_uuid, 128).c_str()).c_str(),
                 kova_server_agent_utf16_to_utf8(kova_read_text16(info.client_name, 256)).c_str(),
                 static_cast<int>(info.client_name_length));
    }
    // Observers get the whole record with its header, unlike the display-changed notification,
    // which carries the body only.
    connector->m_notification_center->post(KOVA_AGENT_CONNECT_STATUS_NOTIFICATION, bytes);
}

void process_display_changed(const kova_server_connector_ptr& connector, const __KOVA_MESSAGE_HEADER& header,
                             const uint8_t* body) {
    // An empty body is dropped without a log entry; a short one is logged and dropped.
    if (header.message_length == 0) return;  // nothing to show
    if (header.message_length < sizeof(__KOVA_DISPLAY_LIST)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "display changed body of %u bytes is shorter than the %zu-byte display list, dropped",
                 header.message_length, sizeof(__KOVA_DISPLAY_LIST));
        return;
    }
    // A longer body is cut to exactly one __KOVA_DISPLAY_LIST.
    std::vector<uint8_t> bytes(body, body + sizeof(__KOVA_DISPLAY_LIST));
    connector->m_notification_center->post(KOVA_AGENT_DISPLAY_CHANGED_NOTIFICATION, bytes);
}

void on_read_error(const kova_server_connector_ptr& connector, const boost::system::error_code& error) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "failed to read from client socket. ec : %s",
             error.message().c_str());
    // Every read error ends here, including the cancel or close done by stop or by dropping an
    // unreading server, and it posts the closed notification with no bytes.
    connector->m_notification_center->post(KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION);
}

void dispatch(const kova_server_connector_ptr& connector, const __KOVA_MESSAGE_HEADER& header, uint8_t* body) {
    switch (header.message_type) {
        case KOVA_MESSAGE_TYPE_RESPONSE: {
            __KOVA_MESSAGE_RESP_HEADER response;
            // The header's bytes are copied into a response header so that the response handler
            // can read message_status.
            std::memcpy(&response, &header, sizeof(response));
            kova_server_agent_process_response_message(connector, response, body);
            break;
        }
        case KOVA_MESSAGE_TYPE_NOTIFICATION:
            kova_server_agent_process_notification_message(connector, header, body);
            break;
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "unknown message type : %d", header.message_type);
    }
}

}  // namespace

// The write queue runs its writes on m_io_context and takes no more than
// KOVA_AGENT_CONNECTOR_WRITE_LIMIT waiting bytes.
SERVER_CONNECTOR::SERVER_CONNECTOR()
    : m_writer(kova_write_queue::create(m_io_context, KOVA_AGENT_CONNECTOR_WRITE_LIMIT)),
      m_port(kova_settings::agent_port()) {}

// The writer follows each new connection.
static void kova_server_agent_open_writer(SERVER_CONNECTOR& connector) {
    // The writer is opened again after each successful connect, and every queued write goes
    // through async_write on this socket.
    boost::asio::ip::tcp::socket* socket = &connector.m_socket;  // the connector outlives its network thread
    connector.m_writer->open([socket](boost::asio::const_buffer bytes,
                                      std::function<void(const boost::system::error_code&, size_t)> done) {
        boost::asio::async_write(*socket, bytes, std::move(done));
    });
}

// Dropping the work guard and stopping the context makes run() return.
SERVER_CONNECTOR::~SERVER_CONNECTOR() {
    m_work.reset();
    m_io_context.stop();
    if (m_io_thread.joinable()) {
        // When the last reference is released inside a handler, the destructor runs on the network
        // thread itself; a thread cannot join itself, so it is detached.
        if (m_io_thread.get_id() == std::this_thread::get_id())
            m_io_thread.detach();
        else
            m_io_thread.join();
    }
}

// ---- connecting and stopping

std::string kova_server_agent_foreign_holder_text(uint16_t port, const std::string& holder) {
    return "the agent port 127.0.0.1:" + std::to_string(port) + " is held by another user's process (" + holder +
           "), not by a Slatework server of root or of this user: not talking to it";
}

std::string kova_server_agent_utf16_to_utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t unit = text[i];
        // A high surrogate followed by a low one becomes one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            unit = 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (unit >= 0xD800 && unit <= 0xDFFF)
            unit = 0xFFFD;  // a lone surrogate
        // Code points below 0x80 take one byte, below 0x800 two, below 0x10000 three, and the rest
        // four.
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else if (unit < 0x800) {
            out += static_cast<char>(0xC0 | (unit >> 6));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        } else if (unit < 0x10000) {
            out += static_cast<char>(0xE0 | (unit >> 12));
            out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (unit >> 18));
            out += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return out;
}


// The connect runs on the calling thread while the network thread only waits. This path neither
// starts the read loop nor sends the start notification; kova_server_agent_on_connect does both.
int kova_server_agent_start_connect_thread(const kova_server_connector_ptr& connector) {
    if (!connector) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_GENERAL, "server connector context is not valid");
        return KOVA_AGENT_RESULT_NO_CONNECTOR;
    }
    start_io_thread(*connector);
    return kova_server_agent_connect_to_server(connector);
}

int kova_server_agent_connect_to_server(const kova_server_connector_ptr& connector) {
    tcp::socket& socket = connector->m_socket;
    // Up to KOVA_AGENT_CONNECT_ATTEMPTS tries, each one waiting KOVA_AGENT_CONNECT_WAIT_MS after a
    // failure.
    for (int attempt = 0; attempt < KOVA_AGENT_CONNECT_ATTEMPTS; ++attempt) {
        boost::system::error_code error;
        // A socket left open by an earlier connection or attempt is shut down and closed, with a
        // pause before connecting again.
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, error);
            socket.close(error);
            wait_ms(KOVA_AGENT_CONNECT_WAIT_MS);
        }
        socket.open(tcp::v4(), error);
        // If open fails, connect is skipped; the open error is logged and the next try follows.
        if (!error) socket.connect(server_endpoint(*connector), error);
        // A port held by another user ends the loop at once without a retry; server_is_ours has
        // already closed the socket.
        if (!error && !server_is_ours(*connector)) return KOVA_AGENT_RESULT_FOREIGN_SERVER;
        if (!error) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "server connect success");
            kova_server_agent_open_writer(*connector);
            return KOVA_AGENT_RESULT_OK;
        }
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "server connect error, retry_count: %d, error_code: %s (%d)",
                 attempt, error.message().c_str(), error.value());
        wait_ms(KOVA_AGENT_CONNECT_WAIT_MS);
    }
    // After the last failed try the socket is closed, so a later call starts from a closed socket.
    boost::system::error_code ignored;
    socket.close(ignored);
    return KOVA_AGENT_RESULT_CONNECT_FAILED;
}

int kova_server_agent_async_connect(const kova_server_connector_ptr& connector) {
    if (!connector) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_GENERAL, "server connector context is not valid");
        return KOVA_AGENT_RESULT_NO_CONNECTOR;
    }
    // Only a thread that was never started or was already joined is started here; a thread that is
    // still running serves the connect.
    if (!connector->m_io_thread.joinable()) start_io_thread(*connector);
    // Posted so that only the network thread touches the socket. Closing the old socket ends its
    // pending operations with an error. OK means only that the connect was queued.
    boost::asio::post(connector->m_io_context, [connector] {
        boost::system::error_code ignored;
        if (connector->m_socket.is_open()) connector->m_socket.close(ignored);
        connector->m_socket.async_connect(server_endpoint(*connector), [connector](const boost::system::error_code& error) {
            kova_server_agent_on_connect(connector, error);
        });
    });
    return KOVA_AGENT_RESULT_OK;
}

void kova_server_agent_on_connect(const kova_server_connector_ptr& connector, const boost::system::error_code& error) {
    // A failed connect is logged only, with no retry here.
    if (error) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "failed to connect server socket. ec : %s",
                 error.message().c_str());
        return;
    }
    if (!server_is_ours(*connector)) return;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "server connect success");
    // The writer is opened before the read loop starts and before the start notification is
    // queued, so that the notification has an open writer.
    kova_server_agent_open_writer(*connector);
    kova_server_agent_async_read_protocol_header(connector);
    kova_server_agent_send_agent_start_notification(connector);
}

void kova_server_agent_stop_connect_thread(const kova_server_connector_ptr& connector) {
    if (!connector) return;
    auto close_socket = [connector] {
        boost::system::error_code error;
        if (!connector->m_socket.is_open()) return;
        // Cancel ends the pending read and writes with operation_aborted; closing the writer stops
        // further queued writes.
        connector->m_socket.cancel(error);
        if (error) KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "failed to cancel server socket");
        connector->m_socket.close(error);
        if (error) KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "failed to close server socket");
        connector->m_writer->close();
    };
    bool on_io_thread = connector->m_io_thread.get_id() == std::this_thread::get_id();
    // Without a network thread, or on it, the socket is closed directly; otherwise the close is
    // posted so that the socket stays with its own thread.
    if (on_io_thread || !connector->m_io_thread.joinable()) {
        close_socket();
    } else {
        // Closing there lets the pending read end as it would on any error.
        boost::asio::post(connector->m_io_context, close_socket);
    }
    // With the work guard gone, run() returns once the posted close and the handlers it ends have
    // run, so the join below ends.
    connector->m_work.reset();
    if (on_io_thread) {
        // A thread cannot join itself, so the context is stopped and the thread is left to end; it
        // is joined by a later start or by the destructor.
        connector->m_io_context.stop();  // the thread ends once this handler returns
        return;
    }
    if (connector->m_io_thread.joinable()) connector->m_io_thread.join();
    // Stopped after the join so that a later start_io_thread sees a stopped context and restarts
    // it.
    connector->m_io_context.stop();
}

void kova_server_agent_drop_unreading_server(const kova_server_connector_ptr& connector) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET,
             "more than %zu bytes wait to be written to the server, it does not read: closing the connection",
             connector->m_writer->byte_limit());
    // The close runs on the network thread; the read loop then fails and on_read_error posts the
    // closed notification.
    boost::asio::post(connector->m_io_context, [connector] {
        boost::system::error_code ignored;
        if (!connector->m_socket.is_open()) return;
        connector->m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        connector->m_socket.close(ignored);  // the pending read ends with its error
    });
}

// ---- reading

kova_message_reader_handlers kova_server_agent_reader_handlers(const kova_server_connector_ptr& connector) {
    kova_message_reader_handlers handlers;
    // Both handlers hold a shared pointer to the connector, which keeps it alive for as long as
    // the read loop keeps them.
    handlers.dispatch = [connector](const __KOVA_MESSAGE_HEADER& header, uint8_t* body) {
        dispatch(connector, header, body);
    };
    handlers.on_error = [connector](const boost::system::error_code& error) { on_read_error(connector, error); };
    return handlers;
}

void kova_server_agent_async_read_protocol_header(const kova_server_connector_ptr& connector) {
    kova_message_reader_handlers handlers = kova_server_agent_reader_handlers(connector);
    auto read = [connector](boost::asio::mutable_buffer buffer,
                            std::function<void(const boost::system::error_code&, size_t)> done) {
        // async_read completes only when the whole buffer is filled or the socket fails, so each
        // header or body arrives complete.
        boost::asio::async_read(connector->m_socket, buffer, std::move(done));
    };
    // The loop runs on the network thread, whichever thread starts it.
    boost::asio::post(connector->m_io_context, [connector, read, handlers]() mutable {
        // Every message is read into the connector's single m_receive_buffer.
        kova_read_messages(connector->m_receive_buffer, std::move(read), std::move(handlers));
    });
}

void kova_server_agent_process_notification_message(const kova_server_connector_ptr& connector,
                                                    const __KOVA_MESSAGE_HEADER& header, const uint8_t* body) {
    switch (header.message_id) {
        case KOVA_MESSAGE_ID_DISPLAY_CHANGED: return process_display_changed(connector, header, body);
        // The body of this notification is not read; only an empty one is logged.
        case KOVA_MESSAGE_ID_AGENT_AMDS_STATE:
            // The agent keeps no multiplexer state.
            if (header.message_length == 0) KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "has no body");
            return;
        case KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS: return process_connect_status(connector, header, body);
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "unknown message id : %d", header.message_id);
    }
}

void kova_server_agent_process_response_message(const kova_server_connector_ptr& connector,
                                                const __KOVA_MESSAGE_RESP_HEADER& header, const uint8_t* body) {
    switch (header.message_id) {
        case KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO:
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "status : %d", header.message_status);
            if (header.message_length == 0)
                KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "has no message body. means, no connected client");
            break;
        case KOVA_MESSAGE_ID_AGENT_SET_CLIENT_INFO:
            break;
        case KOVA_MESSAGE_ID_AGENT_SET_DISPLAY:
        case KOVA_MESSAGE_ID_AGENT_SET_DISPLAY_SCALING:
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET,
                     "message_id: %d, message_type: %d, message_length: %d, message_status: %d", header.message_id,
                     header.message_type, header.message_length, header.message_status);
            break;
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "unknown message id : %d", header.message_id);
    }
    // Each response, even one with an unknown id, is passed on to m_response_observer when it is
    // set, after the logging above.
    if (connector->m_response_observer) connector->m_response_observer(header, body);
}
