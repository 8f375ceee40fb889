/*
 * Learns who owns the far end of a local TCP connection, and who listens on a port, from the
 * kernel tables /proc/net/tcp and /proc/net/tcp6. for_each_row parses each table row into a
 * tcp_row and hands it to a visitor; both tables are read, IPv4 rows with one 32-bit word per
 * address and IPv6 rows with four. kova_tcp_peer_socket finds the peer's own socket, and the uid,
 * allow and foreign-holder checks build on it and on kova_tcp_listeners.
 */
#include "kova_tcp_peer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "kova_logger.h"
#include "kova_procfs.h"
#include "kova_trusted_file.h"

namespace {

// One row of the kernel's socket table, addresses as the kernel prints them:
// the raw 32-bit words of the address (network order in memory), the port in
// host order.
struct tcp_row {
    // Four words for a tcp6 row; a tcp row fills only the first.
    uint32_t local_words[4];
    unsigned local_port;
    uint32_t remote_words[4];
    unsigned remote_port;
    kova_tcp_socket socket;
};

// Each word is exactly eight hex digits; the 9-byte copy stops strtoul from reading into the next
// word, and the end check refuses a short or non-hex word.
bool parse_words(const char* hex, size_t words, uint32_t* out) {
    for (size_t i = 0; i < words; ++i) {
        char part[9] = {};
        std::memcpy(part, hex + i * 8, 8);
        char* end = nullptr;
        unsigned long value = std::strtoul(part, &end, 16);
        if (end != part + 8) return false;
        out[i] = static_cast<uint32_t>(value);
    }
    return true;
}

// "sl: LOCAL:PORT REMOTE:PORT st tx:rx tr:when retr uid timeout inode ..."
bool parse_row(const std::string& line, size_t words, tcp_row* row) {
    char local[40] = {}, remote[40] = {};
    unsigned state = 0, retransmits = 0;
    long uid = -1;
    int timeout = 0;
    unsigned long inode = 0;
    char queues[40] = {}, timer[40] = {};
    // The slot number is skipped without counting, and queues and timer are read as whole words
    // with their colons; all eleven conversions must succeed, so a cut-off row is dropped.
    int fields = std::sscanf(line.c_str(), " %*[0-9]: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %39s %39s %x %ld %d %lu",
                             local, &row->local_port, remote, &row->remote_port, &state, queues, timer,
                             &retransmits, &uid, &timeout, &inode);
    if (fields != 11) return false;
    // 8 hex digits for a tcp row and 32 for a tcp6 row; a row of the other width is refused.
    if (std::strlen(local) != words * 8 || std::strlen(remote) != words * 8) return false;
    if (!parse_words(local, words, row->local_words) || !parse_words(remote, words, row->remote_words))
        return false;
    row->socket.state = state;
    row->socket.uid = uid;
    row->socket.inode = inode;
    return true;
}

void for_each_row(const char* table, size_t words, const std::function<void(const tcp_row&)>& visit) {
    std::ifstream file(table);
    std::string line;
    // A table that cannot be opened yields no rows.
    std::getline(file, line);  // the column titles
    while (std::getline(file, line)) {
        tcp_row row{};
        if (parse_row(line, words, &row)) visit(row);
    }
}

// An IPv4 address as tcp6 shows it when a dual-stack socket carries it: ::ffff:a.b.c.d.
bool words_hold_v4(const uint32_t* words, size_t count, uint32_t address) {
    if (count == 1) return words[0] == address;
    // htonl gives the 0xFFFF marker the same memory layout as the kernel's word, just as the
    // address itself is compared in network order.
    return words[0] == 0 && words[1] == 0 && words[2] == htonl(0x0000FFFFu) && words[3] == address;
}

bool row_matches(const tcp_row& row, size_t words, const sockaddr_in& local, const sockaddr_in& peer) {
    return row.local_port == ntohs(peer.sin_port) && row.remote_port == ntohs(local.sin_port) &&
           words_hold_v4(row.local_words, words, peer.sin_addr.s_addr) &&
           words_hold_v4(row.remote_words, words, local.sin_addr.s_addr);
}

bool usable(const kova_tcp_socket& socket) {
    return socket.state == KOVA_TCP_STATE_ESTABLISHED && socket.live();
}

std::string endpoint_text(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string address_text(const uint32_t* words, size_t count) {
    char text[INET6_ADDRSTRLEN] = {};
    if (count == 1)
        inet_ntop(AF_INET, words, text, sizeof(text));
    else
        inet_ntop(AF_INET6, words, text, sizeof(text));
    return text;
}

}  // namespace

bool kova_tcp_peer_socket(const sockaddr_in& local, const sockaddr_in& peer, kova_tcp_socket* socket) {
    bool found = false;
    kova_tcp_socket best;
    // The first matching row is kept and is replaced only by a usable row while the kept one is
    // not usable; among usable rows the first one seen stays.
    auto consider = [&](const tcp_row& row, size_t words) {
        if (!row_matches(row, words, local, peer)) return;
        if (!found || (usable(row.socket) && !usable(best))) best = row.socket;
        found = true;
    };
    for_each_row("/proc/net/tcp", 1, [&](const tcp_row& row) { consider(row, 1); });
    for_each_row("/proc/net/tcp6", 4, [&](const tcp_row& row) { consider(row, 4); });
    // *socket is written only when some row matched.
    if (found) *socket = best;
    return found;
}

long kova_tcp_peer_uid(const sockaddr_in& local, const sockaddr_in& peer) {
    kova_tcp_socket socket;
    // Returns -1 both when no row matches and when the matching row is not usable.
    if (!kova_tcp_peer_socket(local, peer, &socket) || !usable(socket)) return -1;
    return socket.uid;
}

bool kova_tcp_peer_allowed(const sockaddr_in& local, const sockaddr_in& peer) {
    kova_tcp_socket socket;
    bool listed = kova_tcp_peer_socket(local, peer, &socket);
    // Only a live, established socket names its owner: a peer that connected,
    // sent and closed at once shows as a socket nobody holds, owned by root.
    if (listed && usable(socket) && kova_trusted_uid(socket.uid)) return true;
    // The log separates a usable socket whose uid fails kova_trusted_uid from one that is not
    // usable or not listed; for an unlisted peer, the state and inode printed come from the
    // unfilled socket.
    if (listed && usable(socket))
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "refused connection from %s to %s: peer uid %ld is neither ours (%ld) nor root",
                 endpoint_text(peer).c_str(), endpoint_text(local).c_str(), socket.uid, static_cast<long>(geteuid()));
    else
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "refused connection from %s to %s: peer socket %s (state 0x%02x, inode %lu)",
                 endpoint_text(peer).c_str(), endpoint_text(local).c_str(),
                 listed ? "is not live and established" : "is not listed", socket.state, socket.inode);
    return false;
}

std::vector<kova_tcp_listener> kova_tcp_listeners(uint16_t port) {
    std::vector<kova_tcp_listener> found;
    auto consider = [&](const tcp_row& row, size_t words) {
        // Only listening rows on `port`, from either table; one port can appear several times,
        // once for each address it is bound to.
        if (row.socket.state != KOVA_TCP_STATE_LISTEN || row.local_port != port) return;
        found.push_back({address_text(row.local_words, words), row.socket});
    };
    for_each_row("/proc/net/tcp", 1, [&](const tcp_row& row) { consider(row, 1); });
    for_each_row("/proc/net/tcp6", 4, [&](const tcp_row& row) { consider(row, 4); });
    return found;
}

namespace {

std::string holder_text(const kova_tcp_socket& socket) {
    // A pid is looked up only for a socket that passes live(); otherwise, or when no holder is
    // found, only the table's uid is named, as in "uid 1001".
    pid_t pid = socket.live() ? kova_procfs_socket_owner(socket.inode) : -1;
    return pid > 0 ? kova_procfs_describe(pid) : "uid " + std::to_string(socket.uid);
}

}  // namespace

std::string kova_tcp_server_foreign_holder(const sockaddr_in& ours, const sockaddr_in& server) {
    // Every listener on the server's port is checked, whatever address it is bound to, and the
    // first one whose uid fails kova_trusted_uid is reported.
    for (const kova_tcp_listener& listener : kova_tcp_listeners(ntohs(server.sin_port)))
        if (!kova_trusted_uid(listener.socket.uid)) return holder_text(listener.socket);
    // The accepted socket keeps the listener's owner even before the server
    // takes it from its queue (it then has no inode yet).
    // A connection whose server end is gone already carries nothing either way.
    kova_tcp_socket accepted;
    // An empty result means that neither a listener nor our connection's server-side socket showed
    // a uid failing kova_trusted_uid.
    if (kova_tcp_peer_socket(ours, server, &accepted) && !kova_trusted_uid(accepted.uid)) return holder_text(accepted);
    return std::string();
}
