// What the server core library offers its host.
#pragma once

#include "kova_export.h"

extern "C" {
// Brings up the managers selected by `flags` (-1: all); 0, or the failing
// manager's code after every manager has been cleaned up again.
KOVA_EXPORT int kova_server_core_init(int flags);
// Takes the selected managers down in reverse order; safe to call twice.
KOVA_EXPORT void kova_server_core_cleanup(int flags);
// True when a process other than the caller has exactly this short name.
KOVA_EXPORT bool is_process_running(const char* name);
}
