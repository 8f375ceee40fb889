// Client registry, connection states and connect threads.
#include "kova_server_core_client.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "kova_logger.h"
#include "kova_server_core_agent_manager.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_display_manager.h"
#include "kova_server_core_hid_manager.h"
#include "kova_server_core_proc_manager_video.h"

namespace {

using registry_lock = std::lock_guard<std::mutex>;

// Guards g_transports. run_worker only copies a worker under this lock and calls the copy after
// releasing it, so a long connect attempt never blocks set_transport_workers.
std::mutex g_transport_lock;
std::array<kova_client_transport_workers, 2> g_transports;  // USBMUX, ADB

// Tests bits with USBMUX first: a type with both bits set gets the USBMUX workers, and one with
// neither bit gets nullptr.
const kova_client_transport_workers* transport_for(uint16_t client_type) {
    if (client_type & KOVA_CLIENT_TYPE_USBMUX) return &g_transports[0];
    if (client_type & KOVA_CLIENT_TYPE_ADB) return &g_transports[1];
    return nullptr;
}

// Both the plain connected state and the completed one count as connected for the counting and
// other-client checks.
bool is_connected_state(int16_t state) {
    return state == KOVA_CLIENT_STATE_CONNECTED || state == KOVA_CLIENT_STATE_CONNECT_COMPLETE;
}

// Visits the listed clients under the registry lock until `visit` returns true.
template <typename Visit>
kova_client_ptr find_client(Visit visit) {
    // The local copy keeps the manager alive for the whole walk, even if the global pointer is
    // reset meanwhile; with no manager there is no match.
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager) return nullptr;
    // visit runs with the registry lock held, so it must not take m_client_list_lock again. The
    // visitors here take each client's target lock inside it, so the lock order is the registry
    // lock, then the target lock.
    registry_lock lock(manager->m_client_list_lock);
    for (const kova_client_ptr& client : manager->m_client_list)
        if (visit(client)) return client;
    return nullptr;
}

// Interrupts and joins a thread taken out of its handle; never the caller itself.
void stop_thread(std::unique_ptr<boost::thread> thread) {
    if (!thread) return;
    // Interruption only lands at a boost interruption point, such as msleep or usleep; join then
    // waits for the worker to unwind.
    thread->interrupt();
    // A thread that stops its own handle cannot join itself, so the handle is detached and the
    // thread runs on.
    if (thread->get_id() == boost::this_thread::get_id()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "a thread cannot join itself, detached");
        thread->detach();
        return;
    }
    thread->join();
}

// Moves the handle out under the target lock and leaves it empty, so the join in stop_thread
// happens with the lock released; joining under the lock would block a worker that still needs
// m_target_lock to finish.
std::unique_ptr<boost::thread> take_thread(__KOVA_CLIENT_TARGET& target, std::unique_ptr<boost::thread>& handle) {
    std::lock_guard<std::mutex> lock(target.m_target_lock);
    return std::move(handle);
}

// True only when an agent manager exists and reports OFFLINE. NONE and ONLINE both let connecting
// go ahead, and so does a missing manager.
bool agent_is_offline() {
    std::shared_ptr<__AGENT_MANAGER> agent = g_context.m_agent_manager;
    if (!agent || agent->m_agent_state != KOVA_AGENT_STATE_OFFLINE) return false;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "agent_state: %d (%s), do not try connect to client",
             KOVA_AGENT_STATE_OFFLINE, kova_server_core_agent_manager_agent_state_to_string(KOVA_AGENT_STATE_OFFLINE));
    return true;
}

// Runs one connect worker of the client's transport on the current thread.
void run_worker(const kova_client_ptr& client,
                std::function<void(const kova_client_ptr&)> kova_client_transport_workers::*worker) {
    // The worker is copied out of its slot, so it runs without g_transport_lock and keeps running
    // even if the slot is replaced meanwhile.
    std::function<void(const kova_client_ptr&)> body;
    {
        std::lock_guard<std::mutex> lock(g_transport_lock);
        if (const kova_client_transport_workers* transport = transport_for(client->m_client_type))
            body = transport->*worker;
    }
    // Empty when the client type has neither transport bit, as after list cleanup zeroes
    // m_client_type, or when that transport's workers were never set.
    if (!body) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "no transport for client_type: %u, serial_number: %s",
                 client->m_client_type, kova_client_serial(*client).c_str());
        return;
    }
    // Interruption is passed on so the thread unwinds for stop_thread; any other exception is
    // logged and swallowed, so the thread still ends normally.
    try {
        body(client);
    } catch (const boost::thread_interrupted&) {
        throw;  // ends the thread as asked
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_DEVICE, "connect worker failed: %s", e.what());
    }
}

}  // namespace

// serial_number need not end in NUL. strnlen stops at the array size, so a fully used array yields
// all its bytes and nothing past them.
std::string kova_client_serial(const __KOVA_CLIENT_CONTEXT& client) {
    const char* serial = client.m_usb_info.serial_number;
    return std::string(serial, strnlen(serial, sizeof(client.m_usb_info.serial_number)));
}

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
    // Both sockets are bound to the manager's io_context, so their completions run on its event
    // loop.
    client->m_target.m_client_socket.m_control_socket = std::make_unique<KOVA_SOCKET>(io_context);
    client->m_target.m_client_socket.m_data_socket = std::make_unique<KOVA_SOCKET>(io_context);
    // Ids come from an atomic counter, so concurrent creations get distinct ids 0, 1, 2 and so on.
    // The new client is not listed until kova_server_core_client_add is called.
    client->m_client_id = manager->m_next_client_id++;
    return client;
}

void kova_server_core_client_add(const kova_client_ptr& client) {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager || !client) return;
    registry_lock lock(manager->m_client_list_lock);
    manager->m_client_list.push_back(client);
}

// Takes one client at a time, so list cleanup can tear each one down without holding the registry
// lock.
kova_client_ptr kova_server_core_client_list_pop_front_client() {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager) return nullptr;
    registry_lock lock(manager->m_client_list_lock);
    if (manager->m_client_list.empty()) return nullptr;
    kova_client_ptr client = manager->m_client_list.front();
    manager->m_client_list.pop_front();
    return client;
}

kova_client_ptr kova_server_core_client_get_matching_client_context(int16_t state) {
    return find_client([state](const kova_client_ptr& client) {
        return kova_server_core_client_get_client_state(client->m_target) == state;
    });
}

kova_client_ptr kova_server_core_client_get_matching_client_context(const char16_t* client_uuid) {
    // client_uuid must not be null, because the u16string is built from it. The comparison uses
    // ==, so the whole text must match.
    std::u16string wanted = client_uuid;
    return find_client([&wanted](const kova_client_ptr& client) {
        const __KOVA_CLIENT_INFO& info = client->m_client_info;
        return kova_read_text16(info.client_uuid, KOVA_TEXT16_UNITS(info.client_uuid)) == wanted;
    });
}

// A client that is only CONNECTED, not yet CONNECT_COMPLETE, is not returned here, though the two
// functions below count it as connected.
kova_client_ptr kova_server_core_client_get_connected_client_context() {
    return kova_server_core_client_get_matching_client_context(static_cast<int16_t>(KOVA_CLIENT_STATE_CONNECT_COMPLETE));
}

int kova_server_core_client_get_number_of_connected_client() {
    int count = 0;
    // The visitor always returns false, so every client is visited. For example, clients in
    // CONNECTED, ATTACHED and CONNECT_COMPLETE give a count of 2.
    find_client([&count](const kova_client_ptr& client) {
        count += is_connected_state(kova_server_core_client_get_client_state(client->m_target)) ? 1 : 0;
        return false;
    });
    return count;
}

bool kova_server_core_client_other_client_is_connected(const kova_client_ptr& client) {
    // The given client is skipped by pointer identity, so only a different context in a connected
    // state makes this true.
    return find_client([&client](const kova_client_ptr& other) {
               return other != client && is_connected_state(kova_server_core_client_get_client_state(other->m_target));
           }) != nullptr;
}

std::vector<kova_client_ptr> kova_server_core_client_list_cleanup() {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_DEVICE, "client list cleanup start");
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_DEVICE, "cleanup all clients ==>");
    std::vector<kova_client_ptr> removed;
    // Pops until the list is empty. Each client is cleaned as a USB target and its type is zeroed,
    // so a connect worker still holding it finds no transport. The returned vector keeps the
    // contexts alive for the caller.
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

// ---- state

int16_t kova_server_core_client_get_client_state(__KOVA_CLIENT_TARGET& target) {
    std::lock_guard<std::mutex> lock(target.m_target_lock);
    return target.m_client_state;
}

int16_t kova_server_core_client_exchange_client_state(__KOVA_CLIENT_TARGET& target, int16_t state) {
    std::lock_guard<std::mutex> lock(target.m_target_lock);
    // Sets the state unconditionally and returns the old one.
    int16_t previous = target.m_client_state;
    target.m_client_state = state;
    return previous;
}

int16_t kova_server_core_client_compare_exchange_client_state(__KOVA_CLIENT_TARGET& target, int16_t expected,
                                                              int16_t state) {
    return kova_server_core_client_multi_compare_exchange_client_state(target, 1, &expected, state);
}

int16_t kova_server_core_client_multi_compare_exchange_client_state(__KOVA_CLIENT_TARGET& target, int count,
                                                                    const int16_t* expected, int16_t state) {
    if (count <= 0 || !expected) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "compares_num is 0 or compares buffer is null. invalid parameter");
        return 0;
    }
    std::lock_guard<std::mutex> lock(target.m_target_lock);
    int16_t previous = target.m_client_state;
    // The new state is written only when the old one is in the list, and callers compare the
    // returned old state with their list. For example, with the list {CONNECTED,
    // CONNECT_COMPLETE}, an old state of ATTACHED stays ATTACHED and ATTACHED is returned.
    if (std::find(expected, expected + count, previous) != expected + count) target.m_client_state = state;
    return previous;
}

// ---- connection threads

void kova_server_core_client_set_transport_workers(uint16_t client_type, kova_client_transport_workers workers) {
    std::lock_guard<std::mutex> lock(g_transport_lock);
    // Uses equality, not bit tests as transport_for does, so a type carrying both bits replaces no
    // slot.
    if (client_type == KOVA_CLIENT_TYPE_USBMUX) g_transports[0] = std::move(workers);
    if (client_type == KOVA_CLIENT_TYPE_ADB) g_transports[1] = std::move(workers);
}

void kova_server_core_client_create_connect_control_port_thread_for_usb(const kova_client_ptr& client) {
    // Runs the control worker on the calling thread; the thread-creating function below calls it
    // from a new thread.
    run_worker(client, &kova_client_transport_workers::connect_control);
}

void kova_server_core_client_create_connect_data_port_thread_for_usb(const kova_client_ptr& client) {
    run_worker(client, &kova_client_transport_workers::connect_data);
}

void kova_server_core_client_create_connect_control_port_thread(const kova_client_ptr& client, int16_t target_type) {
    // While the agent is OFFLINE no connect starts and the state is left as it is.
    if (agent_is_offline()) return;
    if (target_type != KOVA_CLIENT_TARGET_TYPE_USB) return;
    __KOVA_CLIENT_TARGET& target = client->m_target;
    // The state becomes CONNECTING before the type is checked, so a client with no transport bit
    // is left CONNECTING.
    kova_server_core_client_exchange_client_state(target, KOVA_CLIENT_STATE_CONNECTING);
    if (client->m_client_type & KOVA_CLIENT_TYPE_USBMUX) {
        // For USBMUX the previous control worker is interrupted and joined before the new one
        // starts. An ADB worker is instead swapped out and detached below.
        stop_thread(take_thread(target, target.m_control_connect_thread));
    } else if (!(client->m_client_type & KOVA_CLIENT_TYPE_ADB)) {
        return;
    }
    auto thread = std::make_unique<boost::thread>(
        [client] { kova_server_core_client_create_connect_control_port_thread_for_usb(client); });
    std::unique_ptr<boost::thread> replaced;
    {
        std::lock_guard<std::mutex> lock(target.m_target_lock);
        replaced = std::move(target.m_control_connect_thread);
        target.m_control_connect_thread = std::move(thread);
    }
    if (replaced && replaced->joinable()) replaced->detach();  // an adb worker ends by itself
}

void kova_server_core_client_create_connect_data_port_thread(const kova_client_ptr& client, int16_t target_type) {
    if (target_type != KOVA_CLIENT_TARGET_TYPE_USB) return;
    __KOVA_CLIENT_TARGET& target = client->m_target;
    std::unique_ptr<boost::thread> previous;
    {
        std::lock_guard<std::mutex> lock(target.m_target_lock);
        // A data connect starts only from CONNECTED. The check and the storing of the new thread
        // happen under the same lock, so they form one step.
        if (target.m_client_state != KOVA_CLIENT_STATE_CONNECTED) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "client state is not connected. state : %d",
                     target.m_client_state);
            return;
        }
        previous = std::move(target.m_data_connect_thread);
        target.m_data_connect_thread = std::make_unique<boost::thread>(
            [client] { kova_server_core_client_create_connect_data_port_thread_for_usb(client); });
    }
    // The old data worker is stopped after the lock is released, so the new one may already be
    // running while the old one unwinds.
    stop_thread(std::move(previous));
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
    // NONE is set first, so a read error handler that reads the state afterwards sees NONE and
    // starts no reconnection.
    kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_NONE);
    kova_server_core_client_context_join_connect_thread(client->m_target);
    kova_server_core_client_context_disconnect(client->m_target);
    kova_server_core_hid_manager_client_disconnected(client);  // no pen, finger or key left down
    client->m_usb_info = {};
}

void kova_server_core_client_process_connect_client() {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connection manager is not vaild.");
        return;
    }
    // Connect threads are started with the registry lock held; for USBMUX this includes joining
    // the previous control worker.
    registry_lock lock(manager->m_client_list_lock);
    for (const kova_client_ptr& client : manager->m_client_list) {
        int16_t state = kova_server_core_client_get_client_state(client->m_target);
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_DEVICE, "serial_number: %s, client_state: %d",
                 kova_client_serial(*client).c_str(), state);
        if (state == KOVA_CLIENT_STATE_ATTACHED || state == KOVA_CLIENT_STATE_RELEASED)
            kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    }
}

void kova_server_core_client_control_socket_read_error_handler(const kova_client_ptr& client, int16_t target_type) {
    if (target_type != KOVA_CLIENT_TARGET_TYPE_USB) return;
    __KOVA_CLIENT_TARGET& target = client->m_target;
    // Connect workers are stopped before the sockets close; if this runs on such a worker's own
    // thread, stop_thread detaches the handle instead of joining.
    kova_server_core_client_context_join_connect_thread(target);
    kova_server_core_client_context_disconnect(target);
    kova_server_core_hid_manager_client_disconnected(client);  // no pen, finger or key left down
    // The state is read once, before any change below, and that value picks each branch.
    int16_t state = kova_server_core_client_get_client_state(target);
    std::string serial = kova_client_serial(*client);
    if (state == KOVA_CLIENT_STATE_CONNECTING) {
        // The device app did not answer: say so once per client, then retry.
        if (client->m_control_retry_mark == 0) {
            client->m_control_retry_mark = 1;
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET,
                     "error, serial_number: %s, retry connect_control_port, ...", serial.c_str());
        }
        // Back to ATTACHED, so the reconnection at the end starts a fresh control connect.
        kova_server_core_client_exchange_client_state(target, KOVA_CLIENT_STATE_ATTACHED);
    } else {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "client_state: %d, serial_number: %s", state,
                 serial.c_str());
        const int16_t connected[] = {KOVA_CLIENT_STATE_CONNECTED, KOVA_CLIENT_STATE_CONNECT_COMPLETE};
        // Only CONNECTED or CONNECT_COMPLETE become ATTACHED; any other state, such as a NONE set
        // meanwhile by cleanup, is kept.
        kova_server_core_client_multi_compare_exchange_client_state(target, 2, connected, KOVA_CLIENT_STATE_ATTACHED);
        kova_server_core_proc_manager_stop_capture_thread(client);
        // The virtual display is switched off only for that app type, and only when no other
        // client is still connected.
        if (client->m_client_info.client_app_type == KOVA_CLIENT_APP_TYPE_TANDRI &&
            !kova_server_core_client_other_client_is_connected(client))
            kova_server_core_display_manager_disable_virtual_display();
        kova_server_core_connection_manager_stop_keep_alive_thread(client);
        // Only a client that reached CONNECT_COMPLETE gets a disconnect notice sent to the agent.
        if (state == KOVA_CLIENT_STATE_CONNECT_COMPLETE)
            kova_server_core_agent_send_connect_status_notification(client, KOVA_AGENT_CONNECT_STATUS_DISCONNECTED,
                                                                    g_context.m_agent_manager);
    }
    if (state == KOVA_CLIENT_STATE_NONE) {
        // Cleaned up: its device is gone, nothing may reconnect it.
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "client removed, serial_number: %s, no reconnection",
                 serial.c_str());
        return;
    }
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    // No reconnection happens once the connection manager is STOPPED or gone; the connect call
    // also gives up while the agent is OFFLINE.
    if (manager && manager->m_state != KOVA_CONNMGR_STATE_STOPPED)
        kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
}
