/*
 * Gives the adb transport entry points declared in the header empty bodies, so every call returns
 * at once without doing anything.
 */
#include "kova_server_core_adb.h"

// Replaced by the adb transport.
void kova_server_core_adb_register_transport() {}
void kova_server_core_adb_start_enum_thread(const std::shared_ptr<__CONNECTION_MANAGER>&) {}
void kova_server_core_adb_stop_enum_thread(const std::shared_ptr<__CONNECTION_MANAGER>&) {}
void kova_server_core_adb_restart_enum_thread(const std::shared_ptr<__CONNECTION_MANAGER>&) {}
void kova_server_core_adb_close_adb_process() {}
