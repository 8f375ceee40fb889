#include "fake_adb_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>

#include <boost/asio.hpp>

#include "fake_adb_wire.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kWatchInterval = std::chrono::milliseconds(200);
constexpr auto kIdleLimit = std::chrono::minutes(5);  // longer than any test

fake_adb_reply failure(const std::string& message) {
    return {1, std::string(), "adb: error: " + message + "\n"};
}

// "tcp:N"; N may be 0 for the local side (the system picks the port).
bool parse_tcp(const std::string& text, int* port) {
    // Accepts "tcp:" plus one to five digits; the length cap keeps atoi from overflowing, and e.g.
    // "tcp:99999" is then rejected by the range check.
    if (text.compare(0, 4, "tcp:") != 0 || text.size() == 4 || text.size() > 9) return false;
    if (text.find_first_not_of("0123456789", 4) != std::string::npos) return false;
    *port = std::atoi(text.c_str() + 4);
    return *port <= 65535;
}

// One accepted connection joined to the device port: bytes are copied both
// ways; an end of stream is passed on as a half close, an error ends both.
class relay : public std::enable_shared_from_this<relay> {
public:
    relay(tcp::socket from_host, tcp::socket to_device) : m_sockets{std::move(from_host), std::move(to_device)} {}

    void start() {
        // Two independent pumps, one per direction and each with its own buffer, so data can flow
        // both ways at once.
        pump(0, 1);
        pump(1, 0);
    }

private:
    void pump(int from, int to) {
        // Each pending handler holds self, so the relay and its sockets live until both directions
        // have ended; no other owner is kept.
        auto self = shared_from_this();
        m_sockets[from].async_read_some(
            asio::buffer(m_buffers[from]), [self, from, to](error_code error, size_t length) {
                if (error == asio::error::eof) {
                    // Only this direction stops: shutting the other socket's send side tells its
                    // peer no more data comes, while the opposite pump keeps copying.
                    self->m_sockets[to].shutdown(tcp::socket::shutdown_send, error);
                    return;
                }
                // Any other read error closes both sockets, which makes the opposite pump's
                // pending read fail and end too.
                if (error) return self->close_both();
                asio::async_write(self->m_sockets[to], asio::buffer(self->m_buffers[from].data(), length),
                                  [self, from, to](error_code write_error, size_t) {
                                      if (write_error) return self->close_both();
                                      // The next read starts only after the write has finished, so
                                      // the one buffer per direction is never overwritten while in
                                      // flight.
                                      self->pump(from, to);
                                  });
            });
    }

    void close_both() {
        error_code ignored;
        for (tcp::socket& socket : m_sockets) socket.close(ignored);
    }

    std::array<tcp::socket, 2> m_sockets;
    std::array<std::array<char, 16384>, 2> m_buffers;
};

struct forward {
    std::string serial;
    int local_port = 0;
    int remote_port = 0;
    std::unique_ptr<tcp::acceptor> acceptor;
};

// "SERIAL tcp:LOCAL tcp:REMOTE", as adb lists a forward.
std::string describe(const forward& entry) {
    return entry.serial + " tcp:" + std::to_string(entry.local_port) + " tcp:" + std::to_string(entry.remote_port);
}

class server {
public:
    // m_io is declared before m_control and m_watch, so it is constructed first and outlives them;
    // the forwards, declared later, are destroyed before it.
    explicit server(const std::string& dir) : m_dir(dir), m_control(m_io), m_watch(m_io) {}

    bool open_control() {
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), fake_adb_server_port());
        error_code error;
        m_control.open(endpoint.protocol(), error);
        // reuse_address lets a new server bind the port while connections of an earlier one linger
        // in TIME_WAIT.
        if (!error) m_control.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) m_control.bind(endpoint, error);
        if (!error) m_control.listen(asio::socket_base::max_listen_connections, error);
        if (error) log("control socket: " + error.message());
        return !error;
    }

    void run() {
        log("server started, pid " + std::to_string(getpid()) + ", port " + std::to_string(fake_adb_server_port()));
        accept_command();
        watch_folder();
        m_io.run();
        log("server ended");
    }

private:
    void log(const std::string& line) { fake_adb_append_line(fake_adb_server_log_path(m_dir), line); }

    void stop() {
        error_code ignored;
        // Closing the acceptors and cancelling the timer makes their pending handlers run with an
        // error and return; m_io.stop then ends run even while relays still have work.
        m_control.close(ignored);
        m_watch.cancel();
        for (forward& entry : m_forwards) entry.acceptor->close(ignored);
        m_forwards.clear();
        m_io.stop();
    }

    // A folder that is gone, or a long silence, means that the test that
    // started this server ended without kill-server.
    void watch_folder() {
        m_watch.expires_after(kWatchInterval);
        m_watch.async_wait([this](error_code error) {
            if (error) return;
            struct stat info;
            // A failed stat means the folder is gone; m_last_command is refreshed by every
            // complete request, so five minutes without one also ends the server.
            if (stat(m_dir.c_str(), &info) != 0 || std::chrono::steady_clock::now() - m_last_command > kIdleLimit) {
                log("left alone, ending");
                return stop();
            }
            watch_folder();
        });
    }

    void accept_command() {
        m_control.async_accept([this](error_code error, tcp::socket socket) {
            if (error) return;
            read_command(std::make_shared<tcp::socket>(std::move(socket)));
            accept_command();
        });
    }

    void read_command(std::shared_ptr<tcp::socket> socket) {
        auto request = std::make_shared<std::string>();
        // The request carries no length, so it is read until the client shuts its sending side;
        // eof is the only completion that carries a whole request, and anything else drops the
        // connection.
        asio::async_read(*socket, asio::dynamic_buffer(*request), [this, socket, request](error_code error, size_t) {
            if (error != asio::error::eof) return;
            m_last_command = std::chrono::steady_clock::now();
            std::vector<std::string> arguments = fake_adb_decode_request(*request);
            bool stopping = !arguments.empty() && arguments.back() == "kill-server";
            auto reply = std::make_shared<std::string>(fake_adb_encode_reply(execute(arguments)));
            asio::async_write(*socket, asio::buffer(*reply), [this, socket, reply, stopping](error_code, size_t) {
                error_code ignored;
                socket->close(ignored);
                // Stopping only after the write lets the kill-server caller receive its reply
                // before the server ends.
                if (stopping) stop();
            });
        });
    }

    fake_adb_reply execute(const std::vector<std::string>& arguments) {
        std::string serial;
        size_t at = 0;
        // An optional "-s SERIAL" prefix is taken off, e.g. -s emu forward --list gives serial emu
        // and rest forward --list.
        if (arguments.size() >= 2 && arguments[0] == "-s") {
            serial = arguments[1];
            at = 2;
        }
        std::vector<std::string> rest(arguments.begin() + static_cast<long>(at), arguments.end());
        if (rest.empty()) return failure("no command");
        if (rest[0] == "devices") return list_devices();
        // Both succeed with status 0 and no output; kill-server's real effect is the stop() after
        // its reply is written.
        if (rest[0] == "start-server" || rest[0] == "kill-server") return {};
        if (rest[0] == "forward") return execute_forward(serial, rest);
        return failure("unknown command " + rest[0]);
    }

    fake_adb_reply list_devices() {
        fake_adb_reply reply;
        // Every device is listed with its state, whatever that state is, and the list ends with a
        // blank line.
        reply.out = "List of devices attached\n";
        for (const fake_adb_device& device : fake_adb_read_devices(m_dir))
            reply.out += device.serial + "\t" + device.state + "\n";
        reply.out += "\n";
        return reply;
    }

    fake_adb_reply execute_forward(const std::string& serial, const std::vector<std::string>& rest) {
        if (rest.size() == 2 && rest[1] == "--list") return list_forwards();
        if (rest.size() == 3 && rest[1] == "--remove") return remove_forward(rest[2]);
        // Clearing destroys each forward's acceptor, which closes its listener.
        if (rest.size() == 2 && rest[1] == "--remove-all") {
            m_forwards.clear();
            return {};
        }
        // Any other three-word form is taken as LOCAL REMOTE; the --remove check above is tried
        // first.
        if (rest.size() == 3) return add_forward(serial, rest[1], rest[2]);
        return failure("usage: forward --list | --remove LOCAL | --remove-all | LOCAL REMOTE");
    }

    fake_adb_reply list_forwards() {
        fake_adb_reply reply;
        for (const forward& entry : m_forwards)
            reply.out += describe(entry) + "\n";
        return reply;
    }

    fake_adb_reply remove_forward(const std::string& local) {
        for (auto it = m_forwards.begin(); it != m_forwards.end(); ++it) {
            // Matching is by exact text against "tcp:" plus the stored port, e.g. "tcp:5555"
            // matches port 5555 but "tcp:05555" does not.
            if ("tcp:" + std::to_string(it->local_port) != local) continue;
            log("forward removed: " + local);
            m_forwards.erase(it);  // closes the listener; relays already made go on
            return {};
        }
        return failure("listener '" + local + "' not found");
    }

    // The serial a command means: the one given, else the only device.
    bool resolve_device(const std::string& given, std::string* serial, fake_adb_reply* error) {
        std::vector<fake_adb_device> ready;
        for (const fake_adb_device& device : fake_adb_read_devices(m_dir))
            if (device.state == "device" && (given.empty() || device.serial == given)) ready.push_back(device);
        if (ready.size() == 1) {
            *serial = ready[0].serial;
            return true;
        }
        *error = !given.empty()  ? failure("device '" + given + "' not found")
                 : ready.empty() ? failure("no devices/emulators found")
                                 : failure("more than one device/emulator");
        return false;
    }

    fake_adb_reply add_forward(const std::string& given, const std::string& local, const std::string& remote) {
        fake_adb_reply reply;
        forward entry;
        if (!resolve_device(given, &entry.serial, &reply)) return reply;
        // The remote side must name a real port; only the local side may be 0.
        if (!parse_tcp(local, &entry.local_port) || !parse_tcp(remote, &entry.remote_port) || entry.remote_port == 0)
            return failure("cannot parse forward '" + local + "' '" + remote + "'");
        // Removing first frees the local port before the new acceptor binds to it.
        remove_forward("tcp:" + std::to_string(entry.local_port));  // a forward is rebound, as adb does
        error_code error;
        entry.acceptor = std::make_unique<tcp::acceptor>(m_io);
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(entry.local_port));
        entry.acceptor->open(endpoint.protocol(), error);
        if (!error) entry.acceptor->set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) entry.acceptor->bind(endpoint, error);
        if (!error) entry.acceptor->listen(asio::socket_base::max_listen_connections, error);
        if (error) return failure("cannot bind listener: " + error.message());
        // Port 0 asks the system for a free port; the chosen port is stored and printed, so the
        // list and a later --remove use the real number.
        if (entry.local_port == 0) {
            entry.local_port = entry.acceptor->local_endpoint().port();
            reply.out = std::to_string(entry.local_port) + "\n";
        }
        log("forward " + describe(entry));
        m_forwards.push_back(std::move(entry));
        // std::list never moves its elements, so the acceptor pointer stays valid until the
        // forward is erased.
        accept_forwarded(m_forwards.back().acceptor.get(), m_forwards.back().remote_port);
        return reply;
    }

    // The acceptor lives in its forward; closing it ends this loop with an error.
    void accept_forwarded(tcp::acceptor* acceptor, int remote_port) {
        acceptor->async_accept([this, acceptor, remote_port](error_code error, tcp::socket socket) {
            // Erasing the forward destroys the acceptor and its pending accept completes with an
            // error; the handler returns here without touching the pointer.
            if (error) return;
            connect_device(std::make_shared<tcp::socket>(std::move(socket)), remote_port);
            accept_forwarded(acceptor, remote_port);
        });
    }

    // Nothing listening on the device port: the accepted connection is closed at once, as adb does.
    void connect_device(std::shared_ptr<tcp::socket> host, int remote_port) {
        // The accepted host socket is kept alive by the handler's capture while the connection to
        // the device port is attempted.
        auto device = std::make_shared<tcp::socket>(m_io);
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(remote_port));
        device->async_connect(endpoint, [this, host, device, remote_port](error_code error) {
            log("relay to tcp:" + std::to_string(remote_port) + (error ? " refused" : " connected"));
            if (error) {
                error_code ignored;
                host->close(ignored);
                return;
            }
            std::make_shared<relay>(std::move(*host), std::move(*device))->start();
        });
    }

    std::string m_dir;
    asio::io_context m_io;
    tcp::acceptor m_control;
    asio::steady_timer m_watch;
    std::list<forward> m_forwards;  // in the order they were made
    std::chrono::steady_clock::time_point m_last_command = std::chrono::steady_clock::now();
};

// Held for the server's life: a second server for the same folder gives way.
int take_server_lock(const std::string& dir) {
    int fd = open(fake_adb_lock_path(dir, fake_adb_server_port()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A non-blocking exclusive flock fails at once when another server holds the lock; the
    // descriptor is then closed and -1 returned.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int fake_adb_serve(const std::string& dir) {
    // The lock is never closed here: the system releases it when the process
    // is gone, which is what kill-server waits for.
    if (take_server_lock(dir) < 0) return 0;
    server instance(dir);
    if (!instance.open_control()) return 1;
    instance.run();
    return 0;
}
