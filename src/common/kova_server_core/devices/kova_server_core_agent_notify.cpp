// What the server tells the agent about the devices.
#include "kova_server_core_agent_notify.h"

#include <cstring>
#include <functional>
#include <vector>

#include "kova_logger.h"
#include "kova_server_core_client.h"
#include "kova_server_core_client_send.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_registry.h"

namespace {

// Calls `visit` for each connect-complete client, outside the registry lock.
void for_each_connected_client(const std::function<void(const kova_client_ptr&)>& visit) {
    // A local copy keeps the manager alive for the walk even if the global pointer is replaced
    // meanwhile.
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    if (manager) manager->m_clients.for_each_in_state({KOVA_CLIENT_STATE_CONNECT_COMPLETE}, visit);
}

// The checks shared by the notifications about the registry as a whole.
kova_agent_manager_ptr online_agent() {
    // Each failure is logged and gives null: a missing agent manager as critical, an agent not
    // online only as a trace, and a missing connection manager as an error, since the callers walk
    // its clients.
    kova_agent_manager_ptr manager = g_context.m_agent_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_GENERAL, "agent_mgr is not valid");
        return nullptr;
    }
    uint16_t state = manager->m_agent_state;
    if (state != KOVA_AGENT_STATE_ONLINE) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "agent_state: %d (%s), agent is not connected", state,
                 kova_server_core_agent_manager_agent_state_to_string(state));
        return nullptr;
    }
    if (!g_context.m_connection_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "conn_mgr is not vaild");
        return nullptr;
    }
    return manager;
}

// Starts from the common builder, then takes display_scaling and frame_rate from the client
// itself, so the record matches what the client runs at.
void fill_connect_status(const kova_client_ptr& client, uint16_t status, __KOVA_NOTI_AGENT_CONNECT_STATUS* record) {
    kova_server_agent_build_connect_status_notification(&client->m_client_info, status, record);
    record->display_scaling = static_cast<uint16_t>(client->display_scaling);
    record->frame_rate = client->m_frame_rate;
}

kova_message connect_status_message(const __KOVA_NOTI_AGENT_CONNECT_STATUS& record) {
    kova_message message(KOVA_AGENT_CONNECT_STATUS_BODY_SIZE);
    // The whole record, header included, is copied to the start of the message buffer.
    std::memcpy(message.data.get(), &record, sizeof(record));
    return message;
}

}  // namespace

// ---- builders

void kova_server_agent_build_connect_status_notification(const __KOVA_CLIENT_INFO* client_info, uint16_t status,
                                                         __KOVA_NOTI_AGENT_CONNECT_STATUS* notification) {
    // Zeroing first leaves every field not set below at zero, including client_info when none is
    // given, as for the status-NONE record sent when no client is connected.
    std::memset(notification, 0, sizeof(*notification));
    kova_server_core_set_notification_message_header(&notification->header, KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS,
                                                     static_cast<uint32_t>(KOVA_AGENT_CONNECT_STATUS_BODY_SIZE));
    notification->connect_status = status;
    if (client_info) std::memcpy(&notification->client_info, client_info, sizeof(*client_info));
}

void kova_server_agent_build_amds_state_notification(__KOVA_NOTI_AMDS_STATE* notification, uint16_t state) {
    std::memset(notification, 0, sizeof(*notification));
    // The body length is one uint16_t: the amds_state field alone.
    kova_server_core_set_notification_message_header(&notification->header, KOVA_MESSAGE_ID_AGENT_AMDS_STATE,
                                                     sizeof(uint16_t));
    notification->amds_state = state;
}

uint32_t kova_server_agent_get_client_info_from_client_list(__KOVA_CLIENT_INFO* client_info, int16_t client_state) {
    // Works on a snapshot, so the registry lock is not held while each client's state is read. The
    // first client in the asked state wins.
    std::vector<kova_client_ptr> clients = kova_server_core_client_snapshot();
    if (clients.empty()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "has zero client list");
        return KOVA_AGENT_CLIENT_LIST_EMPTY;
    }
    for (const kova_client_ptr& client : clients) {
        if (kova_server_core_client_get_client_state(client->m_target) != client_state) continue;
        std::memcpy(client_info, &client->m_client_info, sizeof(*client_info));
        return KOVA_ERROR_NONE;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "has no connect completed client");
    return KOVA_AGENT_NO_CONNECTED_CLIENT;
}

void kova_server_agent_build_get_client_info_response(uint8_t* response) {
    __KOVA_CLIENT_INFO info = {};
    // Only a connect-complete client is looked for. On success its info is copied after the
    // header; on failure the body is left as it was and message_length stays 0, with the status
    // giving the reason. The header is written last, at offset 0.
    uint32_t status = kova_server_agent_get_client_info_from_client_list(&info, KOVA_CLIENT_STATE_CONNECT_COMPLETE);
    uint32_t length = 0;
    if (status == KOVA_ERROR_NONE) {
        length = sizeof(info);
        std::memcpy(response + KOVA_MESSAGE_HEADER_SIZE, &info, sizeof(info));
    } else {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "fail to fill get_client_info_response body");
    }
    __KOVA_MESSAGE_RESP_HEADER header = {};
    kova_server_core_set_response_message_header(&header, KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO, length, status);
    std::memcpy(response, &header, sizeof(header));
}

// ---- notifications to the agent

int kova_server_core_agent_send_connect_status_notification(const kova_client_ptr& client, uint16_t status,
                                                            const kova_agent_manager_ptr& agent_manager) {
    // A null manager is logged as a warning and an unconnected agent only as a trace. Both return
    // -1; otherwise the send's own result is returned.
    if (!agent_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "agent manager == null");
        return -1;
    }
    // Checks m_agent_connected, not the online state that the registry-wide notifications require.
    if (!agent_manager->m_agent_connected) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "agent is not connected (connect_status: %u)", status);
        return -1;
    }
    __KOVA_NOTI_AGENT_CONNECT_STATUS record;
    fill_connect_status(client, status, &record);
    int result = kova_server_core_agent_async_send(agent_manager, connect_status_message(record));
    if (result != 0)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "noti_agent_connect_status send failed. error_code: %d ", result);
    return result;
}

void kova_server_core_agent_manager_send_connect_status_notification() {
    kova_agent_manager_ptr manager = online_agent();
    if (!manager) return;
    __KOVA_NOTI_AGENT_CONNECT_STATUS record;
    // The record starts as status NONE with no client info. Each connect-complete client
    // overwrites it as CONNECTED, so with no such client the NONE record is sent, and with two the
    // last one visited is sent.
    kova_server_agent_build_connect_status_notification(nullptr, KOVA_AGENT_CONNECT_STATUS_NONE, &record);
    for_each_connected_client([&record](const kova_client_ptr& client) {
        fill_connect_status(client, KOVA_AGENT_CONNECT_STATUS_CONNECTED, &record);
    });
    kova_message message = connect_status_message(record);
    KOVA_SEND_AGENT(manager, message, "noti_agent_connect_status send failed. error_code: %d ");
}

void kova_server_core_agent_manager_send_display_changed_notification() {
    kova_agent_manager_ptr manager = online_agent();
    if (!manager) return;
    kova_message message = kova_notification_message(KOVA_MESSAGE_ID_DISPLAY_CHANGED, sizeof(__KOVA_DISPLAY_LIST));
    bool found = false;
    // Each visited client overwrites the same body, so the last connect-complete client's list is
    // sent. found keeps the message from going out when no client was visited.
    for_each_connected_client([&message, &found](const kova_client_ptr& client) {
        __KOVA_DISPLAY_LIST list;
        kova_server_core_connection_manager_update_display_list(client, &list, true);
        std::memcpy(message.body(), &list, sizeof(list));
        found = true;
    });
    if (!found) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL,
                 "client not found, do not send display changed notification");
        return;
    }
    KOVA_SEND_AGENT(manager, message, "noti_display_changed send failed. error_code: %d ");
}

void kova_server_core_agent_send_amds_state_notification(__KOVA_AMDS_STATE state) {
    // Unlike the registry-wide notifications, this needs only a connected agent, not an online
    // one, and no connection manager.
    kova_agent_manager_ptr manager = g_context.m_agent_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_GENERAL, "invalid agent manager");
        return;
    }
    if (!manager->m_agent_connected) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "agent is not connected");
        return;
    }
    kova_message message(sizeof(uint16_t));
    __KOVA_NOTI_AMDS_STATE record;
    // The record is built in full first, then copied over the message buffer.
    kova_server_agent_build_amds_state_notification(&record, state);
    std::memcpy(message.data.get(), &record, sizeof(record));
    KOVA_SEND_AGENT(manager, message, "noti_amds_state send failed. error_code: %d ");
}
