// What the core does with the display helper's notifications: the system's
// display list and its changes, and USB devices coming and going. It walks
// the device clients, so it sits above them; the proc channel below reaches
// it only through the handler that the init here hands it.
#pragma once

#include <memory>
#include <string>

#include "kova_server_core_proc_manager.h"

// Creates the proc manager (kova_server_core_proc_channel_init) with the
// handler below: 0, or -1 ("proc_manager allocate failed").
int kova_server_core_proc_manager_init();

void kova_server_core_proc_manager_process_notification_message(const kova_proc_manager_ptr& proc_manager,
                                                                const __KOVA_MESSAGE_HEADER& header,
                                                                const uint8_t* body);
// True when the lists differ in state, topology, count, or a record's
// position, size or rotation (the first difference is logged).
bool kova_server_core_proc_manager_display_list_changed(const __KOVA_DISPLAY_LIST& previous,
                                                        const __KOVA_DISPLAY_LIST& list);
// Stores the list as the system's display list.
void kova_server_core_proc_manager_update_display_list(const kova_proc_manager_ptr& proc_manager,
                                                       const __KOVA_DISPLAY_LIST& list);
void kova_server_core_proc_manager_dump_display_list(const __KOVA_DISPLAY_LIST& list);
// The reaction to a changed list, after 100 ms in which a newer change cancels it.
void kova_server_core_proc_manager_process_display_changed_thread(
    const kova_proc_manager_ptr& proc_manager, const std::shared_ptr<kova_message>& notification);
// What a new display list means to a client that shows `shown` (named
// `shown_name`; `lost`: it went away while streamed): unchanged (also while
// it stays away), changed (moved, resized or rotated), gone, or back as it
// was. *record receives the list's record of it when it is listed.
enum class kova_display_fate { unchanged, changed, gone, back };
kova_display_fate kova_server_core_proc_manager_display_fate(const __KOVA_DISPLAY_INFO& shown,
                                                             const std::u16string& shown_name, bool lost,
                                                             const __KOVA_DISPLAY_LIST& list,
                                                             __KOVA_DISPLAY_INFO* record);
// The reaction to a changed list, under the reconfiguration lock: each client
// in state 4 whose display changed or went away has its capture stopped and
// hears of it, one whose display came back streams again, one without a
// display hears of every change; clients in state 1 are connected.
void kova_server_core_proc_manager_apply_display_list(const __KOVA_DISPLAY_LIST& list);
// Stops the capture thread of every client in state 4.
void kova_server_core_proc_manager_stop_all_capture_thread();
// Sends each client in state 4 a display-changed notification and connects each client in state 1.
void kova_server_core_proc_manager_send_all_display_changed_notification();
void kova_server_core_proc_manager_stop_capture_thread_and_send_notification();
