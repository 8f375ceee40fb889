/*
 * Brings the server core up once per process for the device, multiplexer and agent fuzz targets,
 * and lists fake USB clients whose two ports are joined to local sockets. start_core fixes the
 * ports and a multiplexer socket path, starts the managers in order, stores two displays and swaps
 * the USBMUX and ADB connect workers for ones that do nothing, so only a target's own reader
 * drives a client. add_client connects a client's control and data sockets through connect_to_pair
 * before listing it. remove_clients undoes each add_client: it empties the registry, stops the
 * clients' threads, settles the connection manager's event loop and then closes the peer ends.
 */
#include "kova_fuzz_core.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kova_fuzz_support.h"
#include "kova_logger.h"
#include "kova_platform_events.h"
#include "kova_server_core_agent_handlers.h"
#include "kova_server_core_conf_manager.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_hid_manager.h"
#include "kova_server_core_proc_display.h"

namespace kova_fuzz {
namespace {

// Replaces the stored list with two 1920x1080 displays side by side: DISPLAY1 is primary at px 0,
// and DISPLAY2 is at px 1920. The list is zeroed first, so no earlier entry survives, and all of
// it is written under the list's lock.
void store_displays(const std::shared_ptr<__PROC_MANAGER>& proc_manager) {
    std::lock_guard<std::mutex> lock(proc_manager->m_display_list_lock);
    __KOVA_DISPLAY_LIST& list = proc_manager->m_display_list;
    list = {};
    const char16_t* names[] = {u"DISPLAY1", u"DISPLAY2"};
    list.display_info_count = 2;
    for (int i = 0; i < 2; ++i) {
        __KOVA_DISPLAY_INFO& info = list.display_info[i];
        kova_write_text16(info.display_name, KOVA_TEXT16_UNITS(info.display_name), names[i]);
        // 8 is the number of characters in "DISPLAY1" and "DISPLAY2".
        info.display_name_length = 8;
        info.primary = i == 0 ? 1 : 0;
        info.width = 1920;
        info.height = 1080;
        info.px = i * 1920;
    }
    proc_manager->m_first_list_stored = true;
}

}  // namespace

void start_core(bool with_agent_manager) {
    static std::once_flag once;
    std::call_once(once, [with_agent_manager] {
        // The folder is a function static, so the second call below returns the same path. This
        // first call sets the data folder and platform before any manager starts.
        private_environment(KOVA_DEBUG_LEVEL_CRITICAL);
        // Far from the system's own ports; a failed bind only retries in the background.
        setenv("KOVA_AGENT_PORT", "28819", 1);
        setenv("KOVA_PROC_PORT", "28809", 1);
        // No multiplexer: a listen connection a target made is the only one.
        const std::string no_daemon = private_environment(KOVA_DEBUG_LEVEL_CRITICAL) + "/no-usbmuxd";
        setenv("KOVA_USBMUXD_SOCKET", no_daemon.c_str(), 1);
        // The || chain stops at the first manager whose init returns nonzero, so the later ones
        // never start, and the process aborts.
        if (kova_server_core_config_manager_init() != 0 || kova_server_core_hid_manager_init(kova_event_sink_get()) != 0 ||
            kova_server_core_proc_manager_init() != 0 || kova_server_core_connection_manager_init() != 0)
            std::abort();
        if (with_agent_manager && kova_server_core_agent_manager_init() != 0) std::abort();
        store_displays(g_context.m_proc_manager);
        // Both callbacks ignore the client. Installed for both transports, they keep the core from
        // starting a connection of its own.
        const kova_client_transport_workers nothing{[](const kova_client_ptr&) {}, [](const kova_client_ptr&) {}};
        kova_server_core_client_set_transport_workers(KOVA_CLIENT_TYPE_USBMUX, nothing);
        kova_server_core_client_set_transport_workers(KOVA_CLIENT_TYPE_ADB, nothing);
    });
}

kova_client_ptr add_client(bool completed, bool display, int peers[2]) {
    kova_client_ptr client = kova_server_core_client_context_create();
    if (!client) std::abort();
    client->m_client_type = KOVA_CLIENT_TYPE_USBMUX;
    std::strncpy(client->m_usb_info.serial_number, "FUZZ-SERIAL", sizeof(client->m_usb_info.serial_number) - 1);
    if (completed) {
        client->m_client_info.client_app_type = KOVA_CLIENT_APP_TYPE_SLATEWORK;
        // The app type is set before the state moves to CONNECT_COMPLETE, so a handler that sees
        // the completed state also sees a known app type.
        kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_CONNECT_COMPLETE);
    } else {
        kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_CONNECTING);
    }
    if (display) {
        kova_write_text16(client->m_display_name, KOVA_DISPLAY_NAME_UNITS, u"DISPLAY2");
        client->m_display_info.width = 1920;
        client->m_display_info.height = 1080;
        client->m_display_info.aw = 1920;
        client->m_display_info.ah = 1080;
    }
    // Both sockets are connected before kova_server_core_client_add, so the client is listed with
    // open, writable ports. A failed connection leaves -1 in peers.
    peers[0] = connect_to_pair(*client->m_target.m_client_socket.m_control_socket);
    peers[1] = connect_to_pair(*client->m_target.m_client_socket.m_data_socket);
    kova_server_core_client_add(client);
    return client;
}

void remove_clients(int peers[2]) {
    // Each client the cleanup returns has its threads stopped before the event loop is settled.
    for (const kova_client_ptr& removed : kova_server_core_client_list_cleanup())
        kova_server_core_client_stop_threads(removed);
    // The manager is copied into a local shared_ptr, so the settle can be skipped when there is no
    // manager and the manager stays alive while it runs. This happens before the peer ends are
    // closed.
    if (std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager)
        settle(manager->m_event_loop.m_io_context);
    for (int i = 0; i < 2; ++i) {
        // Entries already at -1 are skipped. Each one is reset to -1 afterwards, so a second call
        // closes nothing twice.
        if (peers[i] >= 0) close(peers[i]);
        peers[i] = -1;
    }
}

int connect_to_pair(KOVA_SOCKET& socket) {
    // Through the socket's own connect, so that it is open and writable as
    // after a real connection, to a listener of our own for the one accept.
    static std::atomic<unsigned> made{0};
    // The pid and the atomic counter make each path unique, for example
    // "/tmp/kova_fuzz_4242_0.sock", then "..._1.sock".
    const std::string path =
        "/tmp/kova_fuzz_" + std::to_string(getpid()) + "_" + std::to_string(made++) + ".sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The copy is cut to one byte short of sun_path. That keeps the zero left by the brace
    // initialisation as the terminator.
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof(address.sun_path) - 1));
    int peer = -1;
    // A backlog of 1 is enough, because only one connection is ever accepted here.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(listener, 1) == 0) {
        boost::system::error_code error;
        // accept is tried only after kova_server_core_muxd_connect returns 0. On any earlier
        // failure, peer stays -1.
        if (kova_server_core_muxd_connect(socket, path, 0, error) == 0) peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // The listener and its path are closed and unlinked in every case. Only the accepted peer
    // stays open, and it belongs to the caller.
    close(listener);
    unlink(path.c_str());
    return peer;
}

}  // namespace kova_fuzz
