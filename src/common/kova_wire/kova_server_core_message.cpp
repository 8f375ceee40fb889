/*
 * Frames outgoing messages by filling their header fields, allocates whole messages, formats
 * headers for logs, and runs the per-connection read loop. kova_read_messages checks its inputs
 * and starts a message_reader. The reader then cycles through read_header, on_header, then either
 * the body read or chunked discards, then on_body and its dispatch, and back to read_header. Every
 * message reuses the same receive buffer: each header and body overwrites the last, which is why
 * dispatched bodies are valid only during the handler call.
 */
#include "kova_server_core_message.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include <boost/asio/error.hpp>

#include "kova_logger.h"

namespace {

// Both header forms share the first 16 bytes; only the last word differs.
template <typename Header>
void fill_header(Header* header, uint16_t id, uint16_t type, uint32_t length) {
    header->message_ver = KOVA_MESSAGE_VERSION;
    header->message_id = id;
    header->message_type = type;
    header->message_length = length;
}

// One connection's reading chain. Every pending read holds it, so the buffer
// and the handlers live exactly as long as the chain does.
class message_reader : public std::enable_shared_from_this<message_reader> {
public:
    message_reader(std::shared_ptr<kova_receive_buffer> buffer, kova_read_exact_function read,
                   kova_message_reader_handlers handlers)
        : m_buffer(std::move(buffer)), m_read(std::move(read)), m_handlers(std::move(handlers)) {}

    void read_header() {
        // The header lands at the start of the buffer, so m_buffer->header() later reads it in
        // place without a copy.
        read_then(boost::asio::buffer(m_buffer->data(), KOVA_MESSAGE_HEADER_SIZE), &message_reader::on_header);
    }

private:
    using step = void (message_reader::*)();

    void on_header();
    void on_body();
    void discard_next_chunk();
    void on_discarded();
    bool failed(const boost::system::error_code& error, size_t transferred, size_t expected);
    void read_then(boost::asio::mutable_buffer target, step next);
    boost::asio::mutable_buffer discard_area();

    std::shared_ptr<kova_receive_buffer> m_buffer;
    kova_read_exact_function m_read;
    kova_message_reader_handlers m_handlers;
    uint32_t m_discard_left = 0;
    // Room for discarding when the buffer holds no more than a header.
    std::array<uint8_t, 256> m_scratch{};
};

// The read function completes asynchronously (as every asio read does), so
// each step returns before the next one runs and the stack never grows.
void message_reader::read_then(boost::asio::mutable_buffer target, step next) {
    // The completion captures this shared pointer, so the pending read keeps the reader alive.
    // Once a read fails and no new read is issued, the last reference goes and the reader is
    // destroyed.
    auto self = shared_from_this();
    size_t expected = target.size();
    m_read(target, [self, expected, next](const boost::system::error_code& error, size_t transferred) {
        if (!self->failed(error, transferred, expected)) ((*self).*next)();
    });
}

bool message_reader::failed(const boost::system::error_code& error, size_t transferred, size_t expected) {
    // Returning true stops the chain, because the caller then issues no further read.
    if (!error && transferred == expected) return false;
    // A short read without an error would leave the stream misaligned: it ends the reading too.
    boost::system::error_code reason = error ? error : boost::system::error_code(boost::asio::error::eof);
    if (m_handlers.on_error) m_handlers.on_error(reason);
    return true;
}

void message_reader::on_header() {
    const __KOVA_MESSAGE_HEADER& header = m_buffer->header();
    if (m_handlers.on_header) m_handlers.on_header(header);
    uint32_t length = header.message_length;
    // With no body, on_body dispatches at once, and the body pointer then points at leftover bytes
    // from earlier messages.
    if (length == 0) {
        on_body();
    } else if (length <= m_buffer->body_capacity()) {
        // With a 1044-byte buffer, body_capacity is 1024: a length of 1024 is read whole, while
        // 1025 takes the discard path.
        read_then(boost::asio::buffer(m_buffer->body(), length), &message_reader::on_body);
    } else {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "message_id: %u, message_length: %u exceeds the receive buffer's body capacity %zu, discarding it",
                 header.message_id, length, m_buffer->body_capacity());
        // on_header has already been called for this message, but dispatch will not be.
        m_discard_left = length;
        discard_next_chunk();
    }
}

void message_reader::on_body() {
    // dispatch_held wins over dispatch. The resume callback holds self, so the reader survives
    // until it is called.
    if (m_handlers.dispatch_held) {
        auto self = shared_from_this();
        m_handlers.dispatch_held(m_buffer->header(), m_buffer->body(), [self] { self->read_header(); });
        return;
    }
    if (m_handlers.dispatch) m_handlers.dispatch(m_buffer->header(), m_buffer->body());
    read_header();
}

boost::asio::mutable_buffer message_reader::discard_area() {
    // body_capacity is 0 only when the capacity is exactly 20, the minimum allowed by
    // kova_read_messages; the scratch array then serves as the discard area.
    if (m_buffer->body_capacity() > 0) return boost::asio::buffer(m_buffer->body(), m_buffer->body_capacity());
    return boost::asio::buffer(m_scratch);
}

void message_reader::discard_next_chunk() {
    boost::asio::mutable_buffer area = discard_area();
    // For a length of 3000 and a 1024-byte area, the chunks are 1024, 1024 and 952, and then the
    // next header is read. The cast cannot truncate because chunk never exceeds m_discard_left.
    size_t chunk = std::min<size_t>(m_discard_left, area.size());
    m_discard_left -= static_cast<uint32_t>(chunk);
    read_then(boost::asio::buffer(area, chunk), &message_reader::on_discarded);
}

void message_reader::on_discarded() {
    if (m_discard_left > 0)
        discard_next_chunk();
    else
        read_header();
}

}  // namespace

void kova_server_core_set_request_message_header(__KOVA_MESSAGE_HEADER* header, uint16_t id, uint32_t length) {
    fill_header(header, id, KOVA_MESSAGE_TYPE_REQUEST, length);
}

void kova_server_core_set_notification_message_header(__KOVA_MESSAGE_HEADER* header, uint16_t id, uint32_t length) {
    fill_header(header, id, KOVA_MESSAGE_TYPE_NOTIFICATION, length);
}

void kova_server_core_set_response_message_header(__KOVA_MESSAGE_RESP_HEADER* header, uint16_t id, uint32_t length,
                                                  uint32_t status) {
    fill_header(header, id, KOVA_MESSAGE_TYPE_RESPONSE, length);
    // The status occupies the last header word, the one that request and notification headers
    // leave as reserved.
    header->message_status = status;
}

// make_unique of an array value-initializes it, so both header and body start zeroed.
kova_message::kova_message(size_t body_length)
    : data(std::make_unique<uint8_t[]>(KOVA_MESSAGE_HEADER_SIZE + body_length)),
      size(KOVA_MESSAGE_HEADER_SIZE + body_length) {}

std::string kova_message_header_text(const __KOVA_MESSAGE_HEADER& header) {
    // snprintf truncates the text to fit these 192 bytes.
    char text[192];
    snprintf(text, sizeof(text),
             "message_ver: %u, message_id: %u, message_type: %u, message_seqnum: %u, message_length:%u, "
             "message_reserved: %u",
             header.message_ver, header.message_id, header.message_type, header.message_seqnum,
             header.message_length, header.message_reserved);
    return text;
}

void kova_read_messages(std::shared_ptr<kova_receive_buffer> buffer, kova_read_exact_function read,
                        kova_message_reader_handlers handlers) {
    // The capacity must cover the header, because body_capacity subtracts 20 from the size and
    // would wrap around for a smaller buffer.
    if (!buffer || buffer->capacity() < KOVA_MESSAGE_HEADER_SIZE || !read) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "no receive buffer of at least %zu bytes or no read",
                 KOVA_MESSAGE_HEADER_SIZE);
        if (handlers.on_error) handlers.on_error(boost::asio::error::invalid_argument);
        return;
    }
    // The temporary shared pointer dies as soon as read_header returns; from then on, only the
    // pending read's captured self keeps the reader alive.
    std::make_shared<message_reader>(std::move(buffer), std::move(read), std::move(handlers))->read_header();
}
