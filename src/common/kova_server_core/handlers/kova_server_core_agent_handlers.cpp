// The agent's requests and notifications. Handlers run on the agent manager's
// event loop, which reaches them through the table the init here hands it.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kova_logger.h"
#include "kova_server_core_agent_handlers.h"
#include "kova_server_core_agent_notify.h"
#include "kova_server_core_client.h"
#include "kova_server_core_client_send.h"
#include "kova_server_core_conf_manager.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_proc_manager.h"
#include "kova_server_core_capture.h"
#include "kova_server_core_proc_manager_video.h"
#include "kova_server_core_registry.h"

namespace {

// With the interval below, the loop checks 11 times with a 100 ms sleep after each, and a last
// check follows the final sleep: 12 checks over about 1.1 s. All of that time blocks the thread
// that handles the agent-start notification.
constexpr int kAmdsChecks = 11;
constexpr unsigned kAmdsCheckIntervalMs = 100;


// Reads `units` UTF-16 code units from a wire field and converts them through CVDebugTraceW2A. The
// result is only used in log lines.
std::string narrow(const void* text16, size_t units) {
    return CVDebugTraceW2A(kova_read_text16(text16, units).c_str());
}

// Returns a lock already held on the proc manager's reconfiguration mutex. With no proc manager it
// returns an empty lock, and the caller goes on without serialisation. The display-changed
// reaction takes the same mutex, so a handler holding this lock never interleaves with that
// reaction.
std::unique_lock<std::mutex> reconfig_lock() {
    std::shared_ptr<__PROC_MANAGER> proc_manager = g_context.m_proc_manager;
    return proc_manager ? std::unique_lock<std::mutex>(proc_manager->m_proc_context.m_reconfig_lock)
                        : std::unique_lock<std::mutex>();
}

kova_client_ptr find_client_by_uuid(const void* uuid_field) {
    // The uuid field is read as 128 UTF-16 units, the same width the handlers pass to narrow() for
    // logging.
    std::u16string uuid = kova_read_text16(uuid_field, 128);
    return kova_server_core_client_get_matching_client_context(uuid.c_str());
}

// The agent names a device by its uuid; one that has gone meanwhile is only
// worth a warning, logged as from the handler that asked.
kova_client_ptr find_connected_client(const void* uuid_field, const char* function, uint32_t line,
                                      const char* missing) {
    kova_client_ptr client = find_client_by_uuid(uuid_field);
    if (!client) CVDebugPrint(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, function, line, "%s", missing);
    return client;
}
// Passes the handler's own __func__ and __LINE__, so the warning names the handler that looked the
// device up rather than find_connected_client.
#define KOVA_FIND_CONNECTED_CLIENT(uuid_field, missing) find_connected_client((uuid_field), __func__, __LINE__, (missing))

// The set-scaling and set-frame-rate requests carry the same record.
bool read_set_value(const __KOVA_MESSAGE_HEADER& header, const uint8_t* body, __KOVA_AGENT_SET_VALUE* request) {
    // The size check comes before the copy. On false, `request` is left untouched, and the callers
    // return without logging and without sending any response.
    if (!kova_body_fits(header, sizeof(*request))) return false;
    std::memcpy(request, body, sizeof(*request));
    return true;
}

void respond_ok(const kova_agent_manager_ptr& manager, uint16_t id, const char* function, uint32_t line,
                const char* failure) {
    // Sends a response with KOVA_ERROR_NONE and a zero-length body under the request's id. A send
    // failure is logged with `failure` as the format, attributed to the calling handler.
    kova_server_core_agent_send_logged(manager, kova_response_message(id, KOVA_ERROR_NONE, 0), function, line, failure);
}

// ---- notifications from the agent

bool amds_comes_online(const std::shared_ptr<__CONNECTION_MANAGER>& connection_manager) {
    // Only OFFLINE triggers the retry. Any other state, including one still connecting, counts as
    // online at once.
    if (kova_server_core_client_get_amds_state(connection_manager) != KOVA_AMDS_STATE_OFFLINE) return true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "amds server is not running, retry");
    // The connect thread is started once, before polling. The loop below only watches the state
    // that thread moves; it never starts the thread again.
    kova_server_core_muxd_start_amds_connect_thread(connection_manager);
    for (int check = 0; check < kAmdsChecks; ++check) {
        if (kova_server_core_client_get_amds_state(connection_manager) == KOVA_AMDS_STATE_ONLINE) return true;
        boost::this_thread::sleep_for(boost::chrono::milliseconds(kAmdsCheckIntervalMs));
    }
    if (kova_server_core_client_get_amds_state(connection_manager) == KOVA_AMDS_STATE_ONLINE) return true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "amds server is not running, exit");
    return false;
}

void kova_server_core_agent_process_agent_start_notification() {
    std::shared_ptr<__CONNECTION_MANAGER> connection_manager = g_context.m_connection_manager;
    // Devices are connected only when a connection manager exists and amds answers. Even then,
    // only when no device is connected yet.
    if (connection_manager && amds_comes_online(connection_manager)) {
        if (kova_server_core_client_get_number_of_connected_client() == 0)
            kova_server_core_client_process_connect_client();
        else
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "there is already socket connected device");
    }
    // These two notifications go out whether or not amds came online or a device was connected.
    kova_server_core_agent_manager_send_display_changed_notification();
    kova_server_core_agent_manager_send_connect_status_notification();
}

// Devices stay released until an agent announces itself again.
void kova_server_core_agent_process_agent_exit_notification() {
    // Works on a snapshot, so the registry is not held while connect threads are joined. Each
    // device's connect thread is joined before the disconnect, so a connect in progress finishes
    // before the device is torn down and marked released.
    for (const kova_client_ptr& client : kova_server_core_client_snapshot()) {
        kova_server_core_client_context_join_connect_thread(client->m_target);
        kova_server_core_client_context_disconnect(client->m_target);
        kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_RELEASED);
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_DEVICE, "released serial_number: %s",
                 kova_client_serial(*client).c_str());
    }
}

void kova_server_core_agent_process_analystics_notification(const __KOVA_MESSAGE_HEADER& header, const uint8_t* body) {
    if (!g_context.m_agent_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "AGENT_MANAGER is not valid.");
        return;
    }
    // The size check guarantees message_length is at least the record's size. Because of that, the
    // subtraction below cannot wrap.
    if (!kova_body_fits(header, sizeof(__KOVA_ANALYTICS))) return;
    __KOVA_ANALYTICS record;
    std::memcpy(&record, body, sizeof(record));
    // `length` must fit in the bytes after the fixed record. For example, with a 40-byte body and
    // a 16-byte record, any length up to 24 passes and 25 is refused. When a length is refused, no
    // client receives anything.
    if (record.length > header.message_length - sizeof(record)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "analytics data length %u exceeds the body's %u bytes, refused", record.length,
                 header.message_length);
        return;
    }
    for (const kova_client_ptr& client : kova_server_core_client_snapshot()) {
        // Each client gets its own message. The header and the whole body are copied unchanged, so
        // the agent's analytics reach every device as sent.
        kova_message message(header.message_length);
        std::memcpy(message.data.get(), &header, KOVA_MESSAGE_HEADER_SIZE);
        std::memcpy(message.body(), body, header.message_length);
        // A failed send to one client is logged and does not stop the loop over the others.
        if (KOVA_SEND_CONTROL(client, message, "KOVA_MESSAGE_ID_ANALYTICS send error, ret: %d "))
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "KOVA_MESSAGE_ID_ANALYTICS send success");
    }
}

// ---- requests from the agent

void kova_server_core_agent_send_get_client_info_response(const kova_agent_manager_ptr& manager) {
    // Without a connected agent, nothing is sent and no error is reported. The request simply goes
    // unanswered.
    if (!manager->m_agent_connected) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "agent is not connected");
        return;
    }
    // The message is sized for a client-info body. The builder fills in the header, and the total
    // size is then recomputed from the message_length the builder wrote.
    kova_message message(sizeof(__KOVA_CLIENT_INFO));
    kova_server_agent_build_get_client_info_response(message.data.get());
    message.size = KOVA_MESSAGE_HEADER_SIZE + message.header()->message_length;
    KOVA_SEND_AGENT(manager, message, "resp_agent_get_client_info send failed. error_code: %d ");
}

void kova_server_core_agent_process_get_client_info_request(const kova_agent_manager_ptr& manager) {
    kova_server_core_agent_send_get_client_info_response(manager);
}

void kova_server_core_agent_manager_process_set_client_info_request() {
    KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_GENERAL, "Under Construct");
}

void kova_server_core_agent_manager_process_set_display_request(const __KOVA_MESSAGE_HEADER& header, const uint8_t* body,
                                                                const kova_agent_manager_ptr& manager) {
    if (!kova_body_fits(header, sizeof(__KOVA_AGENT_SET_DISPLAY))) return;
    __KOVA_AGENT_SET_DISPLAY request;
    std::memcpy(&request, body, sizeof(request));
    // Taken before the lookup and held until the response is sent. A display-changed reaction
    // therefore cannot stop or restart this client's capture between the stop and the change
    // below.
    std::unique_lock<std::mutex> lock = reconfig_lock();
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "client_uuid: %s, display_name: %s",
             narrow(request.client_uuid, 128).c_str(), narrow(request.display_name, KOVA_DISPLAY_NAME_UNITS).c_str());
    kova_client_ptr client =
        KOVA_FIND_CONNECTED_CLIENT(request.client_uuid, "connected client_context not found, no need to send notification");
    if (!client) return;
    // The capture is stopped before the display is switched, so no capture thread runs against the
    // previous display while the change is made.
    kova_server_core_proc_manager_stop_capture_thread(client);
    client->m_resume_display.store(false);  // the device starts the chosen display itself
    kova_server_core_connection_manager_change_display(client,
                                                       kova_read_text16(request.display_name, KOVA_DISPLAY_NAME_UNITS));
    kova_server_core_client_send_display_changed_notification(client, true);
    respond_ok(manager, KOVA_MESSAGE_ID_AGENT_SET_DISPLAY, __func__, __LINE__,
               "resp_agent_set_display send failed. error_cocde: %d ");
}

void kova_server_core_agent_manager_process_set_display_scaling_request(const __KOVA_MESSAGE_HEADER& header,
                                                                        const uint8_t* body,
                                                                        const kova_agent_manager_ptr& manager) {
    __KOVA_AGENT_SET_VALUE request;
    if (!read_set_value(header, body, &request)) return;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "client_uuid: %s, display_scaling: %d",
             narrow(request.client_uuid, 128).c_str(), request.value);
    kova_client_ptr client =
        KOVA_FIND_CONNECTED_CLIENT(request.client_uuid, "connected client_ctx not found, no need to send notification");
    if (!client) return;
    // Unlike set-display and set-frame-rate, this path neither takes the reconfiguration lock nor
    // stops the capture. The value is stored as int16_t and then written out through the config
    // manager.
    client->display_scaling = static_cast<int16_t>(request.value);
    kova_server_core_config_manager_set_client_info(client);
    kova_server_core_client_send_displayscaling_analystics_notification(client, request.value);
    respond_ok(manager, KOVA_MESSAGE_ID_AGENT_SET_DISPLAY_SCALING, __func__, __LINE__,
               "resp_agent_set_display_scaling send failed. error_cocde: %d ");
}

void kova_server_core_agent_manager_process_set_frame_rate_request(const __KOVA_MESSAGE_HEADER& header,
                                                                   const uint8_t* body,
                                                                   const kova_agent_manager_ptr& manager) {
    __KOVA_AGENT_SET_VALUE request;
    if (!read_set_value(header, body, &request)) return;
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "client_uuid: %s, frame_rate: %d",
             narrow(request.client_uuid, 128).c_str(), request.value);
    // 0 has no interval at all, and the pacing cannot keep rates past 240.
    if (request.value < KOVA_AGENT_FRAME_RATE_MIN || request.value > KOVA_AGENT_FRAME_RATE_MAX) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "frame_rate: %u is not in %u..%u, refused",
                 request.value, KOVA_AGENT_FRAME_RATE_MIN, KOVA_AGENT_FRAME_RATE_MAX);
        return;
    }
    std::unique_lock<std::mutex> lock = reconfig_lock();
    kova_client_ptr client =
        KOVA_FIND_CONNECTED_CLIENT(request.client_uuid, "connected client_context not found, no need to send notification");
    if (!client) return;
    kova_server_core_proc_manager_stop_capture_thread(client);
    client->m_resume_display.store(false);  // the device starts its display again itself
    client->m_frame_rate = request.value;
    // Both intervals come from the integer division. For example, 60 fps gives 16 ms and 16000 us,
    // because the microsecond value is built from the already-truncated milliseconds.
    client->m_frame_interval_ms = 1000 / request.value;
    client->m_frame_interval_us = (1000 / request.value) * 1000;
    // Rate and intervals are all set before being persisted and reported, so the config, the
    // analytics notification and the display-changed notification see one consistent value.
    kova_server_core_config_manager_set_client_info(client);
    kova_server_core_client_send_framerate_analystics_notification(client, request.value);
    kova_server_core_client_send_display_changed_notification(client, false);
    // The agent knows this answer by the set-display id.
    respond_ok(manager, KOVA_MESSAGE_ID_AGENT_SET_DISPLAY, __func__, __LINE__,
               "resp_agent_set_frame_rate send failed. error_cocde: %d ");
}

}  // namespace

int kova_server_core_agent_manager_init() {
    // The request dispatcher and the notification dispatcher are handed over as a pair. The result
    // of kova_server_core_agent_channel_init is returned as is.
    return kova_server_core_agent_channel_init(
        {kova_server_core_agent_process_request_message, kova_server_core_agent_process_notification_message});
}

// ---- dispatchers

void kova_server_core_agent_process_request_message(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                    const kova_agent_manager_ptr& manager) {
    // Each case returns straight away. An unknown id is only logged: the agent gets no error
    // response.
    switch (header.message_id) {
        case KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO: return kova_server_core_agent_process_get_client_info_request(manager);
        case KOVA_MESSAGE_ID_AGENT_SET_CLIENT_INFO: return kova_server_core_agent_manager_process_set_client_info_request();
        case KOVA_MESSAGE_ID_AGENT_SET_DISPLAY:
            return kova_server_core_agent_manager_process_set_display_request(header, body, manager);
        case KOVA_MESSAGE_ID_AGENT_SET_DISPLAY_SCALING:
            return kova_server_core_agent_manager_process_set_display_scaling_request(header, body, manager);
        case KOVA_MESSAGE_ID_AGENT_SET_FRAME_RATE:
            return kova_server_core_agent_manager_process_set_frame_rate_request(header, body, manager);
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "unknown message id : %d", header.message_id);
    }
}

void kova_server_core_agent_process_notification_message(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                         const kova_agent_manager_ptr& manager) {
    switch (header.message_id) {
        case KOVA_MESSAGE_ID_ANALYTICS: return kova_server_core_agent_process_analystics_notification(header, body);
        case KOVA_MESSAGE_ID_AGENT_START:
            // The agent state is recorded before the handler runs. It stays ONLINE even if amds
            // never comes up or no device connects.
            manager->m_agent_state = KOVA_AGENT_STATE_ONLINE;
            return kova_server_core_agent_process_agent_start_notification();
        case KOVA_MESSAGE_ID_AGENT_EXIT:
            // Recorded before the devices are released, so the state already reads OFFLINE while
            // the release loop runs.
            manager->m_agent_state = KOVA_AGENT_STATE_OFFLINE;
            return kova_server_core_agent_process_agent_exit_notification();
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "unknown message id : %d", header.message_id);
    }
}
