// The device's side of a control or data connection for tests: listens on
// loopback, accepts the server's connection, sends framed messages and reads
// whole messages back with a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kova_server_core_message.h"

namespace kova_test {

struct received_message {
    __KOVA_MESSAGE_HEADER header;
    std::vector<uint8_t> body;
};

class device_peer {
public:
    device_peer();  // listens on a free loopback port
    ~device_peer();
    device_peer(const device_peer&) = delete;
    device_peer& operator=(const device_peer&) = delete;

    uint16_t port() const { return m_port; }
    bool accept(std::chrono::milliseconds timeout);
    bool connected() const { return m_connection >= 0; }
    void close_connection();

    void send(uint32_t version, uint16_t id, uint16_t type, const void* body, uint32_t length);
    // Raw bytes, for a message sent in parts.
    void send_bytes(const void* data, size_t length);
    // One whole message: header and body.
    static std::vector<uint8_t> frame(uint32_t version, uint16_t id, uint16_t type, const void* body, uint32_t length);
    void send_request(uint16_t id, const void* body = nullptr, uint32_t length = 0, uint32_t version = KOVA_MESSAGE_VERSION);
    // The next whole message, or nothing when none arrives within `timeout`.
    std::optional<received_message> receive(std::chrono::milliseconds timeout);
    // The next message with this id, skipping others (keep-alives, say).
    std::optional<received_message> receive_id(uint16_t id, std::chrono::milliseconds timeout);

private:
    bool read_exact(void* data, size_t length, std::chrono::steady_clock::time_point deadline);

    int m_listener = -1;
    int m_connection = -1;
    uint16_t m_port = 0;
};

}  // namespace kova_test
