// The agent channel's catalogue: message ids and the packed little-endian
// records both ends build and parse. Display list, client information and
// analytics share their layouts with the device channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova_server_core_device_protocol.h"

enum : uint16_t {
    KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS = 200,
    KOVA_MESSAGE_ID_AGENT_START = 201,
    KOVA_MESSAGE_ID_AGENT_EXIT = 202,
    KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO = 203,
    KOVA_MESSAGE_ID_AGENT_SET_CLIENT_INFO = 204,
    KOVA_MESSAGE_ID_AGENT_AMDS_STATE = 205,
    KOVA_MESSAGE_ID_AGENT_SET_DISPLAY = 206,
    KOVA_MESSAGE_ID_AGENT_SET_DISPLAY_SCALING = 207,
    KOVA_MESSAGE_ID_AGENT_SET_FRAME_RATE = 208,
};

// Sent by the agent only, with no data.
constexpr uint16_t KOVA_ANALYTICS_ACTION_FAQ_CLICKED = 3;

// Statuses of the get-client-info response.
enum : uint32_t {
    KOVA_AGENT_CLIENT_LIST_EMPTY = 8,
    KOVA_AGENT_NO_CONNECTED_CLIENT = 9,
};

enum __KOVA_CLIENT_CONNECT_STATUS : uint16_t {
    KOVA_AGENT_CONNECT_STATUS_NONE = 0,
    KOVA_AGENT_CONNECT_STATUS_CONNECTED = 1,
    KOVA_AGENT_CONNECT_STATUS_DISCONNECTED = 2,
};

// Frame rates the capture pacing can honour; others are refused.
constexpr uint16_t KOVA_AGENT_FRAME_RATE_MIN = 3;
constexpr uint16_t KOVA_AGENT_FRAME_RATE_MAX = 240;
// Display scaling modes a device understands.
constexpr uint16_t KOVA_AGENT_DISPLAY_SCALING_MAX = 2;

#pragma pack(push, 1)

// Connect status, header included: 800 bytes.
struct __KOVA_NOTI_AGENT_CONNECT_STATUS {
    __KOVA_MESSAGE_HEADER header;
    uint16_t connect_status;
    __KOVA_CLIENT_INFO client_info;  // all zero with status 0
    uint16_t display_scaling;
    uint16_t frame_rate;
};

struct __KOVA_NOTI_AMDS_STATE {
    __KOVA_MESSAGE_HEADER header;
    uint16_t amds_state;
};

// Body of a set-display request.
struct __KOVA_AGENT_SET_DISPLAY {
    char16_t client_uuid[128];
    char16_t display_name[KOVA_DISPLAY_NAME_UNITS];
};

// Body of the set-display-scaling and set-frame-rate requests.
struct __KOVA_AGENT_SET_VALUE {
    char16_t client_uuid[128];
    uint16_t value;
};

#pragma pack(pop)

static_assert(sizeof(__KOVA_NOTI_AGENT_CONNECT_STATUS) == 800, "connect status notification");
static_assert(offsetof(__KOVA_NOTI_AGENT_CONNECT_STATUS, client_info) == 22, "client information offset");
static_assert(offsetof(__KOVA_NOTI_AGENT_CONNECT_STATUS, display_scaling) == 796, "display scaling offset");
static_assert(offsetof(__KOVA_NOTI_AGENT_CONNECT_STATUS, frame_rate) == 798, "frame rate offset");
static_assert(sizeof(__KOVA_NOTI_AMDS_STATE) == 22, "amds state notification");
static_assert(sizeof(__KOVA_AGENT_SET_DISPLAY) == 768, "set-display body");
static_assert(sizeof(__KOVA_AGENT_SET_VALUE) == 258, "set-value body");

constexpr size_t KOVA_AGENT_CONNECT_STATUS_BODY_SIZE = sizeof(__KOVA_NOTI_AGENT_CONNECT_STATUS) - KOVA_MESSAGE_HEADER_SIZE;
static_assert(KOVA_AGENT_CONNECT_STATUS_BODY_SIZE == 780, "connect status body");
