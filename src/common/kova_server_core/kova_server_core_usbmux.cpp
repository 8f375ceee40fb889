/*
 * Every multiplexer transport entry point here does nothing, and the AMDS state always reads as
 * none.
 */
#include "kova_server_core_usbmux.h"

// Replaced by the multiplexer client.
void kova_server_core_usbmux_register_transport() {}
void kova_server_core_muxd_start_amds_connect_thread(const std::shared_ptr<__CONNECTION_MANAGER>&) {}
void kova_server_core_muxd_stop_amds_connect_thread(const std::shared_ptr<__CONNECTION_MANAGER>&) {}
__KOVA_AMDS_STATE kova_server_core_client_get_amds_state(const std::shared_ptr<__CONNECTION_MANAGER>&) {
    return KOVA_AMDS_STATE_NONE;
}
