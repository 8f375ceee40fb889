/*
 * Resolves an absolute program path one component at a time from the root. It holds an O_PATH
 * descriptor for each folder it enters and checks each folder's owner and group/other write bits
 * before looking inside it. A symbolic link is read rather than followed: its target is put in
 * front of the remaining components, and the whole walk starts again from "/", with one shared
 * count capping the links a lookup may take. The last component is opened without following links
 * and must be an executable regular file that passes the same owner and mode check; its descriptor
 * is what the caller gets.
 */
#include "kova_trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

// Links followed in one lookup, as the kernel allows.
constexpr int kMaxLinks = 40;

// Owns one descriptor and closes it when destroyed or overwritten. Declaring the move constructor
// deletes the implicit copy, so a descriptor has one owner. release hands the descriptor out and
// leaves -1 behind, so it is not closed twice.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) : m_fd(fd) {}
    unique_fd(unique_fd&& other) noexcept : m_fd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    ~unique_fd() { reset(); }
    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    void reset() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    int m_fd;
};

// Formats the permission and special bits as four octal digits. For example, a mode of 0100775
// masks to 0775 and gives "0775"; the buffer holds those digits plus the terminator.
std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Owner and write bits: what decides who can change a file or a folder's entries.
bool owner_and_mode_trusted(const struct stat& info, const std::string& what, std::string* why) {
    // Owner is checked first, so a file of another user reports its uid even when it is also group
    // or world writable.
    if (!kova_trusted_uid(static_cast<long>(info.st_uid))) {
        *why = what + " belongs to uid " + std::to_string(info.st_uid) + ", neither root nor ours";
        return false;
    }
    // Only the group and other write bits matter here; the owner's own write bit is allowed. For
    // example, 0775 fails on S_IWGRP and 0755 passes.
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        *why = what + " is writable by others (mode " + mode_text(info.st_mode) + ")";
        return false;
    }
    return true;
}

// Checks the folder through its open descriptor, so the inode tested is the one later used for
// lookups, whatever its name points to by then.
bool folder_trusted(int fd, const std::string& path, std::string* why) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *why = "folder " + path + ": " + strerror(errno);
        return false;
    }
    return owner_and_mode_trusted(info, "folder " + path, why);
}

bool program_trusted(int fd, const std::string& path, std::string* why) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    // Any one of the three execute bits is enough. A directory, a device or another non-regular
    // file fails even when marked executable.
    if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) {
        *why = path + " is not an executable regular file";
        return false;
    }
    return owner_and_mode_trusted(info, path, why);
}

// Splits on '/', dropping empty parts and ".", so "/usr//bin/./nc" gives usr, bin, nc; ".." is
// kept for walk_component to resolve. The loop runs while start <= size so a last part with no
// trailing slash is still read, and it ends once start passes size.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Rebuilds the components from index first onward as "/a/b", or "" when first is past the end;
// used to append what follows a link to the link's target.
std::string join_from(const std::vector<std::string>& parts, size_t first) {
    std::string text;
    for (size_t i = first; i < parts.size(); ++i) text += "/" + parts[i];
    return text;
}

// The folders walked so far: each opened without following a link and
// checked before anything inside it was looked at.
struct folder_walk {
    // fds[i] is the folder named by names[0..i-1]. fds[0] is "/" and has no name, so fds always
    // holds one more entry than names; pushes and pops keep them paired.
    std::vector<unique_fd> fds;
    std::vector<std::string> names;
    std::string path() const {
        std::string text;
        for (const std::string& name : names) text += "/" + name;
        return text.empty() ? "/" : text;
    }
};

// next continues with the following component; restart means a link rewrote the path, which must
// be walked anew; failed means why holds the reason and the caller returns -1.
enum class step { next, restart, failed };

// One component of the path: a folder is entered, a link rewrites the rest of
// the path (which is then walked again from the root), the last one opens.
step walk_component(folder_walk& walk, std::vector<std::string>& parts, size_t i, int* links, std::string* path,
                    int* program, std::string* why) {
    const std::string& part = parts[i];
    if (part == "..") {
        // Every folder walked is a real folder, never a link, so its parent is the one before it.
        if (walk.fds.size() > 1) {
            // At the root, ".." stays at the root. Popping the unique_fd closes that folder's
            // descriptor.
            walk.fds.pop_back();
            walk.names.pop_back();
        }
        return step::next;
    }
    int folder = walk.fds.back().get();
    std::string here = walk.path();
    // For example, here "/usr/bin" and part "nc" give "/usr/bin/nc"; at the root the result is
    // "/nc" rather than "//nc". For the last component this becomes the resolved path.
    std::string full = (here == "/" ? "" : here) + "/" + part;
    struct stat info;
    // Examines the entry relative to the held descriptor without following it, so a link is seen
    // as a link rather than as its target.
    if (fstatat(folder, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = full + ": " + strerror(errno);
        return step::failed;
    }
    if (S_ISLNK(info.st_mode)) {
        // links counts across restarts, so a loop or chain of links fails after kMaxLinks however
        // the links are spread over the path.
        if (++*links > kMaxLinks) {
            *why = full + ": too many links";
            return step::failed;
        }
        char target[4096];
        // One byte is held back and the returned length is used, since readlinkat writes no
        // terminator.
        ssize_t length = readlinkat(folder, part.c_str(), target, sizeof(target) - 1);
        if (length <= 0) {
            *why = full + ": " + (length < 0 ? strerror(errno) : "empty link");
            return step::failed;
        }
        std::string text(target, static_cast<size_t>(length));
        *path = (text[0] == '/' ? text : here + "/" + text) + join_from(parts, i + 1);
        return step::restart;
    }
    bool last = i + 1 == parts.size();
    if (!last) {
        // O_DIRECTORY with O_NOFOLLOW makes the open fail if the entry became a link or a
        // non-folder after fstatat looked at it.
        unique_fd next(openat(folder, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            *why = full + ": " + strerror(errno);
            return step::failed;
        }
        // Each folder is checked right after it is opened and before any entry in it is looked up.
        if (!folder_trusted(next.get(), full, why)) return step::failed;
        walk.fds.push_back(std::move(next));
        walk.names.push_back(part);
        return step::next;
    }
    // If the entry was replaced by a link meanwhile, O_PATH with O_NOFOLLOW opens the link itself,
    // and program_trusted then refuses it as not a regular file.
    unique_fd file(openat(folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        *why = full + ": " + strerror(errno);
        return step::failed;
    }
    // The descriptor leaves unique_fd only after the check passes; on every failure it is closed
    // on return.
    if (!program_trusted(file.get(), full, why)) return step::failed;
    *path = full;
    *program = file.release();
    return step::next;
}

}  // namespace

// Compares with the effective uid, so a set-uid process accepts the user it runs as, not the one
// who started it.
bool kova_trusted_uid(long uid) {
    return uid == 0 || uid == static_cast<long>(geteuid());
}

// Each turn of the loop handles one link rewrite: it checks the path is absolute, splits it,
// reopens "/" and walks it again. A fresh folder_walk on each pass closes every descriptor of the
// pass before.
int kova_trusted_program_open(const std::string& given, std::string* why, std::string* resolved) {
    std::string ignored;
    // why may be null; reasons then go to a local string, so every failure path can write one.
    if (!why) why = &ignored;
    std::string path = given;
    int links = 0;
    for (;;) {
        if (path.empty() || path[0] != '/') {
            *why = "\"" + path + "\" is not an absolute path";
            return -1;
        }
        std::vector<std::string> parts = components(path);
        if (parts.empty()) {
            *why = path + " names no file";
            return -1;
        }
        folder_walk walk;
        // The root must itself pass the owner and mode check before anything under it is looked
        // up.
        walk.fds.emplace_back(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (walk.fds.back().get() < 0 || !folder_trusted(walk.fds.back().get(), "/", why)) return -1;
        int program = -1;
        bool restart = false;
        // Stops at the first restart; path then holds the rewritten text for the next pass.
        for (size_t i = 0; i < parts.size() && !restart; ++i) {
            switch (walk_component(walk, parts, i, &links, &path, &program, why)) {
            case step::failed:
                return -1;
            case step::restart:
                restart = true;
                break;
            case step::next:
                break;
            }
        }
        if (restart) continue;
        if (program < 0) {
            // The path ended in ".." or named only folders.
            *why = path + " names no file";
            return -1;
        }
        // path was set from the last step's full text, with every link and ".." already resolved.
        if (resolved) *resolved = path;
        return program;
    }
}

bool kova_create_private_folder(const std::string& path, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    std::error_code ec;
    // "a/b/" names the folder b: its parent is "a", not "a/b".
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::filesystem::path folder(trimmed);
    // "/" is its own parent and "a" has none, so neither has parents to create.
    if (folder.has_parent_path() && folder.parent_path() != folder)
        std::filesystem::create_directories(folder.parent_path(), ec);
    // EEXIST is accepted, so an existing entry is judged by the is_directory test below, and a
    // plain file of that name fails there.
    if (mkdir(trimmed.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = strerror(errno);
        return false;
    }
    if (!std::filesystem::is_directory(path, ec)) {
        *error = path + " is not a folder";
        return false;
    }
    return true;
}
