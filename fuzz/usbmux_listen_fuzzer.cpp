// The multiplexer's listen connection as the server reads it: any stream of
// packets (16-byte headers with any length, XML or binary property lists,
// Attached and Detached messages with any properties) through the real
// reader on the connection manager's event thread, then the connection's
// loss, which removes every device it attached.
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "kova_fuzz_core.h"
#include "kova_fuzz_support.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_usbmux.h"

namespace {

void write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // the reader gave up on the connection
        }
        data += written;
        size -= size_t(written);
    }
}

bool listen_socket_open(const std::shared_ptr<__CONNECTION_MANAGER>& manager) {
    bool open = false;
    kova_fuzz::run_on(manager->m_event_loop.m_io_context, [&] { open = manager->m_amds_socket.is_open(); });
    return open;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kova_fuzz::start_core(false);
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    boost::asio::io_context& loop = manager->m_event_loop.m_io_context;

    int peer = -1;
    manager->m_state = KOVA_CONNMGR_STATE_LISTENING;
    kova_fuzz::run_on(loop, [&] {
        peer = kova_fuzz::connect_to_pair(manager->m_amds_socket);
        if (peer >= 0) kova_server_core_muxd_read_message(manager);
    });
    if (peer < 0) std::abort();
    write_all(peer, data, size);
    shutdown(peer, SHUT_WR);
    // The end of the stream is the loss of the listen connection: the reader closes it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (listen_socket_open(manager)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the listen reader did not end at the end of its stream\n");
            std::abort();
        }
        poll(nullptr, 0, 1);
    }
    // The loss started a new listen attempt (to no daemon): end it as the manager's cleanup does.
    manager->m_state = KOVA_CONNMGR_STATE_STOPPED;
    kova_server_core_muxd_stop_amds_connect_thread(manager);
    kova_server_core_muxd_wait_client_cleanups(manager);
    kova_fuzz::settle(loop);
    close(peer);
    return 0;
}
