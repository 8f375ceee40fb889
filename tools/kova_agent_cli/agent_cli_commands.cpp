/*
 * Implements the command-line agent's commands: agent_cli_parse checks the words of argv against
 * the kCommands table and fills agent_cli_options, then agent_cli_run opens an agent_cli_session,
 * connects, announces the agent and dispatches on the command. status and displays print state the
 * session cached from the server's notifications. client-info and the setting commands go through
 * ask, which drops old responses, sends one request and waits for the response id that answers it.
 * Text is produced by the agent_cli_format functions, and each failure prints one line to err and
 * returns an agent_cli_exit code.
 */
#include "agent_cli_commands.h"

#include <signal.h>

#include <cstring>
#include <ostream>

#include "agent_cli_format.h"
#include "agent_cli_session.h"
#include "kova_settings.h"
#include "kova_tool_json.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kAnswerWait = 10s;  // agent start may wait about 1 s for the multiplexer

// One row of kCommands: whether the command needs a value and, for those that do, the inclusive
// range the value must fall in and the text quoted in error messages when it is missing or out of
// range.
struct command_entry {
    const char* name;
    bool takes_value;
    unsigned long min, max;
    const char* wanted;
};

// The commands agent_cli_parse accepts, matched by exact name. The set-display upper bound only
// caps the index at the list's capacity; run_device_command checks it again against how many
// displays the device actually reported.
const command_entry kCommands[] = {
    {"status", false, 0, 0, ""},
    {"displays", false, 0, 0, ""},
    {"set-display", true, 0, KOVA_DISPLAY_LIST_MAX - 1, "a display index from 'displays'"},
    {"set-scaling", true, 0, KOVA_AGENT_DISPLAY_SCALING_MAX, "0, 1 or 2"},
    {"set-frame-rate", true, KOVA_AGENT_FRAME_RATE_MIN, KOVA_AGENT_FRAME_RATE_MAX, "frames per second, 3 to 240"},
    {"client-info", false, 0, 0, ""},
    {"watch", false, 0, 0, ""},
};

// Linear search; nullptr for a name not in the table, which agent_cli_parse reports as an unknown
// command.
const command_entry* find_command(const std::string& name) {
    for (const command_entry& entry : kCommands)
        if (name == entry.name) return &entry;
    return nullptr;
}

// Accepts decimal digits only, with no sign, space or prefix. The six-digit cap keeps the text far
// inside unsigned long before stoul runs, so stoul cannot throw: "1000000" fails on length, "60"
// passes for set-frame-rate, and "241" parses but fails the range.
bool parse_number(const std::string& text, unsigned long min, unsigned long max, unsigned long* value) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::stoul(text);
    return *value >= min && *value <= max;
}

int fail(std::ostream& err, int status, const std::string& reason) {
    err << "kova_agent_cli: " << reason << "\n";
    return status;
}

// The formatters end their text with a newline; watch_line drops it to embed that JSON as the body
// of its own one-line object.
std::string strip_newline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A device in state 4: its connect status, or nothing after the reason was printed.
const __KOVA_NOTI_AGENT_CONNECT_STATUS* need_device(const agent_cli_session& session,
                                                    std::optional<__KOVA_NOTI_AGENT_CONNECT_STATUS>& status) {
    // Fills the caller's optional so the returned pointer into it stays valid after this returns;
    // a missing status and any status other than connected both give nullptr.
    status = session.connect_status();
    if (!status || status->connect_status != KOVA_AGENT_CONNECT_STATUS_CONNECTED) return nullptr;
    return &*status;
}

// Sends a request and waits for the answer with `response_id`.
int ask(agent_cli_session& session, uint16_t response_id, int (*send)(agent_cli_session&, const void*),
        const void* argument, std::ostream& err, agent_cli_response* response) {
    // Cleared first so that a response with the same id left over from an earlier request cannot
    // be taken as this request's answer.
    session.clear_responses();
    if (send(session, argument) != KOVA_AGENT_RESULT_OK) return fail(err, AGENT_CLI_NO_ANSWER, "request not sent");
    // wait_response also stops when the channel closes, which is why the failure below has two
    // messages.
    std::optional<agent_cli_response> answer = session.wait_response(response_id, kAnswerWait);
    if (!answer)
        return fail(err, AGENT_CLI_NO_ANSWER,
                    session.closed() ? "server closed the connection" : "no answer from the server");
    *response = *answer;
    // Get-client-info passes with any status because client_info reads the status itself and
    // reports a nonzero one as no device rather than as no answer.
    if (answer->header.message_status != 0 && response_id != KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO)
        return fail(err, AGENT_CLI_NO_ANSWER, "server answered status " + std::to_string(answer->header.message_status));
    return AGENT_CLI_OK;
}

// Builds the text watch prints for one notification. The body is decoded only for connect status
// and display changes whose bytes hold a whole record; any other name or a short record gives an
// empty detail, printed as the bare name or, in JSON, as body null.
std::string watch_line(const std::string& name, const std::vector<uint8_t>& bytes, bool json) {
    std::string detail;
    if (name == KOVA_AGENT_CONNECT_STATUS_NOTIFICATION && bytes.size() >= sizeof(__KOVA_NOTI_AGENT_CONNECT_STATUS)) {
        __KOVA_NOTI_AGENT_CONNECT_STATUS record;
        std::memcpy(&record, bytes.data(), sizeof(record));
        detail = agent_cli_format_connect_status(record, json);
    } else if (name == KOVA_AGENT_DISPLAY_CHANGED_NOTIFICATION && bytes.size() >= sizeof(__KOVA_DISPLAY_LIST)) {
        __KOVA_DISPLAY_LIST list;
        std::memcpy(&list, bytes.data(), sizeof(list));
        detail = agent_cli_format_displays(list, json);
    }
    if (json)
        return "{\"notification\":" + kova_json_string(name) +
               ",\"body\":" + (detail.empty() ? "null" : strip_newline(detail)) + "}\n";
    return name + "\n" + detail;
}

// Until SIGINT or SIGTERM (blocked by the caller) or the server closes the channel.
int watch(agent_cli_session& session, std::ostream& err) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // sigtimedwait returns the signal's number once SIGINT or SIGTERM is pending and -1 after each
    // 0.2 s tick, so the loop rechecks closed() about five times a second, and a signal ends the
    // watch with success.
    const timespec tick = {0, 200 * 1000 * 1000};
    while (!session.closed())
        if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) return AGENT_CLI_OK;
    return fail(err, AGENT_CLI_NO_ANSWER, "server closed the connection");
}

int send_set_display(agent_cli_session& session, const void* argument) {
    // ask passes its argument untyped; here it is the pair of client uuid and display name built
    // in run_device_command.
    auto pair = static_cast<const std::pair<const void*, const void*>*>(argument);
    return kova_server_agent_send_set_display_request(session.connector(), pair->first, pair->second);
}

// The argument of the scaling and frame-rate senders: the client uuid and the value, which
// agent_cli_parse already limited to the command's range, so it fits in 16 bits.
struct value_request {
    const void* uuid;
    uint16_t value;
};

int send_scaling(agent_cli_session& session, const void* argument) {
    auto request = static_cast<const value_request*>(argument);
    return kova_server_agent_send_set_display_scaling_request(session.connector(), request->uuid, request->value);
}

int send_frame_rate(agent_cli_session& session, const void* argument) {
    auto request = static_cast<const value_request*>(argument);
    return kova_server_agent_send_set_frame_rate_request(session.connector(), request->uuid, request->value);
}

int send_get_client_info(agent_cli_session& session, const void*) {
    return kova_server_agent_send_get_client_info_request(session.connector());
}

int run_device_command(const agent_cli_options& options, agent_cli_session& session,
                       const __KOVA_NOTI_AGENT_CONNECT_STATUS& status, std::ostream& out, std::ostream& err) {
    const void* uuid = status.client_info.client_uuid;
    agent_cli_response response;
    if (options.command == "displays") {
        // Prints the list cached from the last display-changed notification; if none has arrived,
        // the zeroed list is formatted, giving no lines or an empty array.
        out << agent_cli_format_displays(session.display_list().value_or(__KOVA_DISPLAY_LIST{}), options.json);
        return AGENT_CLI_OK;
    }
    if (options.command == "set-display") {
        __KOVA_DISPLAY_LIST list = session.display_list().value_or(__KOVA_DISPLAY_LIST{});
        size_t count = agent_cli_display_count(list);
        // An index that agent_cli_parse accepted can still be past the device's list: with two
        // displays, 'set-display 2' fails here with exit status 4.
        if (options.value >= count)
            return fail(err, AGENT_CLI_UNKNOWN_DISPLAY,
                        "unknown display " + options.argument + ": the device's list has " + std::to_string(count) +
                            " displays");
        __KOVA_DISPLAY_INFO info;
        std::memcpy(&info, &list.display_info[options.value], sizeof(info));
        // The server is told which display by the display's name field, not by its index.
        std::pair<const void*, const void*> request(uuid, info.display_name);
        if (int result = ask(session, KOVA_MESSAGE_ID_AGENT_SET_DISPLAY, send_set_display, &request, err, &response))
            return result;
        std::string name = agent_cli_text(info.display_name, KOVA_DISPLAY_NAME_UNITS);
        // The printed name comes from the cached list, not from anything the server sends back.
        out << (options.json ? "{\"display\":" + kova_json_string(name) + "}\n" : "display: " + name + "\n");
        return AGENT_CLI_OK;
    }
    value_request request = {uuid, static_cast<uint16_t>(options.value)};
    bool scaling = options.command == "set-scaling";
    // The server answers a frame rate with the set-display id.
    uint16_t answer_id = scaling ? KOVA_MESSAGE_ID_AGENT_SET_DISPLAY_SCALING : KOVA_MESSAGE_ID_AGENT_SET_DISPLAY;
    if (int result = ask(session, answer_id, scaling ? send_scaling : send_frame_rate, &request, err, &response))
        return result;
    const char* key = scaling ? "display_scaling" : "frame_rate";
    // Echoes the value as the user typed it; only digits got past parse_number, so it is also
    // valid as a bare JSON number.
    out << (options.json ? "{\"" + std::string(key) + "\":" + options.argument + "}\n"
                         : std::string(key) + ": " + options.argument + "\n");
    return AGENT_CLI_OK;
}

int client_info(agent_cli_session& session, bool json, std::ostream& out, std::ostream& err) {
    agent_cli_response response;
    if (int result = ask(session, KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO, send_get_client_info, nullptr, err, &response))
        return result;
    uint32_t status = response.header.message_status;
    // A nonzero status or a body too short for a client record both mean no device, and the status
    // is shown in the message.
    if (status != 0 || response.body.size() < sizeof(__KOVA_CLIENT_INFO))
        return fail(err, AGENT_CLI_NO_DEVICE, "no device connected (status " + std::to_string(status) + ")");
    __KOVA_CLIENT_INFO info;
    std::memcpy(&info, response.body.data(), sizeof(info));
    out << agent_cli_format_client_info(info, json);
    return AGENT_CLI_OK;
}

}  // namespace

bool agent_cli_parse(int argc, const char* const argv[], agent_cli_options* options, std::string* error) {
    std::vector<std::string> words;
    // Options may come before or after the command words; --help stops parsing at once, so nothing
    // after it is checked.
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--json") {
            options->json = true;
        } else if (word == "--help" || word == "-h") {
            options->help = true;
            return true;
        } else if (word.rfind("-", 0) == 0 && !(words.size() == 1 && word.size() > 1 && isdigit(word[1]))) {
            *error = "unknown option " + word;
            return false;
        } else {
            words.push_back(word);
        }
    }
    if (words.empty()) {
        *error = "no command given (try --help)";
        return false;
    }
    const command_entry* entry = find_command(words[0]);
    if (!entry) {
        *error = "unknown command '" + words[0] + "'";
        return false;
    }
    options->command = words[0];
    // The command word plus its value, if it takes one; extra or missing words fail with the
    // expected form in the message.
    size_t wanted_words = entry->takes_value ? 2 : 1;
    if (words.size() != wanted_words) {
        *error = options->command + (entry->takes_value ? " takes one value: " + std::string(entry->wanted)
                                                        : " takes no value");
        return false;
    }
    if (entry->takes_value) {
        // The text is kept alongside the number because run_device_command prints it back.
        options->argument = words[1];
        if (!parse_number(words[1], entry->min, entry->max, &options->value)) {
            *error = "bad value '" + words[1] + "' for " + options->command + ": expected " + entry->wanted;
            return false;
        }
    }
    return true;
}

std::string agent_cli_usage(const std::string& program) {
    // The exit statuses listed in the text match the values of agent_cli_exit.
    return "Usage: " + program + " [--json] COMMAND [VALUE]\n" + R"(
Talks to the server over the agent channel (127.0.0.1, port KOVA_AGENT_PORT,
default 18819) as the tray agent does: it announces itself first, then:

  status              connect status, device name, display scaling, frame rate
  displays            the device's display list; '*' marks the one it shows
  set-display N       show display N of that list on the device
  set-scaling 0|1|2   the device's display scaling
  set-frame-rate FPS  frames per second, 3 to 240
  client-info         the connected device's identity
  watch               print every notification until interrupted

  --json              one JSON object per line

Exit status: 0 success, 1 bad arguments, 2 server not reachable (or the port
is held by another user's process, never talked to), 3 no device
connected, 4 unknown display, 5 no answer or connection closed.
)";
}

int agent_cli_run(const agent_cli_options& options, std::ostream& out, std::ostream& err) {
    agent_cli_session session;
    // The callback is set before connect, so every notification is printed from the start,
    // including the connect status that answers agent start.
    if (options.command == "watch")
        session.on_notification([&out, json = options.json](const std::string& name, const std::vector<uint8_t>& bytes) {
            out << watch_line(name, bytes, json) << std::flush;
        });
    int connected = session.connect();
    // The connector reports a port held by another user's process separately from a plain failure;
    // the message is built from the port and the holder the connector recorded.
    if (connected == KOVA_AGENT_RESULT_FOREIGN_SERVER)
        return fail(err, AGENT_CLI_UNREACHABLE,
                    kova_server_agent_foreign_holder_text(kova_settings::agent_port(),
                                                          session.connector()->m_foreign_holder));
    if (connected != KOVA_AGENT_RESULT_OK)
        return fail(err, AGENT_CLI_UNREACHABLE,
                    "server not reachable on 127.0.0.1:" + std::to_string(kova_settings::agent_port()));
    const uint16_t port = kova_settings::agent_port();
    // After two seconds without an answer, announce consults the busy check, so a channel held by
    // another agent ends the wait early instead of after the full kAnswerWait. The failure message
    // then tells closed, busy and silent apart, in that order.
    if (!session.announce(kAnswerWait, [port] { return agent_cli_channel_busy(port); }))
        return fail(err, AGENT_CLI_NO_ANSWER,
                    session.closed()                   ? "server closed the connection"
                    : agent_cli_channel_busy(port)     ? "the agent channel is busy (another agent is connected)"
                                                       : "no connect status from the server");
    // For watch, the callback has already printed the connect status; from here it only waits.
    if (options.command == "watch") return watch(session, err);
    std::optional<__KOVA_NOTI_AGENT_CONNECT_STATUS> status = session.connect_status();
    if (options.command == "status") {
        // announce succeeds only once a connect status is stored, so status holds a value here; it
        // is printed whatever the state, even with no device.
        out << agent_cli_format_connect_status(*status, options.json);
        return AGENT_CLI_OK;
    }
    // client-info asks the server directly instead of first requiring the connected state.
    if (options.command == "client-info") return client_info(session, options.json, out, err);
    // displays and the three set commands go on only when the cached state is connected.
    if (!need_device(session, status)) return fail(err, AGENT_CLI_NO_DEVICE, "no device connected");
    return run_device_command(options, session, *status, out, err);
}
