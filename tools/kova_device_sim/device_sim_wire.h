// Socket I/O of the simulator: blocking POSIX sockets on 127.0.0.1 and the
// 20-byte message framing. Nothing here is shared with the server core, so
// that the simulator checks the server's framing from the outside.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kova_server_core_message.h"
#include "kova_tool_socket.h"

// Largest body the simulator reads; a longer one means a broken stream.
constexpr uint32_t KOVA_DEVICE_SIM_MAX_BODY = 64u << 20;

enum : int {
    KOVA_DEVICE_SIM_IO_OK = KOVA_TOOL_IO_OK,
    KOVA_DEVICE_SIM_IO_CLOSED = KOVA_TOOL_IO_CLOSED,  // the peer closed (or reset) between messages
    KOVA_DEVICE_SIM_IO_TIMEOUT = 2,                   // accept: deadline passed or cancelled
    KOVA_DEVICE_SIM_IO_ERROR = KOVA_TOOL_IO_ERROR,
};

// An owned socket descriptor, closed on destruction.
using device_sim_fd = kova_tool_fd;

struct device_sim_message {
    __KOVA_MESSAGE_HEADER header{};
    std::vector<uint8_t> body;
};

// Listens on 127.0.0.1:`port` (0: a free port); reports the bound port.
int kova_device_sim_listen(uint16_t port, device_sim_fd* listener, uint16_t* bound_port, std::string* error);

// Waits for one connection until `deadline`, or until `*cancel` turns true.
int kova_device_sim_accept(int listener, std::chrono::steady_clock::time_point deadline,
                           const std::atomic<bool>* cancel, device_sim_fd* connection, std::string* error);

// Reads exactly `size` bytes. CLOSED only when the peer closed before the
// first byte; a close in the middle is an ERROR.
inline int kova_device_sim_read_exact(int fd, void* data, size_t size, std::string* error) {
    return kova_tool_read_exact(fd, data, size, error);
}

// Reads one message; a body longer than KOVA_DEVICE_SIM_MAX_BODY is an ERROR
// and nothing of it is read.
int kova_device_sim_read_message(int fd, device_sim_message* message, std::string* error);

// Writes all bytes (no SIGPIPE on a closed peer).
inline int kova_device_sim_write_all(int fd, const void* data, size_t size, std::string* error) {
    return kova_tool_write_all(fd, data, size, error);
}

// The whole message, header and body, as one buffer.
std::vector<uint8_t> kova_device_sim_build_message(uint32_t version, uint16_t id, uint16_t type, uint32_t seqnum,
                                                   const void* body, size_t size);

// Builds and writes a message in one write, so that messages never interleave.
int kova_device_sim_send_message(int fd, uint32_t version, uint16_t id, uint16_t type, const void* body,
                                 size_t size, std::string* error);

// Half-closes or closes a connection so that a thread blocked in a read on
// it returns; the descriptor stays valid until its owner resets it.
void kova_device_sim_shutdown(int fd, bool read_side_too);
