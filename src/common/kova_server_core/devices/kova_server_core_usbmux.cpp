/*
 * Talks to the device multiplexing daemon over its socket: one long-lived listen connection
 * reports attached and detached devices, and separate per-device connections open tunnels to a
 * device's control and data ports. Each request and its answer run on a blocking thread using
 * non-blocking send and recv, polled in 100 ms slices against one 5 s deadline, so interrupting
 * the thread ends it within a slice. The listen thread connects, sends Listen, moves m_state to
 * LISTENING and hands the socket to an asynchronous reader on the event loop. When that connection
 * is lost, a new thread starts at once; when the daemon cannot be reached, m_state goes to
 * RETRY_WAIT and a backoff timer on the event loop starts the next thread. An Attached message
 * registers a client and starts its control thread, and a Detached message unlinks it and ends its
 * threads off the loop before its sockets are cleaned on the loop.
 */
#include "kova_server_core_usbmux.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/thread/thread.hpp>

#include "Plist.hpp"
#include "kova_logger.h"
#include "kova_server_core_adb.h"
#include "kova_server_core_agent_notify.h"
#include "kova_server_core_client.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_settings.h"

// readPlist fills this dictionary type directly, so the build fails if the header's type and the
// codec's ever differ.
static_assert(std::is_same<kova_usbmux_dictionary, Plist::dictionary_type>::value,
              "the multiplexer's dictionaries are the codec's");

namespace {

using manager_ptr = std::shared_ptr<__CONNECTION_MANAGER>;
using boost::endian::little_to_native;
using boost::endian::native_to_little;
using boost::system::error_code;

// The listen thread's connect-error line names this number as the port.
constexpr uint16_t kAmdsLogPort = 27015;
// Retries start after kFirstRetry and grow to these intervals.
constexpr std::chrono::milliseconds kFirstRetry{250};
// The listen loop's own backoff between failed Listen requests is separate from the manager's
// backoff, which spaces out whole threads when the daemon is unreachable.
constexpr std::chrono::milliseconds kListenRetryCeiling{3000};
// A fresh control backoff starts with each control thread, so every new session begins again at
// 250 ms.
constexpr std::chrono::milliseconds kControlRetryCeiling{3000};
// How long a new start waits for the previous listen thread to return before it drops itself.
constexpr auto kAmdsJoinWait = boost::chrono::milliseconds(1000);
// Every exchange with the multiplexer ends by this deadline: a daemon that
// never answers must not hold a thread (and whoever joins it) for ever.
constexpr std::chrono::milliseconds kExchangeDeadline{5000};
// A blocked exchange looks for an interruption this often.
constexpr int kWaitSliceMs = 100;
// How long cleanup waits for the cleanups of detached clients still under way.
constexpr std::chrono::milliseconds kDetachCleanupWait{3000};
// A binary Result packet is the header and one 32-bit number. normalise_result produces exactly
// this length, and check_answer requires at least it.
constexpr size_t kResultPacketLength = KOVA_USBMUX_HEADER_SIZE + sizeof(uint32_t);
// Taken from the struct, so copy_serial follows any change to the field's size.
constexpr size_t kSerialFieldSize = sizeof(__KOVA_CLIENT_USB_INFO::serial_number);

// ---- bounded socket I/O

using steady_clock = std::chrono::steady_clock;

// The bounded I/O below bypasses asio and calls poll, send and recv on this descriptor, whichever
// socket kind is in use.
int native_fd(KOVA_SOCKET& socket) {
    return socket.m_kind == KOVA_SOCKET_KIND_LOCAL ? socket.m_local_socket.native_handle()
                                                   : socket.m_tcp_socket.native_handle();
}

// Sleeps for `wait`; an interruption point, as every wait of these threads.
void sleep_for(std::chrono::milliseconds wait) {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(wait.count()));
}

// Waits until the descriptor is ready for `events` (or hung up): true; false
// at the deadline. Looks for an interruption of the calling thread between
// short waits, so that stopping the thread never waits for the peer.
bool wait_ready(int fd, short events, steady_clock::time_point deadline) {
    for (;;) {
        boost::this_thread::interruption_point();
        // The time left, rounded down to whole milliseconds; at or past the deadline the wait
        // gives up before polling again.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry = {fd, events, 0};
        // Each poll waits at most 100 ms, or the time left plus 1 ms so that a fraction left is
        // not cut to 0. With 40 ms left it waits 41 ms; with 700 ms left it waits 100 ms and
        // loops.
        const int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left.count() + 1, kWaitSliceMs)));
        boost::this_thread::interruption_point();
        if (ready > 0) return true;
        // EINTR and an empty slice (0) both loop back to the deadline check; any other poll error
        // gives up at once as not ready.
        if (ready < 0 && errno != EINTR) return false;
    }
}

void log_deadline_passed() {
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "usbmux exchange: no progress within %lld ms, given up",
             static_cast<long long>(kExchangeDeadline.count()));
}

// Writes all bytes by the deadline: the count written, or -1.
int send_by(KOVA_SOCKET& socket, const void* data, size_t length, steady_clock::time_point deadline) {
    const int fd = native_fd(socket);
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        if (!wait_ready(fd, POLLOUT, deadline)) {
            log_deadline_passed();
            return -1;
        }
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT keeps the call from
        // blocking beyond what poll reported, so the deadline holds.
        const ssize_t written = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // A write of 0 bytes or a hard error ends the send; a short write goes on from `done` in
        // the next round.
        if (written <= 0) return -1;
        done += static_cast<size_t>(written);
    }
    return static_cast<int>(done);
}

// Reads exactly `length` bytes by the deadline: the count, or -1 (closed, failed, too late).
int receive_by(KOVA_SOCKET& socket, void* data, size_t length, steady_clock::time_point deadline) {
    const int fd = native_fd(socket);
    char* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < length) {
        if (!wait_ready(fd, POLLIN, deadline)) {
            log_deadline_passed();
            return -1;
        }
        // MSG_DONTWAIT again: readiness was just polled, and a spurious wake-up only loops back to
        // poll.
        const ssize_t count = ::recv(fd, bytes + done, length - done, MSG_DONTWAIT);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // recv returning 0 means the peer closed; that counts as a failure, because exactly
        // `length` bytes are owed.
        if (count <= 0) return -1;
        done += static_cast<size_t>(count);
    }
    return static_cast<int>(done);
}

// The packet layer with one deadline for a whole request and answer.
int send_packet_by(KOVA_SOCKET& socket, uint32_t message_type, uint32_t tag, const void* payload,
                   uint32_t payload_length, steady_clock::time_point deadline);
int receive_packet_by(KOVA_SOCKET& socket, __USBMUX_HEADER* header, uint32_t* total_length,
                      std::unique_ptr<uint8_t[]>* payload, steady_clock::time_point deadline);

// ---- property lists

const boost::any* find_key(const kova_usbmux_dictionary& dictionary, const char* key) {
    auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &found->second;
}

// The codec reads every integer as signed 64 bits; the protocol's numbers are 32 bits.
uint32_t narrow_integer(const boost::any& value) {
    // any_cast throws bad_any_cast for a value that is not an integer, and callers catch it as
    // std::exception. Larger values keep their low 32 bits, and -1 becomes 0xFFFFFFFF.
    return static_cast<uint32_t>(boost::any_cast<Plist::integer_type>(value));
}

uint32_t integer_or(const kova_usbmux_dictionary& dictionary, const char* key, uint32_t fallback) {
    const boost::any* value = find_key(dictionary, key);
    // A missing key yields `fallback`; a key present with a non-integer value throws.
    return value ? narrow_integer(*value) : fallback;
}

// Every request carries these fields; callers add keys for their message, such as DeviceID and
// PortNumber for Connect.
kova_usbmux_dictionary request_dictionary(const char* message_type) {
    kova_usbmux_dictionary request;
    request["BundleID"] = std::string("com.corvane.kova_server_core");
    request["ClientVersionString"] = std::string("client verstion string");
    request["MessageType"] = std::string(message_type);
    request["ProgName"] = std::string("Kovalink");
    return request;
}

// ---- packets

// Reads the payload that the header announces, if any: 0, or -1 (logged).
int receive_payload(KOVA_SOCKET& socket, const __USBMUX_HEADER& header, std::unique_ptr<uint8_t[]>* payload,
                    uint32_t* payload_length, steady_clock::time_point deadline) {
    // Computed unsigned and read as signed 32 bits, so a header claiming less than its own size
    // gives a negative length, which counts as no payload below.
    const int32_t length = static_cast<int32_t>(header.length - KOVA_USBMUX_HEADER_SIZE);
    *payload_length = 0;
    if (length <= 0) return 0;
    // The cap is applied before allocating, so a corrupt length cannot force a huge buffer.
    if (static_cast<size_t>(length) > KOVA_USBMUX_MAX_PAYLOAD) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "usbmux payload of %d bytes exceeds the limit of %zu",
                 length, KOVA_USBMUX_MAX_PAYLOAD);
        return -1;
    }
    // nothrow, so a failed allocation is logged and returned as -1 instead of throwing out of the
    // exchange.
    payload->reset(new (std::nothrow) uint8_t[length]);
    if (!*payload) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "payload allocation failed.");
        return -1;
    }
    if (receive_by(socket, payload->get(), static_cast<size_t>(length), deadline) != length) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "received data is not enough usbmux whole message");
        // The partly filled buffer is dropped, so the caller never sees a half-read payload.
        payload->reset();
        return -1;
    }
    *payload_length = static_cast<uint32_t>(length);
    return 0;
}

// The "Number" of a property-list Result: 0, or -1 (logged).
int read_result_number(const uint8_t* payload, uint32_t length, uint32_t* number) {
    // Codec errors and bad casts (MessageType not a string, Number not an integer) are all caught
    // here and returned as -1.
    try {
        kova_usbmux_dictionary message;
        Plist::readPlist(reinterpret_cast<const char*>(payload), length, message);
        const boost::any* type = find_key(message, "MessageType");
        if (!type) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "MessageType is not contain");
            return -1;
        }
        const std::string& text = boost::any_cast<const std::string&>(*type);
        if (text != "Result") {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "not support USBMUX MessageType. type : %s ",
                     text.c_str());
            return -1;
        }
        const boost::any* value = find_key(message, "Number");
        if (!value) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "dict dosen't have 'Number' field ");
            return -1;
        }
        *number = narrow_integer(*value);
        return 0;
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_USBMUX, "exception %s", e.what());
        return -1;
    }
}

// Turns a property-list Result into the form of a binary one (type 1, length
// 20, the number as payload), so that callers check one form only.
int normalise_result(__USBMUX_HEADER& header, std::unique_ptr<uint8_t[]>& payload, uint32_t payload_length) {
    // A plist packet without a payload cannot carry a Result.
    if (!payload) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "plist message type must have payload.");
        return -1;
    }
    uint32_t number = 0;
    const int decoded = read_result_number(payload.get(), payload_length, &number);
    // The plist buffer is released before decoding can fail and before the 4-byte buffer replaces
    // it.
    payload.reset();
    if (decoded != 0) return -1;
    payload.reset(new uint8_t[sizeof(number)]);
    // Stored little-endian, the form a binary Result carries, and check_answer reads it back with
    // little_to_native.
    const uint32_t wire_number = native_to_little(number);
    memcpy(payload.get(), &wire_number, sizeof(wire_number));
    // The header is rewritten, so callers see type RESULT and the length of header plus 4,
    // whatever the plist's real length was.
    header.length = static_cast<uint32_t>(kResultPacketLength);
    header.message_type = KOVA_USBMUX_MESSAGE_TYPE_RESULT;
    return 0;
}

// The result number of an answer to the request with `tag`: 0, or -1 (logged).
int check_answer(const __USBMUX_HEADER& header, uint32_t total_length, const uint8_t* payload, uint32_t tag,
                 uint32_t* result) {
    // The checks run in order: size, type, tag with payload, then payload length, and each failure
    // is logged on its own.
    if (total_length < KOVA_USBMUX_HEADER_SIZE) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "receive bytes less than usbmux header");
        return -1;
    }
    if (header.message_type != KOVA_USBMUX_MESSAGE_TYPE_RESULT) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "receive USBMUX messageType is not expected. type : %d ",
                 header.message_type);
        return -1;
    }
    // A mismatched tag means the answer is not for this request; the exchange fails and no further
    // packet is read to find the right one.
    if (!payload || header.tag != tag) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX,
                 "tag is not match. (sent:%d, receive:%d) or receive value is null ", tag, header.tag);
        return -1;
    }
    // A normalised plist Result always passes, since its length was rewritten; this check catches
    // a short binary Result passed through unchanged.
    if (total_length < kResultPacketLength) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "result payload of %u bytes is shorter than %zu",
                 total_length - static_cast<uint32_t>(KOVA_USBMUX_HEADER_SIZE), sizeof(uint32_t));
        return -1;
    }
    uint32_t number;
    // memcpy avoids an unaligned 32-bit read from the byte buffer.
    memcpy(&number, payload, sizeof(number));
    *result = little_to_native(number);
    return 0;
}

// Sends `request` with the next tag and reads the answer's result number: 0,
// KOVA_USBMUX_EXCHANGE_TIMED_OUT when the deadline passed, or -1 (logged).
int exchange_request(const manager_ptr& manager, KOVA_SOCKET& socket, const kova_usbmux_dictionary& request,
                     uint32_t* result) {
    // One counter serves the listen thread and every tunnel thread, so fetch_add gives each
    // exchange its own tag until the 32-bit counter wraps.
    const uint32_t tag = manager->m_usbmux_tag.fetch_add(1);
    // One deadline covers both sending and receiving, so a whole exchange lasts at most about 5 s
    // plus one poll slice.
    const steady_clock::time_point deadline = steady_clock::now() + kExchangeDeadline;
    std::vector<char> xml;
    try {
        Plist::writePlistXML(xml, request);
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_USBMUX, "exception %s", e.what());
        return -1;
    }
    // A failure found at or after the deadline reports TIMED_OUT, which data_tunnel answers with
    // one more try; an earlier failure reports -1.
    auto failed = [&deadline] { return steady_clock::now() >= deadline ? KOVA_USBMUX_EXCHANGE_TIMED_OUT : -1; };
    int sent = send_packet_by(socket, KOVA_USBMUX_MESSAGE_TYPE_PLIST, tag, xml.data(),
                              static_cast<uint32_t>(xml.size()), deadline);
    if (sent != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "usbmux_send_packet failed. error_code : %d", sent);
        return failed();
    }
    __USBMUX_HEADER header = {};
    uint32_t total_length = 0;
    std::unique_ptr<uint8_t[]> payload;  // released on every path
    if (receive_packet_by(socket, &header, &total_length, &payload, deadline) != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "usbmux_receive packet failed.");
        return failed();
    }
    // check_answer returns only 0 or -1; a timeout cannot come from this step.
    return check_answer(header, total_length, payload.get(), tag, result);
}

void log_connect_result(uint32_t result) {
    // Success logs at trace level; a refusal is left to the tunnel threads; the three device
    // failures log the shared message; any other number is logged as it is.
    switch (result) {
        case KOVA_USBMUX_RESULT_OK:
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_USBMUX, "%s",
                     kova_server_core_client_get_usbmux_error_message(0).c_str());
            return;
        case KOVA_USBMUX_RESULT_CONNREFUSED: return;  // the tunnel threads report it
        case KOVA_USBMUX_RESULT_BADDEV:
        case KOVA_USBMUX_RESULT_DEVICE_NOT_WORKING:
        case KOVA_USBMUX_RESULT_USB_FATAL:
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "%s",
                     kova_server_core_client_get_usbmux_error_message(static_cast<int>(result)).c_str());
            return;
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "receive result failed. result : %d ", result);
    }
}

// ---- listen connection

bool agent_is_offline() {
    // The shared pointer is copied so the agent manager stays alive while its state is read; no
    // agent manager at all counts as online.
    std::shared_ptr<__AGENT_MANAGER> agent = g_context.m_agent_manager;
    return agent && agent->m_agent_state == KOVA_AGENT_STATE_OFFLINE;
}

// Moves m_state unless cleanup has stopped the manager, which nothing may undo.
bool set_state_unless_stopped(const manager_ptr& manager, uint16_t state) {
    // The CAS loop reloads `current` each time it fails, so a STOPPED stored by cleanup always
    // wins. For example, `current` is IDLE, cleanup stores STOPPED, the exchange fails, `current`
    // becomes STOPPED and the call returns false.
    uint16_t current = manager->m_state.load();
    do {
        if (current == KOVA_CONNMGR_STATE_STOPPED) return false;
    } while (!manager->m_state.compare_exchange_weak(current, state));
    return true;
}

// Closes a socket from the thread that connected it. No asynchronous operation
// was started on it, so the event thread need not take part; it must not,
// because the event thread may be joining this very thread.
void close_unread_socket(KOVA_SOCKET& socket) { socket.close_unstarted(); }

// The agent channel has no amds-state notification to send yet; the state is
// what the agent would be told.
void report_amds_offline_to_agent() {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "amds state: %d (OFFLINE)", KOVA_AMDS_STATE_OFFLINE);
    kova_server_core_agent_send_amds_state_notification(KOVA_AMDS_STATE_OFFLINE);
}

// Logs a failed connect unless the last attempt failed alike. The quiet
// connect answers 2 for every failure, so a run of failures logs once.
void log_amds_connect_failure(const manager_ptr& manager, int result, const std::string& path,
                              const error_code& error) {
    // A successful connect in amds_connect_loop resets this to 0, so the first failure after a
    // success logs again.
    if (manager->m_amds_last_connect_error == result) return;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "connect error, address: %s, port:%d, ec: %d (%s)",
             path.c_str(), kAmdsLogPort, error.value(), error.message().c_str());
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "amds connect failed; assume apple service is not started");
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL,
             "Note. if same error occurred on muxd_connect, will not print logs");
    manager->m_amds_last_connect_error = result;
}

void on_amds_retry_timer(const std::weak_ptr<__CONNECTION_MANAGER>& weak) {
    // Once the manager is gone, a timer that fires late does nothing.
    manager_ptr manager = weak.lock();
    if (!manager) return;
    // Cleared before the start, so a failure of the new attempt can arm the timer again.
    manager->m_amds_retry_armed = false;
    // Also when cancelled: the start function decides whether to go on.
    kova_server_core_muxd_start_amds_connect_thread(manager);
}

// Arms the retry timer on the event thread, which owns it. A wait already
// pending is kept: re-arming would cancel it, and its handler would start an
// attempt at once, whose failure re-arms again, without end. The handlers
// hold the manager weakly: a timer still pending when the loop stops must not
// keep the manager alive.
void schedule_amds_retry(const manager_ptr& manager) {
    std::weak_ptr<__CONNECTION_MANAGER> weak = manager;
    // Posted because the timer and m_amds_retry_armed are touched only on the event thread; the
    // failing listen thread calls this from outside it.
    boost::asio::post(manager->m_event_loop.m_io_context, [weak] {
        manager_ptr owner = weak.lock();
        if (!owner || owner->m_amds_retry_armed) return;
        owner->m_amds_retry_armed = true;
        // The manager's backoff is reset only when Listen succeeds, so repeated unreachable
        // attempts wait longer each time, up to its ceiling.
        const std::chrono::milliseconds wait = owner->m_amds_retry_backoff.next();
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_USBMUX, "amds retry in %lld ms",
                 static_cast<long long>(wait.count()));
        owner->m_amds_retry_timer.expires_from_now(boost::posix_time::milliseconds(wait.count()));
        // The error code is ignored, so a cancel from stop also runs on_amds_retry_timer, where
        // the start function finds the manager stopped and returns.
        owner->m_amds_retry_timer.async_wait([weak](const error_code&) { on_amds_retry_timer(weak); });
    });
}

void cancel_amds_retry(const manager_ptr& manager) {
    std::weak_ptr<__CONNECTION_MANAGER> weak = manager;
    // Posted for the same reason as arming: only the event thread touches the timer.
    boost::asio::post(manager->m_event_loop.m_io_context, [weak] {
        if (manager_ptr owner = weak.lock()) owner->m_amds_retry_timer.cancel();
    });
}

void on_amds_listening(const manager_ptr& manager) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "amds connect success");
    // Reset before the state change, so the next unreachable-daemon wait begins again at the
    // shortest interval.
    manager->m_amds_retry_backoff.reset();
    // If cleanup stopped the manager meanwhile, neither the enumeration restart nor the reader is
    // started.
    if (!set_state_unless_stopped(manager, KOVA_CONNMGR_STATE_LISTENING)) return;
    kova_server_core_adb_restart_enum_thread(manager);
    // The thread returns right after this; from here on the socket is read only by the
    // asynchronous reader on the event loop.
    kova_server_core_muxd_read_message(manager);
}

// Connects and sends Listen until it succeeds, the daemon cannot be reached
// (the retry timer takes over) or the thread is interrupted.
void amds_connect_loop(const manager_ptr& manager) {
    const std::string path = kova_settings::usbmuxd_socket();
    // A local backoff only for failed Listen requests in this thread; it starts over with each new
    // thread.
    kova_backoff listen_retry(kFirstRetry, kListenRetryCeiling);
    for (;;) {
        // Checked at the top of each round, so a stop between rounds ends the thread before it
        // reconnects.
        boost::this_thread::interruption_point();
        error_code error;
        const int result = kova_server_core_muxd_connect(manager->m_amds_socket, path, kAmdsLogPort, error);
        // An unreachable daemon ends this thread. The agent is told offline, and unless the
        // manager is stopped the retry timer will start a new thread.
        if (result != 0) {
            log_amds_connect_failure(manager, result, path, error);
            report_amds_offline_to_agent();
            if (set_state_unless_stopped(manager, KOVA_CONNMGR_STATE_RETRY_WAIT)) schedule_amds_retry(manager);
            return;
        }
        // A connect that succeeds ends the run of suppressed failure logs.
        manager->m_amds_last_connect_error = 0;
        if (kova_server_core_muxd_send_listen_cmd(manager) == 0) {
            on_amds_listening(manager);
            return;
        }
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "amds listen_cmd failed. retry connect step");
        // A failed Listen closes the connection, and the next round connects anew after the
        // backoff sleep.
        close_unread_socket(manager->m_amds_socket);
        set_state_unless_stopped(manager, KOVA_CONNMGR_STATE_IDLE);
        // The sleep is an interruption point, so a stop ends the wait at once.
        sleep_for(listen_retry.next());
    }
}

void amds_connection_lost(const manager_ptr& manager) {
    // Read errors that come after cleanup began end here, without touching clients or the socket.
    if (manager->m_state == KOVA_CONNMGR_STATE_STOPPED) return;
    // Every multiplexer client ends with the listen connection, because its tunnels went through
    // the same daemon.
    kova_server_core_client_list_cleanup_all_usb_clients();
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_USBMUX, "amds socket cleanup");
    // The socket is cleaned before a new thread connects it again.
    kova_server_core_socket_cleanup(manager->m_amds_socket);
    if (!set_state_unless_stopped(manager, KOVA_CONNMGR_STATE_RETRY_WAIT)) return;
    // Reconnects at once, without the timer; only an unreachable daemon waits for the backoff.
    kova_server_core_muxd_start_amds_connect_thread(manager);
}

// ---- registry

// Unlinks the first listed client that `match` accepts, in one step of the registry.
kova_client_ptr unlink_first(const kova_client_registry::match_fn& match) {
    // No manager, before init or after cleanup, means there is nothing to unlink.
    manager_ptr manager = g_context.m_connection_manager;
    if (!manager) return nullptr;
    // With `most` = 1 the test and the removal happen under one lock hold, so two callers never
    // both get the same client.
    std::vector<kova_client_ptr> removed = manager->m_clients.unlink_if(match, 1);
    return removed.empty() ? nullptr : removed.front();
}

bool is_usbmux_device(const kova_client_ptr& client, uint32_t device_id) {
    // Android clients share the field with device id 0; they are never the multiplexer's.
    return (client->m_client_type & KOVA_CLIENT_TYPE_USBMUX) && kova_client_usb_info(*client).device_id == device_id;
}

// The Properties dictionary of an Attached message, or null (logged). Codec
// errors propagate to the caller.
const kova_usbmux_dictionary* attached_properties(const kova_usbmux_dictionary& message) {
    const boost::any* properties = find_key(message, "Properties");
    if (!properties) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "Device properties not contained.");
        return nullptr;
    }
    // The pointer refers into `message` and is valid only while `message` lives; a Properties
    // value that is not a dictionary throws.
    return &boost::any_cast<const kova_usbmux_dictionary&>(*properties);
}

void copy_serial(__KOVA_CLIENT_USB_INFO& info, const std::string& serial) {
    // One byte stays NUL so that the field is always a terminated text.
    size_t length = std::min(serial.size(), kSerialFieldSize - 1);
    if (length < serial.size())
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_DEVICE, "serial number of %zu bytes shortened to %zu",
                 serial.size(), length);
    // The whole field is cleared first, so a shorter serial leaves none of the old bytes behind.
    memset(info.serial_number, 0, kSerialFieldSize);
    memcpy(info.serial_number, serial.data(), length);
}

void cleanup_transport(const kova_client_ptr& client, uint16_t client_type) {
    // Only a transport the client still has is cleaned, and its bit is cleared afterwards, so a
    // second call for the same type does nothing.
    if (!(client->m_client_type & client_type)) return;
    kvoa_server_core_client_context_cleanup(client, KOVA_CLIENT_TARGET_TYPE_USB);
    client->m_client_type &= static_cast<uint16_t>(~client_type);
}

// Asks the client's connect threads to end and takes them out of its record.
std::vector<std::unique_ptr<boost::thread>> take_connect_threads(const kova_client_ptr& client) {
    __KOVA_CLIENT_TARGET& target = client->m_target;
    std::vector<std::unique_ptr<boost::thread>> threads;
    // Interrupted and moved out under the target lock, so nothing later finds a handle to join;
    // the joins happen elsewhere, without this lock.
    std::lock_guard<std::mutex> lock(target.m_target_lock);
    for (std::unique_ptr<boost::thread>* handle : {&target.m_control_connect_thread, &target.m_data_connect_thread}) {
        if (!*handle) continue;
        (*handle)->interrupt();
        threads.push_back(std::move(*handle));
    }
    return threads;
}

void finish_client_cleanup(const manager_ptr& manager) {
    // Decremented and notified under the lock, so a waiter in
    // kova_server_core_muxd_wait_client_cleanups cannot miss the last wake-up.
    std::lock_guard<std::mutex> lock(manager->m_client_cleanup_lock);
    --manager->m_client_cleanups;
    manager->m_client_cleanups_done.notify_all();
}

// Ends removed clients without waiting on the event loop, which serves every
// other device: their connect threads may be in an exchange with the
// multiplexer. The clients count as gone at once (state 0); a worker waits
// for their threads, and the rest of the cleanup (sockets, input state) then
// runs on the event loop, in order with the clients' socket handlers.
void cleanup_clients_off_loop(const manager_ptr& manager, std::vector<kova_client_ptr> clients,
                              uint16_t client_types) {
    // An empty batch returns before it is counted, so the count only covers batches that will
    // finish.
    if (clients.empty()) return;
    std::vector<std::unique_ptr<boost::thread>> threads;
    for (const kova_client_ptr& client : clients) {
        // Whatever ended the session (a detach, or the multiplexer gone without
        // one), the agent learns that the device left.
        if (kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_NONE) ==
            KOVA_CLIENT_STATE_CONNECT_COMPLETE)
            kova_server_core_agent_send_connect_status_notification(client, KOVA_AGENT_CONNECT_STATUS_DISCONNECTED,
                                                                    g_context.m_agent_manager);
        // Each client's threads are interrupted now, and all of them are joined together on the
        // worker below.
        for (std::unique_ptr<boost::thread>& thread : take_connect_threads(client)) threads.push_back(std::move(thread));
    }
    {
        // Counted before the worker exists, so cleanup's wait already sees this batch even if the
        // worker has not run yet.
        std::lock_guard<std::mutex> lock(manager->m_client_cleanup_lock);
        ++manager->m_client_cleanups;
    }
    // A detached std::thread does the joining, so the event loop is never held while a connect
    // thread finishes an exchange with the multiplexer.
    std::thread([manager, clients = std::move(clients), threads = std::move(threads), client_types]() mutable {
        for (std::unique_ptr<boost::thread>& thread : threads)
            if (thread->joinable()) thread->join();
        threads.clear();
        // Posted back so that transport cleanup runs in order with the clients' socket handlers;
        // the captured `clients` keep each context alive until then.
        boost::asio::post(manager->m_event_loop.m_io_context, [manager, clients, client_types] {
            for (const kova_client_ptr& client : clients) {
                if (client_types & KOVA_CLIENT_TYPE_USBMUX) cleanup_transport(client, KOVA_CLIENT_TYPE_USBMUX);
                if (client_types & KOVA_CLIENT_TYPE_ADB) cleanup_transport(client, KOVA_CLIENT_TYPE_ADB);
            }
            // The count drops only after the sockets are cleaned, so a wait that sees 0 means
            // every batch finished.
            finish_client_cleanup(manager);
        });
    }).detach();
}

// ---- tunnels

void log_tunnel_leave() { KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "<=="); }

// Connects `socket` to the daemon and asks for `port` of the client's device:
// 0, the daemon's result, -1 for a failed exchange; `reached` tells whether
// the daemon could be reached at all.
int open_tunnel(const kova_client_ptr& client, KOVA_SOCKET& socket, uint16_t port, bool* reached) {
    *reached = kova_server_core_muxd_connect(socket, kova_settings::usbmuxd_socket(), 0) == 0;
    // Not reached means no connection was made at all; both tunnel functions then stop without
    // retrying.
    if (!*reached) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_SOCKET, "connect to usbmux failed. may not possible.");
        return -1;
    }
    // The daemon's answer to Connect: 0 opens the tunnel on this same socket.
    return kova_server_core_muxd_send_connect_cmd(client, socket, port);
}

void control_tunnel_loop(const kova_client_ptr& client, int16_t target_type) {
    // The control socket is reused for every attempt and closed after each failed one.
    KOVA_SOCKET& socket = *client->m_target.m_client_socket.m_control_socket;
    // An app that restarts listens again within a moment: ask again soon,
    // then less often while it stays away.
    kova_backoff retry(kFirstRetry, kControlRetryCeiling);
    // Only a result that differs from the last one is logged, so an app refusing many times in a
    // row logs once.
    int previous = 0;
    for (;;) {
        boost::this_thread::interruption_point();
        bool reached = false;
        int result = open_tunnel(client, socket, KOVA_USBMUX_CONTROL_PORT, &reached);
        // With the daemon unreachable the thread ends at once, and the client's state is left as
        // it is.
        if (!reached) return;
        if (result == 0) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET,
                     "connect_control_port success, client_type: %d, device_id: %d, serial_number: %s",
                     client->m_client_type.load(), kova_client_usb_info(*client).device_id,
                     kova_client_serial(*client).c_str());
            // A client being cleaned up gets no reader; its cleanup closes the socket.
            boost::this_thread::interruption_point();
            // After a connect the loop ends; from here the control socket is read asynchronously.
            kova_server_core_client_control_socket_async_read_protocol_header(client, target_type);
            return;
        }
        if (result != previous) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "connect_control_port failed: %s. retry connect",
                     kova_server_core_client_get_usbmux_error_message(result).c_str());
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET,
                     "Note. if same error occurred on connect_control_port, will not print logs");
        }
        close_unread_socket(socket);
        // The sleep is an interruption point, so cleanup's interrupt ends the wait at once.
        sleep_for(retry.next());
        previous = result;
    }
}

void data_tunnel(const kova_client_ptr& client, int16_t target_type) {
    const uint32_t port = client->m_target.m_client_socket.m_data_port_info.port;
    // Only 1..65535 can name a TCP port; anything else ends the thread before the daemon is
    // contacted.
    if (port == 0 || port > UINT16_MAX) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "data port %u is not a TCP port", port);
        return;
    }
    KOVA_SOCKET& socket = *client->m_target.m_client_socket.m_data_socket;
    bool reached = false;
    int result = open_tunnel(client, socket, static_cast<uint16_t>(port), &reached);
    if (!reached) return;
    if (result == KOVA_USBMUX_EXCHANGE_TIMED_OUT) {
        // A daemon busy for a moment: one more try before the data port is
        // given up (only a new control connection would ask again).
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET,
                 "connect_data_port: no answer within %lld ms, asking once more",
                 static_cast<long long>(kExchangeDeadline.count()));
        // The timed-out connection could still carry a late answer under the old tag, so it is
        // closed instead of reused.
        close_unread_socket(socket);
        boost::this_thread::interruption_point();
        result = open_tunnel(client, socket, static_cast<uint16_t>(port), &reached);
        if (!reached) return;
    }
    if (result != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "connect_data_port failed: %s.",
                 kova_server_core_client_get_usbmux_error_message(result).c_str());
        // Closed from this thread: no read was started on it, so the event loop takes no part.
        close_unread_socket(socket);
        return;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "connect_data_port success, device_id: %d",
             kova_client_usb_info(*client).device_id);
    // Checked again, so a client cleaned up meanwhile gets no reader, as on the control side.
    boost::this_thread::interruption_point();
    kova_server_core_client_data_socket_async_read_protocol_header(client, target_type);
}

}  // namespace

// ---- packet layer

namespace {

int send_packet_by(KOVA_SOCKET& socket, uint32_t message_type, uint32_t tag, const void* payload,
                   uint32_t payload_length, steady_clock::time_point deadline) {
    if (!socket.is_open()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "socket is not opened");
        return -1;
    }
    // A null payload or a zero length sends the header alone.
    const bool has_payload = payload && payload_length != 0;
    // Keeps header.length, the header size plus payload_length, from wrapping around 32 bits.
    if (has_payload && payload_length > UINT32_MAX - KOVA_USBMUX_HEADER_SIZE) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "payload of %u bytes is too long", payload_length);
        return -1;
    }
    // Filled in host order and converted for the wire below; header.length keeps the host value
    // for the final check.
    __USBMUX_HEADER header = {static_cast<uint32_t>(KOVA_USBMUX_HEADER_SIZE), KOVA_USBMUX_VERSION, message_type, tag};
    if (has_payload) header.length += payload_length;
    const __USBMUX_HEADER wire = kova_usbmux_header_to_wire(header);
    if (send_by(socket, &wire, sizeof(wire), deadline) != static_cast<int>(sizeof(wire))) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX,
                 "send usbmux header failed. write size not equal mux header size.");
        return -1;
    }
    if (!has_payload) return 0;
    const int written = send_by(socket, payload, payload_length, deadline);
    // send_by returns either every byte or -1, so this compares the total sent with the announced
    // length.
    if (written < 0 || KOVA_USBMUX_HEADER_SIZE + static_cast<uint32_t>(written) != header.length) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "send whole message payload failed.");
        return -1;
    }
    return 0;
}

int receive_packet_by(KOVA_SOCKET& socket, __USBMUX_HEADER* header, uint32_t* total_length,
                      std::unique_ptr<uint8_t[]>* payload, steady_clock::time_point deadline) {
    // Every output pointer is required, because the packet is handed back through all three.
    if (!header || !total_length || !payload) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "usbmux header is null. Invalid parameter");
        return -1;
    }
    if (!socket.is_open()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "socket is not opened");
        return -1;
    }
    uint8_t bytes[KOVA_USBMUX_HEADER_SIZE];
    if (receive_by(socket, bytes, sizeof(bytes), deadline) != static_cast<int>(sizeof(bytes))) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX,
                 "receive usbmux header failed. receive size not equal mux header size.");
        return -1;
    }
    __USBMUX_HEADER received = kova_usbmux_header_from_wire(bytes);
    std::unique_ptr<uint8_t[]> body;
    uint32_t body_length = 0;
    // The payload is read even for types that are not supported, so the stream stays aligned on
    // the next header.
    if (receive_payload(socket, received, &body, &body_length, deadline) != 0) return -1;
    // Other types pass through unchanged after a log; a plist packet must decode as a Result and
    // comes back in binary form.
    if (received.message_type != KOVA_USBMUX_MESSAGE_TYPE_PLIST)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "not support USBMUX message id : %d ",
                 received.message_type);
    else if (normalise_result(received, body, body_length) != 0)
        return -1;
    *header = received;
    *total_length = received.length;
    *payload = std::move(body);
    return 0;
}

}  // namespace

// Each public call gets its own 5 s from now, unlike exchange_request, where sending and receiving
// share one deadline.
int kova_server_core_muxd_send_packet(KOVA_SOCKET& socket, uint32_t message_type, uint32_t tag, const void* payload,
                                      uint32_t payload_length) {
    return send_packet_by(socket, message_type, tag, payload, payload_length, steady_clock::now() + kExchangeDeadline);
}

int kova_server_core_muxd_receive_packet(KOVA_SOCKET& socket, __USBMUX_HEADER* header, uint32_t* total_length,
                                         std::unique_ptr<uint8_t[]>* payload) {
    return receive_packet_by(socket, header, total_length, payload, steady_clock::now() + kExchangeDeadline);
}

int kova_server_core_muxd_send_listen_cmd(const std::shared_ptr<__CONNECTION_MANAGER>& manager) {
    if (!manager) return -1;
    uint32_t result = 0;
    // Every exchange failure, a timeout too, becomes -1; the listen loop does not tell them apart.
    if (exchange_request(manager, manager->m_amds_socket, request_dictionary("Listen"), &result) != 0) return -1;
    if (result != KOVA_USBMUX_RESULT_OK) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "receive result failed. result : %d ", result);
        return -1;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_USBMUX, "receive result succeed.(listen success)");
    return 0;
}

int kova_server_core_muxd_send_connect_cmd(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, KOVA_SOCKET& socket,
                                           uint16_t port) {
    // The manager is reached through the client because it owns the tag counter that
    // exchange_request draws from.
    manager_ptr manager = client ? client->m_connection_manager : nullptr;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "client or connection manager is not valid.");
        return -1;
    }
    kova_usbmux_dictionary request = request_dictionary("Connect");
    request["DeviceID"] = static_cast<Plist::integer_type>(kova_client_usb_info(*client).device_id);
    // The daemon takes the port in network byte order read as a little-endian number.
    const uint16_t swapped = static_cast<uint16_t>(((port & 0xffu) << 8) | (port >> 8));
    request["PortNumber"] = static_cast<Plist::integer_type>(swapped);
    uint32_t result = 0;
    // Exchange failures (-1 or TIMED_OUT) return as they are; otherwise the daemon's number comes
    // back, 0 meaning a tunnel is open.
    if (int failed = exchange_request(manager, socket, request, &result)) return failed;
    log_connect_result(result);
    return static_cast<int>(result);
}

std::string kova_server_core_client_get_usbmux_error_message(int result) {
    switch (result) {
        case KOVA_USBMUX_RESULT_OK: return "receive result succeed.(connect success)";
        case KOVA_USBMUX_RESULT_BADDEV: return "receive result failed. (device not exist.)";
        case KOVA_USBMUX_RESULT_CONNREFUSED:
            return "receive result failed. (connection refused) probably mobile app is not running.";
        case KOVA_USBMUX_RESULT_DEVICE_NOT_WORKING: return "receive result failed. (device not working.)";
        case KOVA_USBMUX_RESULT_USB_FATAL: return "receive result failed. (usb device fatal error.)";
        default: break;
    }
    // snprintf truncates and terminates within the 96 bytes, so any int result fits.
    char text[96];
    snprintf(text, sizeof(text), "receive result failed (assume, network error). result : %d ", result);
    return text;
}

// ---- listen connection

void kova_server_core_usbmux_register_transport() {
    // Both workers run with the USB target type and are stored under the multiplexer client type.
    kova_client_transport_workers workers;
    workers.connect_control = [](const kova_client_ptr& client) {
        kova_server_core_client_try_connect_control_port_thread_by_usbmux(client, KOVA_CLIENT_TARGET_TYPE_USB);
    };
    workers.connect_data = [](const kova_client_ptr& client) {
        kova_server_core_client_try_connect_data_port_thread_by_usbmux(client, KOVA_CLIENT_TARGET_TYPE_USB);
    };
    kova_server_core_client_set_transport_workers(KOVA_CLIENT_TYPE_USBMUX, std::move(workers));
}

void kova_server_core_muxd_start_amds_connect_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager) {
    // An offline agent blocks every start, including those from the retry timer and a lost
    // connection.
    if (agent_is_offline()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "agent is offline now. do not try to connect amds");
        return;
    }
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connection manager is not initialized.");
        return;
    }
    // Read once for the early checks; the state set below still refuses a manager stopped in
    // between.
    const uint16_t state = manager->m_state;
    if (state == KOVA_CONNMGR_STATE_STOPPED) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "connection manager is not available");
        return;
    }
    // A second listen connection would race the reader of the first for the socket.
    if (state == KOVA_CONNMGR_STATE_LISTENING) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "amds is already listening");
        return;
    }
    // Starts come from the retry timer, a lost connection and the initial start, so the thread
    // handle is guarded.
    std::lock_guard<std::mutex> lock(manager->m_amds_thread_lock);
    std::unique_ptr<boost::thread>& previous = manager->m_amds_thread;
    // A previous thread gets up to 1 s to return. If it is still running, this start is dropped
    // and that thread carries on; if it finished, it is joined here so its handle can be replaced.
    if (previous && previous->joinable() && !previous->try_join_for(kAmdsJoinWait)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "another amds connect thread running.");
        return;
    }
    // CONNECTING is set under the thread lock, just before the thread exists.
    if (!set_state_unless_stopped(manager, KOVA_CONNMGR_STATE_CONNECTING)) return;
    // The lambda holds the manager, so the manager lives at least until the thread returns.
    previous = std::make_unique<boost::thread>([manager] { kova_server_core_muxd_amds_connect_thread(manager); });
}

void kova_server_core_muxd_stop_amds_connect_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager) {
    if (!manager) return;
    std::unique_ptr<boost::thread> thread;
    {
        std::lock_guard<std::mutex> lock(manager->m_amds_thread_lock);
        // Moved out under the lock and joined outside it, so the lock is not held during the join.
        thread = std::move(manager->m_amds_thread);
    }
    if (thread && thread->joinable()) {
        // The interrupt ends the thread within one poll slice or sleep, even in the middle of an
        // exchange.
        thread->interrupt();
        thread->join();
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_USBMUX, "amds socket cleanup");
    // Cleaned only after the join, when no listen thread can still be using the socket.
    kova_server_core_socket_cleanup(manager->m_amds_socket);
    // Fires the handler at once, which finds the manager stopped, instead of
    // holding the event loop's shutdown for the rest of the 5 s.
    cancel_amds_retry(manager);
}

void kova_server_core_muxd_amds_connect_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "==>");
    try {
        // An interruption is caught here, so the thread function returns normally and the thread
        // ends joinable.
        amds_connect_loop(manager);
    } catch (const boost::thread_interrupted&) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "interrupted occurred");
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "<==");
}

__KOVA_AMDS_STATE kova_server_core_client_get_amds_state(const std::shared_ptr<__CONNECTION_MANAGER>& manager) {
    if (!manager) return KOVA_AMDS_STATE_NONE;
    // Only LISTENING reports online; IDLE, CONNECTING, RETRY_WAIT and STOPPED all report offline.
    return manager->m_state == KOVA_CONNMGR_STATE_LISTENING ? KOVA_AMDS_STATE_ONLINE : KOVA_AMDS_STATE_OFFLINE;
}

void kova_server_core_muxd_read_message(const std::shared_ptr<__CONNECTION_MANAGER>& manager) {
    // A closed socket starts no reader, so no error handler runs and no reconnect follows from
    // here.
    if (!manager->m_amds_socket.is_open()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "socket is not opened.");
        return;
    }
    kova_usbmux_reader_handlers handlers;
    handlers.dispatch = kova_server_core_muxd_on_read_message;
    handlers.on_error = [manager](const error_code& error, kova_usbmux_read_stage stage) {
        kova_server_core_muxd_on_read_error(manager, error, stage);
    };
    // The manager captured here and in on_error stays alive while reads are pending.
    kova_read_usbmux_packets(
        [manager](boost::asio::mutable_buffer buffer, std::function<void(const error_code&, size_t)> done) {
            manager->m_amds_socket.async_read(buffer, std::move(done));
        },
        std::move(handlers));
}

void kova_server_core_muxd_on_read_error(const std::shared_ptr<__CONNECTION_MANAGER>& manager,
                                         const boost::system::error_code& error, kova_usbmux_read_stage stage) {
    // The stage only selects the log line; every read error ends the connection the same way.
    if (stage == kova_usbmux_read_stage::header)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "usbmux_on_read_message_header error_code: %d (%s)",
                 error.value(), error.message().c_str());
    else
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "error code : %d (%s)", error.value(),
                 error.message().c_str());
    amds_connection_lost(manager);
}

void kova_server_core_muxd_on_read_message(const __USBMUX_HEADER& header, const uint8_t* payload, size_t size) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_USBMUX, "message type: %d ", header.message_type);
    // Only plist messages are handled; others are logged and dropped.
    if (header.message_type == KOVA_USBMUX_MESSAGE_TYPE_PLIST)
        kova_server_core_muxd_msg_plist_handler(header, payload, size);
    else
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_USBMUX, "not supported message type : %d", header.message_type);
}

void kova_server_core_muxd_msg_plist_handler(const __USBMUX_HEADER&, const uint8_t* payload, size_t size) {
    // Any codec or cast error is logged and only this message is dropped.
    try {
        kova_usbmux_dictionary message;
        Plist::readPlist(reinterpret_cast<const char*>(payload), size, message);
        const boost::any* type = find_key(message, "MessageType");
        if (!type) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "MessageType is not contain.");
            return;
        }
        const std::string& text = boost::any_cast<const std::string&>(*type);
        if (text == "Attached") {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "receive usbmux device attached.");
            kova_server_core_device_attached_handler(message);
        } else if (text == "Detached") {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "receive usbmux device detached.");
            kova_server_core_device_detached_handler(message);
        } else {
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_USBMUX, "not supported MessageType : %s, ignored",
                     text.c_str());
        }
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_USBMUX, "exception occurred %s", e.what());
    }
}

void kova_server_core_device_attached_handler(const kova_usbmux_dictionary& message) {
    // An Attached message for a device already listed (same DeviceID, multiplexer type) is dropped
    // before a context is created.
    if (kova_server_core_client_same_device_exists(message)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "do not proceed on the same device");
        return;
    }
    kova_client_ptr client = kova_server_core_client_context_create();
    if (!client) return;
    const kova_usbmux_dictionary* properties = nullptr;
    try {
        // If parsing fails, the new context is dropped without ever having been listed.
        properties = attached_properties(message);
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "exception occurred. %s", e.what());
        return;
    }
    if (!properties) return;
    // Fills a copy of the client's info and stores it only on success.
    __KOVA_CLIENT_USB_INFO info = kova_client_usb_info(*client);
    int result = kova_server_core_client_usb_info_init(&info, properties);
    if (result != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE,
                 "kova_server_core_client_usb_info_init failed. error_code : %d", result);
        return;
    }
    kova_client_set_usb_info(*client, info);
    // The type bit is set before the client is listed, so device-id lookups and the multiplexer
    // cleanup find it from the start.
    client->m_client_type |= KOVA_CLIENT_TYPE_USBMUX;
    kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_ATTACHED);
    kova_server_core_client_add(client);
    // Listed before its control thread starts, so a Detached message that comes right away finds
    // the client and ends that thread.
    kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
}

void kova_server_core_device_detached_handler(const kova_usbmux_dictionary& message) {
    uint32_t device_id = 0;
    try {
        const boost::any* value = find_key(message, "DeviceID");
        if (!value) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "no DeviceID");
            return;
        }
        // Values beyond 32 bits keep their low bits, as the ids stored on attach do.
        device_id = narrow_integer(*value);
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_DEVICE, "exception occurred %s", e.what());
        return;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "detached usbmux device id : %d", device_id);
    // Unlinked first, so no other path can find the client while it is being ended.
    kova_client_ptr client = kova_server_core_client_remove_by_usbmux_device_id(device_id);
    if (!client) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_DEVICE, "device is already detached. (device_id:%d)", device_id);
        return;
    }
    // The one line a routine detach leaves at the default level with the
    // device's name; its connections then end quietly.
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "device detached, serial_number: %s, client_state: %d",
             kova_client_serial(*client).c_str(), kova_server_core_client_get_client_state(client->m_target));
    // With a manager, the threads are ended off the loop and the agent is told there; without one,
    // both are done here in place.
    if (manager_ptr manager = client->m_connection_manager) {
        cleanup_clients_off_loop(manager, {client}, KOVA_CLIENT_TYPE_USBMUX);  // tells the agent
        return;
    }
    if (kova_server_core_client_get_client_state(client->m_target) == KOVA_CLIENT_STATE_CONNECT_COMPLETE)
        kova_server_core_agent_send_connect_status_notification(client, KOVA_AGENT_CONNECT_STATUS_DISCONNECTED,
                                                                g_context.m_agent_manager);
    cleanup_transport(client, KOVA_CLIENT_TYPE_USBMUX);
}

// ---- registry helpers

bool kova_server_core_client_same_device_exists(const kova_usbmux_dictionary& message) {
    // Starts from zeros, so a missing DeviceID compares as 0, which only clients without the
    // multiplexer bit carry.
    __KOVA_CLIENT_USB_INFO info = {};
    try {
        const kova_usbmux_dictionary* properties = attached_properties(message);
        if (!properties) return false;
        if (kova_server_core_client_usb_info_init(&info, properties) != 0) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "failed to get client usb info");
            return false;
        }
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "exception occurred. %s", e.what());
        return false;
    }
    const uint32_t device_id = info.device_id;
    manager_ptr manager = g_context.m_connection_manager;
    if (!manager) return false;
    // The test runs under the registry lock and only reads the client's type and info.
    return manager->m_clients.find_if(
               [device_id](const kova_client_ptr& client) { return is_usbmux_device(client, device_id); }) != nullptr;
}

int kova_server_core_client_usb_info_init(__KOVA_CLIENT_USB_INFO* usb_info, const kova_usbmux_dictionary* properties) {
    if (!usb_info || !properties) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "properties is null. invalid parameter");
        return -1;
    }
    // Filled in a copy, so that a failure leaves the caller's record as it was.
    __KOVA_CLIENT_USB_INFO info;
    // The fallbacks of integer_or are the caller's current values, so a missing key keeps what was
    // there.
    memcpy(&info, usb_info, sizeof(info));
    try {
        info.device_id = integer_or(*properties, "DeviceID", info.device_id);
        info.product_id = integer_or(*properties, "ProductID", info.product_id);
        info.location_id = integer_or(*properties, "LocationID", info.location_id);
        const boost::any* serial = find_key(*properties, "SerialNumber");
        // A missing SerialNumber clears the field; a value that is not a string throws and leaves
        // the caller's record unchanged.
        copy_serial(info, serial ? boost::any_cast<const std::string&>(*serial) : std::string());
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "exception occurred %s", e.what());
        return -1;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "USB Info device_id : %d", info.device_id);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "USB Info product_id : %d", info.product_id);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "USB Info location : %d", info.location_id);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "USB Info serial_number : %s", info.serial_number);
    // Copied back only after every field has parsed.
    memcpy(usb_info, &info, sizeof(info));
    return 0;
}

std::shared_ptr<__KOVA_CLIENT_CONTEXT> kova_server_core_client_remove_by_usbmux_device_id(uint32_t device_id) {
    // Runs inside unlink_if, once per client until the first match; its logs come only from the
    // matching client.
    kova_client_ptr removed = unlink_first([device_id](const kova_client_ptr& client) {
        if (!is_usbmux_device(client, device_id)) return false;
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "find matched device usbmux_device_id : %d", device_id);
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "usbmux_device_id : %d remove it from list", device_id);
        return true;
    });
    if (!removed)
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_DEVICE, "Can not find. usbmux_device id : %d ", device_id);
    return removed;
}

std::shared_ptr<__KOVA_CLIENT_CONTEXT> kova_server_core_client_remove_by_device_serial(const std::string& serial) {
    // Matches on the serial whatever the client's type, so a client of either transport can be
    // taken.
    kova_client_ptr removed =
        unlink_first([&serial](const kova_client_ptr& client) { return kova_client_serial(*client) == serial; });
    if (removed)
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "serial_number: %s remove it from list", serial.c_str());
    else
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "serial_number: %s not found", serial.c_str());
    return removed;
}

void kova_server_core_client_list_cleanup_all_usb_clients() {
    manager_ptr manager = g_context.m_connection_manager;
    if (!manager) return;
    // On Linux the multiplexing daemon often exits with the last Apple device
    // unplugged: an Android tablet connected meanwhile keeps its session.
    std::vector<kova_client_ptr> removed = manager->m_clients.unlink_if(
        [](const kova_client_ptr& client) { return (client->m_client_type & KOVA_CLIENT_TYPE_USBMUX) != 0; });
    // Clients with the multiplexer bit leave the list in one step; the rest stay listed.
    cleanup_clients_off_loop(manager, std::move(removed), KOVA_CLIENT_TYPE_USBMUX);
}

void kova_server_core_muxd_wait_client_cleanups(const std::shared_ptr<__CONNECTION_MANAGER>& manager) {
    if (!manager) return;
    std::unique_lock<std::mutex> lock(manager->m_client_cleanup_lock);
    // Waits up to 3 s for the count to reach 0; the predicate handles spurious wake-ups and a
    // count that is already 0. A timeout only logs, and cleanup goes on.
    if (!manager->m_client_cleanups_done.wait_for(lock, kDetachCleanupWait,
                                                  [&] { return manager->m_client_cleanups == 0; }))
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "%d client cleanups still under way",
                 manager->m_client_cleanups);
}

// ---- tunnels

void kova_server_core_client_try_connect_control_port_thread_by_usbmux(
    const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, int16_t target_type) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "==> target_type: %d", target_type);
    try {
        // Any interruption leaves the loop through the catch below.
        control_tunnel_loop(client, target_type);
    } catch (const boost::thread_interrupted&) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "interrupted occurred");
        // On interruption, a client that was CONNECTED or CONNECTING falls back to ATTACHED. Any
        // other state, such as the NONE set by a detach, is left as it is.
        const int16_t connecting[] = {KOVA_CLIENT_STATE_CONNECTED, KOVA_CLIENT_STATE_CONNECTING};
        int16_t previous = kova_server_core_client_multi_compare_exchange_client_state(client->m_target, 2, connecting,
                                                                                       KOVA_CLIENT_STATE_ATTACHED);
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "prev_state: %d", previous);
    }
    log_tunnel_leave();
}

void kova_server_core_client_try_connect_data_port_thread_by_usbmux(
    const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, int16_t target_type) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "==> target_type: %d", target_type);
    try {
        // Checked before any work, so a thread interrupted before it started opens no tunnel;
        // unlike the control thread, an interruption changes no state.
        boost::this_thread::interruption_point();
        data_tunnel(client, target_type);
    } catch (const boost::thread_interrupted&) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "interrupted occurred");
    }
    log_tunnel_leave();
}
