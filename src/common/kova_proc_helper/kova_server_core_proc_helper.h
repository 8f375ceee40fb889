// Finding, ending and starting other processes. Built into the server core,
// the display helper and the tray agent alike.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "kova_export.h"

// One entry of the process list.
struct kova_kinfo_proc {
    pid_t kp_pid;
};

// Fills *list (which must be null on entry; the caller frees it with free())
// and *count with the running processes. 0, or an error number with a null
// list and a count of 0.
int GetBSDProcessList(kova_kinfo_proc** list, size_t* count);

// True when a process of the caller's user, other than the caller, has
// exactly this short name.
extern "C" KOVA_EXPORT bool is_process_running(const char* name);  // exported by the server core

// Sends SIGTERM to every other process of the caller's user with this short
// name (never to another user's); true if any matched.
bool close_process_using_filename(const char* name);

// Runs the command line through /bin/sh -c. With wait: its exit status (-1
// when it could not start or was killed); without: 0 while it still runs
// right after the launch, -1 when it has already ended.
int launch_command(const char* command, bool wait);

// Starts argv[0] (a path) with the given arguments and file actions, with no
// descriptor of ours beyond the standard three. The child's pid, or -1.
pid_t kova_spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions);
// As kova_spawn, but runs exactly the file open at `program_fd` (an O_PATH
// descriptor will do), whatever its name means by now, with the environment
// `envp` (null: ours); argv[0] then only names it (program_fd -1: argv[0] is
// the path, as for kova_spawn). The child's pid, or -1.
pid_t kova_spawn_fd(int program_fd, const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
                    char* const* envp);
