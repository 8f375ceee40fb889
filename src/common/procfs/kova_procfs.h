// What /proc tells about a process: the short name that the process utilities
// compare and that names a process's log files, its owner, and which process
// holds a socket.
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

// The process's effective uid, or -1 when it cannot be read (it has ended).
long kova_procfs_uid(pid_t pid);

// A process holding the socket with this inode number (from the kernel's
// socket tables), or -1 when none is found (no such socket, or only in
// processes whose descriptors we may not read).
pid_t kova_procfs_socket_owner(unsigned long inode);

// "pid 123 (/usr/bin/prog), uid 65534": a process as log lines name it.
std::string kova_procfs_describe(pid_t pid);
