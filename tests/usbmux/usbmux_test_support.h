// Peers and a fixture for the multiplexer client's tests: a hand-driven fake
// daemon that can send what a real one would not (wrong tags, binary results,
// oversized packets), the multiplexer simulator run in-process, and a running
// server core whose multiplexer socket is a path of the test's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_usbmux.h"
#include "usbmux_sim_server.h"

namespace kova_usbmux_test {

using namespace std::chrono_literals;

// One packet as it crossed the wire, with its property list decoded when it has one.
struct mux_packet {
    uint32_t length = 0;
    uint32_t version = 0;
    uint32_t type = 0;
    uint32_t tag = 0;
    std::string payload;
    kova_usbmux_dictionary dict;
    std::string string_value(const std::string& key) const;
    int64_t integer_value(const std::string& key) const;  // -1 when absent
};

// Raw packet bytes: the header exactly as given, then the payload.
std::string packet_bytes(uint32_t length, uint32_t version, uint32_t type, uint32_t tag, const std::string& payload);
// A well-formed property-list packet (version 1, type 8).
std::string plist_packet(uint32_t tag, const std::string& xml);
// A binary-protocol result: type 1, version 0, the 4-byte number.
std::string binary_result(uint32_t tag, uint32_t number);

// XML property lists written by hand, independent of the codec. Each entry
// is a key and the value's whole element, e.g. {"Number", "<integer>0</integer>"}.
std::string plist_xml(const std::vector<std::pair<std::string, std::string>>& entries);
std::string result_xml(int64_t number);
// An Attached message; a missing serial leaves SerialNumber out, and
// with_properties false leaves Properties out.
std::string attached_xml(uint32_t device_id, const std::optional<std::string>& serial, bool with_properties = true);
std::string detached_xml(uint32_t device_id);

// One accepted connection of the fake daemon.
class fake_connection {
public:
    fake_connection(int fd, mux_packet first) : m_fd(fd), m_first(std::move(first)) {}
    ~fake_connection();
    fake_connection(const fake_connection&) = delete;
    fake_connection& operator=(const fake_connection&) = delete;

    const mux_packet& first() const { return m_first; }
    std::optional<mux_packet> read(std::chrono::milliseconds timeout);
    bool write(const std::string& bytes);
    // Answers the first request with a property-list Result.
    bool answer(int64_t number) { return write(plist_packet(m_first.tag, result_xml(number))); }
    void close();

private:
    int m_fd;
    mux_packet m_first;
};

// A daemon stand-in on a local socket. Its own thread accepts connections and
// reads each one's first request: Connect requests are answered with the
// configured result (the tunnel threads of attached clients), every other
// connection is handed to the test.
class fake_muxd {
public:
    explicit fake_muxd(const std::string& path);
    ~fake_muxd();  // closes every connection and removes the socket file
    fake_muxd(const fake_muxd&) = delete;
    fake_muxd& operator=(const fake_muxd&) = delete;

    // From now on Connect requests are handed to the test instead.
    void hand_over_connects() { m_auto_connects = false; }
    std::unique_ptr<fake_connection> next_connection(std::chrono::milliseconds timeout = 5s);
    // The Connect requests answered by the fake itself.
    std::vector<mux_packet> answered_connects() const;

private:
    void accept_loop();
    void serve(int fd);

    std::string m_path;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_auto_connects{true};
    mutable std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<std::unique_ptr<fake_connection>> m_waiting;
    std::vector<int> m_auto_fds;
    std::vector<mux_packet> m_answered;
    std::thread m_thread;
};

// The multiplexer simulator, in-process, with its log lines kept for the test.
class sim_peer {
public:
    sim_peer(const std::string& path, std::vector<usbmux_sim_device> devices, const std::string& script = "");
    ~sim_peer() { m_server->stop(); }
    std::vector<std::string> lines() const;
    size_t count(const std::string& needle) const;
    bool wait_for(const std::string& needle, size_t times = 1, std::chrono::milliseconds timeout = 10s) const;
    // The "t=MS" of every line containing `needle`.
    std::vector<long> times_of(const std::string& needle) const;

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::unique_ptr<usbmux_sim_server> m_server;
};

// The ids of a client's USB information as plain values: the record is packed,
// so its members are never bound to references (as EXPECT_EQ would).
struct usb_ids {
    uint32_t device = 0, product = 0, location = 0;
};
usb_ids usb_ids_of(const kova_client_ptr& client);

// A running core whose multiplexer socket is a path in the test's folder,
// with the multiplexer's own connect workers installed.
class usbmux_fixture : public kova_test::core_fixture {
protected:
    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<__CONNECTION_MANAGER> manager() const { return g_context.m_connection_manager; }
    void start_listen() { kova_server_core_muxd_start_amds_connect_thread(manager()); }
    __KOVA_AMDS_STATE amds_state() const { return kova_server_core_client_get_amds_state(manager()); }
    bool wait_amds(__KOVA_AMDS_STATE state, std::chrono::milliseconds timeout = 5s) const;
    std::vector<kova_client_ptr> clients() const;
    bool wait_clients(size_t count, std::chrono::milliseconds timeout = 5s) const;
    // Runs `work` on the connection manager's event thread and waits for it.
    void on_event_thread(const std::function<void()>& work);
    // Waits until the handlers queued on the event thread so far have run.
    void sync_event_thread() {
        on_event_thread([] {});
    }
    // A fake daemon at the core's socket path; stopped before the core in TearDown.
    fake_muxd& start_fake();
    // Starts the listen thread against the fake and answers its Listen with 0.
    std::unique_ptr<fake_connection> listen_through_fake();

    std::string m_socket_path = m_dir.file("usbmuxd.sock");
    kova_test::scoped_env m_socket_env{"KOVA_USBMUXD_SOCKET", m_socket_path};
    std::unique_ptr<fake_muxd> m_fake;
    std::unique_ptr<sim_peer> m_sim;
};

}  // namespace kova_usbmux_test
