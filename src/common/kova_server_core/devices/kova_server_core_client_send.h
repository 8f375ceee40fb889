// Building device messages and sending them whole on a client's sockets.
#pragma once

#include <cstdint>

#include "kova_server_core_client.h"

// A body too short for its record is refused with a log line: its tail would
// be stale bytes of an earlier message.
bool kova_body_fits(const __KOVA_MESSAGE_HEADER& header, size_t record_size);

kova_message kova_response_message(uint16_t id, uint32_t status, size_t body_length);
kova_message kova_notification_message(uint16_t id, size_t body_length);

// Hands the message to the socket's write queue; when the send cannot start,
// logs `failure` (a format taking the result) as the calling function and
// the message is released. True when the send started.
bool kova_client_send(const kova_client_ptr& client, KOVA_SOCKET& socket, kova_message& message, const char* function,
                      uint32_t line, const char* failure);

#define KOVA_SEND_CONTROL(client, message, failure) \
    kova_client_send((client), *(client)->m_target.m_client_socket.m_control_socket, (message), __func__, __LINE__, (failure))
