// Who is at the other end of a loopback TCP connection, and who listens on a
// port: the owners of sockets, found in the kernel's tables of TCP sockets.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Socket states as the kernel's tables print them.
constexpr unsigned KOVA_TCP_STATE_ESTABLISHED = 0x01;
constexpr unsigned KOVA_TCP_STATE_LISTEN = 0x0A;

// One socket of the kernel's tables. A socket no process holds any more (one
// closed and lingering, time-wait) has inode 0, and its uid means nothing.
struct kova_tcp_socket {
    unsigned state = 0;
    long uid = -1;
    unsigned long inode = 0;
    bool live() const { return inode != 0; }
};

// The socket bound to `peer` and connected to `local` (addresses as
// accepted). With several rows for the pair (an old time-wait one beside a
// new connection), the live established one. False when none is listed.
bool kova_tcp_peer_socket(const sockaddr_in& local, const sockaddr_in& peer, kova_tcp_socket* socket);

// The uid owning the live, established socket bound to `peer` and connected
// to `local`, or -1 when there is no such socket.
long kova_tcp_peer_uid(const sockaddr_in& local, const sockaddr_in& peer);

// True only when the peer's socket is live and established and belongs to
// this process's user or to root; anything else (a peer that has already
// closed, a socket not listed) is refused. Logs the refusal.
bool kova_tcp_peer_allowed(const sockaddr_in& local, const sockaddr_in& peer);

// A listening socket on some port: its address as text ("127.0.0.1", "::").
struct kova_tcp_listener {
    std::string address;
    kova_tcp_socket socket;
};
// Every socket listening on `port`, IPv4 and IPv6.
std::vector<kova_tcp_listener> kova_tcp_listeners(uint16_t port);

// Who holds the server end of our connection from `ours` to `server` (both
// IPv4, as connected): empty when every socket listening on the server's port
// and the socket that accepted us belong to root or to this process's user;
// otherwise the holder as log lines name it ("pid 12 (/usr/bin/nc), uid 65534",
// or "uid 65534" when its process cannot be seen).
std::string kova_tcp_server_foreign_holder(const sockaddr_in& ours, const sockaddr_in& server);
