/*
 * Picks out left-button presses and releases carrying a click state of 2 or more.
 */
#include "kova_click_count.h"

#include "kova_logger.h"

bool kova_is_repeated_click(const kova_event& event) {
    if (event.type != KOVA_EVENT_LEFT_MOUSE_DOWN && event.type != KOVA_EVENT_LEFT_MOUSE_UP) return false;
    // A missing field reads 0 here, so such events pass.
    if (event.integer_field(KOVA_FIELD_MOUSE_CLICK_STATE) < 2) return false;
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_HID, "click state %lld event type %d left to the desktop's own count",
             static_cast<long long>(event.integer_field(KOVA_FIELD_MOUSE_CLICK_STATE)), event.type);
    return true;
}
