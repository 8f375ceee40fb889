// Packets of the USB multiplexing daemon's protocol:
//
//   0       4         8              12    16
//   +-------+---------+--------------+-----+---------------------------+
//   |length | version | message type | tag | payload (length - 16)     |
//   +-------+---------+--------------+-----+---------------------------+
//   little-endian u32s; length counts the header; type 8 carries an XML
//   property list, type 1 a 4-byte result number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/system/error_code.hpp>

#include "kova_server_core_message.h"

enum : uint32_t {
    KOVA_USBMUX_VERSION = 1,
    KOVA_USBMUX_MESSAGE_TYPE_RESULT = 1,
    KOVA_USBMUX_MESSAGE_TYPE_PLIST = 8,
};

enum : uint32_t {
    KOVA_USBMUX_RESULT_OK = 0,
    KOVA_USBMUX_RESULT_BADDEV = 2,
    KOVA_USBMUX_RESULT_CONNREFUSED = 3,
    KOVA_USBMUX_RESULT_DEVICE_NOT_WORKING = 10001,
    KOVA_USBMUX_RESULT_USB_FATAL = 10002,
};

constexpr size_t KOVA_USBMUX_HEADER_SIZE = 16;
// Largest payload a request's answer or a listen packet may have: refuses a
// length that would make the server allocate and wait for gigabytes. Longer
// listen packets are read in chunks and discarded.
constexpr size_t KOVA_USBMUX_MAX_PAYLOAD = 1024 * 1024;
// The chunk in which the listen reader discards an over-long payload.
constexpr size_t KOVA_USBMUX_DISCARD_CHUNK = 64 * 1024;

#pragma pack(push, 1)
struct __USBMUX_HEADER {
    uint32_t length;  // header included
    uint32_t version;
    uint32_t message_type;
    uint32_t tag;
};
#pragma pack(pop)
static_assert(sizeof(__USBMUX_HEADER) == KOVA_USBMUX_HEADER_SIZE, "usbmux header is 16 bytes");

// The header's 16 bytes as sent, and a received header in the machine's order.
__USBMUX_HEADER kova_usbmux_header_to_wire(const __USBMUX_HEADER& header);
__USBMUX_HEADER kova_usbmux_header_from_wire(const void* bytes);

// Which read of a packet failed.
enum class kova_usbmux_read_stage { header, payload };

struct kova_usbmux_reader_handlers {
    // Called with each whole packet (header in the machine's order); the
    // payload stays valid only until it returns. The next header is read only
    // after it returns.
    std::function<void(const __USBMUX_HEADER& header, const uint8_t* payload, size_t size)> dispatch;
    // Called once with the error that ended the reading.
    std::function<void(const boost::system::error_code& error, kova_usbmux_read_stage stage)> on_error;
};

// Takes packets off a stream, strictly one after the other: header, payload,
// dispatch, next header. A header whose length is below 16 is dropped with a
// log line; a payload over KOVA_USBMUX_MAX_PAYLOAD is read in chunks and
// discarded with a log line, so the stream stays aligned. Everything the
// read function and the handlers capture is held until the reading ends.
void kova_read_usbmux_packets(kova_read_exact_function read, kova_usbmux_reader_handlers handlers);
