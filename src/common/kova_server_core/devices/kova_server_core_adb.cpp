// The Android debug-bridge transport. Every `adb` command runs as a program
// with an argument vector (never through a shell), so a serial number reported
// by a device cannot change the command it is passed to.
#include "kova_server_core_adb.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/thread/thread.hpp>

#include "kova_logger.h"
#include "kova_run_and_wait.h"
#include "kova_procfs.h"
#include "kova_server_core_adb_server.h"
#include "kova_server_core_agent_notify.h"
#include "kova_server_core_client.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_proc_commands.h"
#include "kova_server_core_proc_helper.h"
#include "kova_server_core_usbmux.h"
#include "kova_trusted_file.h"

namespace {

using manager_ptr = std::shared_ptr<__CONNECTION_MANAGER>;

constexpr int kEnumCycles = 10;
constexpr auto kEnumInterval = boost::chrono::seconds(1);
constexpr auto kEventLoopWait = std::chrono::seconds(2);
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kLsofPath = "/usr/bin/lsof";
constexpr size_t kSerialField = sizeof(__KOVA_CLIENT_USB_INFO::serial_number);

// Which of the two failure texts a command logs.
enum class failure_text { error_description, output };

// ---- text

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> split_fields(const std::string& line, char separator, bool keep_empty) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = line.find(separator, start);
        std::string field = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (keep_empty || !field.empty()) fields.push_back(field);
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

// "tcp:N" with 1 <= N <= 65535.
bool parse_tcp_port(const std::string& text, int* port) {
    static const std::string prefix = "tcp:";
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    std::string digits = text.substr(prefix.size());
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int value = std::atoi(digits.c_str());
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

std::string tcp_text(int port) {
    return "tcp:" + std::to_string(port);
}

std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// ---- finding the tool

std::string folder_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// "adb" beside the running program: our programs are installed side by side.
std::string own_adb_path() {
    return folder_of(kova_procfs_exe_path(getpid())) + "/adb";
}

// An adb that passed the checks, held open so that exactly the file checked
// runs: its name may point elsewhere by the time the command starts.
class adb_program {
public:
    adb_program() = default;
    adb_program(const adb_program&) = delete;
    adb_program& operator=(const adb_program&) = delete;
    ~adb_program() { reset(); }
    void reset() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        m_path.clear();
    }
    // Opens `path` when it and every folder on the way are beyond other users' reach.
    bool open(const std::string& path, const char* found_as) {
        reset();
        std::string why;
        m_fd = kova_trusted_program_open(path, &why);
        if (m_fd >= 0) {
            m_path = path;
            return true;
        }
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_ADB, "adb %s (%s) is not trusted, skipped: %s", found_as,
                 path.c_str(), why.c_str());
        return false;
    }
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};

// The real and effective user of a process, from /proc/PID/status.
bool process_uids(pid_t pid, uid_t* real, uid_t* effective) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        unsigned long r = 0, e = 0;
        if (std::sscanf(line.c_str(), "Uid: %lu %lu", &r, &e) == 2) {
            *real = static_cast<uid_t>(r);
            *effective = static_cast<uid_t>(e);
            return true;
        }
    }
    return false;
}

// The executable link of a process exactly as the kernel shows it (" (deleted)" included).
std::string raw_exe_link(pid_t pid) {
    char buffer[4096] = {};
    ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

bool same_file(const std::string& proc_exe, int fd) {
    struct stat running, opened;
    return stat(proc_exe.c_str(), &running) == 0 && fstat(fd, &opened) == 0 && running.st_dev == opened.st_dev &&
           running.st_ino == opened.st_ino;
}

// A running adb counts only when it runs as root or as our user and the file
// it runs is, by its name now, a trusted one: another user's process named
// "adb" must never make this process (perhaps root) run that user's program.
// A process whose file was deleted or replaced since it started is skipped:
// its old name now means another file.
bool open_running_adb(pid_t pid, adb_program* program) {
    uid_t real = 0, effective = 0;
    std::string link = raw_exe_link(pid);
    static const std::string deleted = " (deleted)";
    bool gone = link.size() > deleted.size() && link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0;
    if (!process_uids(pid, &real, &effective) || !kova_trusted_uid(real) || !kova_trusted_uid(effective) || gone ||
        link.empty()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_ADB, "adb process %d (%s) is not trusted, skipped",
                 static_cast<int>(pid), link.c_str());
        return false;
    }
    std::string found_as = "of process " + std::to_string(pid);
    if (!program->open(link, found_as.c_str())) return false;
    if (same_file("/proc/" + std::to_string(pid) + "/exe", program->fd())) return true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_ADB, "adb process %d (%s) runs another file than its name holds, skipped",
             static_cast<int>(pid), link.c_str());
    program->reset();
    return false;
}

// The first trusted running process named "adb" in any letter case.
bool find_running_adb(adb_program* program) {
    kova_kinfo_proc* list = nullptr;
    size_t count = 0;
    if (GetBSDProcessList(&list, &count) != 0) return false;
    bool found = false;
    for (size_t i = 0; i < count && !found; ++i) {
        std::string name;
        const pid_t pid = list[i].kp_pid;
        if (!kova_procfs_short_name(pid, &name, nullptr) || strcasecmp(name.c_str(), "adb") != 0) continue;
        found = open_running_adb(pid, program);
    }
    free(list);
    return found;
}

// The first trusted "adb" in the folders of PATH (relative entries skipped).
bool find_adb_in_path(adb_program* program) {
    const char* variable = std::getenv("PATH");
    if (!variable) return false;
    for (const std::string& folder : split_fields(variable, ':', false)) {
        if (folder[0] != '/') continue;
        if (program->open(folder + "/adb", "in PATH")) return true;
    }
    return false;
}

// The running adb, else ours beside the program, else the first in PATH;
// false when none passes the checks (a failed one is never run).
bool find_adb(adb_program* program) {
    // After a reboot no adb server runs yet: the one installed for the user will do.
    return find_running_adb(program) || program->open(own_adb_path(), "beside the program") ||
           find_adb_in_path(program);
}

// ---- running commands

bool run_tool(const std::string& path, const std::vector<std::string>& arguments, failure_text kind,
              std::string* output, const kova_process_launch& launch = kova_process_launch{}) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_ADB, "command: '%s' %s", path.c_str(), join(arguments).c_str());
    std::string error;
    if (runProcessWith(path, &arguments, launch, output, &error)) return true;
    // The failing program's own explanation (its standard error) is what
    // runProcess hands back; it is logged under either label.
    if (kind == failure_text::error_description)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_ADB, "runProcess fail. errorDescription:\n%s", error.c_str());
    else
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_ADB, "runProcess fail. output:\n%s", error.c_str());
    return false;
}

// Runs the trusted adb, pointed at the adb server we trust.
bool run_adb(const std::vector<std::string>& arguments, failure_text kind, std::string* output = nullptr) {
    std::string ignored;
    adb_program program;
    if (!find_adb(&program)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_ADB,
                 "no adb to run: none running, beside the program or in PATH passes the ownership checks");
        return false;
    }
    kova_process_launch launch;
    launch.program_fd = program.fd();
    launch.set_environment = kova_server_core_adb_server_environment(kova_server_core_adb_server_port());
    launch.unset_environment = kova_server_core_adb_server_unset_environment();
    return run_tool(program.path(), arguments, kind, output ? output : &ignored, launch);
}

// ---- registry

// A client removed meanwhile (its error handling may still have asked for a
// connection) has nothing left to connect. Asked from the connect thread: the
// registry's holder never waits for a thread, so it may wait for the registry.
bool client_is_listed_or_log(const kova_client_ptr& client, const std::string& serial) {
    manager_ptr manager = g_context.m_connection_manager;
    if (manager && manager->m_clients.contains(client)) return true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "client is not listed, serial_number: %s",
             serial.c_str());
    return false;
}

bool manager_is_available() {
    manager_ptr manager = g_context.m_connection_manager;
    return manager && manager->m_state != KOVA_CONNMGR_STATE_STOPPED;
}

// Returns once everything queued on the client's event loop so far has run;
// at once on the loop's own thread, early when the loop stops or stays busy
// past kEventLoopWait.
void wait_for_event_loop(const kova_client_ptr& client) {
    kova_run_and_wait(client->m_connection_manager->m_event_loop.m_io_context, [] {},
                      std::chrono::duration_cast<std::chrono::milliseconds>(kEventLoopWait));
}

// ---- enumeration

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// One listing and its consequences; false when the thread must end.
bool enum_cycle(const manager_ptr& manager, int cycle) {
    std::vector<std::string> serials, added, removed;
    if (!kova_server_core_adb_enum_devices(&serials)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_ADB, "kova_server_core_adb_enum_devices, fRet: %d", 0);
        return false;
    }
    kova_server_core_adb_detect_device_change(manager, serials, &added, &removed);
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_ADB,
             "device_list: %zu, added_device: %zu, removed_device: %zu, enum_retry_count: %d", serials.size(),
             added.size(), removed.size(), cycle);
    for (const std::string& serial : added) kova_server_core_adb_add_device(serial);
    for (const std::string& serial : removed) kova_server_core_adb_remove_device(serial);
    return true;
}

// Both take m_adb_enum_lock from the caller.
void stop_enum_thread_locked(__CONNECTION_MANAGER& manager) {
    std::shared_ptr<boost::thread> thread = std::move(manager.m_adb_enum_thread);
    if (!thread) return;
    thread->interrupt();
    if (thread->get_id() == boost::this_thread::get_id()) {
        thread->detach();  // a thread never joins itself
        return;
    }
    thread->join();
}

void start_enum_thread_locked(const manager_ptr& manager) {
    // Two enumerations at once could both add the same device.
    stop_enum_thread_locked(*manager);
    ++manager->m_adb_enum_threads;
    manager->m_adb_enum_thread = std::make_shared<boost::thread>([manager] {
        kova_server_core_adb_enum_thread(manager);
        --manager->m_adb_enum_threads;
    });
}

// ---- connect threads

KOVA_SOCKET& control_socket(const kova_client_ptr& client) {
    return *client->m_target.m_client_socket.m_control_socket;
}

KOVA_SOCKET& data_socket(const kova_client_ptr& client) {
    return *client->m_target.m_client_socket.m_data_socket;
}

// Forwards a port that is free now to `device_port`; `local_port` is set even on failure, for the log.
bool forward_new_port(const std::string& serial, int device_port, int* local_port) {
    *local_port = kova_server_core_adb_get_unused_tcp_local_port();
    return *local_port >= 0 && kova_server_core_adb_forward(serial, *local_port, device_port);
}

// Whoever listens on a forwarded port gets the frames and sends the input:
// only the trusted adb server's own process may.
bool forward_is_trusted(int local_port) {
    return kova_server_core_adb_forward_is_trusted(static_cast<uint16_t>(local_port));
}

bool remove_forward_or_log(const std::string& serial, int local_port) {
    if (kova_server_core_adb_remove_forward(serial, local_port)) return true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_ADB,
             "kova_server_core_adb_remove_forward error, device: %s, local_port: %d", serial.c_str(), local_port);
    return false;
}

// One attempt of the control loop; true when the thread is done.
bool control_attempt(const kova_client_ptr& client, const std::string& serial, int16_t target_type) {
    int local_port = -1;
    if (!forward_new_port(serial, KOVA_ADB_CONTROL_PORT, &local_port)) {
        if (client->m_adb_forward_error_count == 0)
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_ADB,
                     "kova_server_core_adb_forward error, device: %s, local_port: %d, ...", serial.c_str(), local_port);
        ++client->m_adb_forward_error_count;
        return false;
    }
    if (forward_is_trusted(local_port) &&
        kova_server_core_socket_connect(control_socket(client), kLoopback, static_cast<uint16_t>(local_port)) == 0) {
        if (client->m_control_retry_mark == 0)
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET,
                     "connect_control_port success, client_type: %d, serial_number: %s", client->m_client_type.load(),
                     serial.c_str());
        kova_server_core_client_control_socket_async_read_protocol_header(client, target_type);
        return true;
    }
    kova_server_core_socket_cleanup(control_socket(client));
    return !remove_forward_or_log(serial, local_port);
}

// An interruption point, as every wait of the connect threads.
void sleep_for(std::chrono::milliseconds wait) {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(wait.count()));
}

void control_loop(const kova_client_ptr& client, const std::string& serial, int16_t target_type) {
    for (;;) {
        boost::this_thread::interruption_point();
        if (!client_is_listed_or_log(client, serial)) return;
        // Spaces the retries of a device app that does not listen yet: soon
        // at first (a restarted app listens again within a moment), then
        // less often while it stays away.
        if (client->m_control_retry_mark) sleep_for(client->m_adb_control_retry.next());
        if (control_attempt(client, serial, target_type)) return;
        sleep_for(client->m_adb_control_retry.next());
    }
}

void connect_data(const kova_client_ptr& client, int16_t target_type) {
    std::string serial = kova_client_serial(*client);
    int device_port = static_cast<int>(client->m_target.m_client_socket.m_data_port_info.port);
    int local_port = -1;
    if (!forward_new_port(serial, device_port, &local_port)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_ADB,
                 "kova_server_core_adb_forward error, device: %s, local_port: %d", serial.c_str(), local_port);
        return;
    }
    if (forward_is_trusted(local_port) &&
        kova_server_core_socket_connect(data_socket(client), kLoopback, static_cast<uint16_t>(local_port)) == 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET,
                 "connect_data_port success, client_type: %d, serial_number: %s", client->m_client_type.load(),
                 serial.c_str());
        kova_server_core_client_data_socket_async_read_protocol_header(client, target_type);
        return;
    }
    kova_server_core_socket_cleanup(data_socket(client));
    remove_forward_or_log(serial, local_port);
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connect_data_port error");
}

}  // namespace

void kova_server_core_adb_register_transport() {
    kova_client_transport_workers workers;
    workers.connect_control = [](const kova_client_ptr& client) {
        kova_server_core_adb_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    };
    workers.connect_data = [](const kova_client_ptr& client) {
        kova_server_core_adb_connect_data_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    };
    kova_server_core_client_set_transport_workers(KOVA_CLIENT_TYPE_ADB, std::move(workers));
}

// ---- output of the tool

std::vector<std::string> kova_server_core_adb_parse_device_list(const std::string& output) {
    std::vector<std::string> lines = split_lines(output);
    std::vector<std::string> serials;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> fields = split_fields(lines[i], '\t', true);
        if (fields.size() >= 2 && fields[1] == "device") serials.push_back(fields[0]);
    }
    return serials;
}

std::vector<kova_adb_forward_entry> kova_server_core_adb_parse_forward_list(const std::string& output) {
    std::vector<kova_adb_forward_entry> entries;
    for (const std::string& line : split_lines(output)) {
        std::vector<std::string> fields = split_fields(line, ' ', false);
        kova_adb_forward_entry entry;
        if (fields.size() < 3 || !parse_tcp_port(fields[1], &entry.local_port) ||
            !parse_tcp_port(fields[2], &entry.remote_port))
            continue;
        entry.serial = fields[0];
        entries.push_back(entry);
    }
    return entries;
}

// ---- commands

bool kova_server_core_adb_serial_is_acceptable(const std::string& serial) {
    if (!serial.empty() && serial.size() <= kSerialField && serial.find('\0') == std::string::npos) return true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_ADB,
             "serial_number refused, length: %zu (1 to %zu bytes without NUL)", serial.size(), kSerialField);
    return false;
}

std::string kova_server_core_adb_get_path() {
    adb_program program;
    return find_adb(&program) ? program.path() : std::string();
}

bool kova_server_core_adb_enum_devices(std::vector<std::string>* serials) {
    std::string output;
    if (!run_adb({"devices"}, failure_text::error_description, &output)) return false;
    if (serials) *serials = kova_server_core_adb_parse_device_list(output);
    return true;
}

bool kova_server_core_adb_forward(const std::string& serial, int local_port, int device_port) {
    if (!kova_server_core_adb_serial_is_acceptable(serial)) return false;
    return run_adb({"-s", serial, "forward", tcp_text(local_port), tcp_text(device_port)}, failure_text::output);
}

bool kova_server_core_adb_remove_forward(const std::string& serial, int local_port) {
    if (!kova_server_core_adb_serial_is_acceptable(serial)) return false;
    return run_adb({"-s", serial, "forward", "--remove", tcp_text(local_port)}, failure_text::output);
}

bool kova_server_core_adb_cleanup_forward_list(const std::string& serial, int device_port) {
    std::string output;
    if (!run_adb({"forward", "--list"}, failure_text::error_description, &output)) return false;
    for (const kova_adb_forward_entry& entry : kova_server_core_adb_parse_forward_list(output))
        if (entry.serial == serial && entry.remote_port == device_port)
            kova_server_core_adb_remove_forward(serial, entry.local_port);
    return true;
}

bool kova_server_core_adb_kill_server() {
    return run_adb({"kill-server"}, failure_text::output);
}

bool kova_server_core_adb_start_server() {
    return run_adb({"start-server"}, failure_text::output);
}

bool kova_server_core_adb_log_adb_version() {
    std::string output;
    if (!run_adb({"version"}, failure_text::output, &output)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_ADB, "error to get adb version");
        return false;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_ADB, "adb version: %s", output.c_str());
    return true;
}

bool kova_server_core_adb_scan_bind_port(int port) {
    std::string output;
    if (!run_tool(kLsofPath, {"+c", "0", "-i", ":" + std::to_string(port)}, failure_text::output, &output)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_ADB, "error to get bind port info");
        return false;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_ADB, "bind port: %d, info: %s", port, output.c_str());
    return true;
}

int kova_server_core_adb_get_unused_tcp_local_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_ADB, "socket error");
        return -1;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

void kova_server_core_adb_close_adb_process() {
    // A server on a port of our own is one we started.
    if (kova_server_core_adb_server_is_own()) {
        kova_server_core_adb_kill_server();
        kova_server_core_adb_server_forget_own();
        return;
    }
    adb_program running;
    // No adb process: no bridge server to stop.
    if (!find_running_adb(&running)) return;
    if (strcasecmp(running.path().c_str(), own_adb_path().c_str()) != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_ADB, "adb belongs to another program, left running: %s",
                 running.path().c_str());
        return;
    }
    kova_server_core_adb_kill_server();
}

// ---- enumeration

void kova_server_core_adb_start_enum_thread(const manager_ptr& manager) {
    if (!manager) return;
    std::lock_guard<std::mutex> lock(manager->m_adb_enum_lock);
    if (manager->m_state == KOVA_CONNMGR_STATE_STOPPED) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "connection manager is not available");
        return;
    }
    start_enum_thread_locked(manager);
}

void kova_server_core_adb_stop_enum_thread(const manager_ptr& manager) {
    if (!manager) return;
    std::lock_guard<std::mutex> lock(manager->m_adb_enum_lock);
    stop_enum_thread_locked(*manager);
}

void kova_server_core_adb_restart_enum_thread(const manager_ptr& manager) {
    kova_server_core_adb_stop_enum_thread(manager);
    kova_server_core_adb_start_enum_thread(manager);
}

void kova_server_core_adb_enum_thread(const manager_ptr& manager) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "==>");
    try {
        for (int cycle = 0; cycle < kEnumCycles; ++cycle) {
            boost::this_thread::interruption_point();
            if (!enum_cycle(manager, cycle)) break;
            boost::this_thread::sleep_for(kEnumInterval);
        }
    } catch (const boost::thread_interrupted&) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "interrupted occurred");
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "<==");
}

bool kova_server_core_adb_enum_thread_running(const manager_ptr& manager) {
    return manager && manager->m_adb_enum_threads.load() > 0;
}

void kova_server_core_adb_detect_device_change(const manager_ptr& manager, const std::vector<std::string>& current,
                                               std::vector<std::string>* added, std::vector<std::string>* removed) {
    std::vector<std::string> known;
    for (const kova_client_ptr& client : manager->m_clients.snapshot())
        if (client->m_client_type == KOVA_CLIENT_TYPE_ADB) known.push_back(kova_client_serial(*client));
    for (const std::string& serial : known)
        if (!contains(current, serial)) removed->push_back(serial);
    for (const std::string& serial : current)
        if (!contains(known, serial) && !contains(*added, serial)) added->push_back(serial);
}

bool kova_server_core_adb_add_device(const std::string& serial) {
    if (!kova_server_core_adb_serial_is_acceptable(serial)) return false;
    kova_client_ptr client = kova_server_core_client_context_create();
    if (!client) return false;
    client->m_client_type = KOVA_CLIENT_TYPE_ADB;
    kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_ATTACHED);
    __KOVA_CLIENT_USB_INFO info = {};
    memcpy(info.serial_number, serial.data(), serial.size());
    kova_client_set_usb_info(*client, info);
    kova_server_core_client_add(client);
    kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "device added, serial_number: %s", serial.c_str());
    return true;
}

bool kova_server_core_adb_remove_device(const std::string& serial) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_ADB, "device removed, serial_number: %s", serial.c_str());
    kova_client_ptr client = kova_server_core_client_remove_by_device_serial(serial);
    if (!client) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_ADB, "client_ctx not found");
        return false;
    }
    if (kova_server_core_client_get_client_state(client->m_target) == KOVA_CLIENT_STATE_CONNECT_COMPLETE)
        kova_server_core_agent_send_connect_status_notification(client, KOVA_AGENT_CONNECT_STATUS_DISCONNECTED,
                                                                g_context.m_agent_manager);
    kvoa_server_core_client_context_cleanup(client, KOVA_CLIENT_TARGET_TYPE_USB);
    // The read handlers of the sockets just closed still run, and their error
    // handling asks for a new connection; once they are done, end what they started.
    wait_for_event_loop(client);
    kova_server_core_client_stop_threads(client);
    kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_NONE);
    client->m_client_type &= static_cast<uint16_t>(~KOVA_CLIENT_TYPE_ADB);
    return true;
}

// ---- connect threads

void kova_server_core_adb_connect_control_port_thread(const kova_client_ptr& client, int16_t target_type) {
    std::string serial = kova_client_serial(*client);
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "==> serial_number: %s", serial.c_str());
    try {
        if (!manager_is_available()) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "connection manager is not available");
        } else if (client_is_listed_or_log(client, serial)) {
            // Forwards of an earlier connection of this device are left in place until now.
            kova_server_core_adb_cleanup_forward_list(serial, KOVA_ADB_CONTROL_PORT);
            kova_server_core_adb_cleanup_forward_list(serial, KOVA_ADB_LEGACY_PORT);
            control_loop(client, serial, target_type);
        }
    } catch (const boost::thread_interrupted&) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "interrupted occurred");
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "<== serial_number: %s", serial.c_str());
}

void kova_server_core_adb_connect_data_port_thread(const kova_client_ptr& client, int16_t target_type) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "==> target_type: %d", target_type);
    try {
        boost::this_thread::interruption_point();
        connect_data(client, target_type);
    } catch (const boost::thread_interrupted&) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "interrupted occurred");
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "<==");
}
