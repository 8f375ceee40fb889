// The helper's notifications: the system's display list and its changes, and
// USB devices coming and going.
#include <algorithm>
#include <cstring>
#include <vector>

#include "display_capture_producer.h"
#include "kova_logger.h"
#include "kova_server_core_adb.h"
#include "kova_server_core_client.h"
#include "kova_server_core_conf_manager.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_proc_display.h"
#include "kova_server_core_usbmux.h"
#include "kova_server_core_capture.h"
#include "kova_server_core_proc_manager_video.h"

namespace {

// A list that arrives within this settle window interrupts the waiting reaction. A burst of
// changes thus ends in a single reaction, for the last list.
constexpr unsigned kDisplayChangedSettleMs = 100;

// Logs the first difference of one field; true when the values differ.
bool field_differs(const char* name, int index, int previous, int value) {
    if (previous == value) return false;
    if (index < 0)
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "prev_%s: %d, new_%s: %d", name, previous, name, value);
    else
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "index: %d, prev_%s: %d, new_%s: %d", index, name,
                 previous, name, value);
    return true;
}

// Clients of the registry as they are now; acting on them happens outside its lock.
std::vector<kova_client_ptr> clients_in_state(int16_t wanted) {
    // Empty when there is no connection manager. The callers then simply do nothing.
    std::vector<kova_client_ptr> found;
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "connection_manager null");
        return found;
    }
    manager->m_clients.for_each_in_state({wanted},
                                         [&found](const kova_client_ptr& client) { found.push_back(client); });
    return found;
}

// The first virtual display that offers exactly one resolution gives the
// connected client's virtual-display resolution.
void store_virtual_display_resolution(const __KOVA_DISPLAY_LIST& list) {
    kova_client_ptr client = kova_server_core_client_get_connected_client_context();
    if (!client) return;
    for (size_t i = 0; i < KOVA_DISPLAY_LIST_MAX; ++i) {
        if (list.display_info[i].virtual_display != 1 || list.display_info[i].resolution_count != 1) continue;
        kova_server_core_config_manager_set_virtual_display_resolution(client, list.display_info[i].width,
                                                                       list.display_info[i].height);
        return;
    }
}

// Replaces the display-changed thread. The new thread first waits for the
// one it replaces, so the io thread never blocks on a reaction that may be
// waiting for the reconfiguration lock.
void restart_display_changed_thread(const kova_proc_manager_ptr& proc_manager, const __KOVA_MESSAGE_HEADER& header,
                                    const __KOVA_DISPLAY_LIST& list) {
    // The thread gets its own copy of header and list, so it does not depend on the caller's body
    // buffer after this function returns.
    auto notification = std::make_shared<kova_message>(sizeof(list));
    std::memcpy(notification->data.get(), &header, sizeof(header));
    std::memcpy(notification->body(), &list, sizeof(list));
    // The member is emptied and the old thread moves into a shared_ptr that the new thread's
    // lambda captures. The old thread stays joinable by its successor.
    std::shared_ptr<boost::thread> previous(std::move(proc_manager->m_display_changed_thread));
    // Interrupting the old thread cancels it only while it is still in its settle wait. Once past
    // the wait it runs to the end, and the new thread waits for it.
    if (previous) previous->interrupt();
    proc_manager->m_display_changed_thread = std::make_unique<boost::thread>([proc_manager, notification, previous] {
        if (previous) {
            // With interruption disabled, a still newer list cannot cut this join short. Its
            // interruption stays pending and is delivered at the interruption point once the
            // reaction starts, so this reaction is then skipped.
            boost::this_thread::disable_interruption keep_waiting;
            previous->join();
        }
        kova_server_core_proc_manager_process_display_changed_thread(proc_manager, notification);
    });
}

// Releases the requests that wait for the helper's first list.
void mark_first_list_stored(const kova_proc_manager_ptr& proc_manager) {
    kova_server_core_proc_manager_mark_first_display_list(proc_manager);
}

void process_proc_display_changed_notification(const kova_proc_manager_ptr& proc_manager,
                                               const __KOVA_MESSAGE_HEADER& header, const uint8_t* body) {
    // The length is checked before the fixed-size copy, so a short body is never read past its
    // end.
    if (header.message_length < sizeof(__KOVA_DISPLAY_LIST)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED, message_length: %u shorter than a display list (%zu), refused",
                 header.message_length, sizeof(__KOVA_DISPLAY_LIST));
        return;
    }
    __KOVA_DISPLAY_LIST list;
    std::memcpy(&list, body, sizeof(list));
    // Bounds the count used by the comparison and lookup loops. Those loops clamp it again with
    // std::min.
    if (list.display_info_count > KOVA_DISPLAY_LIST_MAX) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED, display_info_count: %d above %zu, refused",
                 list.display_info_count, KOVA_DISPLAY_LIST_MAX);
        return;
    }
    if (!g_context.m_connection_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connection manager is not vaild");
        return;
    }
    // Set before the comparison, so an unchanged list still counts as received.
    proc_manager->m_display_list_received = 1;
    __KOVA_DISPLAY_LIST previous;
    {
        std::lock_guard<std::mutex> lock(proc_manager->m_display_list_lock);
        // The stored list is copied under its lock and compared outside it. The lock is held only
        // for the copy.
        previous = proc_manager->m_display_list;
    }
    if (!kova_server_core_proc_manager_display_list_changed(previous, list)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "display list not changed, do not process further");
        // Waiters are released on an unchanged list too, so the helper's first list frees them
        // even when it matches what is already stored.
        mark_first_list_stored(proc_manager);
        return;
    }
    // Store the virtual resolution, store the list, release the waiters, then start the reaction.
    // Waiters therefore see the new list, and the reaction works from its own copy rather than
    // from m_display_list.
    store_virtual_display_resolution(list);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "display list changed");
    kova_server_core_proc_manager_update_display_list(proc_manager, list);
    mark_first_list_stored(proc_manager);
    restart_display_changed_thread(proc_manager, header, list);
}

void process_usb_device_changed_notification(const __KOVA_MESSAGE_HEADER& header, const uint8_t* body) {
    uint32_t event = 0;
    if (header.message_length < sizeof(event)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED, message_length: %u shorter than its event, refused",
                 header.message_length);
        return;
    }
    std::memcpy(&event, body, sizeof(event));
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED, event_type: %d",
             static_cast<int>(event));
    // Events other than added and removed are dropped after the verbose log.
    if (event != KOVA_PROC_USB_DEVICE_ADDED && event != KOVA_PROC_USB_DEVICE_REMOVED) return;
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED, event_type: 0x%x",
             event);
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connection manager is not vaild");
        return;
    }
    // Said as ever when the multiplexer is offline; the enumeration restarts
    // all the same: Android devices do not go through it.
    if (kova_server_core_client_get_amds_state(manager) == KOVA_AMDS_STATE_OFFLINE)
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "amds is not onlined, ignore device attached event");
    // Runs for both added and removed events, and whatever the amds state.
    kova_server_core_adb_restart_enum_thread(manager);
}

}  // namespace

int kova_server_core_proc_manager_init() {
    // The proc channel reaches this file only through this handler. The result of
    // kova_server_core_proc_channel_init is returned as is.
    return kova_server_core_proc_channel_init(kova_server_core_proc_manager_process_notification_message);
}

void kova_server_core_proc_manager_process_notification_message(const kova_proc_manager_ptr& proc_manager,
                                                                const __KOVA_MESSAGE_HEADER& header,
                                                                const uint8_t* body) {
    switch (header.message_id) {
        case KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED:
            process_proc_display_changed_notification(proc_manager, header, body);
            return;
        case KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED:
            process_usb_device_changed_notification(header, body);
            return;
        default:
            // Unknown ids are only logged; the helper gets no reply.
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "unknown message_id : %d", header.message_id);
    }
}

bool kova_server_core_proc_manager_display_list_changed(const __KOVA_DISPLAY_LIST& previous,
                                                        const __KOVA_DISPLAY_LIST& list) {
    // List-level fields are checked first. A count change returns before any record is compared.
    if (field_differs("display_state", -1, previous.display_state, list.display_state) ||
        field_differs("topology_mode", -1, previous.topology_mode, list.topology_mode) ||
        field_differs("display_info_count", -1, previous.display_info_count, list.display_info_count))
        return true;
    // Only geometry and rotation are compared: names, resolution_count and virtual_display are
    // not. For example, a display renamed at the same place and size counts as unchanged.
    size_t count = std::min<size_t>(list.display_info_count, KOVA_DISPLAY_LIST_MAX);
    for (size_t i = 0; i < count; ++i) {
        int index = static_cast<int>(i);
        if (field_differs("px", index, previous.display_info[i].px, list.display_info[i].px) ||
            field_differs("py", index, previous.display_info[i].py, list.display_info[i].py) ||
            field_differs("width", index, previous.display_info[i].width, list.display_info[i].width) ||
            field_differs("height", index, previous.display_info[i].height, list.display_info[i].height) ||
            field_differs("rotation", index, previous.display_info[i].rotation, list.display_info[i].rotation))
            return true;
    }
    return false;
}

void kova_server_core_proc_manager_update_display_list(const kova_proc_manager_ptr& proc_manager,
                                                       const __KOVA_DISPLAY_LIST& list) {
    // The dump runs under the same lock as the store, so concurrent updates do not interleave
    // their logs and stores.
    std::lock_guard<std::mutex> lock(proc_manager->m_display_list_lock);
    kova_server_core_proc_manager_dump_display_list(list);
    proc_manager->m_display_list = list;
}

void kova_server_core_proc_manager_dump_display_list(const __KOVA_DISPLAY_LIST& list) {
    display_capture_producer::dump_display_list(list);
}

void kova_server_core_proc_manager_process_display_changed_thread(const kova_proc_manager_ptr& proc_manager,
                                                                 const std::shared_ptr<kova_message>& notification) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "==>");
    try {
        // Catches an interruption already pending, such as one delivered while this thread was
        // joining its predecessor, before the settle wait starts.
        boost::this_thread::interruption_point();
        // A newer change arriving meanwhile cancels this reaction: a burst gives one.
        kova_server_core_msleep(kDisplayChangedSettleMs);
        // Past the wait a newer list no longer cancels this reaction: stopped
        // halfway (in a capture thread's join, say), a display that went away
        // would be neither told nor remembered. The newer one waits for it.
        boost::this_thread::disable_interruption whole_reaction;
        // Taken only after interruption is disabled. The set-display and set-frame-rate handlers
        // take the same mutex, so their changes and this reaction run one after the other.
        std::lock_guard<std::mutex> lock(proc_manager->m_proc_context.m_reconfig_lock);
        __KOVA_DISPLAY_LIST list;
        std::memcpy(&list, notification->body(), sizeof(list));
        kova_server_core_proc_manager_apply_display_list(list);
    } catch (const boost::thread_interrupted&) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "thread interrupted");
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "<==");
}

kova_display_fate kova_server_core_proc_manager_display_fate(const __KOVA_DISPLAY_INFO& shown,
                                                             const std::u16string& shown_name, bool lost,
                                                             const __KOVA_DISPLAY_LIST& list,
                                                             __KOVA_DISPLAY_INFO* record) {
    const __KOVA_DISPLAY_INFO* found = nullptr;
    // Records are matched by display name, in list order, and the first match wins. Only the first
    // display_info_count records (capped at KOVA_DISPLAY_LIST_MAX) are searched.
    for (size_t i = 0; i < std::min<size_t>(list.display_info_count, KOVA_DISPLAY_LIST_MAX) && !found; ++i)
        if (kova_read_text16(list.display_info[i].display_name, KOVA_DISPLAY_NAME_UNITS) == shown_name)
            found = &list.display_info[i];
    // A display that is missing while already marked lost stays unchanged, so repeated lists
    // without it report nothing new.
    if (!found) return lost ? kova_display_fate::unchanged : kova_display_fate::gone;
    // The record is written whenever the name is found, even when the geometry differs.
    if (record) *record = *found;
    const bool same = found->px == shown.px && found->py == shown.py && found->width == shown.width &&
                      found->height == shown.height && found->rotation == shown.rotation;
    if (!same) return kova_display_fate::changed;
    // For example, a lost display "A" at 0,0 1920x1080 that reappears at 0,0 1920x1080 is back. At
    // 1920,0 it is changed, whether lost or not.
    return lost ? kova_display_fate::back : kova_display_fate::unchanged;
}

namespace {

// A client that has started a display judges a new list by that display
// alone; one that has not knows only the list, and hears of every change.
kova_display_fate fate_for_client(const kova_client_ptr& client, const __KOVA_DISPLAY_LIST& list,
                                  __KOVA_DISPLAY_INFO* record) {
    const __KOVA_DISPLAY_INFO& shown = client->m_display_info;
    // A width or height of 0 or less means no display has been started. Every changed list then
    // stops the capture and notifies the device.
    if (shown.width <= 0 || shown.height <= 0) return kova_display_fate::changed;
    return kova_server_core_proc_manager_display_fate(
        shown, kova_read_text16(client->m_display_name, KOVA_DISPLAY_NAME_UNITS), client->m_display_lost.load(), list,
        record);
}

void apply_to_connected_client(const kova_client_ptr& client, const __KOVA_DISPLAY_LIST& list) {
    __KOVA_DISPLAY_INFO record = {};
    // `record` receives the list's entry for the shown display. It is used only when the display
    // comes back.
    const kova_display_fate fate = fate_for_client(client, list, &record);
    const std::string serial = kova_client_serial(*client);
    switch (fate) {
        case kova_display_fate::unchanged:
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL,
                     "display of serial_number: %s unchanged, its stream goes on", serial.c_str());
            return;
        case kova_display_fate::gone: {
            // Only a stream that ran comes back by itself: a stopped display stays stopped.
            const bool streamed = kova_server_core_proc_manager_capture_thread_running(client);
            kova_server_core_proc_manager_stop_capture_thread(client);
            client->m_display_lost.store(true);
            client->m_resume_display.store(streamed);
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "display of serial_number: %s gone%s",
                     serial.c_str(), streamed ? ", its stream resumes when it comes back" : "");
            kova_server_core_client_send_display_changed_notification(client, false);
            return;
        }
        case kova_display_fate::changed:
            kova_server_core_proc_manager_stop_capture_thread(client);
            // Both flags are cleared, so a display that moved or resized never restarts its stream
            // by itself. The device has to choose it again.
            client->m_display_lost.store(false);
            client->m_resume_display.store(false);
            kova_server_core_client_send_display_changed_notification(client, false);
            return;
        case kova_display_fate::back: {
            // Reads and clears the resume flag in one step, so a later back can never restart the
            // stream twice.
            const bool resume = client->m_resume_display.exchange(false);
            client->m_display_lost.store(false);
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "display of serial_number: %s back%s",
                     serial.c_str(), resume ? ", its stream starts again" : "");
            if (resume) {
                // The stored display info is replaced before the capture starts, so the capture
                // uses the list's current record.
                client->m_display_info = record;  // the same place and size; its id may be new
                kova_server_core_proc_manager_start_capture_thread(client);
            }
            kova_server_core_client_send_display_changed_notification(client, false);
            return;
        }
    }
}

// Runs `connected` for each device in state 4 and connects the attached ones
// again (their state is checked again as the connection starts: one started
// meanwhile stays).
template <typename Connected>
void for_connected_or_reconnect(__CONNECTION_MANAGER& manager, Connected connected) {
    // Works on a snapshot and reads each client's state as it goes. Clients in states other than
    // connect-complete and attached are skipped.
    for (const kova_client_ptr& client : manager.m_clients.snapshot()) {
        int16_t state = kova_server_core_client_get_client_state(client->m_target);
        if (state == KOVA_CLIENT_STATE_CONNECT_COMPLETE)
            connected(client);
        else if (state == KOVA_CLIENT_STATE_ATTACHED)
            kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB,
                                                                       {KOVA_CLIENT_STATE_ATTACHED});
    }
}

}  // namespace

// Takes no lock itself: the display-changed thread calls it while holding the reconfiguration
// lock.
void kova_server_core_proc_manager_apply_display_list(const __KOVA_DISPLAY_LIST& list) {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "connection_manager null");
        return;
    }
    for_connected_or_reconnect(*manager, [&list](const kova_client_ptr& client) { apply_to_connected_client(client, list); });
}

// Stops the capture only. Unlike the functions below, it sends no notification and reconnects no
// attached client.
void kova_server_core_proc_manager_stop_all_capture_thread() {
    for (const kova_client_ptr& client : clients_in_state(KOVA_CLIENT_STATE_CONNECT_COMPLETE))
        kova_server_core_proc_manager_stop_capture_thread(client);
}

// Unlike kova_server_core_proc_manager_stop_capture_thread_and_send_notification, this leaves
// captures running and also reconnects attached clients.
void kova_server_core_proc_manager_send_all_display_changed_notification() {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "connection_manager null");
        return;
    }
    for_connected_or_reconnect(*manager, [](const kova_client_ptr& client) {
        kova_server_core_client_send_display_changed_notification(client, false);
    });
}

void kova_server_core_proc_manager_stop_capture_thread_and_send_notification() {
    // Each client's capture is stopped before it is told of the change. Attached clients are left
    // as they are.
    for (const kova_client_ptr& client : clients_in_state(KOVA_CLIENT_STATE_CONNECT_COMPLETE)) {
        kova_server_core_proc_manager_stop_capture_thread(client);
        kova_server_core_client_send_display_changed_notification(client, false);
    }
}
