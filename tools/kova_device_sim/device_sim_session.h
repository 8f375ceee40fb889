// One run of the simulator: listen, let the server connect, play the device
// app's session, then read notifications and frames until the run ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "device_sim_frames.h"
#include "device_sim_options.h"
#include "device_sim_result.h"

struct device_sim_hooks {
    // Called on the run's thread once both ports listen, with the bound ports
    // (useful with port 0). The server may connect from then on.
    std::function<void(uint16_t control_port, uint16_t data_port)> on_listening;
    // Sees the codec configuration and every frame after the built-in counter
    // (a decoder, a test probe); may be null.
    device_sim_frame_sink* frame_sink = nullptr;
    // Turns true to end the run early (a signal handler may set it); polled
    // every 100 ms. May be null.
    const std::atomic<bool>* stop = nullptr;
};

// Runs one session. Fills `result` (errors included) and returns 0 when every
// step asked for succeeded, 1 otherwise.
int kova_device_sim_run(const device_sim_options& options, device_sim_result* result,
                        const device_sim_hooks& hooks = device_sim_hooks());
