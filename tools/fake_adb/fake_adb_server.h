// The stand-in adb's background server: it answers the commands that need
// state (devices, forwards, kill-server) and owns the forward listeners with
// their relays, so that forwards outlive the command that made them.
#pragma once

#include <string>

// Runs the server for the state folder, on 127.0.0.1 at the adb server's port,
// until kill-server, or until the folder disappears (a test that ended without
// stopping it). Returns at once when another server owns the folder and port. The exit status for the process, which must
// then exit: the server's lock stays held until it does.
int fake_adb_serve(const std::string& dir);
