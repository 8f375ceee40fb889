/*
 * A test harness for the multiplexer client. It has wire helpers that write and read the 16-byte
 * header as four little-endian 32-bit words, and property-list builders written as plain text. A
 * fake daemon listens on a local socket; its accept thread reads each connection's first packet,
 * then either answers a Connect with a refusal itself or queues the connection for the test, which
 * takes it with next_connection. The queue, the refused descriptors and the answered requests are
 * shared under m_lock, and m_arrived wakes waiting tests. The simulator wrapper keeps the server's
 * log lines for counting, and the fixture methods wait on the core's state.
 */
#include "usbmux_test_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>


#include "Plist.hpp"
#include "kova_run_and_wait.h"
#include "usbmux_sim_script.h"

namespace kova_usbmux_test {
namespace {

// Bytes in every packet header: length, version, type and tag, each 4 bytes.
constexpr size_t kHeaderSize = 16;
// Largest payload the fake reads; a header declaring more makes read_packet give up instead of
// allocating it.
constexpr uint32_t kMaxTestPayload = 1024 * 1024;

// Appends the lowest byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void put_u32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Inverse of put_u32: rebuilds a value from four bytes, lowest first.
uint32_t get_u32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Polls before each recv so that all partial reads share one deadline; fails on timeout, poll
// error, a closed peer (recv 0) or a recv error.
bool read_exact(int fd, void* data, size_t length, std::chrono::steady_clock::time_point deadline) {
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t done = 0; done < length;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd event = {fd, POLLIN, 0};
        // The remaining time goes to poll in whole milliseconds; once it reaches zero the read
        // fails without polling.
        if (left.count() <= 0 || poll(&event, 1, static_cast<int>(left.count())) != 1) return false;
        ssize_t got = ::recv(fd, bytes + done, length - done, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Reads the header, then the payload, under one deadline; nullopt when either read fails or the
// payload is over the limit.
std::optional<mux_packet> read_packet(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t header[kHeaderSize];
    if (!read_exact(fd, header, sizeof(header), deadline)) return std::nullopt;
    mux_packet packet;
    packet.length = get_u32(header);
    packet.version = get_u32(header + 4);
    packet.type = get_u32(header + 8);
    packet.tag = get_u32(header + 12);
    // A length of 16 or less (even 8) reads no payload; subtracting before this check would wrap
    // around.
    if (packet.length > kHeaderSize) {
        if (packet.length - kHeaderSize > kMaxTestPayload) return std::nullopt;
        packet.payload.resize(packet.length - kHeaderSize);
        if (!read_exact(fd, packet.payload.data(), packet.payload.size(), deadline)) return std::nullopt;
    }
    try {
        // Only type 8 packets are decoded as property lists; other types keep just the raw
        // payload.
        if (packet.type == 8) Plist::readPlist(packet.payload.data(), packet.payload.size(), packet.dict);
    } catch (const std::exception&) {
        packet.dict.clear();  // the test looks at the raw payload then
    }
    return packet;
}

// Loops because send may write only part; MSG_NOSIGNAL turns a write to a closed peer into an
// error return instead of SIGPIPE.
bool write_all(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t written = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

// Shutting down before close makes the peer's blocked reads see the end; resetting to -1 makes a
// second call do nothing, as when close() is followed by the destructor.
void close_fd(int& fd) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
}

}  // namespace

// ---- packets and property lists

std::string mux_packet::string_value(const std::string& key) const {
    auto found = dict.find(key);
    // Absent keys and values of another type both give an empty string.
    if (found == dict.end() || found->second.type() != typeid(std::string)) return "";
    return boost::any_cast<std::string>(found->second);
}

int64_t mux_packet::integer_value(const std::string& key) const {
    auto found = dict.find(key);
    // Absent keys and non-integer values both give -1, so a stored -1 looks the same as a missing
    // key.
    if (found == dict.end() || found->second.type() != typeid(Plist::integer_type)) return -1;
    return boost::any_cast<Plist::integer_type>(found->second);
}

// The header is written exactly as given and never checked against the payload, which lets tests
// send wrong lengths on purpose.
std::string packet_bytes(uint32_t length, uint32_t version, uint32_t type, uint32_t tag, const std::string& payload) {
    std::string bytes;
    for (uint32_t value : {length, version, type, tag}) put_u32(bytes, value);
    return bytes + payload;
}

std::string plist_packet(uint32_t tag, const std::string& xml) {
    // Length is 16 plus the XML size; version 1 and type 8 mark a property-list packet.
    return packet_bytes(static_cast<uint32_t>(kHeaderSize + xml.size()), 1, 8, tag, xml);
}

std::string binary_result(uint32_t tag, uint32_t number) {
    std::string payload;
    put_u32(payload, number);
    // Version 0, type 1 and a 4-byte payload, so the packet is always 20 bytes long.
    return packet_bytes(static_cast<uint32_t>(kHeaderSize + payload.size()), 0, 1, tag, payload);
}

std::string plist_xml(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    // Each entry becomes a tab-indented key line followed by its element, exactly as the caller
    // wrote it.
    for (const auto& [key, element] : entries) xml += "\t<key>" + key + "</key>\n\t" + element + "\n";
    return xml + "</dict>\n</plist>\n";
}

std::string result_xml(int64_t number) {
    return plist_xml({{"MessageType", "<string>Result</string>"}, {"Number", "<integer>" + std::to_string(number) + "</integer>"}});
}

std::string attached_xml(uint32_t device_id, const std::optional<std::string>& serial, bool with_properties) {
    const std::string id = "<integer>" + std::to_string(device_id) + "</integer>";
    std::string properties = "<dict><key>DeviceID</key>" + id +
                             "<key>LocationID</key><integer>336592896</integer>"
                             "<key>ProductID</key><integer>4779</integer>";
    // Without a serial, the Properties dictionary has no SerialNumber key at all.
    if (serial) properties += "<key>SerialNumber</key><string>" + *serial + "</string>";
    properties += "</dict>";
    std::vector<std::pair<std::string, std::string>> entries = {{"DeviceID", id},
                                                                 {"MessageType", "<string>Attached</string>"}};
    // Properties is added last, after DeviceID and MessageType, keeping the keys in ascending
    // order.
    if (with_properties) entries.emplace_back("Properties", properties);
    return plist_xml(entries);
}

std::string detached_xml(uint32_t device_id) {
    return plist_xml({{"DeviceID", "<integer>" + std::to_string(device_id) + "</integer>"},
                      {"MessageType", "<string>Detached</string>"}});
}

// ---- fake daemon

fake_connection::~fake_connection() { close(); }

std::optional<mux_packet> fake_connection::read(std::chrono::milliseconds timeout) {
    // After close the descriptor is -1, so further reads return nullopt at once.
    return m_fd < 0 ? std::nullopt : read_packet(m_fd, timeout);
}

bool fake_connection::write(const std::string& bytes) { return m_fd >= 0 && write_all(m_fd, bytes); }

void fake_connection::close() { close_fd(m_fd); }

// The socket file is unlinked before bind, since a stale file at the path would make bind fail;
// the accept thread starts only after listen succeeds.
fake_muxd::fake_muxd(const std::string& path) : m_path(path) {
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating null byte that memcpy copies along with it.
    if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("fake_muxd: path too long");
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_listener, 16) != 0)
        throw std::runtime_error("fake_muxd: cannot listen at " + path);
    m_thread = std::thread([this] { accept_loop(); });
}

fake_muxd::~fake_muxd() {
    // Setting the flag and joining first means the accept thread no longer touches the listener or
    // the queues when they are torn down below.
    m_stop = true;
    m_thread.join();
    close_fd(m_listener);
    ::unlink(m_path.c_str());
    std::lock_guard<std::mutex> lock(m_lock);
    for (int& fd : m_auto_fds) close_fd(fd);
    // Connections the test never took are destroyed here, which closes their descriptors.
    m_waiting.clear();
}

void fake_muxd::accept_loop() {
    while (!m_stop) {
        pollfd event = {m_listener, POLLIN, 0};
        // The 50 ms poll timeout is what lets the loop notice m_stop without a connection
        // arriving.
        if (poll(&event, 1, 50) != 1) continue;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        // serve runs on the accept thread, so a client slow to send its first packet holds up
        // later accepts for up to 5 s.
        if (fd >= 0) serve(fd);
    }
}

void fake_muxd::serve(int fd) {
    // Connections that send no complete first packet within 5 s are closed and never reach the
    // test.
    std::optional<mux_packet> first = read_packet(fd, 5s);
    if (!first) {
        close_fd(fd);
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_auto_connects && first->string_value("MessageType") == "Connect") {
        // The device app is not listening: the tunnel thread retries later.
        write_all(fd, plist_packet(first->tag, result_xml(KOVA_USBMUX_RESULT_CONNREFUSED)));
        m_auto_fds.push_back(fd);
        m_answered.push_back(*first);
        return;
    }
    // The first packet moves into the connection, and the test reads it with first().
    m_waiting.push_back(std::make_unique<fake_connection>(fd, std::move(*first)));
    m_arrived.notify_all();
}

std::unique_ptr<fake_connection> fake_muxd::next_connection(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate covers connections queued before the wait and spurious wakeups; on timeout
    // this returns nullptr. Connections come out in arrival order.
    if (!m_arrived.wait_for(lock, timeout, [this] { return !m_waiting.empty(); })) return nullptr;
    std::unique_ptr<fake_connection> connection = std::move(m_waiting.front());
    m_waiting.pop_front();
    return connection;
}

std::vector<mux_packet> fake_muxd::answered_connects() const {
    std::lock_guard<std::mutex> lock(m_lock);
    // Returns a copy taken under the lock, since the accept thread may append at any time.
    return m_answered;
}

// ---- simulator

sim_peer::sim_peer(const std::string& path, std::vector<usbmux_sim_device> devices, const std::string& script) {
    usbmux_sim_config config;
    config.socket_path = path;
    config.devices = std::move(devices);
    std::string error;
    // A script that does not parse throws before any server starts.
    if (kova_usbmux_sim_parse_script(script, "script", &config.script, &error) != 0)
        throw std::runtime_error("sim script: " + error);
    // The line callback may run on the server's threads, so lines are appended under m_lock.
    m_server = std::make_unique<usbmux_sim_server>(config, [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.push_back(line);
    });
    if (m_server->start(&error) != 0) throw std::runtime_error("sim start: " + error);
}

std::vector<std::string> sim_peer::lines() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
}

size_t sim_peer::count(const std::string& needle) const {
    size_t found = 0;
    // Counts matching lines, not occurrences: a line containing the needle twice counts once.
    for (const std::string& line : lines()) found += line.find(needle) != std::string::npos;
    return found;
}

bool sim_peer::wait_for(const std::string& needle, size_t times, std::chrono::milliseconds timeout) const {
    return kova_test::wait_until([&] { return count(needle) >= times; }, timeout);
}

std::vector<long> sim_peer::times_of(const std::string& needle) const {
    std::vector<long> times;
    for (const std::string& line : lines())
        if (line.find(needle) != std::string::npos && line.rfind("t=", 0) == 0) times.push_back(std::stol(line.substr(2)));
    return times;
}

usb_ids usb_ids_of(const kova_client_ptr& client) {
    // The packed record is copied whole, and its fields then copied one by one into plain members.
    const __KOVA_CLIENT_USB_INFO info = kova_client_usb_info(*client);
    usb_ids ids;
    ids.device = info.device_id;
    ids.product = info.product_id;
    ids.location = info.location_id;
    return ids;
}

// ---- fixture

void usbmux_fixture::SetUp() {
    core_fixture::SetUp();
    // The multiplexer transport is registered only after the core fixture's own setup has run.
    kova_server_core_usbmux_register_transport();
}

void usbmux_fixture::TearDown() {
    // The peers go first: a listen or tunnel thread waiting for an answer
    // then sees the connection end instead of holding up the cleanup.
    m_fake.reset();
    // The simulator also goes before the core, for the same reason as the fake.
    m_sim.reset();
    core_fixture::TearDown();
}

bool usbmux_fixture::wait_amds(__KOVA_AMDS_STATE state, std::chrono::milliseconds timeout) const {
    return kova_test::wait_until([&] { return amds_state() == state; }, timeout);
}

std::vector<kova_client_ptr> usbmux_fixture::clients() const {
    // A snapshot, so callers can iterate while the manager adds or removes clients.
    return manager()->m_clients.snapshot();
}

bool usbmux_fixture::wait_clients(size_t count, std::chrono::milliseconds timeout) const {
    // Waits for an exact count, not a minimum.
    return kova_test::wait_until([&] { return clients().size() == count; }, timeout);
}

void usbmux_fixture::on_event_thread(const std::function<void()>& work) {
    kova_run_and_wait(manager()->m_event_loop.m_io_context, work);
}

fake_muxd& usbmux_fixture::start_fake() {
    // Created on first use at the core's socket path; later calls return the same fake.
    if (!m_fake) m_fake = std::make_unique<fake_muxd>(m_socket_path);
    return *m_fake;
}

std::unique_ptr<fake_connection> usbmux_fixture::listen_through_fake() {
    // The fake must exist before the listen thread starts, or its first connect finds no socket.
    start_fake();
    start_listen();
    std::unique_ptr<fake_connection> listen = m_fake->next_connection();
    if (!listen) {
        ADD_FAILURE() << "no Listen request";
        return nullptr;
    }
    EXPECT_EQ(listen->first().string_value("MessageType"), "Listen");
    // Answers the Listen with 0, which should bring the AMDS state online.
    EXPECT_TRUE(listen->answer(0));
    EXPECT_TRUE(wait_amds(KOVA_AMDS_STATE_ONLINE));
    return listen;
}

}  // namespace kova_usbmux_test
