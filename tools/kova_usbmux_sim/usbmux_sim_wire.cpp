/*
 * Encodes and decodes the little-endian 16-byte packet header, builds whole packets, opens the
 * local listening socket and connects to a loopback TCP port. The header helpers write the four
 * fields in order through put_u32 and read them back through get_u32, so decoding an encoded
 * header returns the same fields. Listener setup first inspects any file already at the path and
 * removes it only if it is a socket nobody listens on, then binds. The TCP connect keeps the
 * socket non-blocking only while connecting and hands back a blocking one.
 */
#include "usbmux_sim_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Uses errno as it is at the call unless another number is passed, and appends its strerror text.
std::string system_error(const std::string& what, int error_number = errno) {
    return what + ": " + std::strerror(error_number);
}

// Least significant byte first: 0x12345678 is stored as 78 56 34 12.
void put_u32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t get_u32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

bool make_unix_address(const std::string& path, sockaddr_un* address, std::string* error) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // The address was zeroed above, so a path shorter than sun_path is always followed by a zero
    // byte. An empty path is refused as well.
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        *error = "socket path '" + path + "' must be 1.." + std::to_string(sizeof address->sun_path - 1) +
                 " bytes long, it has " + std::to_string(path.size());
        return false;
    }
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// A socket file is stale when nobody accepts on it any more.
bool socket_file_is_live(const sockaddr_un& address) {
    // A successful connect means a process still listens there. A refused connect, or failing to
    // create the probe socket, counts as not live.
    usbmux_sim_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid()) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

void kova_usbmux_sim_encode_header(const usbmux_sim_header& header, uint8_t out[KOVA_USBMUX_SIM_HEADER_SIZE]) {
    put_u32(out, header.length);
    put_u32(out + 4, header.version);
    put_u32(out + 8, header.type);
    put_u32(out + 12, header.tag);
}

usbmux_sim_header kova_usbmux_sim_decode_header(const uint8_t in[KOVA_USBMUX_SIM_HEADER_SIZE]) {
    usbmux_sim_header header;
    header.length = get_u32(in);
    header.version = get_u32(in + 4);
    header.type = get_u32(in + 8);
    header.tag = get_u32(in + 12);
    return header;
}

std::vector<uint8_t> kova_usbmux_sim_build_packet(uint32_t type, uint32_t tag, const std::string& payload) {
    usbmux_sim_header header;
    // The length counts the header too: a 100-byte payload gives 116.
    header.length = static_cast<uint32_t>(KOVA_USBMUX_SIM_HEADER_SIZE + payload.size());
    header.version = KOVA_USBMUX_SIM_VERSION;
    header.type = type;
    header.tag = tag;
    std::vector<uint8_t> packet(KOVA_USBMUX_SIM_HEADER_SIZE + payload.size());
    kova_usbmux_sim_encode_header(header, packet.data());
    if (!payload.empty()) std::memcpy(packet.data() + KOVA_USBMUX_SIM_HEADER_SIZE, payload.data(), payload.size());
    return packet;
}

int kova_usbmux_sim_listen_unix(const std::string& path, usbmux_sim_fd* listener, std::string* error) {
    sockaddr_un address;
    if (!make_unix_address(path, &address, error)) return KOVA_USBMUX_SIM_IO_ERROR;
    struct stat info;
    // lstat examines the path itself, so a symbolic link reports as not a socket and is left in
    // place.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            *error = "'" + path + "' exists and is not a socket; not removing it";
            return KOVA_USBMUX_SIM_IO_ERROR;
        }
        if (socket_file_is_live(address)) {
            *error = "another server already listens at '" + path + "'";
            return KOVA_USBMUX_SIM_IO_ERROR;
        }
        // ENOENT is accepted because the file may disappear between lstat and unlink.
        if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
            *error = system_error("removing the stale socket '" + path + "'");
            return KOVA_USBMUX_SIM_IO_ERROR;
        }
    }
    // Non-blocking: a client that goes away between poll and accept must not
    // leave the accept loop blocked. Accepted sockets are blocking.
    usbmux_sim_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        *error = system_error("socket");
        return KOVA_USBMUX_SIM_IO_ERROR;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        *error = system_error("bind '" + path + "'");
        return KOVA_USBMUX_SIM_IO_ERROR;
    }
    // The backlog allows 16 pending connections. On failure the socket file just created by bind
    // is removed so it is not left behind.
    if (::listen(fd.get(), 16) < 0) {
        *error = system_error("listen '" + path + "'");
        ::unlink(path.c_str());
        return KOVA_USBMUX_SIM_IO_ERROR;
    }
    *listener = std::move(fd);
    return KOVA_USBMUX_SIM_IO_OK;
}

int kova_usbmux_sim_connect_tcp(uint16_t port, std::chrono::milliseconds timeout, usbmux_sim_fd* connection,
                                int* error_number) {
    // Non-blocking connect so that a full backlog cannot hold a request forever.
    usbmux_sim_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        *error_number = errno;
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A loopback connect can complete at once, and then the wait below is skipped.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        if (errno != EINPROGRESS) {
            *error_number = errno;
            return -1;
        }
        pollfd waiting{fd.get(), POLLOUT, 0};
        int ready;
        do {
            // When a signal interrupts the wait, the poll is started again.
            ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            *error_number = ready == 0 ? ETIMEDOUT : errno;
            return -1;
        }
        int result = 0;
        socklen_t length = sizeof result;
        // Writability only means the connect finished. SO_ERROR says whether it succeeded, for
        // example ECONNREFUSED when nothing listens on the port.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &result, &length) < 0) result = errno;
        if (result != 0) {
            *error_number = result;
            return -1;
        }
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Clears O_NONBLOCK so that later reads and writes on the connection block.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        *error_number = errno;
        return -1;
    }
    *connection = std::move(fd);
    return 0;
}

void kova_usbmux_sim_shutdown(int fd) {
    // Negative descriptors are ignored. The descriptor is not closed here; closing it is left to
    // its owner.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}
