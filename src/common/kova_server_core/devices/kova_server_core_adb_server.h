// Which adb server the transport talks to. Any user may kill an adb server
// and listen on its port; a server of theirs would own the forwards, and so
// receive the frames and send the input. The transport therefore talks only
// to a server whose listening socket belongs to root or to our user, else
// starts one of its own on a port of its own, and connects to a forwarded
// port only when that server's process listens on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t KOVA_ADB_DEFAULT_SERVER_PORT = 5037;

// The port of the adb server the commands use: the configured one
// (ANDROID_ADB_SERVER_PORT, else 5037) while no other user's socket listens
// there; else a port of our own, chosen once and kept (a new one when another
// user takes it too). Each change is logged with the process found.
uint16_t kova_server_core_adb_server_port();
// The environment changes that point an adb command at that server.
std::vector<std::string> kova_server_core_adb_server_environment(uint16_t port);
// Variables of ours that would point adb at another server.
std::vector<std::string> kova_server_core_adb_server_unset_environment();
// True when the server in use runs on a port of our own (one we started).
bool kova_server_core_adb_server_is_own();
// Forgets the port of our own (after kill-server).
void kova_server_core_adb_server_forget_own();

// True when every socket listening on `local_port` is held by the process
// that listens on the adb server's port, of root or our user. Anything else
// (nothing listening, another process, another user) is logged and false.
bool kova_server_core_adb_forward_is_trusted(uint16_t local_port);
