/*
 * Works out why the tray could not reach the server core and words it for the user. Listening
 * sockets on the port, with their owners' uids and program names, decide whether another user,
 * another program or our own daemon holds it. When none of these explains the failure, the data
 * folder's writability and the daemon's state do. kova_agent_start_failure_text turns the
 * resulting kova_start_failure into a cause line from the string table and, except for another
 * user, a line naming where the daemon logs.
 */
#include "kova_agent_start_failure.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kova_procfs.h"
#include "kova_string_table.h"
#include "kova_tcp_peer.h"
#include "kova_trusted_file.h"

namespace fs = std::filesystem;

namespace {

const char* const kDaemonName = "kova_server_daemon";

bool loopback_or_any(const std::string& address) {
    return address == "0.0.0.0" || address.rfind("127.", 0) == 0 || address == "::" || address == "::1" ||
           address.rfind("::ffff:127.", 0) == 0 || address == "::ffff:0.0.0.0";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes past the inserted text, so replacing "a" by "aa" in "aa" gives "aaaa" and
    // does not loop.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The short name of our own process that holds the listening socket; empty
// when it cannot be seen.
std::string listener_program(uint16_t port) {
    for (const kova_tcp_listener& listener : kova_tcp_listeners(port)) {
        if (!listener.socket.live() || !loopback_or_any(listener.address)) continue;
        pid_t pid = kova_procfs_socket_owner(listener.socket.inode);
        std::string name;
        if (pid > 0 && kova_procfs_short_name(pid, &name, nullptr)) return name;
    }
    return "";
}

bool port_listened(uint16_t port) {
    for (const kova_tcp_listener& listener : kova_tcp_listeners(port))
        if (listener.socket.live() && loopback_or_any(listener.address)) return true;
    return false;
}

// Root's processes do not show their names to a user: a listener of root
// is taken for root's server, which the connector then talks to.
bool listened_by_root(uint16_t port) {
    // This is also true when no listener qualifies, but its one caller asks only after
    // port_listened found one.
    for (const kova_tcp_listener& listener : kova_tcp_listeners(port))
        if (listener.socket.live() && loopback_or_any(listener.address) && listener.socket.uid != 0) return false;
    return true;
}

std::string daemon_log_place(const std::string& data_folder, const std::string& daemon_dir) {
    // The fallback folder is the parent of daemon_dir: /opt/kova/bin gives /opt/kova.
    return kova_agent_log_place(data_folder, fs::path(daemon_dir).parent_path().string(), kDaemonName);
}

}  // namespace

std::optional<long> kova_agent_port_foreign_owner(uint16_t port) {
    for (const kova_tcp_listener& listener : kova_tcp_listeners(port)) {
        if (!listener.socket.live() || !loopback_or_any(listener.address)) continue;
        // Root's server serves every user, as the connector's own check allows.
        if (!kova_trusted_uid(listener.socket.uid)) return listener.socket.uid;
    }
    return std::nullopt;
}

bool kova_agent_folder_writable(const std::string& folder, std::string* reason) {
    std::error_code ec;
    // Climbs to the first existing ancestor, which must be a directory the user may write and
    // search, since the missing levels can be made beneath it. The self-parent check stops at the
    // root, and a relative path whose levels are all missing ends empty with ENOENT.
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        fs::file_status status = fs::status(at, ec);
        if (!fs::exists(status)) {
            if (at == at.parent_path()) break;
            continue;
        }
        if (!fs::is_directory(status)) {
            *reason = at.string() + ": " + std::strerror(ENOTDIR);
            return false;
        }
        if (access(at.c_str(), W_OK | X_OK) != 0) {
            *reason = at.string() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    *reason = std::strerror(ENOENT);
    return false;
}

std::string kova_agent_log_place(const std::string& data_folder, const std::string& fallback_folder,
                                 const std::string& name) {
    std::string ignored;
    const std::string file = "/" + name + "-0.log";
    // For kova_server_daemon the file is kova_server_daemon-0.log in the chosen folder.
    if (kova_agent_folder_writable(data_folder, &ignored)) return data_folder + file;
    // The logger keeps to an existing data folder even when it cannot write
    // there; only a folder it cannot create sends it to the fallback.
    std::error_code ec;
    if (!fs::is_directory(data_folder, ec) && access(fallback_folder.c_str(), W_OK | X_OK) == 0)
        return fallback_folder + file;
    // When neither folder is usable, the result is a string-table text naming the program in place
    // of a path.
    return kova_string_table::code("B00210", "([PROGRAM])", name);
}

std::optional<kova_start_failure> kova_agent_check_port_holder(uint16_t port, const std::string& data_folder,
                                                               const std::string& daemon_dir) {
    kova_start_failure failure;
    failure.port = port;
    failure.log_place = daemon_log_place(data_folder, daemon_dir);
    // The order of checks matters. Another user's listener is reported first. A port no one
    // listens on, our own daemon, or an unnamed listener of root seen by a non-root user all give
    // nullopt. Any other listener, named or not, is port_taken.
    if (std::optional<long> owner = kova_agent_port_foreign_owner(port)) {
        failure.cause = kova_start_cause::other_user;
        failure.owner_uid = *owner;
        return failure;
    }
    if (!port_listened(port)) return std::nullopt;
    failure.program = listener_program(port);
    if (failure.program == kDaemonName) return std::nullopt;
    if (failure.program.empty() && geteuid() != 0 && listened_by_root(port)) return std::nullopt;
    failure.cause = kova_start_cause::port_taken;
    return failure;
}

kova_start_failure kova_agent_diagnose_start(uint16_t port, const std::string& data_folder,
                                             const std::string& daemon_dir, bool daemon_running) {
    if (std::optional<kova_start_failure> holder = kova_agent_check_port_holder(port, data_folder, daemon_dir))
        return *holder;
    kova_start_failure failure;
    failure.port = port;
    failure.log_place = daemon_log_place(data_folder, daemon_dir);
    // The folder check fills failure.reason; only when it passes does daemon_running choose
    // between no_answer and daemon_not_running.
    if (!kova_agent_folder_writable(data_folder, &failure.reason)) {
        failure.cause = kova_start_cause::data_folder;
        failure.folder = data_folder;
        return failure;
    }
    failure.cause = daemon_running ? kova_start_cause::no_answer : kova_start_cause::daemon_not_running;
    return failure;
}

std::string kova_agent_start_failure_text(const kova_start_failure& failure) {
    const std::string port = std::to_string(failure.port);
    std::string cause;
    // Every cause except other_user gives its own line followed by the log line.
    // kova_string_table::code fills the first placeholder and replaced the second, with "?" for an
    // unknown program.
    switch (failure.cause) {
    case kova_start_cause::other_user:
        // Another user's server: nothing of ours failed, so no log is named.
        return kova_string_table::code("B00205");
    case kova_start_cause::data_folder:
        cause = replaced(kova_string_table::code("B00204", "([FOLDER])", failure.folder), "([REASON])", failure.reason);
        break;
    case kova_start_cause::port_taken:
        cause = replaced(kova_string_table::code("B00206", "([PORT])", port), "([PROGRAM])",
                         failure.program.empty() ? "?" : failure.program);
        break;
    case kova_start_cause::daemon_not_running:
        cause = kova_string_table::code("B00207");
        break;
    case kova_start_cause::no_answer:
        cause = kova_string_table::code("B00208", "([PORT])", port);
        break;
    }
    return cause + "\n" + kova_string_table::code("B00209", "([LOG])", failure.log_place);
}
