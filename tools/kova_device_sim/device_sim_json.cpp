/*
 * Builds the single-line JSON summary of a run as one flat object. The set-up steps come first,
 * then the notices, the stream statistics and the closing fields, always in the same key order.
 * Fields for things that may not have happened are std::optional and come out as null. Request
 * statuses take three forms through json_reply, and "ok" is true only when the result holds no
 * error lines.
 */
#include "device_sim_result.h"
#include "kova_tool_json.h"

namespace {

template <typename T>
std::string json_number(T value) {
    return std::to_string(value);
}

// Applies `format` only when a value is present, so one helper serves numbers, strings and arrays.
// An empty optional becomes the bare literal null.
template <typename T, typename Format>
std::string json_optional(const std::optional<T>& value, Format format) {
    return value ? format(*value) : "null";
}

// Gives three forms that a reader must tell apart by type: null for a request never sent, the
// string "no response" for one sent but unanswered, and the numeric status otherwise.
std::string json_reply(const device_sim_reply& reply) {
    if (!reply.sent) return "null";
    return reply.answered ? json_number(reply.status) : kova_json_string("no response");
}

std::string json_strings(const std::vector<std::string>& texts) {
    std::vector<std::string> values;
    for (const std::string& text : texts) values.push_back(kova_json_string(text));
    return kova_json_array(values);
}

// Each time is formatted with kova_json_fixed, the same formatter used for fps.
std::string json_times(const std::vector<double>& times) {
    std::vector<std::string> values;
    for (double time : times) values.push_back(kova_json_fixed(time));
    return kova_json_array(values);
}

// Each change becomes a two-element array, such as [time, 1], which keeps each time paired with
// its marker, in order.
std::string json_markers(const std::vector<std::pair<double, int>>& changes) {
    std::vector<std::string> values;
    for (const auto& [time, marker] : changes)
        values.push_back(kova_json_array({kova_json_fixed(time), json_number(marker)}));
    return kova_json_array(values);
}

std::string json_server_env(const device_sim_server_env& env) {
    return kova_json_object()
        .add("os", kova_json_string(env.os))
        .add("language", kova_json_string(env.language))
        .add("version", kova_json_string(env.version))
        .add("cpu", kova_json_string(env.cpu))
        .add("memory", kova_json_string(env.memory))
        .add("platform", json_number(env.platform))
        .text();
}

void add_steps(kova_json_object& json, const device_sim_result& result) {
    // A generic lambda is needed because a function template such as json_number cannot be passed
    // as the Format argument without naming its type. The lambda instantiates for each optional's
    // value type.
    const auto number = [](auto value) { return json_number(value); };
    json.add("control_port", json_number(result.control_port))
        .add("data_port", json_number(result.data_port))
        .add("connect_port_status", json_reply(result.connect_port))
        .add("key_status", json_reply(result.key_exchange))
        .add("key", json_optional(result.key, number))
        .add("client_info_status", json_reply(result.client_info))
        .add("stylus_info_status", json_reply(result.stylus_info))
        .add("stylus_boundary_status", json_reply(result.stylus_boundary))
        .add("touch_boundary_status", json_reply(result.touch_boundary))
        .add("display_list_status", json_reply(result.display_list))
        .add("display_count", json_optional(result.display_count, number))
        .add("display_names", json_optional(result.display_names, json_strings))
        .add("selected", json_optional(result.selected, kova_json_string))
        .add("get_encode_mode_status", json_reply(result.get_encode_mode))
        .add("encode_modes", json_optional(result.encode_modes, number))
        .add("set_encode_mode_status", json_reply(result.set_encode_mode))
        .add("start_display_status", json_reply(result.start_display))
        .add("start_display_name", json_optional(result.start_display_name, kova_json_string))
        .add("stop_display_status", json_reply(result.stop_display))
        .add("frames_before_pause", json_optional(result.frames_before_pause, number))
        .add("frames_while_paused", json_optional(result.frames_while_paused, number))
        .add("frames_after_resume", json_optional(result.frames_after_resume, number))
        .add("codec_config_bytes", json_optional(result.codec_config_bytes, number));
}

// `data_unexpected` is the data connection's count. It is added to the control-side count, so the
// output has a single unexpected_messages field.
void add_notices(kova_json_object& json, const device_sim_notice_counts& notices, uint64_t data_unexpected) {
    const auto number = [](auto value) { return json_number(value); };
    json.add("keepalives", json_number(notices.keepalives))
        .add("display_changed", json_number(notices.display_changed))
        .add("display_changed_selected", json_optional(notices.display_changed_selected, kova_json_string))
        .add("server_env", json_optional(notices.server_env, json_server_env))
        .add("server_env_count", json_number(notices.server_env_count))
        .add("analytics", json_number(notices.analytics))
        .add("analytics_frame_rate", json_optional(notices.analytics_frame_rate, number))
        .add("analytics_display_scaling", json_optional(notices.analytics_display_scaling, number))
        .add("other_notifications", json_number(notices.other_notifications))
        .add("notifications", json_number(notices.notifications))
        .add("unexpected_messages", json_number(notices.unexpected_messages + data_unexpected));
}

// decoded and decode_errors are optionals, so they print null when empty. frame_times and
// input_times are always arrays, empty when nothing arrived or was sent.
void add_stream(kova_json_object& json, const device_sim_stream_stats& stream) {
    const auto number = [](auto value) { return json_number(value); };
    json.add("frames", json_number(stream.frames))
        .add("first_seq", json_optional(stream.first_seq, number))
        .add("bytes", json_number(stream.bytes))
        .add("fps", json_optional(stream.fps, kova_json_fixed))
        .add("codec", json_optional(stream.codec, number))
        .add("width", json_optional(stream.width, number))
        .add("height", json_optional(stream.height, number))
        .add("decoded", json_optional(stream.decoded, number))
        .add("decode_errors", json_optional(stream.decode_errors, number))
        .add("frame_times", json_times(stream.frame_times))
        .add("marker_changes", json_markers(stream.marker_changes))
        .add("inputs_sent", json_number(stream.inputs_sent))
        .add("input_times", json_times(stream.input_times))
        .add("inputs_total", json_number(stream.inputs_total))
        .add("data_connected", kova_json_bool(stream.data_connected))
        .add("data_closed", kova_json_bool(stream.data_closed));
}

}  // namespace

// The sections are added in a fixed order, so the keys always appear in the same sequence.
std::string kova_device_sim_result_json(const device_sim_result& result) {
    kova_json_object json;
    add_steps(json, result);
    add_notices(json, result.notices, result.stream.unexpected_messages);
    add_stream(json, result.stream);
    // An empty stop_reason prints as null rather than as an empty string. ok is derived from
    // errors, not stored separately.
    json.add("control_closed", kova_json_bool(result.control_closed))
        .add("stop_reason", result.stop_reason.empty() ? "null" : kova_json_string(result.stop_reason))
        .add("errors", json_strings(result.errors))
        .add("ok", kova_json_bool(result.errors.empty()));
    return json.text();
}
