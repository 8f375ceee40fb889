// The shared records' own code: the client record's accessors and its
// connection state, and the process-wide context. Everything above this layer
// reads a client through these.
#include <algorithm>
#include <cstring>

#include "kova_logger.h"
#include "server_header.h"

GLOBAL_CONTEXT g_context;

std::string kova_client_serial(const __KOVA_CLIENT_CONTEXT& client) {
    // Taken under the record's USB lock so that a concurrent kova_client_set_usb_info is never
    // read half-written.
    std::lock_guard<std::mutex> lock(client.m_usb_info_lock);
    const char* serial = client.m_usb_info.serial_number;
    // strnlen bounds the scan, so a full 256-byte serial with no NUL still gives 256 characters.
    return std::string(serial, strnlen(serial, sizeof(client.m_usb_info.serial_number)));
}

bool kova_client_removed(__KOVA_CLIENT_CONTEXT& client) {
    // A client whose state has gone back to NONE counts as removed; socket failures are then
    // logged only at trace level.
    return kova_server_core_client_get_client_state(client.m_target) == KOVA_CLIENT_STATE_NONE;
}

__KOVA_CLIENT_USB_INFO kova_client_usb_info(const __KOVA_CLIENT_CONTEXT& client) {
    std::lock_guard<std::mutex> lock(client.m_usb_info_lock);
    // Returned as a copy, so the caller keeps a consistent snapshot after the lock is released.
    return client.m_usb_info;
}

void kova_client_set_usb_info(__KOVA_CLIENT_CONTEXT& client, const __KOVA_CLIENT_USB_INFO& info) {
    std::lock_guard<std::mutex> lock(client.m_usb_info_lock);
    client.m_usb_info = info;
}

// ---- state

int16_t kova_server_core_client_get_client_state(__KOVA_CLIENT_TARGET& target) {
    std::lock_guard<std::mutex> lock(target.m_target_lock);
    return target.m_client_state;
}

int16_t kova_server_core_client_exchange_client_state(__KOVA_CLIENT_TARGET& target, int16_t state) {
    std::lock_guard<std::mutex> lock(target.m_target_lock);
    int16_t previous = target.m_client_state;
    target.m_client_state = state;
    return previous;
}

int16_t kova_server_core_client_compare_exchange_client_state(__KOVA_CLIENT_TARGET& target, int16_t expected,
                                                              int16_t state) {
    // The single-value form of the multi-value compare-exchange below.
    return kova_server_core_client_multi_compare_exchange_client_state(target, 1, &expected, state);
}

int16_t kova_server_core_client_multi_compare_exchange_client_state(__KOVA_CLIENT_TARGET& target, int count,
                                                                    const int16_t* expected, int16_t state) {
    if (count <= 0 || !expected) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "compares_num is 0 or compares buffer is null. invalid parameter");
        // Returns without touching the state or taking the lock.
        return 0;
    }
    std::lock_guard<std::mutex> lock(target.m_target_lock);
    int16_t previous = target.m_client_state;
    // The state changes only if the current value is one of the expected ones. The previous value
    // is returned either way, so success means the return is in `expected`. For example, with
    // expected {ATTACHED, CONNECTING} and a current state of CONNECTING, the state becomes the new
    // value and 2 is returned.
    if (std::find(expected, expected + count, previous) != expected + count) target.m_client_state = state;
    return previous;
}
