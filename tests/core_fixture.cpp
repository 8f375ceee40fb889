#include "core_fixture.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "kova_logger.h"
#include "kova_server_core_agent_handlers.h"
#include "kova_server_core_conf_manager.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_proc_display.h"

namespace kova_test {
namespace {

// Guards both maps, which the core's worker threads and the test thread reach concurrently.
std::mutex g_ports_lock;
std::map<uint32_t, uint16_t> g_control_ports;  // client id -> port
// Cleared in SetUp; port entries are overwritten for each new client id.
std::map<uint32_t, int> g_control_connects;    // client id -> control connections made

void count_control_connect(const kova_client_ptr& client) {
    std::lock_guard<std::mutex> lock(g_ports_lock);
    ++g_control_connects[client->m_client_id];
}

int control_connects_of(const kova_client_ptr& client) {
    std::lock_guard<std::mutex> lock(g_ports_lock);
    // operator[] inserts zero for an unknown client, so a client that never connected reads as 0.
    return g_control_connects[client->m_client_id];
}

uint16_t control_port_of(const kova_client_ptr& client) {
    std::lock_guard<std::mutex> lock(g_ports_lock);
    // A client that was never attached gets port 0.
    return g_control_ports[client->m_client_id];
}

}  // namespace

// Retries until the device app listens or the thread is interrupted, as a
// real transport does.
void loopback_connect_control(const kova_client_ptr& client) {
    try {
        for (;;) {
            KOVA_SOCKET& socket = *client->m_target.m_client_socket.m_control_socket;
            if (kova_server_core_socket_connect(socket, "127.0.0.1", control_port_of(client)) == 0) {
                // The read is started before the connect is counted, so a test that sees the count
                // can already send.
                kova_server_core_client_control_socket_async_read_protocol_header(client, KOVA_CLIENT_TARGET_TYPE_USB);
                count_control_connect(client);
                return;
            }
            // The boost sleep is an interruption point, so a stop request ends the retry loop
            // here.
            boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
        }
    } catch (const boost::thread_interrupted&) {
        // On interruption, a client still CONNECTING or CONNECTED is set back to ATTACHED.
        const int16_t connecting[] = {KOVA_CLIENT_STATE_CONNECTING, KOVA_CLIENT_STATE_CONNECTED};
        kova_server_core_client_multi_compare_exchange_client_state(client->m_target, 2, connecting,
                                                                    KOVA_CLIENT_STATE_ATTACHED);
    }
}

void loopback_connect_data(const kova_client_ptr& client) {
    KOVA_SOCKET& socket = *client->m_target.m_client_socket.m_data_socket;
    // Uses the port from the latest connect-port; a failed connect starts no read.
    uint16_t port = static_cast<uint16_t>(client->m_target.m_client_socket.m_data_port_info.port);
    if (kova_server_core_socket_connect(socket, "127.0.0.1", port) == 0)
        kova_server_core_client_data_socket_async_read_protocol_header(client, KOVA_CLIENT_TARGET_TYPE_USB);
}

void connect_gate::open() {
    boost::lock_guard<boost::mutex> lock(m_lock);
    m_open = true;
    m_changed.notify_all();
}

void connect_gate::close() {
    boost::lock_guard<boost::mutex> lock(m_lock);
    // Does not notify waiters; it only makes later passes block.
    m_open = false;
}

// Counts the entry and the peak number inside, then blocks until the gate opens. An interrupted
// wait undoes the inside count and counts the interruption before it rethrows.
void connect_gate::pass(bool interruptible) {
    boost::unique_lock<boost::mutex> lock(m_lock);
    ++m_entered;
    m_most_inside = std::max(m_most_inside, ++m_inside);
    m_changed.notify_all();
    try {
        if (interruptible) {
            m_changed.wait(lock, [this] { return m_open; });
        } else {
            // With interruption disabled, a stop request stays pending for the caller's next
            // interruption point.
            boost::this_thread::disable_interruption uninterrupted;
            // Bounded, so that a test that fails early never leaves a worker behind.
            m_changed.wait_for(lock, boost::chrono::seconds(20), [this] { return m_open; });
        }
    } catch (const boost::thread_interrupted&) {
        --m_inside;
        ++m_interrupted;
        m_changed.notify_all();
        throw;
    }
    --m_inside;
    m_changed.notify_all();
}

// Returns false if the count is not reached before the timeout.
bool connect_gate::wait_entered(int count, std::chrono::milliseconds timeout) {
    boost::unique_lock<boost::mutex> lock(m_lock);
    return m_changed.wait_for(lock, boost::chrono::milliseconds(timeout.count()),
                              [&] { return m_entered >= count; });
}

int connect_gate::entered() {
    boost::lock_guard<boost::mutex> lock(m_lock);
    return m_entered;
}

int connect_gate::most_inside() {
    boost::lock_guard<boost::mutex> lock(m_lock);
    return m_most_inside;
}

int connect_gate::interrupted() {
    boost::lock_guard<boost::mutex> lock(m_lock);
    return m_interrupted;
}

void core_fixture::SetUp() {
    {
        std::lock_guard<std::mutex> lock(g_ports_lock);
        g_control_connects.clear();
    }
    CVDebugSetManualLogPath(m_dir.path().c_str());
    g_DebugLevel = KOVA_DEBUG_LEVEL_VERB;  // the tests read trace lines too
    // Each manager must start or the test stops. TearDown stops the agent manager first and the
    // config manager last.
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    ASSERT_EQ(kova_server_core_proc_manager_init(), 0);
    ASSERT_EQ(kova_server_core_connection_manager_init(), 0);
    ASSERT_EQ(kova_server_core_agent_manager_init(), 0);
    // Routes USBMUX clients through the loopback workers.
    kova_server_core_client_set_transport_workers(KOVA_CLIENT_TYPE_USBMUX, {loopback_connect_control, loopback_connect_data});
}

void core_fixture::TearDown() {
    kova_server_core_agent_manager_cleanup();
    kova_server_core_proc_manager_cleanup();
    kova_server_core_connection_manager_cleanup();
    kova_server_core_config_manager_cleanup();
    // An empty worker set keeps one test's workers from carrying into the next.
    kova_server_core_client_set_transport_workers(KOVA_CLIENT_TYPE_USBMUX, {});
    g_tszLogFilePath[0] = '\0';
    g_DebugLevel = KOVA_DEBUG_LEVEL_INFO;
}

kova_client_ptr core_fixture::attach_client(uint16_t control_port, const std::string& serial) {
    kova_client_ptr client = kova_server_core_client_context_create();
    client->m_client_type = KOVA_CLIENT_TYPE_USBMUX;
    // Copies at most one less than the field size, so a long serial is cut short.
    std::strncpy(client->m_usb_info.serial_number, serial.c_str(), sizeof(client->m_usb_info.serial_number) - 1);
    {
        std::lock_guard<std::mutex> lock(g_ports_lock);
        // The control worker looks this port up on each retry.
        g_control_ports[client->m_client_id] = control_port;
    }
    kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_ATTACHED);
    kova_server_core_client_add(client);
    return client;
}

bool core_fixture::wait_state(const kova_client_ptr& client, int16_t expected, std::chrono::milliseconds timeout) {
    return wait_until([&] { return state(client) == expected; }, timeout);
}

void core_fixture::set_display_list(const std::vector<std::pair<std::u16string, bool>>& displays) {
    std::shared_ptr<__PROC_MANAGER> proc_manager = g_context.m_proc_manager;
    std::lock_guard<std::mutex> lock(proc_manager->m_display_list_lock);
    // The record is zeroed first so that entries from an earlier list do not survive, and every
    // entry gets a fixed 1920x1080 size.
    proc_manager->m_display_list = {};
    proc_manager->m_display_list.display_info_count = static_cast<uint8_t>(displays.size());
    for (size_t i = 0; i < displays.size(); ++i) {
        __KOVA_DISPLAY_INFO& info = proc_manager->m_display_list.display_info[i];
        kova_write_text16(info.display_name, KOVA_TEXT16_UNITS(info.display_name), displays[i].first);
        info.display_name_length = static_cast<uint32_t>(displays[i].first.size());
        info.primary = displays[i].second ? 1 : 0;
        info.width = 1920;
        info.height = 1080;
    }
}

bool core_fixture::wait_control_connected(const kova_client_ptr& client, std::chrono::milliseconds timeout) {
    return wait_until([&] { return control_connects_of(client) > 0; }, timeout);
}

std::string core_fixture::log_text() const {
    // Reads the first log file, named by the process name plus -0.log.
    return read_text(m_dir.file(kova_logger_process_name() + "-0.log"));
}

size_t core_fixture::log_count(const std::string& needle) const {
    std::string text = log_text();
    size_t count = 0;
    // Searching resumes at at + 1, so overlapping matches each count: "aa" in "aaa" counts 2.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

bool core_fixture::wait_log(const std::string& needle, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return log_count(needle) > 0; }, timeout);
}

}  // namespace kova_test
