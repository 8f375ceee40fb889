/*
 * Starts programs with posix_spawn and collects what they print. run_captured points standard
 * input at /dev/null and sends standard output and standard error into two pipes. It then spawns
 * the program with either our environment or an edited one, drains both pipes with poll, and
 * finally reaps the child with waitpid. runProcess and runProcessWith start argv directly, while
 * execute_command goes through bash -c. When run_captured cannot start a program it throws, and
 * the public functions turn that into a false return.
 */
#include "kova_server_core_proc_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kova_logger.h"
#include "kova_server_core_proc_helper.h"

extern char** environ;

namespace {

struct run_result {
    int status = -1;  // exit status, or -1 when killed by a signal
    // The signal number from WTERMSIG, or 0 when the child exited normally.
    int signal = 0;
    std::string out, err;
};

class pipe_pair {
public:
    // O_CLOEXEC keeps these ends out of any other child. The child still gets its own copies on
    // descriptors 1 and 2, because dup2 clears close-on-exec on the new descriptor.
    pipe_pair() {
        if (pipe2(m_fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    ~pipe_pair() {
        close_read();
        close_write();
    }
    int read_end() const { return m_fds[0]; }
    int write_end() const { return m_fds[1]; }
    void close_read() { close_fd(m_fds[0]); }
    void close_write() { close_fd(m_fds[1]); }

private:
    // Setting the slot to -1 makes a second close harmless, as when the destructor runs after
    // close_write.
    static void close_fd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int m_fds[2] = {-1, -1};
};

// Reads both pipes together until both close, so a child that fills one
// while we wait on the other never blocks.
void drain(pipe_pair& out_pipe, pipe_pair& err_pipe, run_result* result) {
    struct pollfd fds[2] = {{out_pipe.read_end(), POLLIN, 0}, {err_pipe.read_end(), POLLIN, 0}};
    std::string* targets[2] = {&result->out, &result->err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("poll: ") + strerror(errno));
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, so end of file is seen. A closed stream
            // gets fd -1, which poll then ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t length = read(fds[i].fd, buffer, sizeof(buffer));
            if (length > 0) {
                targets[i]->append(buffer, static_cast<size_t>(length));
            } else if (length == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

std::string variable_name(const std::string& entry) {
    // The name is the text before the first '=', or the whole entry when there is none:
    // "PATH=/usr/bin" gives "PATH".
    return entry.substr(0, entry.find('='));
}

// Our environment with the launch's changes: the names set or unset are dropped, then the new values added.
std::vector<std::string> child_environment(const kova_process_launch& launch) {
    std::vector<std::string> dropped = launch.unset_environment;
    // Names being set are dropped too, so each new value replaces the old one rather than
    // duplicating it. For example, LANG=C with set_environment "LANG=en" leaves only LANG=en, at
    // the end of the list.
    for (const std::string& entry : launch.set_environment) dropped.push_back(variable_name(entry));
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string name = variable_name(*entry);
        bool drop = false;
        for (const std::string& other : dropped) drop = drop || other == name;
        if (!drop) entries.push_back(*entry);
    }
    entries.insert(entries.end(), launch.set_environment.begin(), launch.set_environment.end());
    return entries;
}

pid_t spawn_for(const std::vector<std::string>& argv, const kova_process_launch* launch,
                posix_spawn_file_actions_t* actions) {
    if (!launch) return kova_spawn(argv, actions);
    std::vector<std::string> environment = child_environment(*launch);
    std::vector<char*> envp;
    // The pointers point into `environment`, which must stay alive until the spawn returns.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    return kova_spawn_fd(launch->program_fd, argv, actions, envp.data());
}

// Runs argv with standard output and standard error captured; throws when the
// program cannot be started at all.
run_result run_captured(const std::vector<std::string>& argv, const kova_process_launch* launch = nullptr) {
    pipe_pair out_pipe, err_pipe;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so the child never waits for input from us.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end(), 2);
    pid_t pid = spawn_for(argv, launch, &actions);
    // errno is saved first, because the destroy call below may change it.
    int spawn_errno = errno;
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(spawn_errno));
    // The parent must close its write ends. Otherwise the pipes never reach end of file, and drain
    // would wait forever.
    out_pipe.close_write();
    err_pipe.close_write();

    run_result result;
    // The pipes are drained before waitpid, so a child blocked on a full pipe can still finish.
    drain(out_pipe, err_pipe, &result);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace

bool runProcess(const std::string& path, const std::vector<std::string>* arguments, std::string* output,
                std::string* error) {
    return runProcessWith(path, arguments, kova_process_launch{}, output, error);
}

bool runProcessWith(const std::string& path, const std::vector<std::string>* arguments,
                    const kova_process_launch& launch, std::string* output, std::string* error) {
    std::vector<std::string> argv{path};
    if (arguments) argv.insert(argv.end(), arguments->begin(), arguments->end());
    if (error) error->clear();
    // With no file descriptor and no environment changes, the plain kova_spawn path is used.
    bool plain = launch.program_fd < 0 && launch.set_environment.empty() && launch.unset_environment.empty();
    try {
        run_result result = run_captured(argv, plain ? nullptr : &launch);
        if (result.status == 0) {
            if (output) *output = result.out;
            return true;
        }
        if (error) {
            *error = !result.err.empty() ? result.err
                     : result.signal      ? "terminated by signal " + std::to_string(result.signal)
                                          : "exit status " + std::to_string(result.status);
        }
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "exception: %s", e.what());
        if (error) *error = e.what();
    }
    return false;
}

bool execute_command(const std::string& command, const std::vector<std::string>*, std::string* output,
                     std::string* error) {
    try {
        // The whole command is interpreted by bash, so any shell syntax in it takes effect.
        run_result result = run_captured({"/bin/bash", "-c", command});
        bool ok = result.status == 0;
        if (output) *output = ok ? result.out : std::string();
        if (error) *error = ok ? std::string() : result.err;
        return ok;
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "exception: %s", e.what());
        // When an exception is caught, `output` and `error` are left as they were.
        return false;
    }
}
