// kova_server_proc: the display helper. Serves the server core's proc channel
// and turns display reconfiguration, display power and USB interface changes
// into notifications for it. Only one runs at a time.
#include <memory>
#include <string>

#include "display_capture_server.h"
#include "kova_logger.h"
#include "kova_platform.h"
#include "kova_server_core_proc_helper.h"
#include "kova_server_core_proc_protocol.h"
#include "kova_settings.h"
#include "kova_stop_signals.h"

namespace {

// Created in main before any platform subscription and released after all of them, since every
// notification callback below dereferences it without a check.
std::shared_ptr<display_capture_server> g_capture_server;
kova_platform* g_platform = nullptr;  // set before the handler is installed

// Runs in the signal handler: stopping the platform's loop is async-signal-safe.
void stop_main_loop() {
    if (g_platform) g_platform->stop_main_loop();
}

// Only logs; connection events change nothing else in this process.
void proc_message_callback(uint32_t event) {
    if (event == KOVA_PROC_EVENT_CONNECTED)
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "Proc connect");
    else if (event == KOVA_PROC_EVENT_LAST_DISCONNECTED)
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "Proc disconnect");
    else
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "unknown message");
}

// One notification per display after a change, none before it.
void display_reconfiguration_callback(uint32_t display_id, uint32_t flags) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "display_id: 0x%08x, flags: 0x%08x", display_id, flags);
    // Only a flags value exactly equal to the begin flag is skipped; any other value, including
    // the begin flag combined with other bits, sends a notification.
    if (flags != KOVA_DISPLAY_BEGIN_CONFIGURATION_FLAG) g_capture_server->send_display_changed_notification();
}

// The display state travels as the first field of the next display list.
void DisplayWranglerCallback(uint32_t message_type, bool has_argument, uint32_t state_flags) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "message_type: %x", message_type);
    if (has_argument) KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "stateFlags: %x", state_flags);
    // Power on always sets ON and notifies. Power off without an argument is only logged; with
    // one, nonzero state_flags give DIM and zero gives OFF. Other message types are only logged.
    if (message_type == KOVA_MESSAGE_DEVICE_HAS_POWERED_ON) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "DeviceHasPoweredOn");
        g_capture_server->set_display_state(KOVA_DISPLAY_STATE_ON);
        g_capture_server->send_display_changed_notification();
    } else if (message_type == KOVA_MESSAGE_DEVICE_WILL_POWER_OFF) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "DeviceWillPowerOff");
        if (!has_argument) return;
        g_capture_server->set_display_state(state_flags != 0 ? KOVA_DISPLAY_STATE_DIM : KOVA_DISPLAY_STATE_OFF);
        g_capture_server->send_display_changed_notification();
    }
}

void usb_interface_changed(bool added, const std::string& registry_name) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_ADB, added ? "device added, deviceName: %s" : "device removed, deviceName: %s",
             registry_name.c_str());
    // Each addition or removal becomes one notification carrying only its direction; the registry
    // name goes to the log alone.
    g_capture_server->send_usb_device_changed_notification(added ? KOVA_PROC_USB_DEVICE_ADDED
                                                                 : KOVA_PROC_USB_DEVICE_REMOVED);
}

}  // namespace

int main() {
    KOVA_LOG_ENTER();
    // Checked before anything is created, so a second instance ends with -1 having set up nothing.
    if (is_process_running("kova_server_proc")) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "other process is running. closing current one");
        KOVA_LOG_LEAVE();
        return -1;
    }
    kova_platform& platform = kova_platform_get();
    g_platform = &platform;

    g_capture_server = std::make_shared<display_capture_server>(
        proc_message_callback, std::make_shared<display_capture_producer>(platform, kova_producer_role::helper));
    // On failure the server is released before returning; no subscription exists yet that could
    // reach it.
    if (g_capture_server->start_accept(kova_settings::proc_port()) != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "start_accept failed");
        g_capture_server.reset();
        KOVA_LOG_LEAVE();
        return -1;
    }

    kova_subscription reconfiguration = platform.subscribe_reconfiguration(display_reconfiguration_callback);
    // A failed reconfiguration subscription is only logged and the helper runs on; the results of
    // the other two subscriptions are not checked.
    if (!reconfiguration)
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "CGDisplayRegisterReconfigurationCallback, error: 0x%08x",
                 unsigned(KOVA_PLATFORM_ERROR));
    kova_subscription usb = platform.subscribe_usb(usb_interface_changed);
    kova_subscription power = platform.subscribe_power(DisplayWranglerCallback);

    // Installed last, once g_platform and the server exist. run_main_loop is re-entered while the
    // stop flag still says running, so a loop that returns for any other reason does not end the
    // helper.
    kova_stop_signals_install(stop_main_loop);

    while (kova_stop_signals_running()) platform.run_main_loop();
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "signum: %d", kova_stop_signals_number());

    // Subscriptions are dropped before the server because their callbacks use g_capture_server;
    // the display name table is cleared last.
    usb.reset();
    power.reset();
    reconfiguration.reset();
    g_capture_server.reset();
    clear_display_name_table();
    KOVA_LOG_LEAVE();
    return 0;
}
