/*
 * Turns an input file into the data-port messages it describes. Each line is split on whitespace,
 * and its first token picks the stylus, touch, key or sleep parser. token_reader converts the
 * remaining tokens one at a time into integers, each checked against the range of the field it
 * fills. Each parser fills the packed protocol struct and stores its bytes as the record body. A
 * sleep becomes a record with message_id 0 and no body. kova_device_sim_parse_input runs the line
 * parser over a whole stream and stops at the first bad line.
 */
#include "device_sim_input.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "device_sim_text.h"
#include "kova_server_core_device_protocol.h"

namespace {

// The tokens of one line and the parse position, with the field names for errors.
class token_reader {
public:
    explicit token_reader(std::vector<std::string> tokens) : m_tokens(std::move(tokens)) {}

    // Reads the next token as a number in [min, max] into `value`.
    template <typename T>
    bool next(const char* field, int64_t min, int64_t max, T* value, std::string* error) {
        // next does no bounds check. Each parser first checks values() against the number of
        // fields it will read, so m_next never passes the last token.
        const std::string& text = m_tokens[m_next++];
        int64_t parsed;
        // The range is checked on the 64-bit value before the cast below. So with the ranges the
        // parsers pass (e.g. 0..UINT8_MAX for a uint8_t), the cast cannot wrap: ATTR 256 fails
        // here instead.
        if (!kova_device_sim_parse_integer(text, min, max, &parsed)) {
            *error = std::string(field) + " '" + text + "' is not a number in " + std::to_string(min) + ".." +
                     std::to_string(max);
            return false;
        }
        *value = static_cast<T>(parsed);
        return true;
    }

    size_t values() const { return m_tokens.size() - 1; }

private:
    std::vector<std::string> m_tokens;
    size_t m_next = 1;  // token 0 is the record kind
};

// The body is the struct's in-memory bytes, sizeof the protocol struct long, so its length and
// field layout are those of the struct definition.
template <typename Record>
std::vector<uint8_t> record_bytes(const Record& record) {
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// Always returns false, so a parser can return it directly. A wanted count of 1 gives the
// singular, as in "sleep needs 1 value (MS), got 2".
bool wrong_count(const char* kind, const char* layout, size_t wanted, size_t got, std::string* error) {
    *error = std::string(kind) + " needs " + std::to_string(wanted) + (wanted == 1 ? " value (" : " values (") +
             layout + "), got " + std::to_string(got);
    return false;
}

bool parse_stylus(token_reader& tokens, device_sim_input_record* record, std::string* error) {
    if (tokens.values() != 7) return wrong_count("stylus", "PHASE ATTR X Y P TX TY", 7, tokens.values(), error);
    __KOVA_STYLUS_EVENT event{};
    int16_t phase, tilt_x, tilt_y;
    uint8_t attr;
    uint16_t x, y, pressure;
    // The || chain stops at the first field that fails, so `error` names that field and the later
    // tokens are never read.
    if (!tokens.next("PHASE", INT16_MIN, INT16_MAX, &phase, error) ||
        !tokens.next("ATTR", 0, UINT8_MAX, &attr, error) || !tokens.next("X", 0, UINT16_MAX, &x, error) ||
        !tokens.next("Y", 0, UINT16_MAX, &y, error) || !tokens.next("P", 0, UINT16_MAX, &pressure, error) ||
        !tokens.next("TX", INT16_MIN, INT16_MAX, &tilt_x, error) ||
        !tokens.next("TY", INT16_MIN, INT16_MAX, &tilt_y, error))
        return false;
    event.phase = phase;
    event.attr = attr;
    event.x = x;
    event.y = y;
    event.pressure = pressure;
    event.tilt_x = tilt_x;
    event.tilt_y = tilt_y;
    record->message_id = KOVA_MESSAGE_ID_STYLUS_EVENT;
    record->body = record_bytes(event);
    return true;
}

bool parse_contact(token_reader& tokens, __KOVA_TOUCH_CONTACT* contact, std::string* error) {
    int16_t type;
    uint8_t state, id;
    uint16_t x, y;
    if (!tokens.next("TYPE", INT16_MIN, INT16_MAX, &type, error) ||
        !tokens.next("STATE", 0, UINT8_MAX, &state, error) || !tokens.next("ID", 0, UINT8_MAX, &id, error) ||
        !tokens.next("X", 0, UINT16_MAX, &x, error) || !tokens.next("Y", 0, UINT16_MAX, &y, error))
        return false;
    contact->type = type;
    contact->state = state;
    contact->id = id;
    contact->x = x;
    contact->y = y;
    return true;
}

bool parse_touch(token_reader& tokens, device_sim_input_record* record, std::string* error) {
    if (tokens.values() != 6 && tokens.values() != 11) {
        *error = "touch needs 6 or 11 values (COUNT TYPE STATE ID X Y [TYPE STATE ID X Y]), got " +
                 std::to_string(tokens.values());
        return false;
    }
    // Six values are COUNT plus one five-field contact; eleven are COUNT plus two contacts.
    const size_t given = tokens.values() == 6 ? 1 : 2;
    __KOVA_TOUCH_EVENT event{};
    uint8_t count;
    // The record has room for two contacts; a count above those given would
    // announce a contact of zeros.
    if (!tokens.next("COUNT", 0, 2, &count, error)) return false;
    // COUNT may be below the number of contacts given: COUNT 1 with two contacts is accepted, and
    // both contacts are still stored. COUNT 2 with only six values gives count 2 > given 1 and
    // fails.
    if (count > given) {
        *error = "touch COUNT " + std::to_string(count) + " but only " + std::to_string(given) + " contact given";
        return false;
    }
    event.count = count;
    for (size_t i = 0; i < given; ++i) {
        __KOVA_TOUCH_CONTACT contact{};
        if (!parse_contact(tokens, &contact, error)) return false;
        event.contacts[i] = contact;
    }
    record->message_id = KOVA_MESSAGE_ID_TOUCH_EVENT;
    record->body = record_bytes(event);
    return true;
}

bool parse_key(token_reader& tokens, device_sim_input_record* record, std::string* error) {
    if (tokens.values() != 8)
        return wrong_count("key", "MOD K1 K2 K3 K4 K5 K6 RELEASE", 8, tokens.values(), error);
    __KOVA_KEYBOARD_EVENT event{};
    uint8_t modifier, release, keys[6];
    static const char* const key_names[6] = {"K1", "K2", "K3", "K4", "K5", "K6"};
    if (!tokens.next("MOD", 0, UINT8_MAX, &modifier, error)) return false;
    for (int i = 0; i < 6; ++i)
        if (!tokens.next(key_names[i], 0, UINT8_MAX, &keys[i], error)) return false;
    if (!tokens.next("RELEASE", 0, UINT8_MAX, &release, error)) return false;
    event.modifier = modifier;
    std::memcpy(event.keys, keys, sizeof keys);
    event.release = release;
    record->message_id = KOVA_MESSAGE_ID_KEYBOARD_EVENT;
    record->body = record_bytes(event);
    return true;
}

bool parse_sleep(token_reader& tokens, device_sim_input_record* record, std::string* error) {
    if (tokens.values() != 1) return wrong_count("sleep", "MS", 1, tokens.values(), error);
    uint32_t milliseconds;
    if (!tokens.next("MS", 0, UINT32_MAX, &milliseconds, error)) return false;
    // message_id 0 is what marks a pause. The body stays empty because the record was reset before
    // parsing.
    record->message_id = 0;
    record->sleep_ms = milliseconds;
    return true;
}

// >> skips any run of whitespace, so no token is ever an empty string. A trailing carriage return
// from a CRLF file is dropped with the rest of the whitespace.
std::vector<std::string> split(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> tokens;
    for (std::string token; stream >> token;) tokens.push_back(token);
    return tokens;
}

}  // namespace

int kova_device_sim_parse_input_line(const std::string& line, device_sim_input_record* record, std::string* error) {
    std::vector<std::string> tokens = split(line);
    // Only the first token's first character is tested, which cannot go out of range because
    // tokens are never empty. "#x" and "# x" are comments, but a # after a record's values is just
    // an extra token, and the count check rejects it.
    if (tokens.empty() || tokens[0][0] == '#') return 0;
    const std::string kind = tokens[0];
    token_reader reader(std::move(tokens));
    *record = device_sim_input_record{};
    bool parsed;
    if (kind == "stylus")
        parsed = parse_stylus(reader, record, error);
    else if (kind == "touch")
        parsed = parse_touch(reader, record, error);
    else if (kind == "key")
        parsed = parse_key(reader, record, error);
    else if (kind == "sleep")
        parsed = parse_sleep(reader, record, error);
    else {
        *error = "unknown record '" + kind + "' (expected stylus, touch, key or sleep)";
        parsed = false;
    }
    return parsed ? 1 : -1;
}

int kova_device_sim_parse_input(std::istream& stream, const std::string& name,
                                std::vector<device_sim_input_record>* records, std::string* error) {
    records->clear();
    unsigned number = 0;
    for (std::string line; std::getline(stream, line);) {
        ++number;
        device_sim_input_record record;
        std::string reason;
        const int parsed = kova_device_sim_parse_input_line(line, &record, &reason);
        if (parsed < 0) {
            *error = name + ":" + std::to_string(number) + ": " + reason;
            // On failure, `records` keeps the lines parsed before the failing one.
            return -1;
        }
        if (parsed == 0) continue;
        record.line = number;
        records->push_back(std::move(record));
    }
    return 0;
}

int kova_device_sim_load_input(const std::string& path, std::vector<device_sim_input_record>* records,
                               std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = path + ": cannot open input file: " + std::strerror(errno);
        return -1;
    }
    if (kova_device_sim_parse_input(file, path, records, error) < 0) return -1;
    // The getline loop ends the same way at end of file and on a failed read. Only bad() tells a
    // read error apart from a normal end.
    if (file.bad()) {
        *error = path + ": read error";
        return -1;
    }
    return 0;
}
