// The server core as the device, multiplexer and agent fuzz targets need it:
// configuration, input, proc and connection managers up in a private data
// folder, two displays in the stored list, and connect workers that connect
// nothing (a target drives the readers itself).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include "kova_server_core_client.h"

namespace kova_fuzz {

// Brings the managers up once per process; the agent manager only when asked
// (it listens on a loopback port).
void start_core(bool with_agent_manager);

// A USB client listed in the registry, in state 2 (its app answers for the
// first time) or, with `completed`, in state 4 with a known app type; with
// `display` it streams DISPLAY2. Its two ports are connected to local peers
// whose ends go to `peers` (closed by remove_clients).
kova_client_ptr add_client(bool completed, bool display, int peers[2]);
// Removes every client as a device's removal does, ends their threads and
// closes the peers' ends.
void remove_clients(int peers[2]);

// A connected pair of local stream sockets: `socket` gets one end, the other
// end is returned (or -1) and belongs to the caller.
int connect_to_pair(KOVA_SOCKET& socket);

}  // namespace kova_fuzz
