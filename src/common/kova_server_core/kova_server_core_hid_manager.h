// Input injection: the HID manager's lifecycle (nothing to prepare: input is
// posted through the platform's event interface, no virtual HID bus), the
// value ranges the device is told, and the entry points of input records.
#pragma once

#include <cstdint>
#include <memory>

#include "kova_server_core_device_protocol.h"

struct __KOVA_CLIENT_CONTEXT;

int kova_server_core_hid_manager_init();
int kova_server_core_hid_manager_cleanup();
int kova_server_core_hid_manager_set_library_functions();

// Fill the ranges the device's input must keep to; always 0.
int32_t kova_server_core_hid_manager_cvvhidbuslib_get_stylus_boundary(__KOVA_STYLUS_BOUNDARY_INFO* info);
int32_t kova_server_core_hid_manager_cvvhidbuslib_get_touch_boundary(__KOVA_TOUCH_BOUNDARY_INFO* info);

// Entry points of the input records that arrive on the data port. Injection
// into the desktop comes with the platform's input backend; until then each
// record is logged.
void update_input_position(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, uint16_t* x, uint16_t* y);
void kova_server_core_hid_manager_set_stylus_input(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                   const __KOVA_STYLUS_EVENT* event);
void kova_server_core_hid_manager_set_touch_input(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                  const __KOVA_DATA_TOUCH_EVENT* event);
void kova_server_core_hid_manager_set_keyboard_input(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                     const __KOVA_KEYBOARD_EVENT* event);
