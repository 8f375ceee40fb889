// What /proc tells about a process: the short name that the process utilities
// compare and that names a process's log files.
#pragma once

#include <sys/types.h>

#include <string>

// The executable's path as the kernel reports it, or empty when it cannot be
// read (another user's process, a kernel thread, a zombie).
std::string kova_procfs_exe_path(pid_t pid);

// A process's short name: the file name of its executable, else of argv[0].
// The kernel's own `comm` is cut at 15 characters, too short for our names.
// `path` receives the path the name came from. False when neither is readable.
bool kova_procfs_short_name(pid_t pid, std::string* name, std::string* path);
