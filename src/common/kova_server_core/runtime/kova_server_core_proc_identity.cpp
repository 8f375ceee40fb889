/*
 * Decides whether the far end of our TCP connection to the display helper is the expected helper
 * program. It polls the system socket table until the connection between the two endpoints is
 * established. It then looks up the process owning that socket inode through procfs. The peer is
 * accepted only when both the socket's uid and the process pass kova_trusted_uid and the process
 * runs the same file as helper_path. A timeout also logs every other listener found on the
 * helper's port.
 */
#include "kova_server_core_proc_identity.h"

#include <unistd.h>

#include <filesystem>

#include <boost/thread/thread.hpp>

#include "kova_logger.h"
#include "kova_procfs.h"
#include "kova_tcp_endpoint.h"
#include "kova_tcp_peer.h"
#include "kova_trusted_file.h"

namespace {

// The socket table is polled every 10 ms, so a 200 ms timeout allows about 20 checks.
constexpr auto kAcceptPoll = boost::chrono::milliseconds(10);

// The same file, however the two paths spell it.
bool same_program(const std::string& running, const std::string& expected) {
    // Empty paths never match.
    if (running.empty() || expected.empty()) return false;
    std::error_code error;
    // equivalent() compares the files themselves, so symlinks and other spellings of a path still
    // match. The error_code overload returns false instead of throwing.
    if (std::filesystem::equivalent(running, expected, error)) return true;
    // The fallback compares the resolved expected path as text, for cases where the running path
    // cannot be examined as a file.
    return std::filesystem::weakly_canonical(expected, error).string() == running;
}

bool is_our_helper(pid_t pid, const std::string& helper_path) {
    // A non-positive pid is rejected before procfs is read.
    return pid > 0 && kova_trusted_uid(kova_procfs_uid(pid)) && same_program(kova_procfs_exe_path(pid), helper_path);
}

}  // namespace

bool kova_server_core_proc_identity_peer_is_helper(const boost::asio::ip::tcp::endpoint& local,
                                                   const boost::asio::ip::tcp::endpoint& helper,
                                                   const std::string& helper_path,
                                                   std::chrono::milliseconds timeout) {
    // Only IPv4 endpoints are handled, because the socket table lookup takes sockaddr_in values.
    if (!local.address().is_v4() || !helper.address().is_v4()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "proc channel without IPv4 endpoints, not trusted");
        return false;
    }
    sockaddr_in ours = kova_tcp_sockaddr(local);
    sockaddr_in theirs = kova_tcp_sockaddr(helper);
    // Until the helper accepts, its end of the connection belongs to no process.
    kova_tcp_socket socket;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool listed = kova_tcp_peer_socket(ours, theirs, &socket);
        if (listed && socket.live() && socket.state == KOVA_TCP_STATE_ESTABLISHED) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                     "proc channel peer at port %u did not accept our connection within %lld ms, not trusted",
                     helper.port(), static_cast<long long>(timeout.count()));
            kova_server_core_proc_identity_report_port_holder(helper.port(), helper_path);
            return false;
        }
        boost::this_thread::sleep_for(kAcceptPoll);  // an interruption point: cleanup does not wait for it
    }
    // The process holding that socket inode is the one checked against the helper program.
    pid_t pid = kova_procfs_socket_owner(socket.inode);
    if (kova_trusted_uid(socket.uid) && is_our_helper(pid, helper_path)) return true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
             "proc channel peer on port %u is not our display helper (%s): %s, socket uid %ld; not trusted",
             helper.port(), helper_path.c_str(), kova_procfs_describe(pid).c_str(), socket.uid);
    return false;
}

bool kova_server_core_proc_identity_report_port_holder(uint16_t port, const std::string& helper_path) {
    bool found = false;
    // Listeners belonging to our own helper are skipped. The function returns true only when it
    // logged a listener held by some other process.
    for (const kova_tcp_listener& listener : kova_tcp_listeners(port)) {
        pid_t pid = kova_procfs_socket_owner(listener.socket.inode);
        if (kova_trusted_uid(listener.socket.uid) && is_our_helper(pid, helper_path)) continue;
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "port %u (%s) is held by %s, socket uid %ld, not by our display helper (%s)", port,
                 listener.address.c_str(), kova_procfs_describe(pid).c_str(), listener.socket.uid, helper_path.c_str());
        found = true;
    }
    return found;
}
