#include "usbmux_sim_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <thread>

namespace usbmux_sim_test {

namespace {

using clock_type = std::chrono::steady_clock;

// Milliseconds until the deadline, clamped at zero. poll treats a negative timeout as waiting
// forever, so a deadline that has passed must become 0, which is an immediate check.
int remaining_ms(clock_type::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is readable; false at the deadline.
bool wait_readable(int fd, clock_type::time_point deadline) {
    // The remaining time is recomputed on each pass, so a poll interrupted by a signal (EINTR)
    // resumes with what is left rather than the full timeout. Readiness also counts hang-up or
    // error, which the following recv then reports.
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Fills exactly `size` bytes before the deadline, with one recv per readiness. A peer that closes
// before any byte arrives gives eof, and one that closes after a partial read gives error, since
// the unit was cut short. A connection reset is treated like a close.
io read_exact_until(int fd, char* data, size_t size, clock_type::time_point deadline) {
    size_t done = 0;
    while (done < size) {
        if (!wait_readable(fd, deadline)) return io::timeout;
        const ssize_t got = ::recv(fd, data + done, size - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 || errno == ECONNRESET) return done == 0 ? io::eof : io::error;
        return io::error;
    }
    return io::ok;
}

// Little-endian decode with the first byte least significant: bytes 18,0,0,0 give 18.
uint32_t get_u32(const char* in) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(in);
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Appends the four bytes low byte first, the inverse of get_u32: 116 appends 116,0,0,0.
void put_u32(std::string* out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>((value >> shift) & 0xff));
}

// Walks each <key> of a plist dict in document order and takes the node right after it as its
// value. A nested <dict> is read recursively into children, while any other element keeps only its
// text, so array contents are not broken out.
std::vector<plist_entry> dict_entries(pugi::xml_node dict) {
    std::vector<plist_entry> entries;
    for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key")) {
        plist_entry entry;
        entry.key = key.text().get();
        pugi::xml_node value = key.next_sibling();
        entry.element = value.name();
        if (entry.element == "dict")
            entry.children = dict_entries(value);
        else
            entry.text = value.text().get();
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace

// Comma-joined keys in entry order, e.g. "DeviceID,MessageType"; empty when there are no entries.
std::string keys_of(const std::vector<plist_entry>& entries) {
    std::string keys;
    for (const plist_entry& entry : entries) keys += (keys.empty() ? "" : ",") + entry.key;
    return keys;
}

// Linear search returning the first entry with that key. The pointer is into `entries` and is only
// good while that vector is unchanged.
const plist_entry* entry_of(const std::vector<plist_entry>& entries, const std::string& key) {
    for (const plist_entry& entry : entries)
        if (entry.key == key) return &entry;
    return nullptr;
}

std::string request_xml(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n\t<dict>\n";
    // Keys and values are pasted in verbatim with no escaping, so each value must already be a
    // complete element and each key plain text.
    for (const auto& [key, value] : entries) xml += "\t\t<key>" + key + "</key>\n\t\t" + value + "\n";
    return xml + "\t</dict>\n</plist>\n";
}

std::string listen_xml() {
    return request_xml({{"BundleID", "<string>com.corvane.kova_server_core</string>"},
                        {"ClientVersionString", "<string>client verstion string</string>"},
                        {"MessageType", "<string>Listen</string>"},
                        {"ProgName", "<string>Kovalink</string>"}});
}

// Numbers are written in decimal. The port is sent as given, so a caller wanting the exchanged
// byte order passes swapped(port).
std::string connect_xml(int64_t device_id, int64_t port_number) {
    return request_xml({{"BundleID", "<string>com.corvane.kova_server_core</string>"},
                        {"ClientVersionString", "<string>client verstion string</string>"},
                        {"DeviceID", "<integer>" + std::to_string(device_id) + "</integer>"},
                        {"MessageType", "<string>Connect</string>"},
                        {"PortNumber", "<integer>" + std::to_string(port_number) + "</integer>"},
                        {"ProgName", "<string>Kovalink</string>"}});
}

// Exchanges the two bytes: 51112 (0xC7A8) becomes 43207 (0xA8C7), and applying it twice gives the
// port back.
uint16_t swapped(uint16_t port) { return static_cast<uint16_t>((port >> 8) | ((port & 0xff) << 8)); }

mux_client::~mux_client() { close(); }

// Any earlier socket is closed first, so one client can reconnect. The path must leave room for
// the terminating zero in sun_path, which the zero-initialised address supplies.
bool mux_client::connect(const std::string& path) {
    close();
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void mux_client::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool mux_client::send_raw(const std::string& bytes) { return write_all(m_fd, bytes); }

// Header fields are little-endian, and the length counts the 16 header bytes too: a 100-byte XML
// body gives length 116.
bool mux_client::send(uint32_t tag, const std::string& xml, uint32_t version, uint32_t type) {
    std::string packet;
    put_u32(&packet, static_cast<uint32_t>(16 + xml.size()));
    put_u32(&packet, version);
    put_u32(&packet, type);
    put_u32(&packet, tag);
    return send_raw(packet + xml);
}

// One deadline covers header and body together.
io mux_client::read(mux_packet* packet, std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    char header[16];
    const io status = read_exact_until(m_fd, header, sizeof header, deadline);
    if (status != io::ok) return status;
    *packet = mux_packet();
    packet->length = get_u32(header);
    packet->version = get_u32(header + 4);
    packet->type = get_u32(header + 8);
    packet->tag = get_u32(header + 12);
    // Lengths under 16 cannot hold the header, and those over 1 MiB (1048576) are refused before
    // any allocation.
    if (packet->length < 16 || packet->length > (1u << 20)) return io::error;
    packet->payload.resize(packet->length - 16);
    if (!packet->payload.empty()) {
        const io body = read_exact_until(m_fd, &packet->payload[0], packet->payload.size(), deadline);
        // Eof after a header means a truncated packet, so it becomes error; a timeout passes
        // through unchanged.
        if (body != io::ok) return body == io::eof ? io::error : body;
    }
    pugi::xml_document document;
    // A payload that is not XML or lacks plist/dict still returns ok with dict left empty, and
    // only the raw payload is then meaningful.
    if (document.load_buffer(packet->payload.data(), packet->payload.size())) {
        pugi::xml_node dict = document.child("plist").child("dict");
        if (dict) packet->dict = dict_entries(dict);
    }
    return io::ok;
}

io mux_client::read_bytes(std::string* bytes, size_t size, std::chrono::milliseconds timeout) {
    return read_exact(m_fd, bytes, size, timeout);
}

io mux_client::read_to_eof(std::string* bytes, std::chrono::milliseconds timeout) {
    return usbmux_sim_test::read_to_eof(m_fd, bytes, timeout);
}

// Binding port 0 lets the kernel pick a free port, which getsockname reads back, and up to 8
// connections may wait to be accepted. If any step fails, m_port stays 0.
tcp_device::tcp_device() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(m_fd, 8) < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return;
    m_port = ntohs(address.sin_port);
}

tcp_device::~tcp_device() {
    if (m_fd >= 0) ::close(m_fd);
}

// Returns -1 once the timeout passes with nothing pending.
int tcp_device::accept(std::chrono::milliseconds timeout) {
    if (!wait_readable(m_fd, clock_type::now() + timeout)) return -1;
    return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The socket is bound but never listening, so connects to the port are refused. Holding the bind
// keeps the kernel from handing the port to anything else while this object lives.
refused_port::refused_port() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return;
    m_port = ntohs(address.sin_port);
}

refused_port::~refused_port() {
    if (m_fd >= 0) ::close(m_fd);
}

// MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE. A
// return of zero is also taken as failure, so the loop cannot spin.
bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// The buffer is sized and zero-filled up front, and a zero size succeeds without touching the
// socket. On failure the string keeps its full size, with only the received prefix filled.
io read_exact(int fd, std::string* bytes, size_t size, std::chrono::milliseconds timeout) {
    bytes->assign(size, '\0');
    if (size == 0) return io::ok;
    return read_exact_until(fd, &(*bytes)[0], size, clock_type::now() + timeout);
}

// Collects everything until the peer closes, and a close or reset gives eof. On timeout the bytes
// received so far stay in `bytes`, but the result is timeout.
io read_to_eof(int fd, std::string* bytes, std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    bytes->clear();
    char buffer[65536];
    for (;;) {
        if (!wait_readable(fd, deadline)) return io::timeout;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            bytes->append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got == 0 || errno == ECONNRESET ? io::eof : io::error;
    }
}

// Each call appends under the mutex, so a logging thread and the test thread can use the capture
// together.
void log_capture::add(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
}

// Returns a copy so that callers can search without holding the lock.
std::vector<std::string> log_capture::lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

// Each line is tested on its own: every part must occur in that same line. An empty `parts`
// matches as soon as any line exists.
bool log_capture::contains(const std::vector<std::string>& parts) const {
    for (const std::string& line : lines()) {
        bool all = true;
        for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// The check comes before the deadline test, so a zero timeout still looks once, and a line
// arriving just before the deadline is still found.
bool log_capture::wait_for(const std::vector<std::string>& parts, std::chrono::milliseconds timeout) const {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        if (contains(parts)) return true;
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Each line is followed by a newline.
std::string log_capture::text() const {
    std::string text;
    for (const std::string& line : lines()) text += line + "\n";
    return text;
}

}  // namespace usbmux_sim_test
