// The stand-in adb's command line. It records each invocation, answers
// `version` itself and passes every other command to the background server on
// the adb server's port, starting that server first when none runs (as adb
// starts its daemon).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_adb_server.h"
#include "fake_adb_wire.h"
#include "kova_tool_socket.h"

namespace {

constexpr auto kServerStartTimeout = std::chrono::seconds(5);

std::string own_path() {
    char buffer[4096] = {};
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string("adb");
}

int print_version() {
    printf("Android Debug Bridge version 1.0.41\nVersion 0.0.0-fake_adb\nInstalled as %s\n", own_path().c_str());
    return 0;
}

// A connected socket to the server, or -1.
int connect_server(const std::string&) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(fake_adb_server_port());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// The forked child becomes the server: its own session, no terminal, and
// none of our descriptors, so that whoever reads our output sees it end.
[[noreturn]] void become_server(const std::string& dir) {
    setsid();
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
    if (null_fd > 2) close(null_fd);
    signal(SIGPIPE, SIG_IGN);
    exit(fake_adb_serve(dir));
}

int connect_or_start_server(const std::string& dir) {
    int fd = connect_server(dir);
    if (fd >= 0) return fd;
    fprintf(stderr, "* daemon not running; starting now\n");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) become_server(dir);
    auto deadline = std::chrono::steady_clock::now() + kServerStartTimeout;
    while ((fd = connect_server(dir)) < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd >= 0) fprintf(stderr, "* daemon started successfully\n");
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    std::string ignored;  // the caller prints its own message on failure
    return kova_tool_write_all(fd, bytes.data(), bytes.size(), &ignored) == KOVA_TOOL_IO_OK;
}

std::string receive_all(int fd) {
    std::string bytes;
    char buffer[4096];
    ssize_t length;
    while ((length = recv(fd, buffer, sizeof(buffer), 0)) > 0) bytes.append(buffer, static_cast<size_t>(length));
    return bytes;
}

int exchange(int fd, const std::vector<std::string>& arguments) {
    fake_adb_reply reply;
    bool ok = send_all(fd, fake_adb_encode_request(arguments)) && shutdown(fd, SHUT_WR) == 0 &&
              fake_adb_decode_reply(receive_all(fd), &reply);
    close(fd);
    if (!ok) {
        fprintf(stderr, "adb: error: no answer from the daemon\n");
        return 1;
    }
    fwrite(reply.out.data(), 1, reply.out.size(), stdout);
    fwrite(reply.err.data(), 1, reply.err.size(), stderr);
    return reply.status;
}

// The server holds its lock until it exits: once the lock is free, a new
// command starts a new server, as after adb's kill-server.
void wait_server_end(const std::string& dir) {
    auto deadline = std::chrono::steady_clock::now() + kServerStartTimeout;
    int fd = open(fake_adb_lock_path(dir, fake_adb_server_port()).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(fd);
}

// The command word: what follows the global option "-s SERIAL".
std::string command_of(const std::vector<std::string>& arguments) {
    size_t at = arguments.size() >= 2 && arguments[0] == "-s" ? 2 : 0;
    return at < arguments.size() ? arguments[at] : std::string();
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* dir = getenv(FAKE_ADB_DIR_VARIABLE);
    if (dir) fake_adb_append_line(fake_adb_commands_path(dir), fake_adb_json_array({argv, argv + argc}));
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string command = command_of(arguments);
    if (dir && fake_adb_should_fail(dir, command)) {
        fprintf(stderr, "adb: error: failure asked for by the test\n");
        return 1;
    }
    if (command == "version") return print_version();
    if (!dir) {
        fprintf(stderr, "adb: error: %s is not set\n", FAKE_ADB_DIR_VARIABLE);
        return 1;
    }
    if (command == "kill-server") {
        int fd = connect_server(dir);
        if (fd < 0) {
            fprintf(stderr, "cannot connect to daemon: not running\n");
            return 0;
        }
        int status = exchange(fd, arguments);
        wait_server_end(dir);
        return status;
    }
    int fd = connect_or_start_server(dir);
    if (fd < 0) {
        fprintf(stderr, "adb: error: could not start the daemon\n");
        return 1;
    }
    return exchange(fd, arguments);
}
