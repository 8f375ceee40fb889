// Who is at the other end of a loopback TCP connection: the owner of the
// peer's socket, found in the kernel's table of TCP sockets.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

// The uid owning the socket bound to `peer` and connected to `local`
// (addresses as accepted), or -1 when no such socket is listed.
long kova_tcp_peer_uid(const sockaddr_in& local, const sockaddr_in& peer);

// True when the peer's socket belongs to this process's user or to root.
// Logs the refusal with both endpoints and the uid found.
bool kova_tcp_peer_allowed(const sockaddr_in& local, const sockaddr_in& peer);
