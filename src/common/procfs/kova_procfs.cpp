/*
 * Reads a process's facts from /proc: the executable path from the exe link with a trailing "
 * (deleted)" cut off, a short name from that path or else from the first argument in cmdline, the
 * effective uid from the Uid line of status, and the holder of a socket, found by scanning the fd
 * links of every numeric /proc entry for "socket:[inode]". kova_procfs_describe puts path and uid
 * into one log phrase. The lookups report failure as an empty string, false or -1 rather than by
 * throwing.
 */
#include "kova_procfs.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::string proc_file(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Accepts only non-empty all-digit names, which skips ".", ".." and every /proc entry that is not
// a process.
bool all_digits(const char* text) {
    if (!*text) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// A process whose fd folder cannot be opened, such as another user's or one that has ended, counts
// as not holding the socket.
bool holds_socket(pid_t pid, const std::string& wanted) {
    std::string folder = proc_file(pid, "fd");
    DIR* fds = opendir(folder.c_str());
    if (!fds) return false;
    bool found = false;
    while (struct dirent* entry = readdir(fds)) {
        if (!all_digits(entry->d_name)) continue;
        char target[64] = {};
        ssize_t length = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        // Equal only when the whole link text read matches, so "socket:[12]" does not match
        // "socket:[123]".
        if (length > 0 && wanted.compare(0, std::string::npos, target, static_cast<size_t>(length)) == 0) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

}  // namespace

std::string kova_procfs_exe_path(pid_t pid) {
    char buffer[4096] = {};
    // readlink does not add a NUL, so the returned length bounds the path; one byte is kept free.
    ssize_t length = readlink(proc_file(pid, "exe").c_str(), buffer, sizeof(buffer) - 1);
    if (length <= 0) return std::string();
    std::string path(buffer, static_cast<size_t>(length));
    // A program replaced on disk while running (a rebuild, an update) still
    // runs under its old name.
    static const std::string deleted = " (deleted)";
    // Example: "/usr/bin/prog (deleted)" becomes "/usr/bin/prog"; a path that is exactly "
    // (deleted)" stays as it is.
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

bool kova_procfs_short_name(pid_t pid, std::string* name, std::string* path) {
    std::string source = kova_procfs_exe_path(pid);
    if (source.empty()) {
        // cmdline holds the arguments separated by NULs, so reading up to the first NUL yields
        // argv[0]; an unreadable file leaves source empty.
        std::ifstream cmdline(proc_file(pid, "cmdline"), std::ios::binary);
        std::getline(cmdline, source, '\0');
    }
    // "/usr/bin/prog" gives "prog"; an empty source or one ending in '/' gives an empty name and
    // false.
    std::string short_name = base_name(source);
    if (short_name.empty()) return false;
    *name = short_name;
    if (path) *path = source;
    return true;
}

long kova_procfs_uid(pid_t pid) {
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    std::ifstream status(proc_file(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        // The second number is the effective uid; a Uid line that does not scan as two numbers
        // gives -1 without looking further.
        if (line.compare(0, 4, "Uid:") != 0) continue;
        long real = -1, effective = -1;
        if (std::sscanf(line.c_str() + 4, "%ld %ld", &real, &effective) == 2) return effective;
        return -1;
    }
    return -1;
}

pid_t kova_procfs_socket_owner(unsigned long inode) {
    if (inode == 0) return -1;
    std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    pid_t owner = -1;
    // Returns the first holder in directory order, so a socket held by several processes names
    // only one of them.
    while (struct dirent* entry = readdir(proc)) {
        if (!all_digits(entry->d_name)) continue;
        pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (holds_socket(pid, wanted)) {
            owner = pid;
            break;
        }
    }
    closedir(proc);
    return owner;
}

std::string kova_procfs_describe(pid_t pid) {
    // Zero and -1, which kova_procfs_socket_owner returns on failure, are described without
    // reading /proc.
    if (pid <= 0) return "an unknown process";
    std::string path = kova_procfs_exe_path(pid);
    // When exe cannot be read, the path comes from argv[0]; failing that it shows as "?", and the
    // uid may then read -1.
    if (path.empty()) {
        std::string name;
        if (!kova_procfs_short_name(pid, &name, &path)) path = "?";
    }
    return "pid " + std::to_string(pid) + " (" + path + "), uid " + std::to_string(kova_procfs_uid(pid));
}
