// The Android debug-bridge transport: devices found with `adb`, their ports
// reached through adb port forwards on loopback.
#pragma once

#include <memory>

struct __CONNECTION_MANAGER;

// Installs the bridge's connect workers for clients of KOVA_CLIENT_TYPE_ADB.
void kova_server_core_adb_register_transport();
void kova_server_core_adb_start_enum_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
void kova_server_core_adb_stop_enum_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
void kova_server_core_adb_restart_enum_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
// Stops the bridge's server when it is the one beside our own programs.
void kova_server_core_adb_close_adb_process();
