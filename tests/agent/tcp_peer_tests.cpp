// The peer check against real loopback connections made by this process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kova_procfs.h"
#include "kova_tcp_peer.h"

namespace {

// Owns one descriptor and closes it on destruction; -1 means nothing is owned, so code that closes
// the descriptor itself must set the field back to -1.
struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

// Builds an IPv4 loopback address with port and address in network byte order; port 0 lets bind
// choose a free ephemeral port.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listener on an ephemeral loopback port, and the accepted end of one
// connection made to it from a socket of `family`.
struct connection {
    // Members are destroyed in reverse order, so the accepted end closes first, then the client,
    // then the listener.
    fd_guard listener, client, accepted;
    sockaddr_in local{}, peer{};

    explicit connection(int family) {
        // The listener is always IPv4, so an AF_INET6 client reaches it through the IPv4-mapped
        // form of 127.0.0.1.
        listener.fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        EXPECT_EQ(0, bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        EXPECT_EQ(0, listen(listener.fd, 1));
        socklen_t length = sizeof(address);
        // Reads back the port the kernel picked for the bind to port 0, still in network order,
        // which both connect branches reuse.
        getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
        client.fd = socket(family, SOCK_STREAM, 0);
        if (family == AF_INET6) {
            sockaddr_in6 mapped{};
            mapped.sin6_family = AF_INET6;
            mapped.sin6_port = address.sin_port;
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
            EXPECT_EQ(0, connect(client.fd, reinterpret_cast<sockaddr*>(&mapped), sizeof(mapped)));
        } else {
            EXPECT_EQ(0, connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        }
        length = sizeof(peer);
        // peer receives the client's address as the server sees it, and local, below, the accepted
        // socket's own address; this pair of endpoints is what every lookup under test takes.
        accepted.fd = accept(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length);
        length = sizeof(local);
        getsockname(accepted.fd, reinterpret_cast<sockaddr*>(&local), &length);
    }
};

// Each parameterised test runs once per address family listed in the instantiation below.
class tcp_peer_test : public ::testing::TestWithParam<int> {};

TEST_P(tcp_peer_test, finds_own_uid_and_allows) {
    connection link(GetParam());
    ASSERT_GE(link.accepted.fd, 0);
    // The other end of the connection is held by this same process, so the owner found must be the
    // effective uid.
    EXPECT_EQ(static_cast<long>(geteuid()), kova_tcp_peer_uid(link.local, link.peer));
    EXPECT_TRUE(kova_tcp_peer_allowed(link.local, link.peer));
}

INSTANTIATE_TEST_SUITE_P(families, tcp_peer_test, ::testing::Values(AF_INET, AF_INET6));

TEST(tcp_peer, unknown_endpoint_is_refused) {
    connection link(AF_INET);
    // Port 1 on loopback carries no connection from this process, so no socket matches the pair
    // and both the lookup and the check fail.
    sockaddr_in nowhere = loopback(1);
    EXPECT_EQ(-1, kova_tcp_peer_uid(link.local, nowhere));
    EXPECT_FALSE(kova_tcp_peer_allowed(link.local, nowhere));
}

// The peer sent its message and closed before anyone looked: its socket is
// no longer held by any process and names no owner, so it is refused.
TEST(tcp_peer, peer_that_already_closed_is_refused) {
    connection link(AF_INET);
    ASSERT_GE(link.accepted.fd, 0);
    const char message[] = "hello";
    ASSERT_EQ(send(link.client.fd, message, sizeof(message), 0), static_cast<ssize_t>(sizeof(message)));
    // Closing the client leaves the kernel's record of its end in place, but no descriptor holds
    // it.
    close(link.client.fd);
    // Marks the guard empty so its destructor does not close the same number again.
    link.client.fd = -1;
    kova_tcp_socket socket;
    // The record is still found by its endpoints even though no process owns it.
    ASSERT_TRUE(kova_tcp_peer_socket(link.local, link.peer, &socket));
    EXPECT_FALSE(socket.live());
    EXPECT_NE(socket.state, KOVA_TCP_STATE_ESTABLISHED);
    EXPECT_EQ(-1, kova_tcp_peer_uid(link.local, link.peer));
    EXPECT_FALSE(kova_tcp_peer_allowed(link.local, link.peer));
}

TEST(tcp_peer, live_peer_socket_leads_to_its_process) {
    connection link(AF_INET);
    kova_tcp_socket socket;
    ASSERT_TRUE(kova_tcp_peer_socket(link.local, link.peer, &socket));
    EXPECT_EQ(socket.state, KOVA_TCP_STATE_ESTABLISHED);
    ASSERT_TRUE(socket.live());
    // The inode from the socket table resolves through procfs to this process, and that process's
    // uid to the effective uid; inode 0 resolves to no owner.
    EXPECT_EQ(kova_procfs_socket_owner(socket.inode), getpid());
    EXPECT_EQ(kova_procfs_uid(getpid()), static_cast<long>(geteuid()));
    EXPECT_EQ(kova_procfs_socket_owner(0), -1);
}

TEST(tcp_peer, listeners_show_their_bound_address) {
    fd_guard loopback_listener, wildcard_listener;
    loopback_listener.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    ASSERT_EQ(0, bind(loopback_listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(loopback_listener.fd, 1));
    socklen_t length = sizeof(address);
    getsockname(loopback_listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
    uint16_t port = ntohs(address.sin_port);
    // Only the loopback listener exists on this port so far.
    std::vector<kova_tcp_listener> found = kova_tcp_listeners(port);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, "127.0.0.1");
    EXPECT_EQ(kova_procfs_socket_owner(found[0].socket.inode), getpid());

    // The same port on every IPv6 address (binding a wildcard sends nothing anywhere).
    wildcard_listener.fd = socket(AF_INET6, SOCK_STREAM, 0);
    int v6only = 1;
    // IPV6_V6ONLY keeps the wildcard from also taking IPv4, which lets it share the port with the
    // IPv4 listener.
    setsockopt(wildcard_listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    any.sin6_addr = in6addr_any;
    // Returning here ends the test as passed when the port cannot be shared.
    if (bind(wildcard_listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return;  // port taken
    ASSERT_EQ(0, listen(wildcard_listener.fd, 1));
    found = kova_tcp_listeners(port);
    // The IPv4 listener is expected first, and the IPv6 one second, shown as the unspecified
    // address.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].address, "::");
}

}  // namespace
