// Display power as the platform reports it: DPMS level changes turned into
// the system's power messages.
#pragma once

#include <cstdint>

struct kova_x11_power_message {
    uint32_t type;  // KOVA_MESSAGE_DEVICE_WILL_POWER_OFF or _HAS_POWERED_ON
    bool has_argument;
    uint32_t state_flags;  // non-zero: dimmed (standby, suspend); zero: off
};

// The message for a change of DPMS level (DPMSModeOn, Standby, Suspend, Off);
// false when the level did not change.
bool kova_x11_power_message_for(uint16_t before, uint16_t after, kova_x11_power_message* message);
