/*
 * Lifecycle stubs, the input ranges reported to the device, and input entry points that for now
 * only log each record. The three lifecycle calls do nothing and return 0. The two boundary
 * functions fill fixed ranges, log them and return 0. The stylus, touch and keyboard entry points
 * and update_input_position trace their record and inject nothing.
 */
#include "kova_server_core_hid_manager.h"

#include "kova_logger.h"
#include "server_header.h"

int kova_server_core_hid_manager_init() { return 0; }
int kova_server_core_hid_manager_cleanup() { return 0; }
int kova_server_core_hid_manager_set_library_functions() { return 0; }

// info must not be null, and every field is overwritten. Position runs from 0 to 32767 on each
// axis, pressure from 0 to 4095, and tilt from -9000 to 9000 on each axis.
int32_t kova_server_core_hid_manager_cvvhidbuslib_get_stylus_boundary(__KOVA_STYLUS_BOUNDARY_INFO* info) {
    info->x_min = 0;
    info->y_min = 0;
    info->pressure_min = 0;
    info->tilt_x_min = -9000;
    info->tilt_y_min = -9000;
    info->x_max = 32767;
    info->y_max = 32767;
    info->pressure_max = 4095;
    info->tilt_x_max = 9000;
    info->tilt_y_max = 9000;
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "x: %u-%u, y: %u-%u, p: %u-%u, tx: %d-%d, ty: %d-%d",
             info->x_min, info->x_max, info->y_min, info->y_max, info->pressure_min, info->pressure_max,
             info->tilt_x_min, info->tilt_x_max, info->tilt_y_min, info->tilt_y_max);
    return 0;
}

int32_t kova_server_core_hid_manager_cvvhidbuslib_get_touch_boundary(__KOVA_TOUCH_BOUNDARY_INFO* info) {
    info->contact_id_min = 1;
    info->contact_id_max = 255;
    info->x_min = 0;
    info->x_max = 32767;
    info->y_min = 0;
    info->y_max = 32767;
    // Two contacts are reported as active at once, with ids 1 to 255; positions use the same range
    // as the stylus.
    info->active_contact_count = 2;
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "id: %u-%u, x: %u-%u, y: %u-%u, contacts: %u",
             info->contact_id_min, info->contact_id_max, info->x_min, info->x_max, info->y_min, info->y_max,
             info->active_contact_count);
    return 0;
}

// x and y are read and logged but never written, so the caller's position passes through unchanged
// whatever display_scaling is.
void update_input_position(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, uint16_t* x, uint16_t* y) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "position x: %u, y: %u, display_scaling: %d kept as sent", *x,
             *y, client->display_scaling);
}

void kova_server_core_hid_manager_set_stylus_input(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>&,
                                                   const __KOVA_STYLUS_EVENT* event) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID,
             "stylus not injected: phase: %d, attr: %u, x: %u, y: %u, p: %u, tx: %d, ty: %d", event->phase, event->attr,
             event->x, event->y, event->pressure, event->tilt_x, event->tilt_y);
}

void kova_server_core_hid_manager_set_touch_input(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>&,
                                                  const __KOVA_DATA_TOUCH_EVENT* event) {
    const __KOVA_TOUCH_EVENT& touch = event->touch;
    // Both contact slots are logged whatever touch.count says, so each record must carry two
    // readable slots.
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID,
             "touch not injected: count: %u, 1: %d-%u-%u-%u-%u, 2: %d-%u-%u-%u-%u", touch.count,
             touch.contacts[0].type, touch.contacts[0].state, touch.contacts[0].id, touch.contacts[0].x,
             touch.contacts[0].y, touch.contacts[1].type, touch.contacts[1].state, touch.contacts[1].id,
             touch.contacts[1].x, touch.contacts[1].y);
}

void kova_server_core_hid_manager_set_keyboard_input(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>&,
                                                     const __KOVA_KEYBOARD_EVENT* event) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID,
             "keyboard not injected: modifier: %u, keys: %u %u %u %u %u %u, release: %u", event->modifier,
             event->keys[0], event->keys[1], event->keys[2], event->keys[3], event->keys[4], event->keys[5],
             event->release);
}
