// The device channel's catalogue: message ids, status codes and the packed
// little-endian records that the bodies carry. Display list, display record
// and client information travel on the agent and proc channels too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "kova_server_core_message.h"

// The values are wire ids and must match the other end; 11, 15 to 19, 22 and 23 have no name here.
enum __KOVA_MESSAGE_ID : uint16_t {
    KOVA_MESSAGE_ID_CONNECT_PORT = 1,
    KOVA_MESSAGE_ID_SET_CLIENT_INFO = 2,
    KOVA_MESSAGE_ID_SET_STYLUS_INFO = 3,
    KOVA_MESSAGE_ID_GET_STYLUS_BOUNDARY_INFO = 4,
    KOVA_MESSAGE_ID_GET_TOUCH_BOUNDARY_INFO = 5,
    KOVA_MESSAGE_ID_GET_DISPLAY_LIST = 6,
    KOVA_MESSAGE_ID_START_DISPLAY = 7,
    KOVA_MESSAGE_ID_KEEP_ALIVE = 8,
    KOVA_MESSAGE_ID_CONNECT_COMPLETE = 9,
    KOVA_MESSAGE_ID_DISPLAY_CHANGED = 10,
    KOVA_MESSAGE_ID_TIMING_INFO = 12,
    KOVA_MESSAGE_ID_SERVER_ENV_INFO = 13,
    KOVA_MESSAGE_ID_ANALYTICS = 14,
    KOVA_MESSAGE_ID_GET_ENCODE_MODE = 20,
    KOVA_MESSAGE_ID_SET_ENCODE_MODE = 21,
    KOVA_MESSAGE_ID_STOP_DISPLAY = 24,
    KOVA_MESSAGE_ID_GET_VIRTUAL_DISPLAY = 25,
    KOVA_MESSAGE_ID_SET_VIRTUAL_DISPLAY = 26,
    KOVA_MESSAGE_ID_KEY_EXCHANGE = 27,
    KOVA_MESSAGE_ID_STYLUS_EVENT = 100,
    KOVA_MESSAGE_ID_TOUCH_EVENT = 101,
    KOVA_MESSAGE_ID_FRAME_DATA = 102,
    KOVA_MESSAGE_ID_KEYBOARD_EVENT = 103,
};

// Response status codes (the last header field of a response).
enum : uint32_t {
    // Zero reports success; any other value names why a request was refused.
    KOVA_ERROR_NONE = 0,
    KOVA_ERROR_DISPLAY_INFO_UNAVAILABLE = 1,  // start-display: no answer from the helper or no producer
    KOVA_ERROR_DISPLAY_NOT_FOUND = 9,         // start-display: the helper knows no display of that name
    KOVA_ERROR_MESSAGE_VER_MOBILE_LOW = 11,
    KOVA_ERROR_MESSAGE_VER_MOBILE_HIGH = 12,
    KOVA_ERROR_OTHER_CLIENT_CONNECTED = 31,
    KOVA_ERROR_CODEC_CONTEXT = 108,
    KOVA_ERROR_KEY_GENERATED = 1001,
};

enum __KOVA_CLIENT_APP_TYPE : uint16_t {
    KOVA_CLIENT_APP_TYPE_SLATEWORK = 1,  // pen display app
    KOVA_CLIENT_APP_TYPE_TANDRI = 2,     // second-monitor app
};

enum __KOVA_ANALYTICS_ACTION : uint16_t {
    KOVA_ANALYTICS_ACTION_FRAME_RATE = 1,
    KOVA_ANALYTICS_ACTION_DISPLAY_SCALING = 2,
};

// Counted in char16_t units, so each display-name field is 512 bytes; it also sizes the agent's
// set-display body, and the size asserts below catch a change.
constexpr size_t KOVA_DISPLAY_NAME_UNITS = 256;
// Capacity of the display array: the list always carries ten records whatever display_info_count
// says, which keeps it at 12425 bytes.
constexpr size_t KOVA_DISPLAY_LIST_MAX = 10;
constexpr uint32_t KOVA_SERVER_PLATFORM_LINUX = 2;

#pragma pack(push, 1)

struct __KOVA_CONNECT_PORT {
    uint32_t address;
    uint32_t connect_type;
    uint32_t port;
};

// 774 bytes: 2 for the app type, 256 for the uuid, 4 for the name length and 512 for the name; in
// the agent's connect-status notification it starts at offset 22, after the 20-byte header and the
// 2-byte status.
struct __KOVA_CLIENT_INFO {
    uint16_t client_app_type;
    char16_t client_uuid[128];
    uint32_t client_name_length;
    char16_t client_name[256];
};

// 532 bytes: 8 + 1 + 2 + 256 + 4 + 256 + 4 + 1; the names are 8-bit with separate length fields.
struct __KOVA_STYLUS_INFO {
    double max_pressure;
    uint8_t attribute;
    uint16_t reserved;
    char manufacture_name[256];
    uint32_t manufacture_name_length;
    char name[256];
    uint32_t name_length;
    uint8_t reserved2;
};

// Seven 32-bit fields, 28 bytes, so five entries take 140 bytes of the display record.
struct __KOVA_DISPLAY_RESOLUTION {
    uint32_t current;
    uint32_t reserved1[2];
    uint32_t width;
    uint32_t height;
    uint32_t reserved2[2];
};

// The 2-byte rotation shifts every later field: aw sits at 22 and display_name at 46 (five 4-byte
// fields, 2, five more, then the 4-byte length), so most of the record is unaligned and must be
// copied out byte-wise.
struct __KOVA_DISPLAY_INFO {
    int32_t px;
    int32_t py;
    int32_t width;
    int32_t height;
    int32_t pixelbytes;
    int16_t rotation;
    int32_t aw;
    int32_t ah;
    int32_t sw;
    int32_t sh;
    int32_t primary;
    uint32_t display_name_length;
    // 512 bytes from 46 up to 558; then the description length and 512 bytes of description bring
    // selected to 1074.
    char16_t display_name[KOVA_DISPLAY_NAME_UNITS];
    uint32_t display_desc_length;
    char16_t display_desc[256];
    int32_t selected;
    int32_t virtual_display;
    uint8_t reserved[8];
    uint32_t resolution_count;
    // Starts at 1094 after selected, virtual_display, reserved and the count (4 + 4 + 8 + 4 past
    // 1074); 140 bytes later display_id and the scale factor end the record at 1242.
    __KOVA_DISPLAY_RESOLUTION resolutions[5];
    uint32_t display_id;
    float backing_scale_factor;
};

// A 5-byte prefix puts record n at offset 5 + 1242 × n, so none of the records is aligned: 5 + 10
// × 1242 = 12425.
struct __KOVA_DISPLAY_LIST {
    int16_t display_state;
    int8_t topology_mode;
    uint8_t topology_path_count;
    uint8_t display_info_count;
    __KOVA_DISPLAY_INFO display_info[KOVA_DISPLAY_LIST_MAX];
};

struct __KOVA_VIRTUAL_DISPLAY_RESOLUTION {
    uint32_t width;
    uint32_t height;
    uint32_t preferred;
};

// 9 reserved bytes then ten 12-byte entries: 129 bytes.
struct __KOVA_VIRTUAL_DISPLAY {
    uint8_t reserved[9];
    __KOVA_VIRTUAL_DISPLAY_RESOLUTION resolutions[10];
};

struct __KOVA_KEY_EXCHANGE {
    uint32_t key;
    uint16_t client_app_type;
};

struct __KOVA_START_DISPLAY_REQUEST {
    char16_t display_name[KOVA_DISPLAY_NAME_UNITS];
};

// Followed by codec_config_length bytes of the encoder's extradata.
struct __KOVA_START_DISPLAY_RESPONSE {
    uint32_t codec_config_length;
};

struct __KOVA_TIMING_INFO {
    uint32_t timing_1;
    uint32_t timing_2;
    uint32_t spt;
    uint32_t dpt;
};

// Followed by `length` bytes of data.
struct __KOVA_ANALYTICS {
    uint16_t action;
    uint32_t length;
};

// 976 bytes of fixed fields; each text is followed by its length, and the offsets asserted below
// follow from 256 + 4 bytes for os, 170 + 4 for language and 128 + 4 for version.
struct __KOVA_SERVER_ENV_INFO {
    char16_t os[128];
    uint32_t os_length;
    char16_t language[85];
    uint32_t language_length;
    char16_t version[64];
    uint32_t version_length;
    char16_t cpu[128];
    uint32_t cpu_length;
    char16_t memory[32];
    uint32_t memory_length;
    // 78 reserved bytes carry platform from 894 to 972.
    uint8_t reserved[78];
    uint32_t platform;
};

// 13 bytes: a 2-byte phase, a 1-byte attr and five 2-byte fields, so x starts at the odd offset 3.
struct __KOVA_STYLUS_EVENT {
    int16_t phase;
    uint8_t attr;
    uint16_t x;
    uint16_t y;
    uint16_t pressure;
    int16_t tilt_x;
    int16_t tilt_y;
};

struct __KOVA_TOUCH_CONTACT {
    int16_t type;
    uint8_t state;
    uint8_t id;
    uint16_t x;
    uint16_t y;
};

// Two contact slots always travel, 1 + 2 × 8 = 17 bytes.
struct __KOVA_TOUCH_EVENT {
    uint8_t count;
    __KOVA_TOUCH_CONTACT contacts[2];
};

// A whole message in one record: the 20-byte header plus the 17-byte body, 37 bytes.
struct __KOVA_DATA_TOUCH_EVENT {
    __KOVA_MESSAGE_HEADER header;
    __KOVA_TOUCH_EVENT touch;
};

// Single bits that combine with OR: control with shift is 0x03.
enum : uint8_t {
    KOVA_KEY_MODIFIER_CONTROL = 0x01,
    KOVA_KEY_MODIFIER_SHIFT = 0x02,
    KOVA_KEY_MODIFIER_OPTION = 0x04,
    KOVA_KEY_MODIFIER_COMMAND = 0x08,
};

struct __KOVA_KEYBOARD_EVENT {
    uint8_t modifier;
    uint8_t reserved;
    // Six key slots; the whole record is 9 bytes.
    uint8_t keys[6];
    uint8_t release;
};

struct __KOVA_STYLUS_BOUNDARY_INFO {
    uint16_t x_min;
    uint16_t y_min;
    uint16_t pressure_min;
    int16_t tilt_x_min;
    int16_t tilt_y_min;
    uint16_t x_max;
    uint16_t y_max;
    uint16_t pressure_max;
    int16_t tilt_x_max;
    int16_t tilt_y_max;
};

struct __KOVA_TOUCH_BOUNDARY_INFO {
    uint8_t contact_id_min;
    uint8_t contact_id_max;
    uint16_t x_min;
    uint16_t x_max;
    uint16_t y_min;
    uint16_t y_max;
    uint8_t active_contact_count;
    uint8_t reserved;
};

// Body of a frame-data message, followed by packet_size bytes of the packet.
struct __KOVA_FRAME_DATA {
    uint16_t codec;
    uint32_t packet_count;
    uint32_t packet_size;
};

#pragma pack(pop)

static_assert(sizeof(__KOVA_CONNECT_PORT) == 12, "connect-port record");
static_assert(sizeof(__KOVA_CLIENT_INFO) == 774, "client information");
static_assert(sizeof(__KOVA_STYLUS_INFO) == 532, "stylus information");
static_assert(sizeof(__KOVA_DISPLAY_RESOLUTION) == 28, "resolution entry");
static_assert(sizeof(__KOVA_DISPLAY_INFO) == 1242, "display record");
static_assert(offsetof(__KOVA_DISPLAY_INFO, display_name) == 46, "display name offset");
static_assert(offsetof(__KOVA_DISPLAY_INFO, selected) == 1074, "selected offset");
static_assert(offsetof(__KOVA_DISPLAY_INFO, resolutions) == 1094, "resolutions offset");
static_assert(sizeof(__KOVA_DISPLAY_LIST) == 12425, "display list");
static_assert(sizeof(__KOVA_VIRTUAL_DISPLAY) == 129, "virtual display record");
static_assert(sizeof(__KOVA_KEY_EXCHANGE) == 6, "key record");
static_assert(sizeof(__KOVA_START_DISPLAY_REQUEST) == 512, "start-display request");
static_assert(sizeof(__KOVA_TIMING_INFO) == 16, "timing notification");
static_assert(sizeof(__KOVA_ANALYTICS) == 6, "analytics record");
static_assert(sizeof(__KOVA_SERVER_ENV_INFO) == 976, "server environment");
static_assert(offsetof(__KOVA_SERVER_ENV_INFO, language) == 260, "language offset");
static_assert(offsetof(__KOVA_SERVER_ENV_INFO, cpu) == 566, "cpu offset");
static_assert(offsetof(__KOVA_SERVER_ENV_INFO, memory_length) == 890, "memory length offset");
static_assert(offsetof(__KOVA_SERVER_ENV_INFO, platform) == 972, "platform offset");
static_assert(sizeof(__KOVA_STYLUS_EVENT) == 13, "stylus event");
static_assert(sizeof(__KOVA_TOUCH_CONTACT) == 8, "touch contact");
static_assert(sizeof(__KOVA_TOUCH_EVENT) == 17, "touch event");
static_assert(sizeof(__KOVA_DATA_TOUCH_EVENT) == 37, "touch data message");
static_assert(sizeof(__KOVA_KEYBOARD_EVENT) == 9, "keyboard event");
static_assert(sizeof(__KOVA_STYLUS_BOUNDARY_INFO) == 20, "stylus boundary");
static_assert(sizeof(__KOVA_TOUCH_BOUNDARY_INFO) == 12, "touch boundary");
static_assert(sizeof(__KOVA_FRAME_DATA) == 10, "frame record");

// Whole message sizes, header included.
constexpr size_t KOVA_EMPTY_MESSAGE_SIZE = KOVA_MESSAGE_HEADER_SIZE;
// Each adds the 20-byte header to its body; the assert checks the sums, e.g. 20 + 129 = 149 for
// the virtual display.
constexpr size_t KOVA_STYLUS_BOUNDARY_RESPONSE_SIZE = KOVA_MESSAGE_HEADER_SIZE + sizeof(__KOVA_STYLUS_BOUNDARY_INFO);
constexpr size_t KOVA_TOUCH_BOUNDARY_RESPONSE_SIZE = KOVA_MESSAGE_HEADER_SIZE + sizeof(__KOVA_TOUCH_BOUNDARY_INFO);
constexpr size_t KOVA_DISPLAY_LIST_MESSAGE_SIZE = KOVA_MESSAGE_HEADER_SIZE + sizeof(__KOVA_DISPLAY_LIST);
constexpr size_t KOVA_GET_ENCODE_MODE_RESPONSE_SIZE = KOVA_MESSAGE_HEADER_SIZE + sizeof(uint32_t);
constexpr size_t KOVA_GET_VIRTUAL_DISPLAY_RESPONSE_SIZE = KOVA_MESSAGE_HEADER_SIZE + sizeof(__KOVA_VIRTUAL_DISPLAY);
constexpr size_t KOVA_KEY_EXCHANGE_RESPONSE_SIZE = KOVA_MESSAGE_HEADER_SIZE + sizeof(__KOVA_KEY_EXCHANGE);
constexpr size_t KOVA_SERVER_ENV_MESSAGE_SIZE = KOVA_MESSAGE_HEADER_SIZE + sizeof(__KOVA_SERVER_ENV_INFO);
static_assert(KOVA_STYLUS_BOUNDARY_RESPONSE_SIZE == 40 && KOVA_TOUCH_BOUNDARY_RESPONSE_SIZE == 32 &&
                  KOVA_DISPLAY_LIST_MESSAGE_SIZE == 12445 && KOVA_GET_ENCODE_MODE_RESPONSE_SIZE == 24 &&
                  KOVA_GET_VIRTUAL_DISPLAY_RESPONSE_SIZE == 149 && KOVA_KEY_EXCHANGE_RESPONSE_SIZE == 26 &&
                  KOVA_SERVER_ENV_MESSAGE_SIZE == 996,
              "message sizes of the catalogue");
constexpr size_t kova_start_display_response_size(size_t codec_config_length) {
    return KOVA_MESSAGE_HEADER_SIZE + sizeof(__KOVA_START_DISPLAY_RESPONSE) + codec_config_length;
}
constexpr size_t kova_analytics_message_size(size_t data_length) {
    return KOVA_MESSAGE_HEADER_SIZE + sizeof(__KOVA_ANALYTICS) + data_length;
}
// A frame with a 1000-byte packet needs 20 + 10 + 1000 = 1030 bytes.
constexpr size_t kova_frame_data_message_size(size_t packet_size) {
    return KOVA_MESSAGE_HEADER_SIZE + sizeof(__KOVA_FRAME_DATA) + packet_size;
}
static_assert(kova_start_display_response_size(0) == 24 && kova_analytics_message_size(2) == 28 &&
                  kova_frame_data_message_size(0) == 30,
              "variable message sizes");

// The frame counter after `seqnum`: 1 follows 4294967295, never 0.
constexpr uint32_t kova_next_frame_seqnum(uint32_t seqnum) { return seqnum == UINT32_MAX ? 1 : seqnum + 1; }

// Packed records put 16-bit texts at odd addresses: they are copied out and
// in byte-wise, never read through a char16_t pointer into the record.
#define KOVA_TEXT16_UNITS(field) (sizeof(field) / sizeof(char16_t))
// A 16-bit text field of `units` units, up to its first NUL.
inline std::u16string kova_read_text16(const void* field, size_t units) {
    // Copies all units, then cuts at the first NUL; a field with no NUL yields all its units, so
    // the text need not be terminated: 4 units holding "ab", NUL, "x" give "ab".
    std::u16string text(units, u'\0');
    std::memcpy(&text[0], field, units * sizeof(char16_t));
    text.resize(text.find(u'\0') == std::u16string::npos ? units : text.find(u'\0'));
    return text;
}
// Zero-fills the field, then stores as much of `text` as fits.
inline void kova_write_text16(void* field, size_t units, const std::u16string& text) {
    // Zeroing first clears bytes left from earlier text and ends a short text with NUL; a text of
    // the field's full length or longer is cut to units with no NUL, which kova_read_text16 reads
    // back whole.
    std::memset(field, 0, units * sizeof(char16_t));
    std::memcpy(field, text.data(), std::min(text.size(), units) * sizeof(char16_t));
}
