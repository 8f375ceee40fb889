// A minimal proc-channel peer for tests: connects over TCP, sends framed
// requests and reads whole messages with a deadline. Blocking and
// single-threaded; one object per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kova_server_core_message.h"

namespace kova_test {

struct proc_message {
    __KOVA_MESSAGE_HEADER header = {};
    std::vector<uint8_t> body;

    uint32_t status() const { return header.message_reserved; }
};

class proc_channel_client {
public:
    proc_channel_client() = default;
    ~proc_channel_client();
    proc_channel_client(const proc_channel_client&) = delete;
    proc_channel_client& operator=(const proc_channel_client&) = delete;

    // Connects to address:port (IPv4 text); false when refused or not answered within the timeout.
    bool connect(const std::string& address, uint16_t port,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    void close();
    bool is_open() const { return m_fd >= 0; }

    // Sends raw bytes; false on error.
    bool send_bytes(const void* data, size_t size);
    // Sends a request (type 0) with the next sequence number, which it returns (0 on a send error).
    uint32_t send_request(uint16_t id, const std::vector<uint8_t>& body);
    // The next whole message, or none when the deadline passes or the peer closes.
    std::optional<proc_message> read_message(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Sends a request and returns its response; notifications that arrive in
    // between are kept for next_notification().
    std::optional<proc_message> request(uint16_t id, const std::vector<uint8_t>& body,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // The oldest notification received so far or within the timeout.
    std::optional<proc_message> next_notification(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // True when the peer closes the connection within the timeout (data before that is dropped).
    bool wait_closed(std::chrono::milliseconds timeout);

private:
    bool read_exact(uint8_t* data, size_t size, std::chrono::steady_clock::time_point deadline);

    int m_fd = -1;
    uint32_t m_seqnum = 1;
    std::vector<proc_message> m_notifications;
};

// A request header written field by field, so that the client needs none of
// the system's own framing code.
__KOVA_MESSAGE_HEADER proc_request_header(uint16_t id, uint32_t seqnum, uint32_t body_length);

// Request bodies: a display name as 256 UTF-16 units, NUL-padded, then the
// little-endian values given.
std::vector<uint8_t> proc_name_body(const std::string& display_name);
std::vector<uint8_t> proc_name_body(const std::string& display_name, uint32_t value);
std::vector<uint8_t> proc_start_capture_body(const std::string& display_name, uint32_t filemap_id, int16_t frame_rate);
std::vector<uint8_t> proc_display_settings_body(const std::string& display_name, int32_t width, int32_t height);

}  // namespace kova_test
