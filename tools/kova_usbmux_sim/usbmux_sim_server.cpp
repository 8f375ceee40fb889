/*
 * Runs a simulated multiplexing daemon on a Unix socket, with one thread that accepts, one that
 * plays the script clock and one per client connection. start() seeds the device table and
 * launches the accept and script threads. Each accepted socket gets a sim_connection whose thread
 * runs serve(), which reads packets and routes them through handle_request to handle_listen or
 * handle_connect. A Listen makes its connection a listener for the Attached and Detached messages
 * that script events broadcast. A Connect uses a scripted refusal or checks the device, then
 * relays to a local TCP port. The devices, refusal queue, connection list, listening flags and
 * stopping flag are all shared under `mutex`.
 */
#include "usbmux_sim_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "usbmux_sim_plist.h"
#include "usbmux_sim_relay.h"
#include "usbmux_sim_text.h"
#include "usbmux_sim_wire.h"

namespace {

// Result numbers the simulator answers with.
constexpr int64_t KOVA_USBMUX_SIM_RESULT_OK = 0;
// Result 1 answers every malformed request through refuse(), 2 a Connect to an ID missing from the
// table, and 3 a Connect whose TCP connect fails. A scripted refusal may send any other nonzero
// number.
constexpr int64_t KOVA_USBMUX_SIM_RESULT_BAD_REQUEST = 1;
constexpr int64_t KOVA_USBMUX_SIM_RESULT_NO_DEVICE = 2;
constexpr int64_t KOVA_USBMUX_SIM_RESULT_REFUSED = 3;

// Held by shared_ptr because the accept thread, its own serve thread, the script thread and stop()
// all reach it. A connection dropped from the list stays alive until its thread is joined.
struct sim_connection {
    uint64_t id = 0;
    // Both descriptors are closed only under the server mutex, so that stop()
    // never shuts down a number the system has already handed out again.
    usbmux_sim_fd fd;
    // A copy of the number owned by the local usbmux_sim_fd in handle_connect. It is set and
    // cleared under the mutex so that stop() can shut the tunnel down.
    int tcp_fd = -1;         // the tunnel's device side while it is open
    bool listening = false;  // under the server mutex
    std::thread thread;
    // Set by serve() as its very last step, outside the mutex, hence atomic. take_finished() joins
    // only connections that have it set.
    std::atomic<bool> done{false};
};

using connection_ptr = std::shared_ptr<sim_connection>;

std::string conn_prefix(const sim_connection& connection) { return "conn=" + std::to_string(connection.id) + " "; }

}  // namespace

struct usbmux_sim_server::impl {
    usbmux_sim_config config;
    log_sink sink;
    std::mutex log_mutex;
    std::chrono::steady_clock::time_point started{};

    // start() also takes this mutex, so start and stop never interleave. ever_started keeps
    // start() one-shot even after a stop.
    std::mutex stop_mutex;  // serialises stop() calls
    bool running = false;   // under stop_mutex
    bool ever_started = false;

    usbmux_sim_fd listener;
    usbmux_sim_fd wake;  // eventfd that ends the accept loop
    // These identify the socket file that start() created, so stop() unlinks it only if the path
    // still names that same file.
    dev_t socket_device = 0;
    ino_t socket_inode = 0;

    std::mutex mutex;  // everything below
    std::condition_variable script_cv;
    bool stopping = false;
    usbmux_sim_device_table devices;
    // Scripted Result numbers in script order; each Connect pops at most one, before any device
    // check.
    std::deque<int64_t> refusals;
    std::list<connection_ptr> connections;
    uint64_t next_id = 1;

    std::thread accept_thread;
    std::thread script_thread;
    std::atomic<bool> failed{false};

    // Uses log_mutex rather than `mutex`, so lines can be written while `mutex` is held, as
    // run_event and handle_listen do.
    void log(const std::string& text);
    bool send_plist(sim_connection& connection, uint32_t tag, const usbmux_sim_value& plist);
    bool refuse(sim_connection& connection, uint32_t tag, const std::string& reason);
    void accept_loop();
    void script_loop();
    void run_event(const usbmux_sim_event& event);  // under `mutex`
    void broadcast(const usbmux_sim_value& plist);  // under `mutex`
    void serve(const connection_ptr& connection);
    bool handle_request(const connection_ptr& connection, const usbmux_sim_header& header,
                        const std::vector<uint8_t>& payload);
    bool handle_listen(const connection_ptr& connection, uint32_t tag);
    bool handle_connect(const connection_ptr& connection, uint32_t tag, const usbmux_sim_value& request);
    std::vector<connection_ptr> take_finished();  // under `mutex`
};

void usbmux_sim_server::impl::log(const std::string& text) {
    if (!sink) return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const std::string line = "t=" + std::to_string(elapsed) + " " + text;
    std::lock_guard<std::mutex> lock(log_mutex);
    sink(line);
}

bool usbmux_sim_server::impl::send_plist(sim_connection& connection, uint32_t tag, const usbmux_sim_value& plist) {
    const std::string payload = kova_usbmux_sim_write_plist(plist);
    const std::vector<uint8_t> packet = kova_usbmux_sim_build_packet(KOVA_USBMUX_SIM_TYPE_PLIST, tag, payload);
    // Logged before the write, so that a peer holding the packet can rely on
    // finding its lines; a failed write adds an error line.
    const usbmux_sim_header header = kova_usbmux_sim_decode_header(packet.data());
    log(conn_prefix(connection) + "send header length=" + std::to_string(header.length) +
        " version=" + std::to_string(header.version) + " type=" + std::to_string(header.type) +
        " tag=" + std::to_string(header.tag));
    log(conn_prefix(connection) + "send plist " + kova_usbmux_sim_describe_plist(plist));
    std::string error;
    // On a listen connection the SO_SNDTIMEO set by handle_listen makes a stalled write fail here
    // after listener_send_timeout.
    if (kova_usbmux_sim_write_all(connection.fd.get(), packet.data(), packet.size(), &error) !=
        KOVA_USBMUX_SIM_IO_OK) {
        log(conn_prefix(connection) + "error reason=" + kova_usbmux_sim_quote("sending tag " + std::to_string(tag) +
                                                                                ": " + error));
        return false;
    }
    return true;
}

// Answers Result 1 with the request's own tag. Its return is the send's, so a refused request
// keeps the connection open.
bool usbmux_sim_server::impl::refuse(sim_connection& connection, uint32_t tag, const std::string& reason) {
    // The packet was read whole, so the stream stays aligned: answer and go on.
    log(conn_prefix(connection) + "refused tag=" + std::to_string(tag) + " reason=" + kova_usbmux_sim_quote(reason));
    return send_plist(connection, tag, kova_usbmux_sim_result_plist(KOVA_USBMUX_SIM_RESULT_BAD_REQUEST));
}

// Caller holds `mutex`. Unlinks finished connections from the list; the caller joins their threads
// after releasing the lock.
std::vector<connection_ptr> usbmux_sim_server::impl::take_finished() {
    std::vector<connection_ptr> finished;
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->done) {
            finished.push_back(*it);
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

// Blocks in poll with no timeout on the listener and the wake eventfd. Only stop() ends this loop
// cleanly; other errors set `failed`.
void usbmux_sim_server::impl::accept_loop() {
    for (;;) {
        pollfd waiting[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        const int ready = ::poll(waiting, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log("error reason=" + kova_usbmux_sim_quote(std::string("poll: ") + std::strerror(errno)));
            failed = true;
            return;
        }
        // The wake is checked before the listener, so stop() wins even when clients are still
        // waiting to be accepted.
        if (waiting[1].revents != 0) return;
        if (waiting[0].revents == 0) continue;
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A client that went away before accept is no reason to give up;
            // running out of descriptors passes when connections close.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
            const int error_number = errno;
            log("error reason=" + kova_usbmux_sim_quote(std::string("accept: ") + std::strerror(error_number)));
            // Running out of descriptors or memory leaves the listener readable, so the loop
            // sleeps 100 ms instead of spinning on the same error.
            if (error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS ||
                error_number == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            failed = true;
            return;
        }
        usbmux_sim_fd accepted(fd);
        std::vector<connection_ptr> finished;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Checked under the lock so that no connection joins the list after stop() has taken
            // it. stop() relies on this to join every thread.
            if (stopping) return;
            // Finished connections are reaped at each accept rather than on a timer.
            finished = take_finished();
            auto connection = std::make_shared<sim_connection>();
            connection->id = next_id++;
            connection->fd = std::move(accepted);
            connections.push_back(connection);
            // The thread is created while the lock is still held, so stop(), which swaps the list
            // under the same lock, never finds a connection whose thread member is not yet set.
            connection->thread = std::thread([this, connection] { serve(connection); });
        }
        // Joined outside the lock; these threads have already set `done`, their last action.
        for (const connection_ptr& connection : finished) connection->thread.join();
    }
}

// Each packet is a header followed by length minus the header size bytes of payload; a false
// return from handle_request ends the loop. On exit the connection stops listening and its
// descriptor is reset under the mutex, and only then is `done` set.
void usbmux_sim_server::impl::serve(const connection_ptr& connection) {
    const std::string prefix = conn_prefix(*connection);
    // Only this thread closes the descriptor, so it stays valid here.
    const int fd = connection->fd.get();
    log(prefix + "accepted");
    for (;;) {
        uint8_t raw[KOVA_USBMUX_SIM_HEADER_SIZE];
        std::string error;
        int status = kova_usbmux_sim_read_exact(fd, raw, sizeof raw, &error);
        if (status == KOVA_USBMUX_SIM_IO_CLOSED) break;
        if (status != KOVA_USBMUX_SIM_IO_OK) {
            log(prefix + "error reason=" + kova_usbmux_sim_quote("header: " + error));
            break;
        }
        const usbmux_sim_header header = kova_usbmux_sim_decode_header(raw);
        log(prefix + "recv header length=" + std::to_string(header.length) +
            " version=" + std::to_string(header.version) + " type=" + std::to_string(header.type) +
            " tag=" + std::to_string(header.tag));
        // Without a usable length the next packet boundary is unknown: close.
        if (header.length < KOVA_USBMUX_SIM_HEADER_SIZE || header.length > KOVA_USBMUX_SIM_MAX_PACKET) {
            log(prefix + "error reason=" +
                kova_usbmux_sim_quote("length " + std::to_string(header.length) + " is outside 16.." +
                                      std::to_string(KOVA_USBMUX_SIM_MAX_PACKET)));
            break;
        }
        // A length of exactly the header size gives an empty payload and skips the second read.
        std::vector<uint8_t> payload(header.length - KOVA_USBMUX_SIM_HEADER_SIZE);
        if (!payload.empty()) {
            status = kova_usbmux_sim_read_exact(fd, payload.data(), payload.size(), &error);
            if (status != KOVA_USBMUX_SIM_IO_OK) {
                log(prefix + "error reason=" +
                    kova_usbmux_sim_quote("payload of " + std::to_string(payload.size()) + " bytes: " +
                                          (status == KOVA_USBMUX_SIM_IO_CLOSED ? "connection closed" : error)));
                break;
            }
        }
        bool listening;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Read under the lock because broadcast and run_event clear this flag from the script
            // thread.
            listening = connection->listening;
        }
        // A listen connection still has its packets read and discarded, so the stream stays
        // aligned, but it gets no answers.
        if (listening) {
            log(prefix + "ignored tag=" + std::to_string(header.tag) + " type=" + std::to_string(header.type) +
                " on a listen connection");
            continue;
        }
        if (!handle_request(connection, header, payload)) break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared together with the descriptor, so broadcast and run_event, which check both under
        // the same mutex, skip this connection from now on.
        connection->listening = false;
        connection->fd.reset();
    }
    log(prefix + "closed");
    connection->done = true;
}

// Checks the version, the message type, the plist's parse, that it is a dictionary and its
// MessageType string, in that order. Each failure is answered with Result 1 and leaves the
// connection open.
bool usbmux_sim_server::impl::handle_request(const connection_ptr& connection, const usbmux_sim_header& header,
                                             const std::vector<uint8_t>& payload) {
    const uint32_t tag = header.tag;
    if (header.version != KOVA_USBMUX_SIM_VERSION)
        return refuse(*connection, tag, "version " + std::to_string(header.version) + " is not 1");
    if (header.type != KOVA_USBMUX_SIM_TYPE_PLIST)
        return refuse(*connection, tag, "message type " + std::to_string(header.type) + " is not 8 (property list)");
    usbmux_sim_value request;
    std::string error;
    if (!kova_usbmux_sim_read_plist(payload.data(), payload.size(), &request, &error))
        return refuse(*connection, tag, "property list: " + error);
    log(conn_prefix(*connection) + "recv plist " + kova_usbmux_sim_describe_plist(request));
    if (request.type != usbmux_sim_value::kind::dict)
        return refuse(*connection, tag, "the property list is not a dictionary");
    const usbmux_sim_value* message_type = request.find("MessageType");
    if (!message_type || message_type->type != usbmux_sim_value::kind::string)
        return refuse(*connection, tag, "no MessageType string");
    if (message_type->text == "Listen") return handle_listen(connection, tag);
    if (message_type->text == "Connect") return handle_connect(connection, tag, request);
    return refuse(*connection, tag, "unknown MessageType " + kova_usbmux_sim_quote(message_type->text));
}

bool usbmux_sim_server::impl::handle_listen(const connection_ptr& connection, uint32_t tag) {
    // Under the lock, so that a script event can neither slip in between the
    // device list and the registration nor reach this listener twice.
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return false;
    // The milliseconds are split into seconds and microseconds: 5000 gives 5 s and 0 µs, and 1500
    // gives 1 s and 500000 µs.
    const timeval timeout{static_cast<time_t>(config.listener_send_timeout.count() / 1000),
                          static_cast<suseconds_t>(config.listener_send_timeout.count() % 1000 * 1000)};
    ::setsockopt(connection->fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    log(conn_prefix(*connection) + "listen tag=" + std::to_string(tag) +
        " devices=" + std::to_string(devices.devices().size()));
    // The OK goes first, then one Attached per known device with tag 0. A failed send closes the
    // connection before it is ever marked listening.
    if (!send_plist(*connection, tag, kova_usbmux_sim_result_plist(KOVA_USBMUX_SIM_RESULT_OK))) return false;
    for (const usbmux_sim_device& device : devices.devices()) {
        if (!send_plist(*connection, 0,
                        kova_usbmux_sim_attached_plist(device.id, device.product_id, device.location_id,
                                                       device.serial)))
            return false;
    }
    connection->listening = true;
    return true;
}

// Validates DeviceID and PortNumber, uses a queued refusal if there is one, then checks the
// device, opens TCP and relays. Every path after a tunnel attempt returns false, so the client
// connection closes with its tunnel.
bool usbmux_sim_server::impl::handle_connect(const connection_ptr& connection, uint32_t tag,
                                             const usbmux_sim_value& request) {
    const std::string prefix = conn_prefix(*connection);
    const usbmux_sim_value* device_id = request.find("DeviceID");
    if (!device_id || device_id->type != usbmux_sim_value::kind::integer || device_id->integer < 0 ||
        device_id->integer > UINT32_MAX)
        return refuse(*connection, tag, "DeviceID is missing or not an integer in 0..4294967295");
    const usbmux_sim_value* port_number = request.find("PortNumber");
    if (!port_number || port_number->type != usbmux_sim_value::kind::integer || port_number->integer < 0 ||
        port_number->integer > 65535)
        return refuse(*connection, tag, "PortNumber is missing or not an integer in 0..65535");
    const uint32_t id = static_cast<uint32_t>(device_id->integer);
    // The client sends the port with its two bytes swapped.
    const uint16_t port = kova_usbmux_sim_swap16(static_cast<uint16_t>(port_number->integer));
    log(prefix + "connect tag=" + std::to_string(tag) + " DeviceID=" + std::to_string(id) +
        " PortNumber=" + std::to_string(port_number->integer) + " port=" + std::to_string(port));

    bool scripted = false;
    int64_t scripted_result = 0;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return false;
        // A queued refusal is used even for an unknown DeviceID, since it is taken before the
        // table lookup.
        if (!refusals.empty()) {
            scripted = true;
            scripted_result = refusals.front();
            refusals.pop_front();
        }
        known = devices.find(id) != nullptr;
    }
    if (scripted) {
        log(prefix + "connect refused-by-script result=" + std::to_string(scripted_result));
        // Refusals, unknown devices and failed TCP connects return the send's result, so the
        // client may try again on the same connection.
        return send_plist(*connection, tag, kova_usbmux_sim_result_plist(scripted_result));
    }
    if (!known) {
        log(prefix + "connect unknown-device DeviceID=" + std::to_string(id));
        return send_plist(*connection, tag, kova_usbmux_sim_result_plist(KOVA_USBMUX_SIM_RESULT_NO_DEVICE));
    }
    usbmux_sim_fd tcp;
    int error_number = 0;
    if (kova_usbmux_sim_connect_tcp(port, config.connect_timeout, &tcp, &error_number) < 0) {
        log(prefix + "tcp-connect port=" + std::to_string(port) + " failed errno=" + std::to_string(error_number) +
            " (" + std::strerror(error_number) + ")");
        return send_plist(*connection, tag, kova_usbmux_sim_result_plist(KOVA_USBMUX_SIM_RESULT_REFUSED));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The stopping check and the publication share one lock, so stop() either shuts this
        // tunnel down or this Connect gives up here.
        if (stopping) return false;
        connection->tcp_fd = tcp.get();
    }
    bool opened = send_plist(*connection, tag, kova_usbmux_sim_result_plist(KOVA_USBMUX_SIM_RESULT_OK));
    if (opened) {
        log(prefix + "tunnel open DeviceID=" + std::to_string(id) + " port=" + std::to_string(port));
        const usbmux_sim_relay_stats stats = kova_usbmux_sim_relay(connection->fd.get(), tcp.get());
        bool stopped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = stopping;
        }
        // "stop" takes precedence over the relay's own reason, since stop()'s shutdowns end the
        // relay from whichever side sees them first.
        const char* by = stopped ? "stop" : stats.ended_by == usbmux_sim_relay_end::client ? "client" : "device";
        log(prefix + "tunnel closed DeviceID=" + std::to_string(id) + " port=" + std::to_string(port) + " by=" + by +
            " to_device=" + std::to_string(stats.to_device) + " to_client=" + std::to_string(stats.to_client));
    }
    // tcp_fd is cleared and the descriptor reset under one lock, so stop() never shuts down a
    // number reused after this close.
    std::lock_guard<std::mutex> lock(mutex);
    connection->tcp_fd = -1;
    tcp.reset();
    // A tunnel's connection carries nothing after the tunnel.
    return false;
}

// Caller holds `mutex`. Sends the plist with tag 0 to each connection that is listening and still
// holds its descriptor.
void usbmux_sim_server::impl::broadcast(const usbmux_sim_value& plist) {
    for (const connection_ptr& connection : connections) {
        if (!connection->listening || !connection->fd.valid()) continue;
        if (!send_plist(*connection, 0, plist)) {
            // A listener that cannot take the message misses the rest too:
            // drop it rather than leave it with a gap.
            connection->listening = false;
            kova_usbmux_sim_shutdown(connection->fd.get());
        }
    }
}

// Caller holds `mutex`. The listener count is taken before the event acts and goes into each log
// line.
void usbmux_sim_server::impl::run_event(const usbmux_sim_event& event) {
    size_t listeners = 0;
    for (const connection_ptr& connection : connections)
        if (connection->listening && connection->fd.valid()) ++listeners;
    const std::string prefix = "script line=" + std::to_string(event.line) + " " +
                               kova_usbmux_sim_event_name(event.kind) + " ";
    switch (event.kind) {
    case usbmux_sim_event_kind::attach: {
        const bool replaced = devices.attach(event.device);
        log(prefix + "DeviceID=" + std::to_string(event.device.id) +
            " SerialNumber=" + kova_usbmux_sim_quote(event.device.serial) +
            " ProductID=" + std::to_string(event.device.product_id) +
            " LocationID=" + std::to_string(event.device.location_id) + " replaced=" + (replaced ? "1" : "0") +
            " listeners=" + std::to_string(listeners));
        broadcast(kova_usbmux_sim_attached_plist(event.device.id, event.device.product_id, event.device.location_id,
                                                 event.device.serial));
        break;
    }
    case usbmux_sim_event_kind::detach: {
        // A detach is broadcast even for an unknown ID; the log then shows known=0.
        const bool known = devices.detach(event.device.id);
        log(prefix + "DeviceID=" + std::to_string(event.device.id) + " known=" + (known ? "1" : "0") +
            " listeners=" + std::to_string(listeners));
        broadcast(kova_usbmux_sim_detached_plist(event.device.id));
        break;
    }
    case usbmux_sim_event_kind::drop_listeners:
        log(prefix + "listeners=" + std::to_string(listeners));
        // Shuts down each listener without sending any message; its serve loop then sees the
        // connection end.
        for (const connection_ptr& connection : connections) {
            if (!connection->listening || !connection->fd.valid()) continue;
            connection->listening = false;
            kova_usbmux_sim_shutdown(connection->fd.get());
        }
        break;
    case usbmux_sim_event_kind::refuse_connect:
        // Queued only; the next Connect on any connection takes it.
        refusals.push_back(event.result);
        log(prefix + "result=" + std::to_string(event.result));
        break;
    }
}

// Plays config.script in vector order and does not sort it, so an event listed after a later time
// runs as soon as the one before it finishes.
void usbmux_sim_server::impl::script_loop() {
    for (const usbmux_sim_event& event : config.script) {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns at the deadline or once stopping is set. An event whose time has passed, for
        // example one delayed by a Listen holding `mutex`, runs at once, and run_event runs with
        // the lock still held.
        script_cv.wait_until(lock, started + std::chrono::milliseconds(event.at_ms), [this] { return stopping; });
        if (stopping) return;
        run_event(event);
    }
}

// Only stores the config and sink; nothing listens until start().
usbmux_sim_server::usbmux_sim_server(usbmux_sim_config config, log_sink sink) : m_impl(std::make_unique<impl>()) {
    m_impl->config = std::move(config);
    m_impl->sink = std::move(sink);
}

usbmux_sim_server::~usbmux_sim_server() { stop(); }

// Checks the config, creates the socket and eventfd, seeds the devices and then starts the clock
// and both threads. A failure at any step returns -1 and leaves `running` false.
int usbmux_sim_server::start(std::string* error) {
    impl& self = *m_impl;
    std::lock_guard<std::mutex> stop_lock(self.stop_mutex);
    if (self.ever_started) {
        *error = "the simulator was started before";
        return -1;
    }
    for (size_t i = 0; i < self.config.devices.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            // Each device is compared with every earlier one: IDs 1, 2, 1 fail at the third entry,
            // naming ID 1.
            if (self.config.devices[i].id == self.config.devices[j].id) {
                *error = "device ID " + std::to_string(self.config.devices[i].id) + " is given twice";
                return -1;
            }
        }
    }
    if (kova_usbmux_sim_listen_unix(self.config.socket_path, &self.listener, error) != KOVA_USBMUX_SIM_IO_OK)
        return -1;
    struct stat info;
    if (::stat(self.config.socket_path.c_str(), &info) == 0) {
        self.socket_device = info.st_dev;
        self.socket_inode = info.st_ino;
    }
    // On failure the listener is closed and the socket file just created is unlinked, so a failed
    // start leaves no file behind.
    self.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!self.wake.valid()) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        self.listener.reset();
        ::unlink(self.config.socket_path.c_str());
        return -1;
    }
    for (const usbmux_sim_device& device : self.config.devices) self.devices.attach(device);
    self.ever_started = true;
    self.running = true;
    // The clock starts just before the script thread, so event times count from here.
    self.started = std::chrono::steady_clock::now();
    self.log("listening path=" + self.config.socket_path + " devices=" + std::to_string(self.config.devices.size()) +
             " script-events=" + std::to_string(self.config.script.size()));
    // Both lambdas capture the impl by reference; stop(), which the destructor calls, joins them
    // before m_impl is freed.
    self.accept_thread = std::thread([&self] { self.accept_loop(); });
    self.script_thread = std::thread([&self] { self.script_loop(); });
    return 0;
}

// Order matters. stopping is set and every socket shut down under the mutex, the eventfd and
// condition variable wake both loops, and both threads are joined. Only then are the connection
// threads joined and the socket file removed.
void usbmux_sim_server::stop() {
    impl& self = *m_impl;
    std::lock_guard<std::mutex> stop_lock(self.stop_mutex);
    if (!self.running) return;
    self.running = false;
    {
        std::lock_guard<std::mutex> lock(self.mutex);
        self.stopping = true;
        self.log("stopping");
        for (const connection_ptr& connection : self.connections) {
            // Ends serve threads blocked in reads and tunnels blocked in relay, so the joins below
            // can return.
            kova_usbmux_sim_shutdown(connection->fd.get());
            kova_usbmux_sim_shutdown(connection->tcp_fd);
        }
    }
    // One write to a fresh eventfd cannot fail: its counter is far from full.
    const uint64_t one = 1;
    const ssize_t written = ::write(self.wake.get(), &one, sizeof one);
    (void)written;
    self.script_cv.notify_all();
    self.accept_thread.join();
    self.script_thread.join();
    // No connection is added once the accept loop has ended.
    std::list<connection_ptr> connections;
    {
        std::lock_guard<std::mutex> lock(self.mutex);
        connections.swap(self.connections);
    }
    // Joined outside the mutex because each serve thread takes it on its way out.
    for (const connection_ptr& connection : connections) connection->thread.join();
    self.listener.reset();
    struct stat info;
    if (::stat(self.config.socket_path.c_str(), &info) == 0 && info.st_dev == self.socket_device &&
        info.st_ino == self.socket_inode)
        ::unlink(self.config.socket_path.c_str());
    self.log("stopped");
}

// Set by accept_loop on a poll error or an accept error that is not retried.
bool usbmux_sim_server::failed() const { return m_impl->failed; }

std::chrono::steady_clock::time_point usbmux_sim_server::start_time() const { return m_impl->started; }
