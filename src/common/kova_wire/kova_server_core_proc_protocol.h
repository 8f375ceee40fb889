// The proc channel between the server core and the display helper: message
// ids, the helper's status codes and the request bodies, shared by both ends.
// Every message has the 20-byte header of kova_server_core_message.h.
//
// Name-carrying request bodies (offsets in the body; add 20 for the message):
//
//   0                       512          516        518 / 520
//   +-----------------------+------------+----------+----------
//   | display name, 256     | filemap id | frame    |            317 start capture
//   | UTF-16 units,         | u32        | rate i16 |
//   | NUL-padded            +------------+----------+----------
//   |                       | width i32  | height i32          | 320 display settings
//   +-----------------------+------------+---------------------+
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova_server_core_device_protocol.h"

enum __KOVA_PROC_MESSAGE_ID : uint16_t {
    KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED = 300,
    KOVA_MESSAGE_ID_PROC_SET_DISPLAY_MAPPING = 301,
    KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED = 302,
    KOVA_MESSAGE_ID_PROC_SESSION_STATE_CHANGED = 303,
    KOVA_MESSAGE_ID_PROC_POWER_STATE_CHANGED = 304,
    KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO = 310,
    KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST = 311,
    KOVA_MESSAGE_ID_PROC_GET_DISPLAY_BUFFER = 314,
    KOVA_MESSAGE_ID_PROC_START_CAPTURE = 317,
    KOVA_MESSAGE_ID_PROC_STOP_CAPTURE = 318,
    KOVA_MESSAGE_ID_PROC_SET_TOPOLOGY_MODE = 319,
    KOVA_MESSAGE_ID_DISPLAY_CHANGE_DISPLAY_SETTINGS = 320,
};

// Statuses of the helper's responses besides the producer's own results
// (0, 1, 101, 106).
enum : uint32_t {
    KOVA_PROC_STATUS_OK = 0,
    KOVA_PROC_STATUS_FAILED = 1,              // no producer, no display started, or the producer failed
    KOVA_PROC_STATUS_DISPLAY_NOT_FOUND = 9,   // 310: no display of that name
    KOVA_PROC_STATUS_FILEMAP_NOT_FOUND = 12,  // 314: no capture with that display name and filemap id
    KOVA_PROC_STATUS_REQUEST_TOO_SHORT = 13,  // the body is shorter than the request's fixed size
    KOVA_PROC_STATUS_LIST_FAILED = 18,        // 311: the list could not be built
};

// USB events of message 302.
enum : uint32_t {
    KOVA_PROC_USB_DEVICE_ADDED = 0x8000,
    KOVA_PROC_USB_DEVICE_REMOVED = 0x8004,
};

// Bodies larger than this are not requests of this channel: the helper closes the connection.
constexpr uint32_t KOVA_PROC_MAX_BODY_LENGTH = 1024 * 1024;

#pragma pack(push, 1)
struct __KOVA_REQ_DISPLAY_NAME {
    char16_t display_name[KOVA_DISPLAY_NAME_UNITS];
};

struct __KOVA_REQ_GET_DISPLAY_BUFFER {
    char16_t display_name[KOVA_DISPLAY_NAME_UNITS];
    uint32_t filemap_id;
};

struct __KOVA_REQ_START_CAPTURE {
    char16_t display_name[KOVA_DISPLAY_NAME_UNITS];
    uint32_t filemap_id;
    int16_t frame_rate;
};

struct __KOVA_REQ_STOP_CAPTURE {
    char16_t display_name[KOVA_DISPLAY_NAME_UNITS];
    uint32_t filemap_id;
};

struct __KOVA_REQ_CHANGE_DISPLAY_SETTINGS {
    char16_t display_name[KOVA_DISPLAY_NAME_UNITS];
    int32_t width;
    int32_t height;
};
#pragma pack(pop)

static_assert(sizeof(__KOVA_REQ_DISPLAY_NAME) == 512, "display-name request");
static_assert(sizeof(__KOVA_REQ_GET_DISPLAY_BUFFER) == 516, "display-buffer request");
static_assert(sizeof(__KOVA_REQ_START_CAPTURE) == 518, "start-capture request");
static_assert(sizeof(__KOVA_REQ_STOP_CAPTURE) == 516, "stop-capture request");
static_assert(sizeof(__KOVA_REQ_CHANGE_DISPLAY_SETTINGS) == 520, "display-settings request");
static_assert(offsetof(__KOVA_REQ_START_CAPTURE, frame_rate) + KOVA_MESSAGE_HEADER_SIZE == 536, "frame rate offset");
