// The virtual HID bus library is not used: input goes through the platform's
// event posting instead, so the HID manager's lifecycle has nothing to do.
#pragma once

int kova_server_core_hid_manager_init();
int kova_server_core_hid_manager_cleanup();
int kova_server_core_hid_manager_set_library_functions();
