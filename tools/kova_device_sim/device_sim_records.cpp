/*
 * Builds the byte bodies of the requests the simulator sends and checks the bodies it receives.
 * Fixed records are filled as packed structs and copied out byte for byte. Text fields are
 * converted from UTF-8 to UTF-16 and written into zeroed bodies at the field offsets. Each reader
 * first checks the body's size against its record, exactly or as header plus a declared length.
 * Only then does it copy the record out with memcpy and fill the caller's output. A reader returns
 * -1 and sets `error` when the size check fails.
 */
#include "device_sim_records.h"

#include <cstddef>
#include <cstring>

#include "device_sim_text.h"
#include "kova_server_core_device_protocol.h"

namespace {

// Copies the raw bytes of the packed record into a new vector of exactly sizeof(record) bytes, so
// the body's size is the record's size.
template <typename Record>
std::vector<uint8_t> record_bytes(const Record& record) {
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// Copies the packed record at the start of `bytes` out, without alignment demands.
template <typename Record>
Record read_record(const uint8_t* bytes) {
    Record record;
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

// Writes `text` as UTF-16 into `units` code units at `offset` of the already sized body. It
// returns false when either the conversion or the field write refuses, and the callers then give
// up the whole body.
bool write_text(std::vector<uint8_t>* body, size_t offset, size_t units, const std::string& text) {
    std::u16string converted;
    return kova_device_sim_utf8_to_utf16(text, &converted) &&
           kova_device_sim_write_utf16_field(body->data() + offset, units, converted);
}

// Builds the one-line refusal text, e.g. "analytics body has 3 bytes, expected at least 6".
std::string size_error(const char* what, size_t got, const std::string& wanted) {
    return std::string(what) + " body has " + std::to_string(got) + " bytes, expected " + wanted;
}

}  // namespace

std::vector<uint8_t> kova_device_sim_connect_port_body(uint16_t data_port) {
    __KOVA_CONNECT_PORT record{};
    record.address = 0x7F000001;  // 127.0.0.1: the server connects through its own transport anyway
    record.connect_type = 0;
    record.port = data_port;
    return record_bytes(record);
}

// Only the key and the app type are set; every other field of the record stays zero from the
// value-initialisation.
std::vector<uint8_t> kova_device_sim_key_exchange_body(uint32_t key, uint16_t app_type) {
    __KOVA_KEY_EXCHANGE record{};
    record.key = key;
    record.client_app_type = app_type;
    return record_bytes(record);
}

// The body starts all zero, so every unused unit of the uuid and name fields stays zero.
std::vector<uint8_t> kova_device_sim_client_info_body(uint16_t app_type, const std::string& uuid,
                                                      const std::string& name) {
    std::vector<uint8_t> body(sizeof(__KOVA_CLIENT_INFO), 0);
    // The app type is copied into its offset with memcpy because the body is a byte vector, not a
    // record.
    std::memcpy(body.data() + offsetof(__KOVA_CLIENT_INFO, client_app_type), &app_type, sizeof app_type);
    std::u16string name_units;
    if (!kova_device_sim_utf8_to_utf16(name, &name_units) ||
        !write_text(&body, offsetof(__KOVA_CLIENT_INFO, client_uuid), 128, uuid) ||
        !write_text(&body, offsetof(__KOVA_CLIENT_INFO, client_name), 256, name))
        return {};
    // The name length counts UTF-16 code units, not bytes or UTF-8 characters: a 15-character
    // ASCII name gives 15. It is written only after both text fields were accepted.
    const uint32_t name_length = static_cast<uint32_t>(name_units.size());
    std::memcpy(body.data() + offsetof(__KOVA_CLIENT_INFO, client_name_length), &name_length, sizeof name_length);
    return body;
}

// The record is value-initialised, so the name arrays are zero beyond the copied text.
std::vector<uint8_t> kova_device_sim_stylus_info_body() {
    __KOVA_STYLUS_INFO record{};
    record.max_pressure = 4095.0;
    record.attribute = 1;
    static const char manufacturer[] = "Corvane";
    static const char name[] = "kova_device_sim pen";
    std::memcpy(record.manufacture_name, manufacturer, sizeof manufacturer);
    // sizeof includes the terminating NUL, so subtracting 1 gives the text length without it.
    record.manufacture_name_length = sizeof manufacturer - 1;
    std::memcpy(record.name, name, sizeof name);
    record.name_length = sizeof name - 1;
    return record_bytes(record);
}

// The body is the size of the whole start-display request, with the name at offset 0. A shorter
// name leaves the rest of the field zero.
std::vector<uint8_t> kova_device_sim_start_display_body(const std::string& name) {
    std::vector<uint8_t> body(sizeof(__KOVA_START_DISPLAY_REQUEST), 0);
    if (!write_text(&body, 0, KOVA_DISPLAY_NAME_UNITS, name)) return {};
    return body;
}

// Copies the four bytes of `value` in host byte order.
std::vector<uint8_t> kova_device_sim_u32_body(uint32_t value) { return record_bytes(value); }

std::vector<uint8_t> kova_device_sim_timing_body(uint32_t timing_1, uint32_t timing_2, uint32_t spt, uint32_t dpt) {
    __KOVA_TIMING_INFO record{};
    record.timing_1 = timing_1;
    record.timing_2 = timing_2;
    record.spt = spt;
    record.dpt = dpt;
    return record_bytes(record);
}

// Returns 0 only on an exact match; both a short body and a long body are refused.
int kova_device_sim_check_size(const std::vector<uint8_t>& body, size_t size, const char* what, std::string* error) {
    if (body.size() == size) return 0;
    *error = size_error(what, body.size(), std::to_string(size));
    return -1;
}

// Needs a body of exactly the full display-list record. The declared count then chooses how many
// of its fixed slots are read.
int kova_device_sim_parse_display_list(const std::vector<uint8_t>& body, device_sim_display_list* list,
                                       std::string* error) {
    if (kova_device_sim_check_size(body, sizeof(__KOVA_DISPLAY_LIST), "display list", error) < 0) return -1;
    const auto header = read_record<__KOVA_DISPLAY_LIST>(body.data());
    // Capping the count at KOVA_DISPLAY_LIST_MAX keeps every record slot read below inside the
    // body whose size was checked above.
    if (header.display_info_count > KOVA_DISPLAY_LIST_MAX) {
        *error = "display list counts " + std::to_string(header.display_info_count) + " records, at most " +
                 std::to_string(KOVA_DISPLAY_LIST_MAX) + " fit";
        return -1;
    }
    *list = device_sim_display_list{};
    list->count = header.display_info_count;
    for (uint32_t i = 0; i < list->count; ++i) {
        // Record i starts at the display_info array's offset plus i record sizes. For i = 2 that
        // is the offset plus 2 * sizeof(__KOVA_DISPLAY_INFO).
        const uint8_t* record = body.data() + offsetof(__KOVA_DISPLAY_LIST, display_info) +
                                i * sizeof(__KOVA_DISPLAY_INFO);
        const auto info = read_record<__KOVA_DISPLAY_INFO>(record);
        const uint8_t* name = record + offsetof(__KOVA_DISPLAY_INFO, display_name);
        list->names.push_back(
            kova_device_sim_read_utf16_field(name, KOVA_DISPLAY_NAME_UNITS, info.display_name_length));
        // Only the first record flagged selected is kept; later records with selected == 1 are
        // ignored.
        if (info.selected == 1 && list->selected < 0) {
            list->selected = static_cast<int>(i);
            // Keeps the raw name bytes, sized as a start-display request, so that start-display
            // can send the server's own units back without converting them.
            list->selected_name_field.assign(name, name + sizeof(__KOVA_START_DISPLAY_REQUEST));
        }
    }
    return 0;
}

// The body must be exactly the environment record. Each text is read with its own capacity in
// units and its declared length.
int kova_device_sim_parse_server_env(const std::vector<uint8_t>& body, device_sim_server_env* env,
                                     std::string* error) {
    if (kova_device_sim_check_size(body, sizeof(__KOVA_SERVER_ENV_INFO), "server environment", error) < 0)
        return -1;
    const auto record = read_record<__KOVA_SERVER_ENV_INFO>(body.data());
    const uint8_t* base = body.data();
    env->os = kova_device_sim_read_utf16_field(base + offsetof(__KOVA_SERVER_ENV_INFO, os), 128, record.os_length);
    env->language = kova_device_sim_read_utf16_field(base + offsetof(__KOVA_SERVER_ENV_INFO, language), 85,
                                                     record.language_length);
    env->version = kova_device_sim_read_utf16_field(base + offsetof(__KOVA_SERVER_ENV_INFO, version), 64,
                                                    record.version_length);
    env->cpu = kova_device_sim_read_utf16_field(base + offsetof(__KOVA_SERVER_ENV_INFO, cpu), 128, record.cpu_length);
    env->memory = kova_device_sim_read_utf16_field(base + offsetof(__KOVA_SERVER_ENV_INFO, memory), 32,
                                                   record.memory_length);
    env->platform = record.platform;
    return 0;
}

// Refuses a body shorter than the fixed header before its length field is read.
int kova_device_sim_parse_analytics(const std::vector<uint8_t>& body, uint16_t* action, std::vector<uint8_t>* data,
                                    std::string* error) {
    if (body.size() < sizeof(__KOVA_ANALYTICS)) {
        *error = size_error("analytics", body.size(), "at least 6");
        return -1;
    }
    const auto record = read_record<__KOVA_ANALYTICS>(body.data());
    // The bytes after the header must equal the declared length. For example, a length of 4 needs
    // exactly sizeof(record) + 4 bytes.
    if (body.size() - sizeof record != record.length) {
        *error = size_error("analytics", body.size(), "6 + " + std::to_string(record.length));
        return -1;
    }
    *action = record.action;
    // The payload is copied out, so `data` does not depend on `body` afterwards.
    data->assign(body.begin() + sizeof record, body.end());
    return 0;
}

int kova_device_sim_parse_key_exchange(const std::vector<uint8_t>& body, uint32_t* key, std::string* error) {
    if (kova_device_sim_check_size(body, sizeof(__KOVA_KEY_EXCHANGE), "key exchange", error) < 0) return -1;
    *key = read_record<__KOVA_KEY_EXCHANGE>(body.data()).key;
    return 0;
}

// The body must be exactly four bytes. The value is copied in host byte order.
int kova_device_sim_parse_u32(const std::vector<uint8_t>& body, uint32_t* value, std::string* error) {
    if (kova_device_sim_check_size(body, sizeof *value, "u32", error) < 0) return -1;
    std::memcpy(value, body.data(), sizeof *value);
    return 0;
}

// Only the length is returned. The configuration bytes themselves start right after the u32 in
// `body`, and the caller reads them there.
int kova_device_sim_parse_codec_config(const std::vector<uint8_t>& body, uint32_t* size, std::string* error) {
    if (body.size() < sizeof(__KOVA_START_DISPLAY_RESPONSE)) {
        *error = size_error("start-display", body.size(), "at least 4");
        return -1;
    }
    const auto record = read_record<__KOVA_START_DISPLAY_RESPONSE>(body.data());
    // The bytes after the header must match codec_config_length exactly, so that a caller reading
    // `size` bytes after the header stays inside `body`.
    if (body.size() - sizeof record != record.codec_config_length) {
        *error = size_error("start-display", body.size(), "4 + " + std::to_string(record.codec_config_length));
        return -1;
    }
    *size = record.codec_config_length;
    return 0;
}

// The size is checked the same way as for analytics: the header first, then the declared packet
// size against the bytes that follow it.
int kova_device_sim_parse_frame(const std::vector<uint8_t>& body, uint32_t seqnum, device_sim_frame* frame,
                                std::string* error) {
    if (body.size() < sizeof(__KOVA_FRAME_DATA)) {
        *error = size_error("frame-data", body.size(), "at least 10");
        return -1;
    }
    const auto record = read_record<__KOVA_FRAME_DATA>(body.data());
    if (body.size() - sizeof record != record.packet_size) {
        *error = size_error("frame-data", body.size(), "10 + " + std::to_string(record.packet_size));
        return -1;
    }
    // seqnum comes from the caller, not from the body.
    frame->seqnum = seqnum;
    frame->codec = record.codec;
    frame->packet_count = record.packet_count;
    // A pointer into `body`, not a copy. It is valid only while `body` lives unchanged.
    frame->packet = body.data() + sizeof record;
    frame->packet_size = record.packet_size;
    return 0;
}
