// The client side of the multiplexer protocol for the simulator's tests,
// written apart from the simulator: raw sockets, requests as literal XML,
// answers read with pugixml directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace usbmux_sim_test {

using namespace std::chrono_literals;

// One dictionary entry of a received property list, in wire order.
struct plist_entry {
    std::string key;
    std::string element;  // "string", "integer", "dict", ...
    std::string text;     // the element's text (empty for containers)
    std::vector<plist_entry> children;  // of a dict value
};

struct mux_packet {
    uint32_t length = 0;
    uint32_t version = 0;
    uint32_t type = 0;
    uint32_t tag = 0;
    std::string payload;
    std::vector<plist_entry> dict;  // the top dictionary, when the payload is one
};

// "K1,K2,..." of the entries.
std::string keys_of(const std::vector<plist_entry>& entries);
// The entry named `key`, or null.
const plist_entry* entry_of(const std::vector<plist_entry>& entries, const std::string& key);

// A request dictionary as the server's XML writer emits it: declaration,
// Apple document type, plist root, one tab per level. Each value is a whole
// element, e.g. "<integer>1</integer>"; keys go in the order given.
std::string request_xml(const std::vector<std::pair<std::string, std::string>>& entries);
std::string listen_xml();
std::string connect_xml(int64_t device_id, int64_t port_number);

// The two bytes of a port exchanged, as the client sends PortNumber.
uint16_t swapped(uint16_t port);

enum class io { ok, eof, timeout, error };

class mux_client {
public:
    mux_client() = default;
    ~mux_client();
    mux_client(const mux_client&) = delete;
    mux_client& operator=(const mux_client&) = delete;

    bool connect(const std::string& path);
    int fd() const { return m_fd; }
    void close();

    bool send_raw(const std::string& bytes);
    bool send(uint32_t tag, const std::string& xml, uint32_t version = 1, uint32_t type = 8);
    // Reads one packet; its payload is parsed when it is a dictionary plist.
    io read(mux_packet* packet, std::chrono::milliseconds timeout = 5000ms);
    // Reads exactly `size` raw bytes (tunnel data).
    io read_bytes(std::string* bytes, size_t size, std::chrono::milliseconds timeout = 5000ms);
    // Waits for the end of the stream, collecting what arrives before it.
    io read_to_eof(std::string* bytes, std::chrono::milliseconds timeout = 5000ms);

private:
    int m_fd = -1;
};

// A TCP listener on 127.0.0.1 at a port the kernel chooses: the device app.
class tcp_device {
public:
    tcp_device();
    ~tcp_device();
    tcp_device(const tcp_device&) = delete;
    tcp_device& operator=(const tcp_device&) = delete;
    uint16_t port() const { return m_port; }
    // One accepted connection (owned by the caller), or -1 after `timeout`.
    int accept(std::chrono::milliseconds timeout = 5000ms);

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A port on 127.0.0.1 that is bound but not listening, so that a connect to
// it is refused for as long as this object lives.
class refused_port {
public:
    refused_port();
    ~refused_port();
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Socket helpers for accepted device connections.
bool write_all(int fd, const std::string& bytes);
io read_exact(int fd, std::string* bytes, size_t size, std::chrono::milliseconds timeout);
io read_to_eof(int fd, std::string* bytes, std::chrono::milliseconds timeout);

// Collects the simulator's log lines for the tests to search.
class log_capture {
public:
    void add(const std::string& line);
    std::vector<std::string> lines() const;
    // True once a line holding every one of `parts` has arrived.
    bool wait_for(const std::vector<std::string>& parts, std::chrono::milliseconds timeout = 5000ms) const;
    bool contains(const std::vector<std::string>& parts) const;
    std::string text() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace usbmux_sim_test
