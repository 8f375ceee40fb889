// The helper-process (proc) manager: starts and watches the display helper
// `kova_server_proc`, talks to it over the proc channel (TCP on loopback),
// keeps the system's display list that the helper reports, and hands the
// helper's notifications to the handler it was given at init (the reaction to
// display changes, kova_server_core_proc_display.h, a layer above). It also
// owns the core's display capture producer.
//
// Threads: the io thread (every socket operation of the channel and every
// message handler), the supervision thread, the display-changed thread, and
// the callers of the request functions, which block until their response.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/thread.hpp>

#include "kova_server_core_device_protocol.h"
#include "kova_server_core_proc_protocol.h"
#include "kova_server_core_io_loop.h"
#include "kova_server_core_message.h"
#include "kova_write_queue.h"

class display_capture_producer;
class kova_platform;

enum __KOVA_PROC_STATE : uint16_t {
    KOVA_PROC_STATE_NONE = 0,
    KOVA_PROC_STATE_CONNECTED = 1,
    KOVA_PROC_STATE_DISCONNECTED = 2,
};

// Statuses of the request functions besides the helper's own.
constexpr uint16_t KOVA_PROC_NO_RESPONSE = 1;  // no usable response arrived
constexpr uint16_t KOVA_PROC_NO_MANAGER = 7;
// connect(): still pending when the 10 s wait ended.
constexpr int KOVA_PROC_CONNECT_PENDING = 26;

constexpr char KOVA_PROC_PROGRAM_NAME[] = "kova_server_proc";
constexpr size_t KOVA_PROC_READ_BUFFER_SIZE = 1048576;  // one whole message, header and body
constexpr unsigned KOVA_PROC_RESPONSE_TIMEOUT_MS = 10000;
// The connect result is polled often: the device may be waiting for the first display list.
constexpr unsigned KOVA_PROC_CONNECT_POLL_MS = 10;
constexpr unsigned KOVA_PROC_CONNECT_POLLS = 1000;
// How long a device's get-display-list waits for the starting helper's first list.
constexpr std::chrono::milliseconds KOVA_FIRST_DISPLAY_LIST_WAIT{2000};
// How long the helper may take to accept before its identity counts as unknown.
constexpr unsigned KOVA_PROC_ACCEPT_WAIT_MS = 2000;

#pragma pack(push, 1)
struct __KOVA_NOTI_DISPLAY_CHANGED {
    __KOVA_MESSAGE_HEADER header;
    __KOVA_DISPLAY_LIST display_list;
};
#pragma pack(pop)
static_assert(sizeof(__KOVA_NOTI_DISPLAY_CHANGED) == 12445, "display-changed notification");

// One request waiting for its response.
struct __KOVA_MESSAGE_REQUEST_OBSERVER {
    std::unique_ptr<kova_message> m_request;   // copy of the whole request; guarded by m_observer_lock
    std::unique_ptr<kova_message> m_response;  // whole response message, or none
    std::mutex m_lock;                         // guards m_response and m_responded
    std::condition_variable m_condition;
    uint8_t m_responded = 0;
};
using kova_proc_observer_ptr = std::shared_ptr<__KOVA_MESSAGE_REQUEST_OBSERVER>;

// Bytes that may wait to be written to the helper; its requests and
// notifications are small, so more means the helper does not read.
constexpr size_t KOVA_PROC_WRITE_LIMIT = 4u << 20;

struct PROC_CONTEXT {
    explicit PROC_CONTEXT(boost::asio::io_context& io_context)
        : m_socket(io_context), m_writer(kova_write_queue::create(io_context, KOVA_PROC_WRITE_LIMIT)) {}

    // Opened, connected, read, written and closed on the io thread only.
    boost::asio::ip::tcp::socket m_socket;
    std::atomic<bool> m_socket_open{false};  // connected and not closed since
    // Counts the channel's connections: completions of an older one change nothing.
    std::atomic<uint32_t> m_connection_id{0};
    std::shared_ptr<kova_receive_buffer> m_read_buffer =
        std::make_shared<kova_receive_buffer>(KOVA_PROC_READ_BUFFER_SIZE);
    std::mutex m_observer_lock;  // guards m_observers
    std::vector<kova_proc_observer_ptr> m_observers;
    // Every write, synchronous or not, goes through this queue one whole
    // message at a time, so messages of several threads never interleave.
    // Open while a connection is; its connection number is m_connection_id.
    std::shared_ptr<kova_write_queue> m_writer;
    // Serialises display reconfiguration for the whole core: start- and
    // stop-display, the agent's display and frame-rate choices, display changes.
    std::mutex m_reconfig_lock;
};

// How the supervision thread sees and starts the helper: the real program by
// default; tests put a peer of their own in its place.
struct kova_proc_supervisor {
    std::function<bool()> helper_running;
    std::function<bool()> start_helper;  // true once the started helper runs
    std::function<void()> end_helper;    // ends a helper left from an earlier run
    // The program the channel's peer must run (and our user or root own it);
    // a peer that is anything else is never trusted.
    std::string helper_path;
};
kova_proc_supervisor kova_server_core_proc_manager_default_supervisor();

// What the core does with the helper's notifications (display and USB
// changes): code of a layer above the channel, handed in at init.
using kova_proc_notification_handler = std::function<void(
    const std::shared_ptr<struct __PROC_MANAGER>&, const __KOVA_MESSAGE_HEADER&, const uint8_t*)>;

struct __PROC_MANAGER {
    kova_io_loop m_event_loop;
    boost::asio::ip::tcp::acceptor m_acceptor{m_event_loop.m_io_context};  // passive mode only
    PROC_CONTEXT m_proc_context{m_event_loop.m_io_context};
    std::atomic<uint16_t> m_proc_state{KOVA_PROC_STATE_NONE};
    uint32_t m_supported_encode_modes = 0;
    // The last list from the helper, kept across helper restarts; zero until the first.
    __KOVA_DISPLAY_LIST m_display_list = {};
    std::atomic<uint8_t> m_display_list_received{0};  // since the last disconnect
    std::mutex m_display_list_lock;  // guards m_display_list and m_first_list_stored
    bool m_first_list_stored = false;
    std::condition_variable m_first_list_condition;  // signalled when the first list is stored
    // Called once the first list is stored; kept weakly, so that an answer
    // given at its bounded wait leaves nothing behind.
    std::vector<std::weak_ptr<std::function<void()>>> m_first_list_waiters;
    // Set at start, dropped at cleanup; read it with std::atomic_load.
    std::shared_ptr<display_capture_producer> m_producer;
    std::unique_ptr<boost::thread> m_display_changed_thread;  // io thread, then cleanup
    std::unique_ptr<boost::thread> m_execute_thread;          // the supervision thread
    std::atomic<bool> m_supervising{false};                   // while the supervision thread runs
    kova_proc_supervisor m_supervisor = kova_server_core_proc_manager_default_supervisor();
    std::atomic<uint32_t> m_request_seqnum{1};
    std::atomic<uint32_t> m_filemap_id{0};
    // Set at init, before the io thread reads anything.
    kova_proc_notification_handler m_notification_handler;
};
using kova_proc_manager_ptr = std::shared_ptr<__PROC_MANAGER>;

// ---- lifecycle (core lifecycle)

// Creates the manager and its io thread with the handler of the helper's
// notifications: 0, or -1 ("proc_manager allocate failed").
// kova_server_core_proc_manager_init() (kova_server_core_proc_display.h) calls it with the core's handler.
int kova_server_core_proc_channel_init(kova_proc_notification_handler notification_handler);
// Creates the producer on `platform`, supervises the helper, probes the
// encode modes: 0, or -1 without a manager. The platform outlives the manager.
int kova_server_core_proc_manager_start(kova_platform& platform);
// Stops supervision, closes the channel, joins every thread, drops the manager: 0, or -1 without one.
int kova_server_core_proc_manager_cleanup();

// ---- supervision

// Ends a helper left from an earlier run and starts the supervision thread.
void kova_server_core_proc_manager_start_service_proc(const kova_proc_manager_ptr& proc_manager);
// Interrupts the supervision thread and joins it.
void kova_server_core_proc_manager_stop_service_proc(const kova_proc_manager_ptr& proc_manager);
void kova_server_core_proc_manager_process_execute_thread(const kova_proc_manager_ptr& proc_manager);
// Starts the program `name` from the folder of the server's own programs;
// true once a process of that name runs (checked 11 times, 500 ms apart).
bool execute_process(const char* name);
// The folder that holds the loaded core (the library, or the program it is linked into).
std::string kova_server_core_proc_manager_program_folder();
void kova_server_core_proc_manager_terminate_process();

// ---- channel

// Connects the channel to 127.0.0.1:port, waiting at most 10 s: 0 (connected,
// reading), 1 (refused, failed, or the peer is not our helper) or
// KOVA_PROC_CONNECT_PENDING. Nothing is read before the peer is checked.
int kova_server_core_proc_manager_connect(const kova_proc_manager_ptr& proc_manager, uint16_t port);
// Connected is stored as is; anything else becomes disconnected, which
// releases every waiting request; the stored display list is kept.
void kova_server_core_proc_manager_set_state(const kova_proc_manager_ptr& proc_manager, uint16_t state);
// Closes the channel socket (on the io thread) and fails the writes still queued.
void kova_server_core_proc_manager_close_socket(const kova_proc_manager_ptr& proc_manager);
// Writes one whole message (20 + message_length bytes) and waits for the
// write: bytes written, or 0. Never call it on the io thread.
size_t kova_server_core_proc_manager_write(const kova_proc_manager_ptr& proc_manager,
                                           const __KOVA_MESSAGE_HEADER* message);
// Writes `request` and waits up to 10 s for the response with the same id
// and sequence number: true with *response set, else false.
bool kova_server_core_proc_manager_write_and_read(const kova_proc_manager_ptr& proc_manager,
                                                  const kova_message& request, std::unique_ptr<kova_message>* response);
// Queues a whole message and takes its buffer: 0, or -1 for a length of 0.
// A failed write closes the channel.
int kova_server_core_proc_manager_async_write(const kova_proc_manager_ptr& proc_manager,
                                              std::unique_ptr<uint8_t[]> buffer, size_t length);
void kova_server_core_proc_manager_add_observer(const kova_proc_manager_ptr& proc_manager,
                                                const kova_proc_observer_ptr& observer);
void kova_server_core_proc_manager_remove_observer(const kova_proc_manager_ptr& proc_manager,
                                                   const kova_proc_observer_ptr& observer);
// Releases every waiting request (each then returns false) and forgets them.
void kova_server_core_proc_manager_clear_all_request_observer(const kova_proc_manager_ptr& proc_manager);
// Handles one whole message read from the channel (io thread).
// The channel reader's handlers for connection `connection_id` (io thread).
kova_message_reader_handlers kova_server_core_proc_manager_reader_handlers(const kova_proc_manager_ptr& proc_manager,
                                                                           uint32_t connection_id);
void kova_server_core_proc_manager_process_message(const kova_proc_manager_ptr& proc_manager,
                                                   const __KOVA_MESSAGE_HEADER& header, const uint8_t* body);

// Passive mode (not used by the deliverables): accepts one connection from
// the helper on 127.0.0.1:port. 0, or -1 when the port cannot be bound.
int kova_server_core_proc_manager_listen(const kova_proc_manager_ptr& proc_manager, uint16_t port);
void kova_server_core_proc_manager_close_acceptor(const kova_proc_manager_ptr& proc_manager);

// ---- requests to the helper (each blocks its caller; never on the io thread)

// 310: 0 with *info filled, the helper's status (9: no such display), or KOVA_PROC_NO_RESPONSE.
uint16_t kova_server_core_proc_manager_get_display_info(const kova_proc_manager_ptr& proc_manager,
                                                        const std::u16string& display_name, __KOVA_DISPLAY_INFO* info);
// 311: 0 with *list filled, the helper's status, 1, or 7 without a manager.
uint16_t kova_server_core_proc_manager_get_display_list(const kova_proc_manager_ptr& proc_manager,
                                                        __KOVA_DISPLAY_LIST* list);
// 319: the helper never answers it, so this returns 1 after 10 s.
uint16_t kova_server_core_proc_manager_set_topology_mode(const kova_proc_manager_ptr& proc_manager, uint8_t mode);
// 320: asks the helper to switch the named display to width x height; 7 without a manager.
uint16_t kova_server_core_proc_manager_change_display_settings_sync(const kova_proc_manager_ptr& proc_manager,
                                                                    const std::u16string& display_name, int width,
                                                                    int height);
// 301: tells the helper which display is streamed; only while it is connected.
void kova_server_core_proc_manager_send_set_display_mapping_notification(const std::u16string& display_name);

// ---- display list

// While the helper is supervised (so a list is on its way), waits up to
// `timeout` until its first display list since the core started is stored.
// True when a list is stored.
bool kova_server_core_proc_manager_wait_first_display_list(const kova_proc_manager_ptr& proc_manager,
                                                           std::chrono::milliseconds timeout);
// Without waiting: true when the first list is stored or none is on its way
// (no helper supervised). Otherwise false, and `ready` is called on the
// helper channel's thread once the first list is stored (unless it expired).
bool kova_server_core_proc_manager_first_display_list_or_notify(const kova_proc_manager_ptr& proc_manager,
                                                                std::weak_ptr<std::function<void()>> ready);
// Records that the helper's first list is stored: releases the waits above.
void kova_server_core_proc_manager_mark_first_display_list(const kova_proc_manager_ptr& proc_manager);
// Interrupts the display-changed thread and joins it (cleanup; never on the io thread while it runs).
void kova_server_core_proc_manager_stop_display_changed_thread(const kova_proc_manager_ptr& proc_manager);

// Interruptible sleeps (boost::thread interruption points).
void kova_server_core_msleep(unsigned milliseconds);
void kova_server_core_usleep(unsigned microseconds);
