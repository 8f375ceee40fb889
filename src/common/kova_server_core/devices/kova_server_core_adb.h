// The Android debug-bridge transport: devices found with `adb`, their ports
// reached through adb port forwards on loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct __CONNECTION_MANAGER;
struct __KOVA_CLIENT_CONTEXT;

constexpr int KOVA_ADB_CONTROL_PORT = 51112;
constexpr int KOVA_ADB_LEGACY_PORT = 51836;  // only cleared, never forwarded

// One line of `adb forward --list`.
struct kova_adb_forward_entry {
    std::string serial;
    int local_port = 0;
    int remote_port = 0;
};

// Installs the bridge's connect workers for clients of KOVA_CLIENT_TYPE_ADB.
void kova_server_core_adb_register_transport();

// ---- output of the tool (lines may end in CR, LF or both)

// Serial numbers of the lines whose state is exactly "device"; the first line is a title.
std::vector<std::string> kova_server_core_adb_parse_device_list(const std::string& output);
// Forwards of the form "SERIAL tcp:LOCAL tcp:REMOTE"; other lines are skipped.
std::vector<kova_adb_forward_entry> kova_server_core_adb_parse_forward_list(const std::string& output);

// ---- commands (each runs the tool once, with an argument vector and no shell)

// True when the serial fits the 256-byte serial field, is not empty and holds
// no NUL byte; a refused serial is logged.
bool kova_server_core_adb_serial_is_acceptable(const std::string& serial);
// The executable of the first running process named "adb" (any letter case)
// that runs as root or as our user from a file that, with every folder above
// it, only root or our user can change; else such an "adb" beside the running
// program; else the first such "adb" in PATH; else empty (nothing is run).
std::string kova_server_core_adb_get_path();
// True when the listing ran; `serials` gets the devices in state "device".
bool kova_server_core_adb_enum_devices(std::vector<std::string>* serials);
bool kova_server_core_adb_forward(const std::string& serial, int local_port, int device_port);
bool kova_server_core_adb_remove_forward(const std::string& serial, int local_port);
// Removes every forward of `serial` to `device_port`; false when the list cannot be read.
bool kova_server_core_adb_cleanup_forward_list(const std::string& serial, int device_port);
bool kova_server_core_adb_kill_server();
bool kova_server_core_adb_start_server();
bool kova_server_core_adb_log_adb_version();
bool kova_server_core_adb_scan_bind_port(int port);
// A loopback port that is free at this moment, or -1.
int kova_server_core_adb_get_unused_tcp_local_port();
// Stops the bridge's server when it is ours: one started on a port of our own,
// or the running (trusted) one beside our own programs.
void kova_server_core_adb_close_adb_process();

// ---- enumeration: ten one-second cycles after each (re)start, whatever the
// multiplexer's state (it may run only while an Apple device is plugged in)

void kova_server_core_adb_start_enum_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
void kova_server_core_adb_stop_enum_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
void kova_server_core_adb_restart_enum_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
void kova_server_core_adb_enum_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
// True while an enumeration runs: after ten cycles, a failed listing or a stop it has ended.
bool kova_server_core_adb_enum_thread_running(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
// Compares the listed adb clients with `current` under the registry lock.
void kova_server_core_adb_detect_device_change(const std::shared_ptr<__CONNECTION_MANAGER>& manager,
                                               const std::vector<std::string>& current, std::vector<std::string>* added,
                                               std::vector<std::string>* removed);
// Lists a client for the serial and starts its control connection; false when refused.
bool kova_server_core_adb_add_device(const std::string& serial);
// True when a client with this serial was listed and is now removed.
bool kova_server_core_adb_remove_device(const std::string& serial);

// ---- connect thread bodies (run by the registry's connect threads)

void kova_server_core_adb_connect_control_port_thread(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                      int16_t target_type);
void kova_server_core_adb_connect_data_port_thread(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                   int16_t target_type);
