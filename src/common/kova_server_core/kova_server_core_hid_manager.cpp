#include "kova_server_core_hid_manager.h"

int kova_server_core_hid_manager_init() { return 0; }
int kova_server_core_hid_manager_cleanup() { return 0; }
int kova_server_core_hid_manager_set_library_functions() { return 0; }
