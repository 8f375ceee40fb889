#include "kova_server_core_proc_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kova_logger.h"
#include "kova_procfs.h"

extern char** environ;

namespace {

constexpr int kLaunchSettleMs = 100;

bool all_digits(const char* text) {
    if (!*text) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// Calls `visit(pid, path)` for every other process of our own user whose
// short name is `name`, until it returns false. Processes whose name cannot be
// read (kernel threads, zombies) are skipped: they are never the process asked
// for. So are other users' processes: anyone can name a program after ours,
// and such a process must neither count as ours nor be signalled by us. False
// when the list itself could not be read.
template <typename Visit>
bool for_each_named(const char* name, Visit visit) {
    kova_kinfo_proc* list = nullptr;
    size_t count = 0;
    int ret = GetBSDProcessList(&list, &count);
    if (ret != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "GetBSDProcessList, ret: %d", ret);
        return false;
    }
    pid_t self = getpid();
    uid_t own_uid = geteuid();
    for (size_t i = 0; i < count; ++i) {
        pid_t pid = list[i].kp_pid;
        if (pid == self) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "ignore current process");
            continue;
        }
        std::string short_name, path;
        if (!kova_procfs_short_name(pid, &short_name, &path)) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "proc_pidpath, pid: %d, ret: %d", pid, -1);
            continue;
        }
        int differs = short_name.compare(name);
        KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "str_process_name: %s, ret: %d",
                 short_name.c_str(), differs);
        if (differs != 0) continue;
        long owner = kova_procfs_uid(pid);
        if (owner != static_cast<long>(own_uid)) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "%s (%d) belongs to uid %ld, not ours (%ld): ignored",
                     path.c_str(), pid, owner, static_cast<long>(own_uid));
            continue;
        }
        if (!visit(pid, path)) break;
    }
    free(list);
    return true;
}

// A child we do not wait for is still reaped, so it never lingers as a zombie.
void reap_later(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int GetBSDProcessList(kova_kinfo_proc** list, size_t* count) {
    if (!list || !count || *list) return EINVAL;
    *count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return errno;
    std::vector<pid_t> pids;
    while (struct dirent* entry = readdir(proc))
        if (all_digits(entry->d_name)) pids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    closedir(proc);
    auto* records = static_cast<kova_kinfo_proc*>(malloc(sizeof(kova_kinfo_proc) * (pids.empty() ? 1 : pids.size())));
    if (!records) return ENOMEM;
    for (size_t i = 0; i < pids.size(); ++i) records[i].kp_pid = pids[i];
    *list = records;
    *count = pids.size();
    return 0;
}

extern "C" bool is_process_running(const char* name) {
    if (!name) return false;
    bool found = false;
    for_each_named(name, [&](pid_t pid, const std::string& path) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "found: %s (%d)", path.c_str(), pid);
        found = true;
        return false;
    });
    return found;
}

bool close_process_using_filename(const char* name) {
    if (!name) return false;
    bool found = false;
    for_each_named(name, [&](pid_t pid, const std::string& path) {
        int ret = kill(pid, SIGTERM);
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "found %s (%d), kill, ret: %d", path.c_str(), pid, ret);
        found = true;
        return true;
    });
    return found;
}

namespace {

// The descriptor a program run through its open file has in the child, until exec.
constexpr int kChildProgramFd = 3;

pid_t spawn(int program_fd, const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
            char* const* envp) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t own_actions;
    if (!actions) {
        posix_spawn_file_actions_init(&own_actions);
        actions = &own_actions;
    }
    // Sockets and files of this process must not outlive it in a child (a
    // helper holding our listening port, say). A program given as an open
    // file runs as that very file: the name it was checked under may point
    // elsewhere by now.
    const char* file = args[0];
    if (program_fd >= 0) {
        posix_spawn_file_actions_adddup2(actions, program_fd, kChildProgramFd);
        posix_spawn_file_actions_addclosefrom_np(actions, kChildProgramFd + 1);
        file = "/proc/self/fd/3";
    } else {
        posix_spawn_file_actions_addclosefrom_np(actions, 3);
    }
    pid_t pid = -1;
    int ret = posix_spawn(&pid, file, actions, nullptr, args.data(), envp ? envp : environ);
    if (actions == &own_actions) posix_spawn_file_actions_destroy(&own_actions);
    if (ret != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "cannot start %s: %s", args[0], strerror(ret));
        errno = ret;
        return -1;
    }
    return pid;
}

}  // namespace

pid_t kova_spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
    return spawn(-1, argv, actions, nullptr);
}

pid_t kova_spawn_fd(int program_fd, const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
                    char* const* envp) {
    if (program_fd < 0) return spawn(-1, argv, actions, envp);
    // A descriptor among the standard three would be replaced before it is moved.
    if (program_fd <= 2) {
        int moved = fcntl(program_fd, F_DUPFD_CLOEXEC, kChildProgramFd + 1);
        if (moved < 0) return -1;
        pid_t pid = spawn(moved, argv, actions, envp);
        int saved = errno;
        close(moved);
        errno = saved;
        return pid;
    }
    return spawn(program_fd, argv, actions, envp);
}

int launch_command(const char* command, bool wait) {
    pid_t pid = kova_spawn({"/bin/sh", "-c", command ? command : ""}, nullptr);
    if (pid < 0) return -1;
    if (wait) return wait_status(pid);
    // "Still running right after launch": give a command that ends at once
    // (an empty one, a missing program) the moment it needs to do so.
    for (int waited = 0; waited < kLaunchSettleMs; waited += 5) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reap_later(pid);
    return 0;
}
