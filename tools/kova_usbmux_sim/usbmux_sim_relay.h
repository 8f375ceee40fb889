// Byte relay of an open tunnel: the client's local connection on one side,
// the TCP connection to the device port on the other.
#pragma once

#include <cstdint>

enum class usbmux_sim_relay_end { client, device };

struct usbmux_sim_relay_stats {
    uint64_t to_device = 0;  // bytes read from the client and written to the device port
    uint64_t to_client = 0;
    usbmux_sim_relay_end ended_by = usbmux_sim_relay_end::client;  // the side whose close (or error) came first
};

// Copies bytes both ways until either side closes or fails, then shuts both
// connections down so that the other peer sees the end too. Blocks; runs the
// device-to-client direction on a second thread. Shutting either descriptor
// down from outside ends it early (the side named is then the one whose read
// returned first). The descriptors stay open for their owner to close.
usbmux_sim_relay_stats kova_usbmux_sim_relay(int client_fd, int device_fd);
