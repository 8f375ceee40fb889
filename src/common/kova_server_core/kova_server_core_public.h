// The library's entry points and the order in which it brings its managers
// up and down.
#pragma once

#include <functional>

#include "kova_server_core.h"
#include "server_header.h"

enum : int {
    KOVA_INIT_DISPLAY_MANAGER = 0x01,
    KOVA_INIT_CONFIG_MANAGER = 0x02,
    KOVA_INIT_HID_MANAGER = 0x04,
    KOVA_INIT_AGENT_MANAGER = 0x08,
    KOVA_INIT_CONNECTION_MANAGER = 0x10,
    KOVA_INIT_PROC_MANAGER = 0x20,
};

constexpr int KOVA_HID_INIT_ATTEMPTS = 120;
constexpr unsigned KOVA_HID_INIT_RETRY_MS = 500;

// The managers' entry points as init and cleanup call them; tests put their
// own in to see the order and the failure path. The desktop the core captures
// and posts input to comes in here too: the default ops hand the input manager
// and the producer the backend the process chose; tests hand in their own.
struct kova_server_core_manager_ops {
    std::function<int()> display_init, display_cleanup;
    std::function<int()> config_init, config_cleanup;
    std::function<int()> hid_init, hid_cleanup;
    std::function<int()> proc_init, proc_start, proc_cleanup;
    std::function<int()> connection_init, connection_start, connection_cleanup;
    std::function<int()> agent_init, agent_cleanup;
    std::function<void(unsigned)> msleep;
};

const kova_server_core_manager_ops& kova_server_core_default_manager_ops();
int kova_server_core_init_with(const kova_server_core_manager_ops& ops, int flags);
void kova_server_core_cleanup_with(const kova_server_core_manager_ops& ops, int flags);
