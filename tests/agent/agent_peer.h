// The agent's side of the agent channel for tests: a raw loopback client
// that sends framed messages and reads whole messages back with a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "device_peer.h"

namespace kova_test {

class agent_peer {
public:
    agent_peer() = default;
    ~agent_peer();
    agent_peer(const agent_peer&) = delete;
    agent_peer& operator=(const agent_peer&) = delete;

    // Connects to 127.0.0.1:port, retrying until the listener is up or `timeout` passes.
    bool connect(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();

    void send(uint16_t id, uint16_t type, const void* body = nullptr, uint32_t length = 0);
    void send_bytes(const void* data, size_t length);
    // The next whole message, or nothing when none arrives within `timeout`.
    std::optional<received_message> receive(std::chrono::milliseconds timeout);
    // True when the server closes the connection within `timeout` (no message arrives first).
    bool closed_by_server(std::chrono::milliseconds timeout);

private:
    bool read_exact(void* data, size_t length, std::chrono::steady_clock::time_point deadline, bool* eof);

    int m_socket = -1;
};

// The uuid field of a client information record holding `uuid`.
std::vector<uint8_t> uuid_field(const std::u16string& uuid);

}  // namespace kova_test
