#include "kova_usbmux_packet.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/endian/conversion.hpp>

#include "kova_logger.h"

using boost::endian::little_to_native;
using boost::endian::native_to_little;

__USBMUX_HEADER kova_usbmux_header_to_wire(const __USBMUX_HEADER& header) {
    return {native_to_little(header.length), native_to_little(header.version), native_to_little(header.message_type),
            native_to_little(header.tag)};
}

__USBMUX_HEADER kova_usbmux_header_from_wire(const void* bytes) {
    __USBMUX_HEADER wire;
    std::memcpy(&wire, bytes, sizeof(wire));
    return {little_to_native(wire.length), little_to_native(wire.version), little_to_native(wire.message_type),
            little_to_native(wire.tag)};
}

namespace {

// One connection's reading chain, in the shape of the framed-message reader:
// every pending read holds it, so its buffers and the handlers live exactly
// as long as the chain does.
class usbmux_reader : public std::enable_shared_from_this<usbmux_reader> {
public:
    usbmux_reader(kova_read_exact_function read, kova_usbmux_reader_handlers handlers)
        : m_read(std::move(read)), m_handlers(std::move(handlers)) {}

    void read_header() {
        read_then(boost::asio::buffer(m_header_bytes), kova_usbmux_read_stage::header, &usbmux_reader::on_header);
    }

private:
    using step = void (usbmux_reader::*)();

    void on_header();
    void on_payload();
    void discard_next_chunk();
    void on_discarded();
    void read_then(boost::asio::mutable_buffer target, kova_usbmux_read_stage stage, step next);

    kova_read_exact_function m_read;
    kova_usbmux_reader_handlers m_handlers;
    uint8_t m_header_bytes[KOVA_USBMUX_HEADER_SIZE] = {};
    __USBMUX_HEADER m_header = {};
    // Sized to each payload, at most KOVA_USBMUX_MAX_PAYLOAD (or one discard chunk).
    std::vector<uint8_t> m_payload;
    size_t m_discard_left = 0;
};

// The read function completes asynchronously (as every asio read does), so
// each step returns before the next one runs and the stack never grows.
void usbmux_reader::read_then(boost::asio::mutable_buffer target, kova_usbmux_read_stage stage, step next) {
    auto self = shared_from_this();
    size_t expected = target.size();
    m_read(target, [self, expected, stage, next](const boost::system::error_code& error, size_t transferred) {
        if (!error && transferred == expected) return ((*self).*next)();
        // A short read without an error would leave the stream misaligned: it ends the reading too.
        boost::system::error_code reason = error ? error : boost::system::error_code(boost::asio::error::eof);
        if (self->m_handlers.on_error) self->m_handlers.on_error(reason, stage);
    });
}

void usbmux_reader::on_header() {
    m_header = kova_usbmux_header_from_wire(m_header_bytes);
    if (m_header.length < KOVA_USBMUX_HEADER_SIZE) {
        // Nothing follows such a header; the next packet starts right after it.
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX,
                 "usbmux packet length %u is below the header size, dropped", m_header.length);
        read_header();
        return;
    }
    const size_t payload_length = m_header.length - KOVA_USBMUX_HEADER_SIZE;
    if (payload_length > KOVA_USBMUX_MAX_PAYLOAD) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX,
                 "usbmux payload of %zu bytes exceeds the %zu-byte limit, discarded (message type: %d)", payload_length,
                 KOVA_USBMUX_MAX_PAYLOAD, m_header.message_type);
        m_discard_left = payload_length;
        discard_next_chunk();
        return;
    }
    m_payload.resize(payload_length);
    read_then(boost::asio::buffer(m_payload), kova_usbmux_read_stage::payload, &usbmux_reader::on_payload);
}

void usbmux_reader::on_payload() {
    if (m_handlers.dispatch) m_handlers.dispatch(m_header, m_payload.data(), m_payload.size());
    read_header();
}

void usbmux_reader::discard_next_chunk() {
    const size_t chunk = std::min(m_discard_left, KOVA_USBMUX_DISCARD_CHUNK);
    m_discard_left -= chunk;
    m_payload.resize(chunk);
    read_then(boost::asio::buffer(m_payload), kova_usbmux_read_stage::payload, &usbmux_reader::on_discarded);
}

void usbmux_reader::on_discarded() {
    if (m_discard_left > 0)
        discard_next_chunk();
    else
        read_header();
}

}  // namespace

void kova_read_usbmux_packets(kova_read_exact_function read, kova_usbmux_reader_handlers handlers) {
    if (!read) {
        if (handlers.on_error) handlers.on_error(boost::asio::error::invalid_argument, kova_usbmux_read_stage::header);
        return;
    }
    std::make_shared<usbmux_reader>(std::move(read), std::move(handlers))->read_header();
}
