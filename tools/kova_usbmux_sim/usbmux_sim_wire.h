// Sockets and packets of the multiplexer simulator: the 16-byte packet
// header, blocking reads and writes, the local listening socket and the TCP
// connection to a device port on 127.0.0.1.
//
// Packet (all integers little-endian, no padding):
//
//   0        4         8              12     16
//   +--------+---------+--------------+------+----------------------+
//   | length | version | message type | tag  | payload (length - 16) |
//   +--------+---------+--------------+------+----------------------+
//
// length counts the header too; type 8 carries an XML property list; the
// daemon answers a request with the request's tag.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kova_tool_socket.h"

constexpr size_t KOVA_USBMUX_SIM_HEADER_SIZE = 16;
constexpr uint32_t KOVA_USBMUX_SIM_VERSION = 1;
constexpr uint32_t KOVA_USBMUX_SIM_TYPE_RESULT = 1;
constexpr uint32_t KOVA_USBMUX_SIM_TYPE_PLIST = 8;
// Requests are a few hundred bytes; a larger length means a broken stream.
constexpr uint32_t KOVA_USBMUX_SIM_MAX_PACKET = 1u << 20;

enum : int {
    KOVA_USBMUX_SIM_IO_OK = KOVA_TOOL_IO_OK,
    KOVA_USBMUX_SIM_IO_CLOSED = KOVA_TOOL_IO_CLOSED,  // the peer closed (or reset) before the first byte
    KOVA_USBMUX_SIM_IO_ERROR = KOVA_TOOL_IO_ERROR,
};

struct usbmux_sim_header {
    uint32_t length = 0;
    uint32_t version = 0;
    uint32_t type = 0;
    uint32_t tag = 0;
};

// An owned descriptor, closed on destruction.
using usbmux_sim_fd = kova_tool_fd;

void kova_usbmux_sim_encode_header(const usbmux_sim_header& header, uint8_t out[KOVA_USBMUX_SIM_HEADER_SIZE]);
usbmux_sim_header kova_usbmux_sim_decode_header(const uint8_t in[KOVA_USBMUX_SIM_HEADER_SIZE]);

// Header (length = 16 + payload size, version 1) and payload as one buffer.
std::vector<uint8_t> kova_usbmux_sim_build_packet(uint32_t type, uint32_t tag, const std::string& payload);

// Reads exactly `size` bytes. CLOSED only when the peer closed before the
// first byte; a close in the middle is an ERROR with the counts in `error`.
inline int kova_usbmux_sim_read_exact(int fd, void* data, size_t size, std::string* error) {
    return kova_tool_read_exact(fd, data, size, error);
}

// Writes all bytes; no SIGPIPE on a closed peer.
inline int kova_usbmux_sim_write_all(int fd, const void* data, size_t size, std::string* error) {
    return kova_tool_write_all(fd, data, size, error);
}

// Binds and listens on the local stream socket `path`. A socket file left
// there by a dead process is removed first; a live server there, or a file
// that is not a socket, is an error. The listener is non-blocking.
int kova_usbmux_sim_listen_unix(const std::string& path, usbmux_sim_fd* listener, std::string* error);

// Connects to 127.0.0.1:`port` within `timeout`. On failure returns -1 with
// the system error number (ETIMEDOUT for the timeout) in `error_number`.
int kova_usbmux_sim_connect_tcp(uint16_t port, std::chrono::milliseconds timeout, usbmux_sim_fd* connection,
                                int* error_number);

// Makes blocking reads and writes on `fd` return, so that the thread owning
// it can finish; the descriptor stays valid until its owner closes it.
void kova_usbmux_sim_shutdown(int fd);
