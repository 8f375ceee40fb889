/*
 * Helpers that run child processes for the tests. Some children drop to the "nobody" user to
 * connect to a port, listen on one, or exec a program. Others are spawned with their output sent
 * to a file, then waited for or terminated. After fork, a child makes only plain system calls,
 * because the parent has threads. port_listener's child reports over a pipe: one 'L' once it
 * listens, then one 'C' per accepted connection, which accepted() drains and counts. The remaining
 * helpers pick a free loopback port and find or end processes by executable path.
 */
#include "test_process.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "kova_procfs.h"
#include "kova_server_core_proc_helper.h"
#include "test_support.h"

namespace kova_test {

namespace {

// A bare program name is looked up in PATH, as a shell would.
std::string resolve(const std::string& name) {
    // A name containing a slash is used as given. Otherwise each PATH folder is tried in order,
    // for example "/a:/b" with "ls" tries "/a/ls" and then "/b/ls". If nothing executable is
    // found, the bare name is returned, so starting it fails later.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    // The condition `start <= size` lets the last entry be tried, including an empty one after a
    // trailing colon, which becomes "/name".
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

}  // namespace

bool nobody_ids(uid_t* uid, gid_t* gid) {
    passwd* nobody = getpwnam("nobody");
    if (!nobody) return false;
    *uid = nobody->pw_uid;
    *gid = nobody->pw_gid;
    return true;
}

// Returns the child's exit code: 0 when every connect succeeded, 10 when the switch to nobody
// failed, and 11 when a socket or connect failed. It returns -1 when there is no nobody user, the
// fork or wait failed, or the child died from a signal. An empty message means connect and close
// only; the result of send is ignored.
int connect_send_close_as_nobody(uint16_t port, const std::vector<uint8_t>& message, int count) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!nobody_ids(&uid, &gid)) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Only plain system calls here: the parent has threads.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
        sockaddr_in target = {};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) _exit(11);
            if (!message.empty()) send(fd, message.data(), message.size(), MSG_NOSIGNAL);
            close(fd);
        }
        _exit(0);
    }
    int status = 0;
    // waitpid is retried only when a signal interrupted it; any other failure gives -1.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

nobody_program::nobody_program(const std::vector<std::string>& argv) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!nobody_ids(&uid, &gid)) throw std::runtime_error("no user 'nobody'");
    // The argument array is built before fork, so the child need not allocate. Its strings live in
    // the caller's argv, which outlives the exec.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // Only plain system calls here: the parent has threads.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        // 126 means the identity switch failed and 127 means execv failed. The parent learns of
        // either only through the exit status.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
}

port_listener::port_listener(uint16_t port, bool as_nobody) {
    uid_t uid = 0;
    gid_t gid = 0;
    // With no nobody user or no pipe, no child is started and m_pid and m_listening keep their
    // initial values.
    if (as_nobody && !nobody_ids(&uid, &gid)) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
        // Only plain system calls here: the parent has threads.
        close(fds[0]);
        if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(10);
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 8) != 0)
            _exit(11);
        // 'L' is written only after listen succeeds. If the child exits first, the parent's read
        // at 806 sees end of file, because the parent closed its own write end at 799, and
        // m_listening becomes false.
        if (write(fds[1], "L", 1) != 1) _exit(12);
        for (;;) {
            int connection = accept(listener, nullptr, nullptr);
            if (connection >= 0 && write(fds[1], "C", 1) != 1) _exit(12);
        }
    }
    close(fds[1]);
    if (m_pid < 0) {
        close(fds[0]);
        return;
    }
    m_report = fds[0];
    char state = 0;
    m_listening = read(m_report, &state, 1) == 1 && state == 'L';
    // Made non-blocking after the 'L' arrives, so accepted() can drain without waiting.
    fcntl(m_report, F_SETFL, O_NONBLOCK);
}

port_listener::~port_listener() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (m_report >= 0) close(m_report);
}

int port_listener::accepted() {
    char bytes[64];
    // Reads until the pipe is empty (EAGAIN) or closed, and m_accepted accumulates across calls.
    for (ssize_t n; m_report >= 0 && (n = read(m_report, bytes, sizeof(bytes))) > 0;)
        for (ssize_t i = 0; i < n; ++i) m_accepted += bytes[i] == 'C';
    return m_accepted;
}

nobody_program::~nobody_program() { kill_and_wait(); }

bool nobody_program::running() const {
    if (m_pid <= 0) return false;
    int status = 0;
    // WNOHANG returns 0 only while the child still runs. Once it has been reaped, later calls fail
    // and running() reports false.
    return waitpid(m_pid, &status, WNOHANG) == 0;
}

void nobody_program::kill_and_wait() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Resetting m_pid makes a second call, and the destructor, do nothing.
    m_pid = -1;
}

std::string copy_for_nobody(const std::string& source, const std::string& folder, const std::string& name) {
    std::filesystem::create_directories(folder);
    // The folder and its parent get 0755 so nobody can walk into them, and the copy gets 0755 so
    // nobody can run it.
    std::filesystem::permissions(std::filesystem::path(folder).parent_path(), std::filesystem::perms(0755));
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    std::string target = folder + "/" + name;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    return target;
}

program::program(std::vector<std::string> argv, const std::string& output_path) {
    argv[0] = resolve(argv[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout is truncated into the output file and stderr is duplicated from it, so both streams
    // land in one file.
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    m_pid = kova_spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (m_pid < 0) throw std::runtime_error("cannot start " + argv[0]);
}

program::~program() { terminate(); }

int program::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_pid > 0) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            // Follows the shell convention: the exit code, or 128 plus the signal, so SIGTERM (15)
            // gives 143. -1 means the deadline passed or there is no child left.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void program::terminate() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    // A child that ignores SIGTERM for 3 seconds is killed and reaped with a blocking wait.
    if (wait(std::chrono::seconds(3)) == -1 && m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // Binding to port 0 lets the kernel choose one. The socket is closed before returning, so
    // another process may take the port before the caller binds it.
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

std::vector<pid_t> programs_at(const std::string& path) {
    std::vector<pid_t> found;
    kova_kinfo_proc* list = nullptr;
    size_t count = 0;
    if (GetBSDProcessList(&list, &count) != 0) return found;
    for (size_t i = 0; i < count; ++i) {
        std::string name, exe;
        // A process counts only when its executable path equals the given path exactly.
        if (kova_procfs_short_name(list[i].kp_pid, &name, &exe) && exe == path) found.push_back(list[i].kp_pid);
    }
    free(list);
    return found;
}

void end_programs_at(const std::string& path) {
    // Every match gets SIGTERM. Those still present after 5 seconds get SIGKILL, with no wait
    // afterwards.
    for (pid_t pid : programs_at(path)) kill(pid, SIGTERM);
    if (!wait_until([&] { return programs_at(path).empty(); }, std::chrono::seconds(5)))
        for (pid_t pid : programs_at(path)) kill(pid, SIGKILL);
}

}  // namespace kova_test
