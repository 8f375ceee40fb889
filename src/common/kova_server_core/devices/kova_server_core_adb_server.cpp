/*
 * Chooses the adb server port the commands use and decides whether a forwarded loopback port may
 * be connected. g_own_port, guarded by g_lock, holds a port of our own once one is chosen; while
 * it is zero, the configured port is read from the environment on each call.
 * kova_server_core_adb_server_forget_own clears it, and kova_server_core_adb_forward_is_trusted
 * checks listeners against whichever port is current.
 */
#include "kova_server_core_adb_server.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "kova_logger.h"
#include "kova_procfs.h"
#include "kova_server_core_adb.h"
#include "kova_tcp_peer.h"
#include "kova_trusted_file.h"

namespace {

constexpr const char* kPortVariable = "ANDROID_ADB_SERVER_PORT";

// Held across the whole foreign check and port choice, so two callers that both find the port
// taken do not each pick a port of their own.
std::mutex g_lock;
uint16_t g_own_port = 0;  // 0: the configured port is in use

uint16_t configured_port() {
    const char* text = std::getenv(kPortVariable);
    if (!text || !*text) return KOVA_ADB_DEFAULT_SERVER_PORT;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // Trailing text or a value outside 1..65535 falls back to the default: "6000" gives 6000,
    // while "6000x", "0" or an overflowing number gives 5037.
    if (*end != '\0' || value < 1 || value > 65535) return KOVA_ADB_DEFAULT_SERVER_PORT;
    return static_cast<uint16_t>(value);
}

// The first listener on `port` that is not root's or ours, described for the log; empty when none.
std::string foreign_listener(uint16_t port) {
    for (const kova_tcp_listener& listener : kova_tcp_listeners(port)) {
        // A listener is passed over only when its socket is live and of a trusted uid. Any other
        // listener, including one whose socket is not live, is the one reported.
        if (listener.socket.live() && kova_trusted_uid(listener.socket.uid)) continue;
        pid_t pid = kova_procfs_socket_owner(listener.socket.inode);
        return listener.address + " by " + kova_procfs_describe(pid) + ", socket uid " +
               std::to_string(listener.socket.uid);
    }
    return std::string();
}

// A loopback port free at this moment, or 0.
uint16_t free_port() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A -1 from the port finder becomes 0 and counts as a failed attempt. A returned port is
        // also rejected while any listener is seen on it, and after eight failures 0 is returned.
        uint16_t port = static_cast<uint16_t>(std::max(0, kova_server_core_adb_get_unused_tcp_local_port()));
        if (port != 0 && kova_tcp_listeners(port).empty()) return port;
    }
    return 0;
}

// The process serving the adb server's port, when every listener there is a live socket of root or ours.
pid_t trusted_server_process(uint16_t port) {
    // Stays -1 when nothing listens. Every listener must be a live trusted socket with a known
    // owner, all of one process: an IPv4 and an IPv6 listener of one pid pass, while two pids give
    // -1.
    pid_t server = -1;
    for (const kova_tcp_listener& listener : kova_tcp_listeners(port)) {
        if (!listener.socket.live() || !kova_trusted_uid(listener.socket.uid)) return -1;
        pid_t pid = kova_procfs_socket_owner(listener.socket.inode);
        if (pid <= 0 || (server > 0 && pid != server)) return -1;
        server = pid;
    }
    return server;
}

}  // namespace

uint16_t kova_server_core_adb_server_port() {
    std::lock_guard<std::mutex> lock(g_lock);
    // The foreign check runs again on our own port too. When another user takes it, a fresh port
    // replaces it at the assignment below.
    uint16_t port = g_own_port ? g_own_port : configured_port();
    std::string holder = foreign_listener(port);
    if (holder.empty()) return port;
    uint16_t own = free_port();
    if (own == 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_ADB,
                 "adb server port %u is held on %s, not by root or our user, and no port is free for our own",
                 port, holder.c_str());
        return port;  // the forward check refuses whatever that server forwards
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_ADB,
             "adb server port %u is held on %s, not by root or our user: using our own adb server on port %u", port,
             holder.c_str(), own);
    g_own_port = own;
    return own;
}

std::vector<std::string> kova_server_core_adb_server_environment(uint16_t port) {
    return {std::string(kPortVariable) + "=" + std::to_string(port)};
}

std::vector<std::string> kova_server_core_adb_server_unset_environment() {
    // Each names a server socket of its own and would take precedence.
    return {"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS"};
}

bool kova_server_core_adb_server_is_own() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_own_port != 0;
}

void kova_server_core_adb_server_forget_own() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_own_port = 0;
}

bool kova_server_core_adb_forward_is_trusted(uint16_t local_port) {
    uint16_t server_port;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        server_port = g_own_port ? g_own_port : configured_port();
    }
    pid_t server = trusted_server_process(server_port);
    std::vector<kova_tcp_listener> listeners = kova_tcp_listeners(local_port);
    // Starts false when no trusted server process was found or nothing listens on the forwarded
    // port. Otherwise each listener must be live, of a trusted uid and owned by that server
    // process, and the first that is not ends the check.
    bool trusted = server > 0 && !listeners.empty();
    for (const kova_tcp_listener& listener : listeners) {
        if (!trusted) break;
        trusted = listener.socket.live() && kova_trusted_uid(listener.socket.uid) &&
                  kova_procfs_socket_owner(listener.socket.inode) == server;
    }
    if (trusted) return true;
    // Every listener on the port is described for the refusal log, joined with "; ", whether or
    // not it was the one that failed.
    std::string holders;
    for (const kova_tcp_listener& listener : listeners)
        holders += (holders.empty() ? "" : "; ") + listener.address + " by " +
                   kova_procfs_describe(kova_procfs_socket_owner(listener.socket.inode)) + ", socket uid " +
                   std::to_string(listener.socket.uid);
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_ADB,
             "forwarded port %u refused: adb server on port %u is %s; port held %s", local_port, server_port,
             server > 0 ? kova_procfs_describe(server).c_str() : "not a trusted process",
             holders.empty() ? "by no one" : ("on " + holders).c_str());
    return false;
}
