// What one simulator run observed, and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Outcome of one request: not sent (JSON null), answered with a status, or
// sent and left unanswered (JSON "no response").
struct device_sim_reply {
    bool sent = false;
    bool answered = false;
    uint32_t status = 0;
};

// The server environment notification's texts.
struct device_sim_server_env {
    std::string os;
    std::string language;
    std::string version;
    std::string cpu;
    std::string memory;
    uint32_t platform = 0;
};

// Notifications and stray messages seen on the control connection.
struct device_sim_notice_counts {
    uint64_t notifications = 0;  // every notification, keep-alives included
    uint64_t keepalives = 0;
    uint64_t display_changed = 0;
    std::optional<std::string> display_changed_selected;  // of the latest display-changed list
    uint64_t server_env_count = 0;
    std::optional<device_sim_server_env> server_env;  // the latest one
    uint64_t analytics = 0;
    std::optional<uint16_t> analytics_frame_rate;  // latest value of each action
    std::optional<uint16_t> analytics_display_scaling;
    uint64_t other_notifications = 0;
    uint64_t unexpected_messages = 0;  // requests, data or unasked-for responses on the control port
};

// The data connection: frames received and input sent.
struct device_sim_stream_stats {
    bool data_connected = false;
    bool data_closed = false;  // the server closed the data connection
    uint64_t frames = 0;
    std::optional<uint32_t> first_seq;
    uint64_t bytes = 0;  // packet bytes of all frames
    std::optional<double> fps;  // over the span from the first to the last frame
    std::optional<uint16_t> codec;  // of the latest frame
    std::vector<double> frame_times;  // arrival of each frame, ms of the system clock (Unix time)
    // With decoding: pictures decoded, packets or pictures in error, and the last picture's size.
    std::optional<uint64_t> decoded;
    std::optional<uint64_t> decode_errors;
    std::optional<int> width;
    std::optional<int> height;
    // With decoding: each change of the marker block at the top left (dark or
    // light), as (decode time in ms of the system clock, 1 light / 0 dark).
    std::vector<std::pair<double, int>> marker_changes;
    uint64_t inputs_sent = 0;
    std::vector<double> input_times;  // when each record went out, ms of the system clock (Unix time)
    uint64_t inputs_total = 0;  // data records in the input file
    uint64_t unexpected_messages = 0;  // anything but frame data on the data port
};

struct device_sim_result {
    uint16_t control_port = 0;
    uint16_t data_port = 0;
    device_sim_reply connect_port;
    device_sim_reply key_exchange;
    std::optional<uint32_t> key;
    device_sim_reply client_info;
    device_sim_reply stylus_info;
    device_sim_reply stylus_boundary;
    device_sim_reply touch_boundary;
    device_sim_reply display_list;
    std::optional<uint32_t> display_count;
    std::optional<std::vector<std::string>> display_names;
    std::optional<std::string> selected;
    device_sim_reply get_encode_mode;
    std::optional<uint32_t> encode_modes;
    device_sim_reply set_encode_mode;
    device_sim_reply start_display;
    std::optional<std::string> start_display_name;
    std::optional<uint32_t> codec_config_bytes;
    // With --pause-display: the stop-display answer and the frames around the pause.
    device_sim_reply stop_display;
    std::optional<uint64_t> frames_before_pause;
    std::optional<uint64_t> frames_while_paused;
    std::optional<uint64_t> frames_after_resume;
    device_sim_notice_counts notices;
    device_sim_stream_stats stream;
    bool control_closed = false;  // the server closed the control connection
    std::string stop_reason;      // seconds, frames, control_closed, interrupted, error; empty: never started
    std::vector<std::string> errors;
};

// One line of JSON, without the newline.
std::string kova_device_sim_result_json(const device_sim_result& result);
