/*
 * Runs a tunnel as two pump loops: client to device on the calling thread, device to client on a
 * second thread. Each pump copies until its read ends or its write fails, records in the shared
 * relay_state which side ended first, and then shuts down both descriptors so that the other
 * pump's blocking recv returns. The mutex guards only that first-ender record; each byte count is
 * written by one thread and read after the join.
 */
#include "usbmux_sim_relay.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "usbmux_sim_wire.h"

namespace {

// ended turns true once, so only the first pump to finish sets ended_by.
struct relay_state {
    std::mutex mutex;
    bool ended = false;
    usbmux_sim_relay_end ended_by = usbmux_sim_relay_end::client;
};

// One direction: reads `from` until it ends, writes everything to `to`.
uint64_t pump(int from, int to, usbmux_sim_relay_end from_side, int client_fd, int device_fd, relay_state* state) {
    uint64_t total = 0;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string ignored;
        if (kova_usbmux_sim_write_all(to, buffer, static_cast<size_t>(got), &ignored) != KOVA_USBMUX_SIM_IO_OK) {
            // The other side failed first: it is the one that ended the tunnel.
            from_side = from_side == usbmux_sim_relay_end::client ? usbmux_sim_relay_end::device
                                                                  : usbmux_sim_relay_end::client;
            break;
        }
        total += static_cast<uint64_t>(got);
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->ended) {
            state->ended = true;
            state->ended_by = from_side;
        }
    }
    // Either side closing ends the tunnel: wake the other direction.
    kova_usbmux_sim_shutdown(client_fd);
    kova_usbmux_sim_shutdown(device_fd);
    return total;
}

}  // namespace

usbmux_sim_relay_stats kova_usbmux_sim_relay(int client_fd, int device_fd) {
    relay_state state;
    usbmux_sim_relay_stats stats;
    // Captures by reference; state and stats stay valid because the join below comes before they
    // go out of scope.
    std::thread to_client([&] {
        stats.to_client = pump(device_fd, client_fd, usbmux_sim_relay_end::device, client_fd, device_fd, &state);
    });
    stats.to_device = pump(client_fd, device_fd, usbmux_sim_relay_end::client, client_fd, device_fd, &state);
    to_client.join();
    // Read after the join, when neither pump can still write it, so no lock is taken.
    stats.ended_by = state.ended_by;
    return stats;
}
