// The core's requests to the display helper and its one notification to it.
#include <cstring>

#include "kova_logger.h"
#include "kova_server_core_proc_manager.h"
#include "server_header.h"

namespace {

// A request message: header (type 0, the next sequence number, status 0) and body.
kova_message build_request(const kova_proc_manager_ptr& proc_manager, uint16_t id, const void* body, uint32_t length) {
    kova_message request(length);
    kova_server_core_set_request_message_header(request.header(), id, length);
    // fetch_add hands out the value before the increment, so two requests built at the same time
    // get different sequence numbers (for example 7 and 8), and a response can be matched to its
    // request by that number.
    request.header()->message_seqnum = proc_manager->m_request_seqnum.fetch_add(1);
    // The copy is skipped for an empty body, so the null body of the display list request never
    // reaches memcpy.
    if (length) std::memcpy(request.body(), body, length);
    return request;
}

// Sends the request and waits for its response: the response's status, with
// its first `result_size` body bytes copied into `result` when it is 0; 1
// when no response came or a successful one is too short to hold the result.
uint16_t request(const kova_proc_manager_ptr& proc_manager, uint16_t id, const void* body, uint32_t length,
                 void* result, size_t result_size) {
    kova_message message = build_request(proc_manager, id, body, length);
    std::unique_ptr<kova_message> response;
    if (!kova_server_core_proc_manager_write_and_read(proc_manager, message, &response)) return KOVA_PROC_NO_RESPONSE;
    __KOVA_MESSAGE_RESP_HEADER header;
    // The header is copied out of the received buffer instead of being read in place, so nothing
    // depends on how those bytes are aligned.
    std::memcpy(&header, response->data.get(), sizeof(header));
    // Only the low 16 bits of message_status become the returned status.
    uint16_t status = static_cast<uint16_t>(header.message_status & 0xFFFF);
    // A non-zero status comes back with `result` untouched. A `result_size` of 0 means the caller
    // wants only the status, as the topology and display settings requests do.
    if (status != 0 || result_size == 0) return status;
    // The declared length must cover the whole result structure. For example, a 40-byte reply to a
    // request expecting 64 bytes is refused, and `result` keeps whatever it held before.
    if (header.message_length < result_size) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "message_id: %d, message_length: %u shorter than the %zu bytes expected, refused", header.message_id,
                 header.message_length, result_size);
        return KOVA_PROC_NO_RESPONSE;
    }
    std::memcpy(result, response->body(), result_size);
    return status;
}

// Builds the fixed-size body that carries the display name as 16-bit text. The write is bounded by
// the array's capacity in 16-bit units.
__KOVA_REQ_DISPLAY_NAME name_body(const std::u16string& display_name) {
    __KOVA_REQ_DISPLAY_NAME body;
    kova_write_text16(body.display_name, KOVA_TEXT16_UNITS(body.display_name), display_name);
    return body;
}

}  // namespace

uint16_t kova_server_core_proc_manager_get_display_info(const kova_proc_manager_ptr& proc_manager,
                                                        const std::u16string& display_name, __KOVA_DISPLAY_INFO* info) {
    // Without a manager this request reports KOVA_PROC_NO_RESPONSE, the same value as a request
    // that got no reply.
    if (!proc_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "proc_manager == NULL");
        return KOVA_PROC_NO_RESPONSE;
    }
    __KOVA_REQ_DISPLAY_NAME body = name_body(display_name);
    // `info` is filled only when the helper answers with status 0 and a body at least as large as
    // __KOVA_DISPLAY_INFO.
    return request(proc_manager, KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, &body, sizeof(body), info, sizeof(*info));
}

uint16_t kova_server_core_proc_manager_get_display_list(const kova_proc_manager_ptr& proc_manager,
                                                        __KOVA_DISPLAY_LIST* list) {
    // A missing manager is reported here as KOVA_PROC_NO_MANAGER, unlike in get_display_info and
    // set_topology_mode.
    if (!proc_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "proc_manager == NULL");
        return KOVA_PROC_NO_MANAGER;
    }
    // The request has no body; the whole __KOVA_DISPLAY_LIST is copied from the reply on success.
    return request(proc_manager, KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST, nullptr, 0, list, sizeof(*list));
}

uint16_t kova_server_core_proc_manager_set_topology_mode(const kova_proc_manager_ptr& proc_manager, uint8_t mode) {
    if (!proc_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "proc_manager == NULL");
        return KOVA_PROC_NO_RESPONSE;
    }
    // The mode travels as a one-byte body, and only the status of the reply matters.
    return request(proc_manager, KOVA_MESSAGE_ID_PROC_SET_TOPOLOGY_MODE, &mode, sizeof(mode), nullptr, 0);
}

uint16_t kova_server_core_proc_manager_change_display_settings_sync(const kova_proc_manager_ptr& proc_manager,
                                                                    const std::u16string& display_name, int width,
                                                                    int height) {
    if (!proc_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "proc_manager == NULL");
        return KOVA_PROC_NO_MANAGER;
    }
    __KOVA_REQ_CHANGE_DISPLAY_SETTINGS body;
    kova_write_text16(body.display_name, KOVA_TEXT16_UNITS(body.display_name), display_name);
    // Width and height are passed on as given; nothing here checks their range.
    body.width = width;
    body.height = height;
    return request(proc_manager, KOVA_MESSAGE_ID_DISPLAY_CHANGE_DISPLAY_SETTINGS, &body, sizeof(body), nullptr, 0);
}

// The notification is sent only while the global manager's link is in the connected state. It
// takes no sequence number and waits for no reply, so a send failure is only logged.
void kova_server_core_proc_manager_send_set_display_mapping_notification(const std::u16string& display_name) {
    // A local copy of the global handle is taken, so the state check and the write below act on
    // the same manager.
    kova_proc_manager_ptr proc_manager = g_context.m_proc_manager;
    if (!proc_manager || proc_manager->m_proc_state != KOVA_PROC_STATE_CONNECTED) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "proc not ready");
        return;
    }
    __KOVA_REQ_DISPLAY_NAME body = name_body(display_name);
    kova_message message(sizeof(body));
    kova_server_core_set_notification_message_header(message.header(), KOVA_MESSAGE_ID_PROC_SET_DISPLAY_MAPPING,
                                                     sizeof(body));
    std::memcpy(message.body(), &body, sizeof(body));
    // The buffer is moved into the asynchronous write, so `message.data` must not be used after
    // this call.
    int result = kova_server_core_proc_manager_async_write(proc_manager, std::move(message.data), message.size);
    if (result != 0)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                 "noti_set_display_mapping send failed. error_cocde: %d ", result);
}
