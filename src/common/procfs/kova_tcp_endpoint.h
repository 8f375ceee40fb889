// The kernel's form of an IPv4 endpoint, for looking sockets up in its tables.
#pragma once

#include <netinet/in.h>

#include <boost/asio/ip/tcp.hpp>

inline sockaddr_in kova_tcp_sockaddr(const boost::asio::ip::tcp::endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port());
    address.sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
    return address;
}
