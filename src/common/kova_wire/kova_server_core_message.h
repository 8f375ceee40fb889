// Framed messages: a 20-byte header and the body whose length it gives. The
// same framing runs on the device, agent and proc channels.
//
//   0        4      6        8          12         16          20
//   +--------+------+--------+----------+----------+-----------+------
//   | ver=13 |  id  |  type  |  seqnum  |  length  | reserved/ | body (length bytes)
//   |        |      |        |          |          |  status   |
//   +--------+------+--------+----------+----------+-----------+------
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wire records are little-endian and used in place");

constexpr uint32_t KOVA_MESSAGE_VERSION = 13;

enum __KOVA_MESSAGE_TYPE : uint16_t {
    KOVA_MESSAGE_TYPE_REQUEST = 0,
    KOVA_MESSAGE_TYPE_RESPONSE = 1,
    KOVA_MESSAGE_TYPE_NOTIFICATION = 2,
    KOVA_MESSAGE_TYPE_DATA = 3,
};

#pragma pack(push, 1)
struct __KOVA_MESSAGE_HEADER {
    uint32_t message_ver;
    uint16_t message_id;
    uint16_t message_type;
    uint32_t message_seqnum;
    uint32_t message_length;
    uint32_t message_reserved;
};

struct __KOVA_MESSAGE_RESP_HEADER {
    uint32_t message_ver;
    uint16_t message_id;
    uint16_t message_type;
    uint32_t message_seqnum;
    uint32_t message_length;
    uint32_t message_status;
};
#pragma pack(pop)
static_assert(sizeof(__KOVA_MESSAGE_HEADER) == 20, "header is 20 bytes");
static_assert(sizeof(__KOVA_MESSAGE_RESP_HEADER) == 20, "response header is 20 bytes");

constexpr size_t KOVA_MESSAGE_HEADER_SIZE = sizeof(__KOVA_MESSAGE_HEADER);

// Each fills version, id, type and length of a zeroed header; none touches the seqnum.
void kova_server_core_set_request_message_header(__KOVA_MESSAGE_HEADER* header, uint16_t id, uint32_t length);
void kova_server_core_set_notification_message_header(__KOVA_MESSAGE_HEADER* header, uint16_t id, uint32_t length);
void kova_server_core_set_response_message_header(__KOVA_MESSAGE_RESP_HEADER* header, uint16_t id, uint32_t length,
                                                  uint32_t status);

// One message as a single zeroed heap array of 20 + body_length bytes, the
// form every sender hands whole to its socket.
struct kova_message {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;

    explicit kova_message(size_t body_length);
    __KOVA_MESSAGE_HEADER* header() { return reinterpret_cast<__KOVA_MESSAGE_HEADER*>(data.get()); }
    __KOVA_MESSAGE_RESP_HEADER* resp_header() { return reinterpret_cast<__KOVA_MESSAGE_RESP_HEADER*>(data.get()); }
    uint8_t* body() { return data.get() + KOVA_MESSAGE_HEADER_SIZE; }
};

// "message_ver: %d, message_id: %d, ..." with all six header fields, for logs
// of unexpected messages.
std::string kova_message_header_text(const __KOVA_MESSAGE_HEADER& header);

// The receive buffer of one connection: the header, directly followed by room
// for the body.
class kova_receive_buffer {
public:
    explicit kova_receive_buffer(size_t capacity) : m_bytes(capacity, 0) {}
    uint8_t* data() { return m_bytes.data(); }
    size_t capacity() const { return m_bytes.size(); }
    size_t body_capacity() const { return m_bytes.size() - KOVA_MESSAGE_HEADER_SIZE; }
    const __KOVA_MESSAGE_HEADER& header() const { return *reinterpret_cast<const __KOVA_MESSAGE_HEADER*>(m_bytes.data()); }
    uint8_t* body() { return m_bytes.data() + KOVA_MESSAGE_HEADER_SIZE; }

private:
    std::vector<uint8_t> m_bytes;
};

// Reads exactly buffer.size() bytes, then calls the handler once.
using kova_read_exact_function = std::function<void(
    boost::asio::mutable_buffer buffer, std::function<void(const boost::system::error_code&, size_t)> handler)>;

struct kova_message_reader_handlers {
    // Called after each header arrives, before its body is read (may be empty).
    std::function<void(const __KOVA_MESSAGE_HEADER& header)> on_header;
    // Called with each whole message; the body stays valid only until it
    // returns. The next header is read only after it returns.
    std::function<void(const __KOVA_MESSAGE_HEADER& header, uint8_t* body)> dispatch;
    // Instead of dispatch, when set: a message whose answer comes later holds
    // the reading back, so that answers leave in the order of the requests.
    // The next header is read once `resume` was called, exactly once, on the
    // thread that runs the reads (now, or later from a completion there). The
    // body stays valid only until this handler returns.
    std::function<void(const __KOVA_MESSAGE_HEADER& header, uint8_t* body, std::function<void()> resume)>
        dispatch_held;
    // Called once with the error that ended the reading of this connection.
    std::function<void(const boost::system::error_code& error)> on_error;
};

// Takes messages off a stream, strictly one after the other: header, body,
// dispatch, next header. A body longer than the buffer's room is read and
// discarded, with a log line, so the stream stays aligned; that message is
// not dispatched. The buffer and everything the handlers capture are held
// until the reading ends.
void kova_read_messages(std::shared_ptr<kova_receive_buffer> buffer, kova_read_exact_function read,
                        kova_message_reader_handlers handlers);
