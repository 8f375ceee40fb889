// Virtual displays: not offered by this system. Every query answers "not
// available" and changes nothing.
#pragma once

#include <cstdint>

int32_t kova_server_core_display_manager_init();
int32_t kova_server_core_display_manager_cleanup();
int32_t kova_server_core_display_manager_virtual_display_available();
int32_t kova_server_core_display_manager_virtual_display_exists();
int32_t kova_server_core_display_manager_enable_virtual_display();
int32_t kova_server_core_display_manager_disable_virtual_display();
// Leave the message untouched: requests and responses have no virtual display body.
int32_t kova_server_core_display_manager_get_virtual_display(void* response);
int32_t kova_server_core_display_manager_set_virtual_display(const void* request);
