/*
 * Parses the command line into device_sim_options and supplies the usage text. A static table maps
 * each option name to whether it takes a value and to a setter closure. The closures come from
 * small factories that capture the target field as a pointer to member, together with its allowed
 * range or size, so each option checks and stores its own value. kova_device_sim_parse_options
 * walks argv and splits --name=value. It finds the entry by exact name, takes the value from the
 * next argument when needed and calls the setter, stopping with -1 at the first error.
 */
#include "device_sim_options.h"

#include <functional>
#include <vector>

#include "device_sim_text.h"

namespace {

using option_setter = std::function<bool(device_sim_options*, const std::string& value, std::string* error)>;

// takes_value decides whether the parser fetches a value. `set` receives an empty string for
// options that take none.
struct option_entry {
    const char* name;
    bool takes_value;
    option_setter set;
};

// E.g. "bad value 'x' for --data-port: expected a port 0..65535", where `wanted` is the phrase
// given in the table.
std::string bad_value(const std::string& option, const std::string& value, const std::string& wanted) {
    return "bad value '" + value + "' for " + option + ": expected " + wanted;
}

// Captures name, field, min and max by value, so the closure outlives the call that made it and
// can be stored in the static table.
template <typename T>
option_setter integer_option(const char* name, T device_sim_options::*field, int64_t min, int64_t max,
                             const char* wanted) {
    return [=](device_sim_options* options, const std::string& value, std::string* error) {
        int64_t parsed;
        // The bounds are checked on the 64-bit parse before the cast, so a value outside min..max
        // never reaches the field. On failure the field keeps its previous value.
        if (!kova_device_sim_parse_integer(value, min, max, &parsed)) {
            *error = bad_value(name, value, wanted);
            return false;
        }
        options->*field = static_cast<T>(parsed);
        return true;
    };
}

// Same as integer_option, but stores into a std::optional. Giving the option at all makes the
// value present; an option left out stays empty, which tells a given --encode-mode or --frames
// apart from none.
template <typename T>
option_setter optional_integer_option(const char* name, std::optional<T> device_sim_options::*field, int64_t min,
                                      int64_t max, const char* wanted) {
    return [=](device_sim_options* options, const std::string& value, std::string* error) {
        int64_t parsed;
        if (!kova_device_sim_parse_integer(value, min, max, &parsed)) {
            *error = bad_value(name, value, wanted);
            return false;
        }
        options->*field = static_cast<T>(parsed);
        return true;
    };
}

// The upper bound 31536000 is 365 × 86400, one year in seconds. The parser gets the field's
// address, so the parsed value goes straight into the field.
option_setter seconds_option(const char* name, double device_sim_options::*field, double min, const char* wanted) {
    return [=](device_sim_options* options, const std::string& value, std::string* error) {
        if (!kova_device_sim_parse_seconds(value, min, 31536000.0, &(options->*field))) {
            *error = bad_value(name, value, wanted);
            return false;
        }
        return true;
    };
}

// Unlike seconds_option, the minimum and the message are fixed. The value is parsed into a local
// first, so the optional gains a value only when the parse succeeds.
option_setter optional_seconds_option(const char* name, std::optional<double> device_sim_options::*field) {
    return [=](device_sim_options* options, const std::string& value, std::string* error) {
        double parsed;
        if (!kova_device_sim_parse_seconds(value, 0.001, 31536000.0, &parsed)) {
            *error = bad_value(name, value, "a number of seconds greater than 0");
            return false;
        }
        options->*field = parsed;
        return true;
    };
}

// Texts end up in fixed UTF-16 fields: check the fit here, not mid-session.
bool check_text(const char* name, const std::string& value, size_t units, std::string* error) {
    // The limit counts UTF-16 units after conversion, not bytes or characters. A 200-character
    // ASCII text fits --name (256) but not --uuid (128), and a character outside the Basic
    // Multilingual Plane uses two units.
    std::u16string converted;
    if (!kova_device_sim_utf8_to_utf16(value, &converted)) {
        *error = "bad value for " + std::string(name) + ": not valid UTF-8";
        return false;
    }
    if (converted.size() > units) {
        *error = "bad value for " + std::string(name) + ": " + std::to_string(converted.size()) +
                 " UTF-16 units, at most " + std::to_string(units) + " fit";
        return false;
    }
    return true;
}

option_setter text_option(const char* name, std::string device_sim_options::*field, size_t units) {
    return [=](device_sim_options* options, const std::string& value, std::string* error) {
        if (!check_text(name, value, units, error)) return false;
        options->*field = value;
        return true;
    };
}

// An empty display name is refused outright, before the UTF-16 check. The limit is 256 units, like
// --name.
bool set_display(device_sim_options* options, const std::string& value, std::string* error) {
    if (value.empty()) {
        *error = "bad value for --display: the name is empty";
        return false;
    }
    if (!check_text("--display", value, 256, error)) return false;
    options->display = value;
    return true;
}

// Only an empty name is refused; the file is neither opened nor created while the options are
// parsed.
option_setter path_option(const char* name, std::string device_sim_options::*field) {
    return [=](device_sim_options* options, const std::string& value, std::string* error) {
        if (value.empty()) {
            *error = std::string("bad value for ") + name + ": the file name is empty";
            return false;
        }
        options->*field = value;
        return true;
    };
}

// The same emptiness check as path_option, written out for --input and storing into input_path.
bool set_input(device_sim_options* options, const std::string& value, std::string* error) {
    if (value.empty()) {
        *error = "bad value for --input: the file name is empty";
        return false;
    }
    options->input_path = value;
    return true;
}

// Ignores both the value and the error. The parser never passes a value here, because it rejects
// "--flag=value" for entries that take none. Giving a flag twice still leaves it true.
option_setter flag_option(bool device_sim_options::*field) {
    return [=](device_sim_options* options, const std::string&, std::string*) {
        options->*field = true;
        return true;
    };
}

// A function-local static, built once on first use. C++ makes that first initialization
// thread-safe, and every later call shares the same closures.
const std::vector<option_entry>& option_table() {
    static const std::vector<option_entry> table = {
        {"--control-port", true, integer_option("--control-port", &device_sim_options::control_port, 0, 65535,
                                                "a port 0..65535")},
        {"--data-port", true, integer_option("--data-port", &device_sim_options::data_port, 0, 65535,
                                             "a port 0..65535")},
        {"--accept-timeout", true, seconds_option("--accept-timeout", &device_sim_options::accept_timeout, 0.001,
                                                  "a number of seconds greater than 0")},
        {"--response-timeout", true, seconds_option("--response-timeout", &device_sim_options::response_timeout,
                                                    0.001, "a number of seconds greater than 0")},
        {"--version", true, integer_option("--version", &device_sim_options::version, 0, UINT32_MAX,
                                           "a number 0..4294967295")},
        {"--key", true, integer_option("--key", &device_sim_options::key, 0, UINT32_MAX, "a number 0..4294967295")},
        {"--app-type", true, integer_option("--app-type", &device_sim_options::app_type, 0, 65535,
                                            "a number 0..65535")},
        {"--uuid", true, text_option("--uuid", &device_sim_options::uuid, 128)},
        {"--name", true, text_option("--name", &device_sim_options::name, 256)},
        {"--display", true, set_display},
        {"--encode-mode", true, optional_integer_option("--encode-mode", &device_sim_options::encode_mode, 0,
                                                        UINT32_MAX, "a number 0..4294967295")},
        {"--input", true, set_input},
        {"--seconds", true, seconds_option("--seconds", &device_sim_options::seconds, 0.001,
                                           "a number of seconds greater than 0")},
        {"--frames", true, optional_integer_option("--frames", &device_sim_options::frames, 1, UINT32_MAX,
                                                   "a number 1..4294967295")},
        {"--pause-display", true, optional_seconds_option("--pause-display", &device_sim_options::pause_display)},
        {"--follow-display", false, flag_option(&device_sim_options::follow_display)},
        {"--decode", false, flag_option(&device_sim_options::decode)},
        {"--snapshot", true, path_option("--snapshot", &device_sim_options::snapshot_path)},
        {"--dump-stream", true, path_option("--dump-stream", &device_sim_options::dump_path)},
        {"--json", false, flag_option(&device_sim_options::json)},
        {"--quiet", false, flag_option(&device_sim_options::quiet)},
        {"--help", false, flag_option(&device_sim_options::help)},
        {"-h", false, flag_option(&device_sim_options::help)},
    };
    return table;
}

// Uses an exact, case-sensitive match found by linear scan, with no abbreviations: "--sec" is an
// unknown option.
const option_entry* find_option(const std::string& name) {
    for (const option_entry& entry : option_table())
        if (name == entry.name) return &entry;
    return nullptr;
}

}  // namespace

int kova_device_sim_parse_options(int argc, const char* const argv[], device_sim_options* options,
                                  std::string* error) {
    // Starts at 1 to skip the program name. Options apply in order, so a repeated option keeps its
    // last value. --help does not stop parsing, so a later bad option still returns -1.
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        const size_t equals = argument.find('=');
        // Only arguments starting with "--" are split, at the first '='. "--seconds=2.5" gives
        // "--seconds" and "2.5", "--uuid=a=b" gives the value "a=b", and "--seconds=" passes an
        // empty value to the setter. "-h=1" is not split and is reported as an unknown option.
        const bool inline_value = argument.rfind("--", 0) == 0 && equals != std::string::npos;
        if (inline_value) {
            value = argument.substr(equals + 1);
            argument.resize(equals);
        }
        const option_entry* entry = find_option(argument);
        if (!entry) {
            *error = argument.rfind("-", 0) == 0 ? "unknown option " + argument
                                                 : "unexpected argument '" + argument + "'";
            return -1;
        }
        // E.g. "--json=1" fails with "--json takes no value".
        if (!entry->takes_value && inline_value) {
            *error = argument + " takes no value";
            return -1;
        }
        if (entry->takes_value && !inline_value) {
            if (i + 1 >= argc) {
                *error = argument + " needs a value";
                return -1;
            }
            // The next argument is taken as the value even when it looks like an option: "--name
            // --quiet" sets the name to "--quiet".
            value = argv[++i];
        }
        // The setter writes its own message into `error`.
        if (!entry->set(options, value, error)) return -1;
    }
    return 0;
}

// Only the program name varies. The raw string starts with a newline, so a blank line follows the
// usage line.
std::string kova_device_sim_usage(const std::string& program) {
    return "Usage: " + program + " [OPTIONS]\n"
R"(
Plays the tablet app's side of the device protocol so that the server can be
tried and tested without a tablet. It listens on 127.0.0.1; the server
connects to it. Session: connect-port, key exchange, set-client-info,
set-stylus-info, the boundary queries, get-display-list, get-encode-mode,
set-encode-mode (when asked), start-display, connect-complete and one timing
notification; then it reads notifications and frames, sends the input file
and keeps the server alive with a keep-alive each second.

Options (a value may also follow '='):
  --control-port PORT     control port to listen on (default 51112; 0: any free port)
  --data-port PORT        data port to listen on and announce (default 0: any free port)
  --accept-timeout SEC    wait this long for the server to connect (default 30)
  --response-timeout SEC  wait this long for each response (default 5)
  --version N             message_ver of every message sent (default 13)
  --key N                 pairing key presented in the key exchange (default 0: none)
  --app-type N            client_app_type (default 1, pen display app; the server
                          answers neither key exchange nor set-client-info for
                          other types: they wait 1 s and count as "no response")
  --uuid TEXT             client_uuid, at most 128 UTF-16 units
                          (default 6b6f7661-5349-4d00-8000-000000000001)
  --name TEXT             client_name, at most 256 UTF-16 units (default kova_device_sim)
  --display NAME          display to start (default: the one the list marks
                          selected; none selected: start-display is skipped)
  --encode-mode N         send set-encode-mode with this mode
  --input FILE            input records to send on the data port, one per line:
                            stylus PHASE ATTR X Y P TX TY
                            touch COUNT TYPE STATE ID X Y [TYPE STATE ID X Y]
                            key MOD K1 K2 K3 K4 K5 K6 RELEASE
                            sleep MS
                          blank lines and lines starting with # are skipped
  --seconds SEC           run this long after the set-up (default 5)
  --frames N              stop after N frame messages
  --pause-display SEC     SEC seconds into the run send stop-display, and
                          start the display again one second later
  --follow-display        when a display-changed notification selects another
                          display, start that one (as the tablet app does)
  --decode                decode every frame with libavcodec (codec 1 MPEG-2,
                          2 MPEG-4 Part 2, 3 H.264), using the start-display
                          answer's codec configuration
  --snapshot FILE.png     decode, and write the last decoded picture as a PNG
  --dump-stream FILE      write the packets (codec configuration first) as an
                          elementary stream that ffprobe and ffmpeg read
  --json                  print one JSON line with the results on exit
  --quiet                 log only errors and warnings to stderr
  -h, --help              show this text

The run also ends when the server closes the control connection. Numbers are
decimal or 0x hexadecimal.

JSON fields: control_port, data_port, connect_port_status, key_status, key,
client_info_status, stylus_info_status, stylus_boundary_status,
touch_boundary_status, display_list_status, display_count, display_names,
selected, get_encode_mode_status, encode_modes, set_encode_mode_status,
start_display_status, start_display_name, stop_display_status,
frames_before_pause, frames_while_paused, frames_after_resume, codec_config_bytes, keepalives,
display_changed, display_changed_selected, server_env (os, language, version,
cpu, memory, platform), server_env_count, analytics, analytics_frame_rate,
analytics_display_scaling, other_notifications, notifications (all of them),
unexpected_messages, frames, first_seq, bytes (packet bytes), fps (between the
first and the last frame), codec, width, height (of the last decoded
picture), decoded, decode_errors (null without decoding), frame_times (arrival
of each frame in ms of the system clock), marker_changes (with decoding: each
change of the 64x64 block at the top left between dark and light, as
[decode time in ms of the system clock, 1 light / 0 dark]), inputs_sent, input_times (when
each input record went out, ms of the system clock), inputs_total, data_connected,
data_closed, control_closed, stop_reason, errors, ok. A status is null when the
request was not sent and "no response" when it went unanswered; other fields
of steps that did not happen are null.

Exit status: 0 when every step asked for succeeded, 1 when one failed, 2 for
bad options.
)";
}
