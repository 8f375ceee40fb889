// The USB multiplexer client: the listen connection that reports iOS devices
// coming and going, and the tunnels to a device app's ports.
#pragma once

#include <cstdint>
#include <memory>

struct __CONNECTION_MANAGER;

enum __KOVA_AMDS_STATE : uint16_t {
    KOVA_AMDS_STATE_NONE = 0,
    KOVA_AMDS_STATE_ONLINE = 1,
    KOVA_AMDS_STATE_OFFLINE = 2,
};

// Installs the multiplexer's connect workers for clients of KOVA_CLIENT_TYPE_USBMUX.
void kova_server_core_usbmux_register_transport();
void kova_server_core_muxd_start_amds_connect_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
void kova_server_core_muxd_stop_amds_connect_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
__KOVA_AMDS_STATE kova_server_core_client_get_amds_state(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
