#include "kova_x11_power.h"

#include "kova_platform.h"

namespace {

// DPMS levels (DPMSModeOn and DPMSModeOff of the X extension; GNOME's power
// save modes count the same way), here so that no backend needs X headers.
constexpr uint16_t kLevelOn = 0;
constexpr uint16_t kLevelOff = 3;

}  // namespace

bool kova_x11_power_message_for(uint16_t before, uint16_t after, kova_x11_power_message* message) {
    if (before == after) return false;
    if (after == kLevelOn)
        *message = {KOVA_MESSAGE_DEVICE_HAS_POWERED_ON, false, 0};
    else
        *message = {KOVA_MESSAGE_DEVICE_WILL_POWER_OFF, true, after == kLevelOff ? 0u : 1u};
    return true;
}
