// The data port, the device's notifications, keep-alive and the
// notifications the server sends to a device.
#include <cstring>

#include "kova_logger.h"
#include "kova_server_core_agent_notify.h"
#include "kova_server_core_client.h"
#include "kova_server_core_client_send.h"
#include "kova_server_core_hid_manager.h"
#include "kova_server_core_server_env.h"

namespace {

constexpr unsigned kKeepAliveIntervalMs = 1000;
// The longest processing time per frame the pacing follows: a frame a second.
constexpr uint32_t KOVA_DEVICE_TIME_MAX_MS = 1000;

// Copies the stylus record out of the body with memcpy, so the body buffer needs no particular
// alignment. It then maps x and y through update_input_position and hands the event to the HID
// manager. The caller has already checked that the body is long enough for the record.
void process_stylus_event(const kova_client_ptr& client, const uint8_t* body) {
    __KOVA_STYLUS_EVENT event;
    std::memcpy(&event, body, sizeof(event));
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_HID, "phase: %d, attr: %2d, x: %5d, y: %5d, p: %4d, tx: %5d, ty: %5d",
             event.phase, event.attr, event.x, event.y, event.pressure, event.tilt_x, event.tilt_y);
    uint16_t x = event.x, y = event.y;  // the record's fields sit at odd offsets
    // update_input_position takes pointers, so the values are routed through locals and written
    // back into the record afterwards.
    update_input_position(client, &x, &y);
    event.x = x;
    event.y = y;
    kova_server_core_hid_manager_set_stylus_input(client, &event);
}

// The message header is stored in the event next to the touch record. Every slot of the contacts
// array is position-mapped, not just the first count of them. The log shows only the first two
// slots.
void process_touch_event(const kova_client_ptr& client, const __KOVA_MESSAGE_HEADER& header, const uint8_t* body) {
    __KOVA_DATA_TOUCH_EVENT event;
    event.header = header;
    std::memcpy(&event.touch, body, sizeof(event.touch));
    const __KOVA_TOUCH_CONTACT* contacts = event.touch.contacts;
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_HID,
             "acc:%d, touch1: %d-%d-%02d-%5d-%5d, touch2: %d-%d-%02d-%5d-%5d", event.touch.count, contacts[0].type,
             contacts[0].state, contacts[0].id, contacts[0].x, contacts[0].y, contacts[1].type, contacts[1].state,
             contacts[1].id, contacts[1].x, contacts[1].y);
    for (__KOVA_TOUCH_CONTACT& contact : event.touch.contacts) {
        uint16_t x = contact.x, y = contact.y;
        update_input_position(client, &x, &y);
        contact.x = x;
        contact.y = y;
    }
    kova_server_core_hid_manager_set_touch_input(client, &event);
}

// Key events need no position mapping. The modifier and six key slots are logged and passed to the
// HID manager as received.
void process_keyboard_event(const kova_client_ptr& client, const uint8_t* body) {
    __KOVA_KEYBOARD_EVENT event;
    std::memcpy(&event, body, sizeof(event));
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL,
             "modifier : %d, key 1 : %d, key 2 : %d, key 3 : %d, key 4 : %d, key 5 : %d, key 6 : %d", event.modifier,
             event.keys[0], event.keys[1], event.keys[2], event.keys[3], event.keys[4], event.keys[5]);
    kova_server_core_hid_manager_set_keyboard_input(client, &event);
}

// Only DATA-type messages are dispatched, and target_type appears only in the warning. Each known
// id is checked with kova_body_fits against its record size. A body that is too short is dropped
// without any log, and an unknown id is logged as an error.
void process_data_message(const kova_client_ptr& client, const __KOVA_MESSAGE_HEADER& header, const uint8_t* body,
                          int16_t target_type) {
    if (header.message_type != KOVA_MESSAGE_TYPE_DATA) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "Unknown message type : %d, target_type: %d",
                 header.message_type, target_type);
        return;
    }
    switch (header.message_id) {
        case KOVA_MESSAGE_ID_STYLUS_EVENT:
            if (kova_body_fits(header, sizeof(__KOVA_STYLUS_EVENT))) process_stylus_event(client, body);
            return;
        case KOVA_MESSAGE_ID_TOUCH_EVENT:
            if (kova_body_fits(header, sizeof(__KOVA_TOUCH_EVENT))) process_touch_event(client, header, body);
            return;
        case KOVA_MESSAGE_ID_KEYBOARD_EVENT:
            if (kova_body_fits(header, sizeof(__KOVA_KEYBOARD_EVENT))) process_keyboard_event(client, body);
            return;
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "unknown message id : %d", header.message_id);
    }
}

// The compare-exchange advances the state to CONNECT_COMPLETE only from CONNECTED, so a duplicate
// connect-complete, or one arriving in another state, is logged and does nothing else. After a
// successful switch, the agent hears first, then the display-changed broadcast goes out, then
// keep-alive starts, and finally the server env info is sent to the device.
void process_connect_complete(const kova_client_ptr& client) {
    int16_t previous = kova_server_core_client_compare_exchange_client_state(
        client->m_target, KOVA_CLIENT_STATE_CONNECTED, KOVA_CLIENT_STATE_CONNECT_COMPLETE);
    if (previous != KOVA_CLIENT_STATE_CONNECTED) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "Prev client state is not connected : %d", previous);
        return;
    }
    kova_server_core_agent_send_connect_status_notification(client, KOVA_AGENT_CONNECT_STATUS_CONNECTED,
                                                            g_context.m_agent_manager);
    kova_server_core_agent_manager_send_display_changed_notification();
    kova_server_core_connection_manager_start_keep_alive_thread(client);
    kova_server_core_client_send_server_env_info_notification(client);
}

// Values up to KOVA_DEVICE_TIME_MAX_MS pass unchanged, and larger ones are logged under the given
// name and cut to the cap. For example, 1000 returns 1000, while 5000 logs a warning and returns
// 1000.
uint32_t kova_clamp_device_time_ms(uint32_t value, const char* name) {
    if (value <= KOVA_DEVICE_TIME_MAX_MS) return value;
    KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "%s: %u ms from the device, using %u ms", name, value,
             KOVA_DEVICE_TIME_MAX_MS);
    return KOVA_DEVICE_TIME_MAX_MS;
}

// A body shorter than the timing record leaves all four client fields untouched. timing_1 and
// timing_2 are stored as received, and only spt and dpt are capped.
void process_timing(const kova_client_ptr& client, const __KOVA_MESSAGE_HEADER& header, const uint8_t* body) {
    if (!kova_body_fits(header, sizeof(__KOVA_TIMING_INFO))) return;
    __KOVA_TIMING_INFO timing;
    std::memcpy(&timing, body, sizeof(timing));
    client->m_timing_1 = timing.timing_1;
    client->m_timing_2 = timing.timing_2;
    // The device's processing times drive the encode thread's pacing sleep: a
    // value beyond what any display can use would hold its frames for minutes.
    client->m_spt = kova_clamp_device_time_ms(timing.spt, "spt");
    client->m_dpt = kova_clamp_device_time_ms(timing.dpt, "dpt");
}

// Runs until interrupted. The interruption point at the top of each pass and boost's sleep_for
// both throw thread_interrupted, which ends the loop. The result of each send is not checked, so a
// failed send does not stop the thread.
void kova_server_core_proc_manager_keep_alive_thread(const kova_client_ptr& client) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "==>");
    try {
        for (;;) {
            boost::this_thread::interruption_point();
            kova_server_core_connection_manager_send_keep_alive_packet_notification(client);
            boost::this_thread::sleep_for(boost::chrono::milliseconds(kKeepAliveIntervalMs));
        }
    } catch (const boost::thread_interrupted&) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "interrupted occurred");
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "<==");
}

// The caller must hold m_keep_alive_lock. With no thread this does nothing. Otherwise it
// interrupts the thread, joins to wait for its exit, and then releases it, leaving
// m_keep_alive_thread empty for the next start.
void stop_keep_alive_locked(const kova_client_ptr& client) {
    if (!client->m_keep_alive_thread) return;
    client->m_keep_alive_thread->interrupt();
    client->m_keep_alive_thread->join();
    client->m_keep_alive_thread.reset();
}

}  // namespace

// Builds the handler pair for the data-port reader. dispatch forwards every framed message to
// process_data_message. The serial is read once, when the handlers are built, and that copy is
// what on_error logs.
kova_message_reader_handlers kova_server_core_client_data_reader_handlers(const kova_client_ptr& client,
                                                                       int16_t target_type) {
    kova_message_reader_handlers handlers;
    handlers.dispatch = [client, target_type](const __KOVA_MESSAGE_HEADER& header, uint8_t* body) {
        process_data_message(client, header, body, target_type);
    };
    // The control port decides about the client; a broken data port is only reported.
    handlers.on_error = [client, serial = kova_client_serial(*client)](const boost::system::error_code& error) {
        // State NONE means the client has already been removed, so a read error here is the
        // expected closing of the port and is logged only at trace level.
        if (kova_server_core_client_get_client_state(client->m_target) == KOVA_CLIENT_STATE_NONE)
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET,
                     "data port closed, client removed, serial_number: %s, ec: %d (%s)", serial.c_str(), error.value(),
                     error.message().c_str());
        else
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "data port read error, serial_number: %s, ec: %d (%s)",
                     serial.c_str(), error.value(), error.message().c_str());
    };
    return handlers;
}

// Only USB targets read the data port, and any other target type returns without starting a read.
// kova_read_messages reads into the client's data buffer through the async_read lambda and passes
// results to the handlers built above.
void kova_server_core_client_data_socket_async_read_protocol_header(const kova_client_ptr& client,
                                                                    int16_t target_type) {
    if (target_type != KOVA_CLIENT_TARGET_TYPE_USB) return;
    kova_read_messages(
        client->m_target.m_data_buffer,
        [client](boost::asio::mutable_buffer buffer, std::function<void(const boost::system::error_code&, size_t)> done) {
            client->m_target.m_client_socket.m_data_socket->async_read(buffer, std::move(done));
        },
        kova_server_core_client_data_reader_handlers(client, target_type));
}

// Handles notifications from the device. The last parameter is not used. Timing and
// connect-complete are forwarded, and unknown ids are logged with the header text.
void kova_server_core_client_process_notification_message(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                          const kova_client_ptr& client, int16_t) {
    switch (header.message_id) {
        case KOVA_MESSAGE_ID_KEEP_ALIVE:
            return;  // a dead device shows as a read error instead
        case KOVA_MESSAGE_ID_CONNECT_COMPLETE: return process_connect_complete(client);
        case KOVA_MESSAGE_ID_TIMING_INFO: return process_timing(client, header, body);
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "unknown notification, %s",
                     kova_message_header_text(header).c_str());
    }
}

// Any running keep-alive thread is stopped before the new one is created, all under
// m_keep_alive_lock. This keeps at most one thread per client, so a second call restarts it.
// Because the join happens under the lock, a concurrent stop waits for it.
void kova_server_core_connection_manager_start_keep_alive_thread(const kova_client_ptr& client) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "==>");
    {
        std::lock_guard<std::mutex> lock(client->m_keep_alive_lock);
        stop_keep_alive_locked(client);
        client->m_keep_alive_thread =
            std::make_unique<boost::thread>([client] { kova_server_core_proc_manager_keep_alive_thread(client); });
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "<==");
}

// The serial is used only to say in the log whether a thread existed. The stop itself is the same
// locked interrupt-and-join that start uses.
void kova_server_core_connection_manager_stop_keep_alive_thread(const kova_client_ptr& client) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "==>");
    {
        std::lock_guard<std::mutex> lock(client->m_keep_alive_lock);
        std::string serial = kova_client_serial(*client);
        if (client->m_keep_alive_thread)
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "stopping keep alive thread...on serial_number: %s",
                     serial.c_str());
        else
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "no keep alive thread found...on serial_number: %s",
                     serial.c_str());
        stop_keep_alive_locked(client);
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "<==");
}

// A keep-alive carries no body (length 0) and goes out on the control connection. A send failure
// is only reported through KOVA_SEND_CONTROL's message.
void kova_server_core_connection_manager_send_keep_alive_packet_notification(const kova_client_ptr& client) {
    kova_message message = kova_notification_message(KOVA_MESSAGE_ID_KEEP_ALIVE, 0);
    KOVA_SEND_CONTROL(client, message, "keep_alive_packet send failed. error_cocde: %d ");
}

// The body is a single display list filled by update_display_list, with flag passed through
// unchanged. Success is logged only when KOVA_SEND_CONTROL returns true.
void kova_server_core_client_send_display_changed_notification(const kova_client_ptr& client, bool flag) {
    kova_message message = kova_notification_message(KOVA_MESSAGE_ID_DISPLAY_CHANGED, sizeof(__KOVA_DISPLAY_LIST));
    __KOVA_DISPLAY_LIST list;
    kova_server_core_connection_manager_update_display_list(client, &list, flag);
    std::memcpy(message.body(), &list, sizeof(list));
    if (KOVA_SEND_CONTROL(client, message, "KOVA_MESSAGE_ID_DISPLAY_CHANGED send error, ret: %d "))
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "KOVA_MESSAGE_ID_DISPLAY_CHANGED send success");
}

// The body is the env-info record built by the Linux builder and copied in whole.
void kova_server_core_client_send_server_env_info_notification(const kova_client_ptr& client) {
    kova_message message = kova_notification_message(KOVA_MESSAGE_ID_SERVER_ENV_INFO, sizeof(__KOVA_SERVER_ENV_INFO));
    __KOVA_SERVER_ENV_INFO record;
    kova_server_core_connection_manager_build_server_env_info_linux(&record);
    std::memcpy(message.body(), &record, sizeof(record));
    KOVA_SEND_CONTROL(client, message, "server env info noti message send failed. error_cocde: %d ");
}

// The body is the analytics record, holding action and length, followed directly by length bytes
// of data. For a frame rate, length is 2, so the body is sizeof(__KOVA_ANALYTICS) + 2. With length
// 0 only the record is sent, and data is not read.
void kova_server_core_client_send_analytics_notification(const kova_client_ptr& client, uint16_t action,
                                                         const void* data, uint32_t length) {
    kova_message message = kova_notification_message(KOVA_MESSAGE_ID_ANALYTICS, sizeof(__KOVA_ANALYTICS) + length);
    __KOVA_ANALYTICS record = {action, length};
    std::memcpy(message.body(), &record, sizeof(record));
    // Skipped for zero length, so data is never read when there is no payload.
    if (length) std::memcpy(message.body() + sizeof(record), data, length);
    if (KOVA_SEND_CONTROL(client, message, "KOVA_MESSAGE_ID_ANALYTICS send error, ret: %d "))
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "KOVA_MESSAGE_ID_ANALYTICS send success");
}

// Sends the 16-bit frame rate as a 2-byte analytics payload.
void kova_server_core_client_send_framerate_analystics_notification(const kova_client_ptr& client, uint16_t frame_rate) {
    kova_server_core_client_send_analytics_notification(client, KOVA_ANALYTICS_ACTION_FRAME_RATE, &frame_rate,
                                                        sizeof(frame_rate));
}

// Sends the 16-bit display scaling as a 2-byte analytics payload, the same way as the frame rate.
void kova_server_core_client_send_displayscaling_analystics_notification(const kova_client_ptr& client,
                                                                         uint16_t display_scaling) {
    kova_server_core_client_send_analytics_notification(client, KOVA_ANALYTICS_ACTION_DISPLAY_SCALING, &display_scaling,
                                                        sizeof(display_scaling));
}
