// Client registry, connection states and connect threads.
#include "kova_server_core_client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "kova_logger.h"
#include "kova_server_core_agent_notify.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_display_manager.h"
#include "kova_server_core_encoder.h"
#include "kova_server_core_hid_manager.h"
#include "kova_server_core_capture.h"
#include "kova_server_core_proc_manager_video.h"
#include "kova_server_core_registry.h"

namespace {

std::mutex g_transport_lock;
std::array<kova_client_transport_workers, 2> g_transports;  // USBMUX, ADB

const kova_client_transport_workers* transport_for(uint16_t client_type) {
    if (client_type & KOVA_CLIENT_TYPE_USBMUX) return &g_transports[0];
    if (client_type & KOVA_CLIENT_TYPE_ADB) return &g_transports[1];
    return nullptr;
}

// Whether the client holds the one device connection: connect-complete, or
// connected with its connect-port accepted. A device that has only sent its
// first message holds nothing yet, so two devices whose first messages cross
// do not refuse each other.
bool holds_the_connection(__KOVA_CLIENT_TARGET& target) {
    std::lock_guard<std::mutex> lock(target.m_target_lock);
    return target.m_client_state == KOVA_CLIENT_STATE_CONNECT_COMPLETE ||
           (target.m_client_state == KOVA_CLIENT_STATE_CONNECTED && target.m_connect_port_accepted);
}

// The first listed client that `match` accepts (asked under the registry lock).
kova_client_ptr find_client(const kova_client_registry::match_fn& match) {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    return manager ? manager->m_clients.find_if(match) : nullptr;
}

// Interrupts and joins a thread taken out of its handle; never the caller itself.
void stop_thread(std::unique_ptr<boost::thread> thread) {
    if (!thread) return;
    thread->interrupt();
    if (thread->get_id() == boost::this_thread::get_id()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "a thread cannot join itself, detached");
        thread->detach();
        return;
    }
    thread->join();
}

std::unique_ptr<boost::thread> take_thread(__KOVA_CLIENT_TARGET& target, std::unique_ptr<boost::thread>& handle) {
    std::lock_guard<std::mutex> lock(target.m_target_lock);
    return std::move(handle);
}

std::mutex g_reconnect_observer_lock;
std::function<void(const kova_client_ptr&)> g_reconnect_observer;

bool agent_is_offline() {
    std::shared_ptr<__AGENT_MANAGER> agent = g_context.m_agent_manager;
    if (!agent || agent->m_agent_state != KOVA_AGENT_STATE_OFFLINE) return false;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "agent_state: %d (%s), do not try connect to client",
             KOVA_AGENT_STATE_OFFLINE, kova_server_core_agent_manager_agent_state_to_string(KOVA_AGENT_STATE_OFFLINE));
    return true;
}

// ---- the cap on multiplexer connect threads

// A multiplexer may report any number of devices, and each control connect
// thread waits in exchanges with it: at most this many run at once. The rest
// wait in order (in state 2, without a thread) and start as running ones end.
constexpr size_t kMaxMuxConnectThreads = 16;

std::mutex g_mux_slots_lock;  // a leaf lock
size_t g_mux_threads = 0;
std::deque<std::weak_ptr<__KOVA_CLIENT_CONTEXT>> g_mux_waiting;

bool counts_against_cap(const kova_client_ptr& client) {
    return (client->m_client_type & KOVA_CLIENT_TYPE_USBMUX) != 0;
}

void forget_waiting_locked(const kova_client_ptr& client) {
    g_mux_waiting.erase(std::remove_if(g_mux_waiting.begin(), g_mux_waiting.end(),
                                       [&client](const std::weak_ptr<__KOVA_CLIENT_CONTEXT>& waiting) {
                                           kova_client_ptr listed = waiting.lock();
                                           return !listed || listed == client;
                                       }),
                        g_mux_waiting.end());
}

// A slot for a new connect thread (true), or the client waits in the queue.
bool take_mux_slot(const kova_client_ptr& client) {
    std::lock_guard<std::mutex> lock(g_mux_slots_lock);
    forget_waiting_locked(client);
    if (g_mux_threads < kMaxMuxConnectThreads) {
        ++g_mux_threads;
        return true;
    }
    g_mux_waiting.push_back(client);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE,
             "control connection queued, serial_number: %s: %zu connect threads run, the most at once; %zu wait",
             kova_client_serial(*client).c_str(), g_mux_threads, g_mux_waiting.size());
    return false;
}

// The next waiting client that is still there, while a slot is free.
kova_client_ptr next_waiting() {
    std::lock_guard<std::mutex> lock(g_mux_slots_lock);
    while (g_mux_threads < kMaxMuxConnectThreads && !g_mux_waiting.empty()) {
        kova_client_ptr next = g_mux_waiting.front().lock();
        g_mux_waiting.pop_front();
        if (next) return next;
    }
    return nullptr;
}

void start_waiting_mux_clients();

// Held by a multiplexer connect thread for its life; its end frees the slot
// for the first client waiting. A waiting client has no thread, so starting
// it joins none: the ending thread never waits on another.
class mux_slot {
public:
    explicit mux_slot(bool held) : m_held(held) {}
    ~mux_slot() {
        if (!m_held) return;
        {
            std::lock_guard<std::mutex> lock(g_mux_slots_lock);
            --g_mux_threads;
        }
        boost::this_thread::disable_interruption uninterrupted;
        try {
            start_waiting_mux_clients();
        } catch (const std::exception& e) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "waiting connection not started: %s", e.what());
        }
    }
    mux_slot(const mux_slot&) = delete;
    mux_slot& operator=(const mux_slot&) = delete;

private:
    bool m_held;
};

// Runs one connect worker of the client's transport on the current thread.
void run_worker(const kova_client_ptr& client,
                std::function<void(const kova_client_ptr&)> kova_client_transport_workers::*worker) {
    std::function<void(const kova_client_ptr&)> body;
    {
        std::lock_guard<std::mutex> lock(g_transport_lock);
        if (const kova_client_transport_workers* transport = transport_for(client->m_client_type))
            body = transport->*worker;
    }
    if (!body) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "no transport for client_type: %u, serial_number: %s",
                 client->m_client_type.load(), kova_client_serial(*client).c_str());
        return;
    }
    try {
        body(client);
    } catch (const boost::thread_interrupted&) {
        throw;  // ends the thread as asked
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "connect worker failed: %s", e.what());
    }
}

}  // namespace

// ---- registry

kova_client_ptr kova_server_core_client_context_create() {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connection manager is not vaild.");
        return nullptr;
    }
    auto client = std::make_shared<__KOVA_CLIENT_CONTEXT>();
    client->m_connection_manager = manager;
    boost::asio::io_context& io_context = manager->m_event_loop.m_io_context;
    client->m_target.m_client_socket.m_control_socket = std::make_unique<KOVA_SOCKET>(io_context);
    // The data port carries frames: its bound holds the largest one besides what else may wait.
    client->m_target.m_client_socket.m_data_socket =
        std::make_unique<KOVA_SOCKET>(io_context, KOVA_SOCKET_WRITE_LIMIT + KOVA_FRAME_MESSAGE_LIMIT);
    client->m_client_id = manager->m_next_client_id++;
    return client;
}

void kova_server_core_client_add(const kova_client_ptr& client) {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager || !client) return;
    manager->m_clients.add(client);
}

std::vector<kova_client_ptr> kova_server_core_client_snapshot() {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    return manager ? manager->m_clients.snapshot() : std::vector<kova_client_ptr>();
}

kova_client_ptr kova_server_core_client_list_pop_front_client() {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    return manager ? manager->m_clients.pop_front() : nullptr;
}

kova_client_ptr kova_server_core_client_get_matching_client_context(int16_t state) {
    return find_client([state](const kova_client_ptr& client) {
        return kova_server_core_client_get_client_state(client->m_target) == state;
    });
}

kova_client_ptr kova_server_core_client_get_matching_client_context(const char16_t* client_uuid) {
    std::u16string wanted = client_uuid;
    return find_client([&wanted](const kova_client_ptr& client) {
        const __KOVA_CLIENT_INFO& info = client->m_client_info;
        return kova_read_text16(info.client_uuid, KOVA_TEXT16_UNITS(info.client_uuid)) == wanted;
    });
}

kova_client_ptr kova_server_core_client_get_connected_client_context() {
    return kova_server_core_client_get_matching_client_context(static_cast<int16_t>(KOVA_CLIENT_STATE_CONNECT_COMPLETE));
}

int kova_server_core_client_get_number_of_connected_client() {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    int count = 0;
    if (manager)
        manager->m_clients.for_each_in_state({KOVA_CLIENT_STATE_CONNECTED, KOVA_CLIENT_STATE_CONNECT_COMPLETE},
                                             [&count](const kova_client_ptr&) { ++count; });
    return count;
}

bool kova_server_core_client_other_client_is_connected(const kova_client_ptr& client) {
    return find_client([&client](const kova_client_ptr& other) {
               return other != client && holds_the_connection(other->m_target);
           }) != nullptr;
}

bool kova_server_core_client_holds_connection(const kova_client_ptr& client) {
    return client && holds_the_connection(client->m_target);
}

bool kova_server_core_client_other_client_in_session(const kova_client_ptr& client) {
    return find_client([&client](const kova_client_ptr& other) {
               if (other == client) return false;
               const int16_t state = kova_server_core_client_get_client_state(other->m_target);
               return state == KOVA_CLIENT_STATE_CONNECTED || state == KOVA_CLIENT_STATE_CONNECT_COMPLETE;
           }) != nullptr;
}

bool kova_server_core_client_accept_connect_port(const kova_client_ptr& client) {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager) return false;
    // One step in the registry, so that of two devices asking at once exactly one is accepted.
    return manager->m_clients.claim_unless(
        [&client](const kova_client_ptr& other) { return other != client && holds_the_connection(other->m_target); },
        [&client] {
            std::lock_guard<std::mutex> target_lock(client->m_target.m_target_lock);
            client->m_target.m_connect_port_accepted = true;
        });
}

void kova_server_core_client_withdraw_connect_port(const kova_client_ptr& client) {
    std::lock_guard<std::mutex> lock(client->m_target.m_target_lock);
    client->m_target.m_connect_port_accepted = false;
}

std::vector<kova_client_ptr> kova_server_core_client_list_cleanup() {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_DEVICE, "client list cleanup start");
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_DEVICE, "cleanup all clients ==>");
    std::vector<kova_client_ptr> removed;
    while (kova_client_ptr client = kova_server_core_client_list_pop_front_client()) {
        kvoa_server_core_client_context_cleanup(client, KOVA_CLIENT_TARGET_TYPE_USB);
        client->m_client_type = 0;
        removed.push_back(client);
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_DEVICE, "cleanup all clients <==");
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_DEVICE, "client list cleanup end");
    return removed;
}

void kova_server_core_client_stop_threads(const kova_client_ptr& client) {
    kova_server_core_client_context_join_connect_thread(client->m_target);
    kova_server_core_connection_manager_stop_keep_alive_thread(client);
}

// ---- connection threads

void kova_server_core_client_set_transport_workers(uint16_t client_type, kova_client_transport_workers workers) {
    std::lock_guard<std::mutex> lock(g_transport_lock);
    if (client_type == KOVA_CLIENT_TYPE_USBMUX) g_transports[0] = std::move(workers);
    if (client_type == KOVA_CLIENT_TYPE_ADB) g_transports[1] = std::move(workers);
}

void kova_server_core_client_create_connect_control_port_thread_for_usb(const kova_client_ptr& client) {
    // An interruption during the wait ends the thread, as one during the worker does.
    if (int64_t wait = client->m_reconnect_wait_ms.exchange(0); wait > 0)
        boost::this_thread::sleep_for(boost::chrono::milliseconds(wait));
    run_worker(client, &kova_client_transport_workers::connect_control);
}

void kova_server_core_client_create_connect_data_port_thread_for_usb(const kova_client_ptr& client) {
    run_worker(client, &kova_client_transport_workers::connect_data);
}

void kova_server_core_client_create_connect_control_port_thread(const kova_client_ptr& client, int16_t target_type) {
    kova_server_core_client_create_connect_control_port_thread(client, target_type, {});
}

bool kova_server_core_client_create_connect_control_port_thread(const kova_client_ptr& client, int16_t target_type,
                                                                std::initializer_list<int16_t> from_states) {
    if (agent_is_offline()) return false;
    if (target_type != KOVA_CLIENT_TARGET_TYPE_USB) return false;
    if (!(client->m_client_type & (KOVA_CLIENT_TYPE_USBMUX | KOVA_CLIENT_TYPE_ADB))) return false;
    __KOVA_CLIENT_TARGET& target = client->m_target;
    auto admitted = [&](int16_t state) {
        if (state == KOVA_CLIENT_STATE_NONE) return false;  // cleaned up: its device is gone
        return from_states.size() == 0 ||
               std::find(from_states.begin(), from_states.end(), state) != from_states.end();
    };
    std::lock_guard<std::mutex> starting(target.m_connect_start_lock);
    int16_t found = kova_server_core_client_get_client_state(target);
    if (!admitted(found)) {
        // A connection under way (or just started by someone else) is left alone.
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_DEVICE,
                 "control connection not started, serial_number: %s, client_state: %d",
                 kova_client_serial(*client).c_str(), found);
        return false;
    }
    // The previous connect thread ends before the state changes: when
    // interrupted it moves 2 and 3 back to 1, which would leave the new
    // connection in state 1; and two threads would share one socket.
    stop_thread(take_thread(target, target.m_control_connect_thread));
    std::lock_guard<std::mutex> lock(target.m_target_lock);
    if (!admitted(target.m_client_state)) return false;
    target.m_client_state = KOVA_CLIENT_STATE_CONNECTING;
    target.m_connect_port_accepted = false;
    const bool capped = counts_against_cap(client);
    if (capped && !take_mux_slot(client)) return true;  // started when a slot frees
    target.m_control_connect_thread = std::make_unique<boost::thread>([client, capped] {
        mux_slot slot(capped);
        kova_server_core_client_create_connect_control_port_thread_for_usb(client);
    });
    return true;
}

namespace {

void start_waiting_mux_clients() {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager || manager->m_state == KOVA_CONNMGR_STATE_STOPPED) {
        std::lock_guard<std::mutex> lock(g_mux_slots_lock);
        g_mux_waiting.clear();  // stopping: nothing connects any more
        return;
    }
    while (kova_client_ptr next = next_waiting()) {
        {
            // Started meanwhile by someone else: nothing to do for it.
            std::lock_guard<std::mutex> lock(next->m_target.m_target_lock);
            if (next->m_target.m_control_connect_thread) continue;
        }
        if (kova_server_core_client_create_connect_control_port_thread(next, KOVA_CLIENT_TARGET_TYPE_USB,
                                                                       {KOVA_CLIENT_STATE_CONNECTING}))
            return;
        // No longer waiting to connect (released, removed): the slot goes on to the next.
    }
}

}  // namespace

void kova_server_core_client_create_connect_data_port_thread(const kova_client_ptr& client, int16_t target_type) {
    if (target_type != KOVA_CLIENT_TARGET_TYPE_USB) return;
    __KOVA_CLIENT_TARGET& target = client->m_target;
    std::lock_guard<std::mutex> lock(target.m_target_lock);
    if (target.m_client_state != KOVA_CLIENT_STATE_CONNECTED) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "client state is not connected. state : %d",
                 target.m_client_state);
        return;
    }
    // A data thread of an earlier connect-port is stopped before the new one
    // connects (both would connect the same socket). The new thread waits for
    // it: this runs on the event thread, which must not wait for a connect.
    std::shared_ptr<boost::thread> previous(target.m_data_connect_thread.release());
    if (previous) previous->interrupt();
    target.m_data_connect_thread = std::make_unique<boost::thread>([client, previous] {
        if (previous && previous->joinable()) {
            boost::this_thread::disable_interruption uninterrupted;  // the previous one ends soon: it was asked to
            previous->join();
        }
        try {
            boost::this_thread::interruption_point();
        } catch (const boost::thread_interrupted&) {
            return;  // stopped while waiting
        }
        kova_server_core_client_create_connect_data_port_thread_for_usb(client);
    });
}

void kova_server_core_client_context_join_connect_thread(__KOVA_CLIENT_TARGET& target) {
    stop_thread(take_thread(target, target.m_control_connect_thread));
    stop_thread(take_thread(target, target.m_data_connect_thread));
}

void kova_server_core_client_context_disconnect(__KOVA_CLIENT_TARGET& target) {
    for (KOVA_SOCKET* socket : {target.m_client_socket.m_control_socket.get(), target.m_client_socket.m_data_socket.get()})
        if (socket) kova_server_core_socket_cleanup(*socket);
}

void kvoa_server_core_client_context_cleanup(const kova_client_ptr& client, int16_t target_type) {
    if (target_type != KOVA_CLIENT_TARGET_TYPE_USB) return;
    kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_NONE);
    kova_server_core_client_context_join_connect_thread(client->m_target);
    kova_server_core_client_context_disconnect(client->m_target);
    kova_server_core_hid_manager_client_disconnected(client);  // no pen, finger or key left down
    kova_client_set_usb_info(*client, {});
}

void kova_server_core_client_process_connect_client() {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connection manager is not vaild.");
        return;
    }
    // Started outside the registry lock: a start may wait for an old connect
    // thread, which may itself look at the registry.
    for (const kova_client_ptr& client : manager->m_clients.snapshot()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_DEVICE, "serial_number: %s, client_state: %d",
                 kova_client_serial(*client).c_str(), kova_server_core_client_get_client_state(client->m_target));
        // Only from 1 or 5, checked when starting: a client whose connection
        // is being started by anyone else keeps it.
        kova_server_core_client_create_connect_control_port_thread(
            client, KOVA_CLIENT_TARGET_TYPE_USB, {KOVA_CLIENT_STATE_ATTACHED, KOVA_CLIENT_STATE_RELEASED});
    }
}

void kova_server_core_client_set_reconnect_observer(std::function<void(const kova_client_ptr&)> observer) {
    std::lock_guard<std::mutex> lock(g_reconnect_observer_lock);
    g_reconnect_observer = std::move(observer);
}

void kova_server_core_client_control_socket_read_error_handler(const kova_client_ptr& client, int16_t target_type) {
    if (target_type != KOVA_CLIENT_TARGET_TYPE_USB) return;
    __KOVA_CLIENT_TARGET& target = client->m_target;
    kova_server_core_client_context_join_connect_thread(target);
    kova_server_core_client_context_disconnect(target);
    kova_server_core_hid_manager_client_disconnected(client);  // no pen, finger or key left down
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    // A client that will be reconnected goes from its broken state straight
    // to 2: in state 1 an agent start or a display change would start a
    // second connection beside the one started below.
    const bool reconnect = manager && manager->m_state != KOVA_CONNMGR_STATE_STOPPED;
    const int16_t next = reconnect ? KOVA_CLIENT_STATE_CONNECTING : KOVA_CLIENT_STATE_ATTACHED;
    int16_t state = kova_server_core_client_get_client_state(target);
    std::string serial = kova_client_serial(*client);
    if (state == KOVA_CLIENT_STATE_CONNECTING) {
        // The device app did not answer: say so once per client, then retry.
        if (client->m_control_retry_mark == 0) {
            client->m_control_retry_mark = 1;
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET,
                     "error, serial_number: %s, retry connect_control_port, ...", serial.c_str());
        }
        kova_server_core_client_compare_exchange_client_state(target, KOVA_CLIENT_STATE_CONNECTING, next);
    } else {
        // A removed client's detach was logged once where it was removed.
        KOVA_LOG(state == KOVA_CLIENT_STATE_NONE ? KOVA_DEBUG_LEVEL_TRACE : KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET,
                 "client_state: %d, serial_number: %s", state, serial.c_str());
        const int16_t connected[] = {KOVA_CLIENT_STATE_CONNECTED, KOVA_CLIENT_STATE_CONNECT_COMPLETE};
        kova_server_core_client_multi_compare_exchange_client_state(target, 2, connected, next);
        kova_server_core_proc_manager_stop_capture_thread(client);
        if (client->m_client_info.client_app_type == KOVA_CLIENT_APP_TYPE_TANDRI &&
            !kova_server_core_client_other_client_is_connected(client))
            kova_server_core_display_manager_disable_virtual_display();
        kova_server_core_connection_manager_stop_keep_alive_thread(client);
        if (state == KOVA_CLIENT_STATE_CONNECT_COMPLETE)
            kova_server_core_agent_send_connect_status_notification(client, KOVA_AGENT_CONNECT_STATUS_DISCONNECTED,
                                                                    g_context.m_agent_manager);
        if (reconnect && state != KOVA_CLIENT_STATE_NONE) {
            const std::chrono::milliseconds wait = client->m_session_retry.next();
            client->m_reconnect_wait_ms = wait.count();
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "serial_number: %s, reconnecting in %lld ms",
                     serial.c_str(), static_cast<long long>(wait.count()));
        }
    }
    if (state == KOVA_CLIENT_STATE_NONE) {
        // Cleaned up: its device is gone, nothing may reconnect it.
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "client removed, serial_number: %s, no reconnection",
                 serial.c_str());
        return;
    }
    if (!reconnect) return;
    {
        std::lock_guard<std::mutex> lock(g_reconnect_observer_lock);
        if (g_reconnect_observer) g_reconnect_observer(client);
    }
    // Only the state set above is reconnected: a client released, removed or
    // reconnected meanwhile keeps what it has.
    if (!kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB,
                                                                    {KOVA_CLIENT_STATE_CONNECTING}))
        kova_server_core_client_compare_exchange_client_state(target, KOVA_CLIENT_STATE_CONNECTING,
                                                              KOVA_CLIENT_STATE_ATTACHED);
}
