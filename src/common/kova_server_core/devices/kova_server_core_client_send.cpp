/*
 * Builds device messages whose header length matches the body they were sized with, starts sends
 * on a client's socket and logs failures at the caller's location, and checks received headers
 * against the record they must hold.
 */
#include "kova_server_core_client_send.h"

#include "kova_logger.h"

kova_message kova_response_message(uint16_t id, uint32_t status, size_t body_length) {
    kova_message message(body_length);
    // The header's length is the same body_length that sized the message, narrowed to 32 bits.
    kova_server_core_set_response_message_header(message.resp_header(), id, static_cast<uint32_t>(body_length), status);
    return message;
}

kova_message kova_notification_message(uint16_t id, size_t body_length) {
    kova_message message(body_length);
    kova_server_core_set_notification_message_header(message.header(), id, static_cast<uint32_t>(body_length));
    return message;
}

bool kova_client_send(const kova_client_ptr& client, KOVA_SOCKET& socket, kova_message& message, const char* function,
                      uint32_t line, const char* failure) {
    // Any nonzero result means the send did not start; it is passed into the failure format.
    int result = kova_server_core_socket_async_send(client, socket, message.data, message.size);
    if (result == 0) return true;
    // A removed client's sockets are closed on purpose: nothing is wrong.
    CVDebugPrint(kova_client_removed(*client) ? KOVA_DEBUG_LEVEL_TRACE : KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, function, line,
                 failure, result);
    return false;
}

bool kova_body_fits(const __KOVA_MESSAGE_HEADER& header, size_t record_size) {
    // An equal length passes: a 16-byte record fits a 16-byte body, while 15 is refused.
    if (header.message_length >= record_size) return true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
             "message_id: %d, message_length: %u is shorter than its %zu-byte record, refused", header.message_id,
             header.message_length, record_size);
    return false;
}
