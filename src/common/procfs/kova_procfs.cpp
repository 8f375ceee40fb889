#include "kova_procfs.h"

#include <unistd.h>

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

}  // namespace

std::string kova_procfs_exe_path(pid_t pid) {
    char buffer[4096] = {};
    ssize_t length = readlink(proc_file(pid, "exe").c_str(), buffer, sizeof(buffer) - 1);
    if (length <= 0) return std::string();
    std::string path(buffer, static_cast<size_t>(length));
    // A program replaced on disk while running (a rebuild, an update) still
    // runs under its old name.
    static const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

bool kova_procfs_short_name(pid_t pid, std::string* name, std::string* path) {
    std::string source = kova_procfs_exe_path(pid);
    if (source.empty()) {
        std::ifstream cmdline(proc_file(pid, "cmdline"), std::ios::binary);
        std::getline(cmdline, source, '\0');
    }
    std::string short_name = base_name(source);
    if (short_name.empty()) return false;
    *name = short_name;
    if (path) *path = source;
    return true;
}
