/*
 * Drives one simulator run against a server that connects to the simulator's listening ports.
 * device_sim_session first loads the input records and opens the control and data listeners. It
 * then waits for the server's control connection and creates the control and data channel objects.
 * Next it sends the requests in a fixed order, streams until a stop condition, and finally
 * collects channel statistics and errors into a device_sim_result. kova_device_sim_run decides
 * whether decoding is needed. If so, it opens a decoder and puts it in front of the caller's frame
 * sink through a tee sink, so both see every frame.
 */
#include "device_sim_session.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "device_sim_context.h"
#include "device_sim_control.h"
#include "device_sim_data.h"
#include "device_sim_decoder.h"
#include "device_sim_input.h"
#include "device_sim_records.h"
#include "device_sim_wire.h"
#include "kova_server_core_device_protocol.h"

namespace {

using steady_clock = std::chrono::steady_clock;

// The server answers neither key exchange nor set-client-info for app types
// other than the pen display app: those requests wait this long, then count
// as "no response".
constexpr std::chrono::milliseconds KOVA_DEVICE_SIM_UNANSWERED_WAIT{1000};
// Period of the keep-alive notifications. The stream loop also wakes at each one.
constexpr std::chrono::milliseconds KOVA_DEVICE_SIM_KEEP_ALIVE_PERIOD{1000};
// Bounds every wait of the run loop so that the stop flag is seen quickly.
constexpr std::chrono::milliseconds KOVA_DEVICE_SIM_STOP_POLL{100};
// How long the control connection is drained after the device half-closed it.
constexpr std::chrono::milliseconds KOVA_DEVICE_SIM_LINGER{1000};

// Rounds to the nearest millisecond: 0.0015 s gives 1.5 + 0.5, truncated to 2 ms. 5 s gives 5000
// ms.
std::chrono::milliseconds to_milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0 + 0.5));
}

// Adds a readable reason to the failure message for connect-port statuses that have one; any other
// status gets no hint.
const char* connect_port_hint(uint32_t status) {
    switch (status) {
    case KOVA_ERROR_MESSAGE_VER_MOBILE_LOW: return " (the device's version is too low)";
    case KOVA_ERROR_MESSAGE_VER_MOBILE_HIGH: return " (the device's version is too high)";
    case KOVA_ERROR_OTHER_CLIENT_CONNECTED: return " (another device is connected)";
    default: return "";
    }
}

// One run's state. run() is meant to be called once, since it fills m_result and the channels as
// it goes.
class device_sim_session {
public:
    device_sim_session(const device_sim_options& options, const device_sim_hooks& hooks)
        : m_options(options), m_hooks(hooks), m_context(options.quiet) {}

    int run(device_sim_result* result);

private:
    bool stop_requested() const { return m_hooks.stop && m_hooks.stop->load(); }
    bool prepare();
    bool accept_control();
    bool run_steps();
    bool ask(uint16_t id, const char* what, const std::vector<uint8_t>& body, device_sim_reply* reply,
             device_sim_message* response, bool may_go_unanswered = false);
    bool check_body(const char* what, const device_sim_message& response, size_t size);
    void check_status(const char* what, const device_sim_reply& reply);
    bool step_connect_port();
    bool step_key_exchange();
    bool step_client_info();
    bool step_stylus();
    bool step_display_list();
    bool step_encode_modes();
    bool step_start_display();
    bool start_display(const std::vector<uint8_t>& body, const std::string& name);
    void follow_selected_display();
    void pause_display(steady_clock::time_point start, steady_clock::time_point now);
    uint64_t frames_so_far() const;
    bool step_notifications();
    void stream();
    void send_due_input(steady_clock::time_point now);
    void finish(bool set_up);

    // Both are references, so the options and hooks must outlive the session; kova_device_sim_run
    // keeps its copies alive across run().
    const device_sim_options& m_options;
    const device_sim_hooks& m_hooks;
    device_sim_context m_context;
    device_sim_result m_result;
    std::vector<device_sim_input_record> m_input;
    // The frame count when the display was started again after a pause. finish subtracts it to get
    // frames_after_resume.
    uint64_t m_frames_at_resume = 0;
    // Index of the next input record to handle. Setting it to m_input.size() stops all further
    // sending.
    size_t m_next_input = 0;
    // When the next due input may go out; sleep records push it forward.
    steady_clock::time_point m_next_input_time;
    std::vector<uint8_t> m_selected_name_field;  // start-display's default
    device_sim_fd m_control_listener;
    device_sim_fd m_data_listener;
    // Declared after the listeners: destroyed (and joined) before them.
    std::unique_ptr<device_sim_control> m_control;
    std::unique_ptr<device_sim_data> m_data;
};

// Streaming happens only when every set-up step went through. finish always runs, even when
// preparing or accepting failed. The exit code is 1 whenever any error was recorded, including
// failed statuses that did not stop the session.
int device_sim_session::run(device_sim_result* result) {
    bool set_up = false;
    if (prepare() && accept_control()) {
        set_up = run_steps();
        if (set_up) stream();
    }
    finish(set_up);
    *result = m_result;
    return result->errors.empty() ? 0 : 1;
}

// Loads the input first so that a bad file fails before the server connects.
bool device_sim_session::prepare() {
    std::string error;
    if (!m_options.input_path.empty() && kova_device_sim_load_input(m_options.input_path, &m_input, &error) < 0) {
        m_context.fail("%s", error.c_str());
        return false;
    }
    // Sleep records have message id 0 and are not counted, so inputs_total counts only the records
    // that are actually sent.
    m_result.stream.inputs_total =
        std::count_if(m_input.begin(), m_input.end(), [](const auto& record) { return record.message_id != 0; });
    // Port 0 lets the kernel choose. The chosen ports go into m_result and are passed to
    // on_listening, so a caller can point the server at them.
    if (kova_device_sim_listen(m_options.control_port, &m_control_listener, &m_result.control_port, &error) < 0 ||
        kova_device_sim_listen(m_options.data_port, &m_data_listener, &m_result.data_port, &error) < 0) {
        m_context.fail("cannot listen: %s", error.c_str());
        return false;
    }
    m_context.info("listening on 127.0.0.1: control port %u, data port %u", m_result.control_port,
                   m_result.data_port);
    if (m_hooks.on_listening) m_hooks.on_listening(m_result.control_port, m_result.data_port);
    return true;
}

bool device_sim_session::accept_control() {
    device_sim_fd connection;
    std::string error;
    // The deadline is absolute, so the whole accept wait is bounded once, however often the accept
    // call polls the stop flag.
    const auto deadline = steady_clock::now() + to_milliseconds(m_options.accept_timeout);
    const int accepted =
        kova_device_sim_accept(m_control_listener.get(), deadline, m_hooks.stop, &connection, &error);
    if (accepted == KOVA_DEVICE_SIM_IO_ERROR) {
        m_context.fail("control port %u: %s", m_result.control_port, error.c_str());
        return false;
    }
    // Any result other than OK or IO_ERROR counts as a timeout or an interruption. The stop flag
    // tells the two apart for the message.
    if (accepted != KOVA_DEVICE_SIM_IO_OK) {
        if (stop_requested())
            m_context.fail("interrupted while waiting for the server");
        else
            m_context.fail("no server connected to control port %u within %g s", m_result.control_port,
                           m_options.accept_timeout);
        return false;
    }
    m_context.info("the server connected the control port");
    // The control reader starts at once, so notifications sent before the first request are
    // counted too.
    m_control = std::make_unique<device_sim_control>(std::move(connection), m_options.version, m_context);
    m_control->start();
    // A frames target of 0 stands for no frame limit, used when --frames is not given.
    const uint64_t frames_target = m_options.frames ? *m_options.frames : 0;
    // The data channel is created here but started only after a successful connect-port.
    m_data = std::make_unique<device_sim_data>(m_data_listener.get(), m_options.version, frames_target,
                                               m_hooks.frame_sink, m_context);
    return true;
}

// The requests in the order of the tablet app. A failed status is recorded
// and the session goes on; a missing answer or a lost connection ends it.
bool device_sim_session::run_steps() {
    // The && chain stops at the first step that returns false. Steps return false only for a
    // missing answer or a lost connection, so a later request is never sent after such a failure.
    return step_connect_port() && step_key_exchange() && step_client_info() && step_stylus() &&
           step_display_list() && step_encode_modes() && step_start_display() && step_notifications();
}

// Requests that may go unanswered use the fixed one-second wait instead of --response-timeout.
bool device_sim_session::ask(uint16_t id, const char* what, const std::vector<uint8_t>& body,
                             device_sim_reply* reply, device_sim_message* response, bool may_go_unanswered) {
    const auto timeout =
        may_go_unanswered ? KOVA_DEVICE_SIM_UNANSWERED_WAIT : to_milliseconds(m_options.response_timeout);
    // `sent` is set before the request, so a failed send still shows as sent and unanswered.
    reply->sent = true;
    switch (m_control->request(id, body, timeout, response)) {
    case device_sim_control::reply_state::answered:
        reply->answered = true;
        // The answer's status travels in the header's message_reserved field.
        reply->status = response->header.message_reserved;
        m_context.info("%s: status %u, %u body bytes", what, reply->status, response->header.message_length);
        return true;
    case device_sim_control::reply_state::timed_out:
        if (may_go_unanswered) {
            m_context.info("%s: no response, as expected for app type %u", what, m_options.app_type);
            return true;
        }
        m_context.fail("no response to %s (id %u) within %g s", what, id, m_options.response_timeout);
        return false;
    case device_sim_control::reply_state::closed:
        m_context.fail("the control connection ended while %s (id %u) waited for its response", what, id);
        return false;
    // A failed send returns false below without a message from this method.
    case device_sim_control::reply_state::send_failed:
        break;
    }
    return false;
}

bool device_sim_session::check_body(const char* what, const device_sim_message& response, size_t size) {
    std::string error;
    if (kova_device_sim_check_size(response.body, size, what, &error) == 0) return true;
    m_context.fail("%s response refused: %s", what, error.c_str());
    return false;
}

void device_sim_session::check_status(const char* what, const device_sim_reply& reply) {
    if (reply.answered && reply.status != KOVA_ERROR_NONE)
        m_context.fail("%s answered status %u", what, reply.status);
}

bool device_sim_session::step_connect_port() {
    device_sim_message response;
    if (!ask(KOVA_MESSAGE_ID_CONNECT_PORT, "connect-port", kova_device_sim_connect_port_body(m_result.data_port),
             &m_result.connect_port, &response))
        return false;
    // Connect-port's answer must have an empty body. A non-empty body is recorded as an error but
    // does not stop the session.
    check_body("connect-port", response, 0);
    const uint32_t status = m_result.connect_port.status;
    if (status != KOVA_ERROR_NONE) {
        m_context.fail("connect-port answered status %u%s", status, connect_port_hint(status));
        // The session goes on with the data channel not started. finish then does not expect a
        // data connection, because data_expected needs a success status.
        return true;
    }
    // The server connects the data port after this answer, while the session goes on.
    m_data->start();
    return true;
}

bool device_sim_session::step_key_exchange() {
    device_sim_message response;
    // Only the pen display app type gets a guaranteed answer; for other app types a timeout counts
    // as the expected outcome.
    const bool pen_app = m_options.app_type == KOVA_CLIENT_APP_TYPE_SLATEWORK;
    if (!ask(KOVA_MESSAGE_ID_KEY_EXCHANGE, "key exchange",
             kova_device_sim_key_exchange_body(m_options.key, m_options.app_type), &m_result.key_exchange, &response,
             !pen_app))
        return false;
    // An unanswered exchange leaves m_result.key unset and moves on.
    if (!m_result.key_exchange.answered) return true;
    uint32_t key;
    std::string error;
    if (kova_device_sim_parse_key_exchange(response.body, &key, &error) < 0) {
        m_context.fail("key exchange response refused: %s", error.c_str());
        return true;
    }
    m_result.key = key;
    const uint32_t status = m_result.key_exchange.status;
    // KOVA_ERROR_KEY_GENERATED is logged as information, not as a failure, and the returned key is
    // reported.
    if (status == KOVA_ERROR_KEY_GENERATED)
        m_context.info("key exchange: the server generated key %u", key);
    else if (status != KOVA_ERROR_NONE)
        m_context.fail("key exchange answered status %u", status);
    return true;
}

bool device_sim_session::step_client_info() {
    device_sim_message response;
    const bool pen_app = m_options.app_type == KOVA_CLIENT_APP_TYPE_SLATEWORK;
    if (!ask(KOVA_MESSAGE_ID_SET_CLIENT_INFO, "set-client-info",
             kova_device_sim_client_info_body(m_options.app_type, m_options.uuid, m_options.name),
             &m_result.client_info, &response, !pen_app))
        return false;
    if (m_result.client_info.answered) {
        check_body("set-client-info", response, 0);
        check_status("set-client-info", m_result.client_info);
    }
    return true;
}

bool device_sim_session::step_stylus() {
    // One response object is reused for all three requests; each ask overwrites it.
    device_sim_message response;
    if (!ask(KOVA_MESSAGE_ID_SET_STYLUS_INFO, "set-stylus-info", kova_device_sim_stylus_info_body(),
             &m_result.stylus_info, &response))
        return false;
    check_body("set-stylus-info", response, 0);
    check_status("set-stylus-info", m_result.stylus_info);
    if (!ask(KOVA_MESSAGE_ID_GET_STYLUS_BOUNDARY_INFO, "get-stylus-boundary-info", {}, &m_result.stylus_boundary,
             &response))
        return false;
    check_body("get-stylus-boundary-info", response, sizeof(__KOVA_STYLUS_BOUNDARY_INFO));
    check_status("get-stylus-boundary-info", m_result.stylus_boundary);
    if (!ask(KOVA_MESSAGE_ID_GET_TOUCH_BOUNDARY_INFO, "get-touch-boundary-info", {}, &m_result.touch_boundary,
             &response))
        return false;
    check_body("get-touch-boundary-info", response, sizeof(__KOVA_TOUCH_BOUNDARY_INFO));
    check_status("get-touch-boundary-info", m_result.touch_boundary);
    return true;
}

bool device_sim_session::step_display_list() {
    device_sim_message response;
    if (!ask(KOVA_MESSAGE_ID_GET_DISPLAY_LIST, "get-display-list", {}, &m_result.display_list, &response))
        return false;
    // A failed status is recorded, but the body is still parsed, since the size check decides
    // whether it can be read.
    check_status("get-display-list", m_result.display_list);
    device_sim_display_list list;
    std::string error;
    if (kova_device_sim_parse_display_list(response.body, &list, &error) < 0) {
        m_context.fail("get-display-list response refused: %s", error.c_str());
        return true;
    }
    m_result.display_count = list.count;
    m_result.display_names = list.names;
    if (list.selected >= 0) {
        // `selected` is a valid index into `names`, because the parser sets it only for a record
        // it also pushed a name for.
        m_result.selected = list.names[static_cast<size_t>(list.selected)];
        m_selected_name_field = list.selected_name_field;
    }
    m_context.info("display list: %u displays, selected: %s", list.count,
                   m_result.selected ? m_result.selected->c_str() : "(none)");
    return true;
}

bool device_sim_session::step_encode_modes() {
    device_sim_message response;
    if (!ask(KOVA_MESSAGE_ID_GET_ENCODE_MODE, "get-encode-mode", {}, &m_result.get_encode_mode, &response))
        return false;
    check_status("get-encode-mode", m_result.get_encode_mode);
    uint32_t modes;
    std::string error;
    if (kova_device_sim_parse_u32(response.body, &modes, &error) < 0)
        m_context.fail("get-encode-mode response refused: %s", error.c_str());
    else
        m_result.encode_modes = modes;
    // Set-encode-mode is sent only when --encode-mode was given.
    if (!m_options.encode_mode) return true;
    if (!ask(KOVA_MESSAGE_ID_SET_ENCODE_MODE, "set-encode-mode", kova_device_sim_u32_body(*m_options.encode_mode),
             &m_result.set_encode_mode, &response))
        return false;
    check_body("set-encode-mode", response, 0);
    check_status("set-encode-mode", m_result.set_encode_mode);
    return true;
}

bool device_sim_session::step_start_display() {
    // Precedence: --display (converted from UTF-8), else the server's selected record sent byte
    // for byte, else no start-display at all. In the last case the run still streams and sends
    // input.
    if (m_options.display) return start_display(kova_device_sim_start_display_body(*m_options.display), *m_options.display);
    if (m_result.selected) return start_display(m_selected_name_field, *m_result.selected);  // the server's own units
    m_context.info("no display is selected and --display was not given: start-display skipped");
    return true;
}

bool device_sim_session::start_display(const std::vector<uint8_t>& body, const std::string& name) {
    // The name is recorded before asking, so pause and follow use it even when the answer fails.
    m_result.start_display_name = name;
    device_sim_message response;
    if (!ask(KOVA_MESSAGE_ID_START_DISPLAY, "start-display", body, &m_result.start_display, &response))
        return false;
    uint32_t size;
    std::string error;
    if (kova_device_sim_parse_codec_config(response.body, &size, &error) < 0) {
        m_context.fail("start-display response refused: %s", error.c_str());
        return true;
    }
    m_result.codec_config_bytes = size;
    if (m_result.start_display.status != KOVA_ERROR_NONE) {
        m_context.fail("start-display of '%s' answered status %u", name.c_str(), m_result.start_display.status);
        return true;
    }
    // The sink gets the configuration only after a successful status. The data starts after the
    // four-byte length that the parser checked.
    if (m_hooks.frame_sink) m_hooks.frame_sink->on_codec_config(response.body.data() + sizeof(uint32_t), size);
    return true;
}

// Fills a temporary stats record just to read the data channel's current frame count.
uint64_t device_sim_session::frames_so_far() const {
    device_sim_stream_stats stats;
    m_data->fill(&stats);
    return stats.frames;
}

// With --pause-display: stop-display at the given time, count what still
// arrives during one second, then start the display again.
void device_sim_session::pause_display(steady_clock::time_point start, steady_clock::time_point now) {
    // Three phases: no stop-display sent yet, paused, and done once frames_after_resume is set. It
    // does nothing without --pause-display or without a started display.
    if (!m_options.pause_display || !m_result.start_display_name || m_result.frames_after_resume) return;
    if (!m_result.frames_before_pause) {
        if (now < start + to_milliseconds(*m_options.pause_display)) return;
        device_sim_message response;
        if (!ask(KOVA_MESSAGE_ID_STOP_DISPLAY, "stop-display", {}, &m_result.stop_display, &response)) return;
        // This sleep blocks the stream loop for 200 ms. Frames counted before it end up in
        // frames_before_pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // frames already on their way
        m_result.frames_before_pause = frames_so_far();
        m_result.frames_while_paused = 0;
        return;
    }
    // Resumes 1.2 s after the pause time. With --pause-display 2, stop-display goes out at 2 s and
    // start-display at 3.2 s, so the pause counts about one second after the 200 ms settling
    // sleep.
    if (now < start + to_milliseconds(*m_options.pause_display + 1.2)) return;
    m_frames_at_resume = frames_so_far();
    m_result.frames_while_paused = m_frames_at_resume - *m_result.frames_before_pause;
    const std::string name = *m_result.start_display_name;
    start_display(kova_device_sim_start_display_body(name), name);
    // Setting the optional marks the phase as done. finish replaces the 0 with the frames that
    // arrived since m_frames_at_resume.
    m_result.frames_after_resume = 0;  // counted at the end of the run
}

// With --follow-display, a display-changed notification that selects another
// display makes the app start that one, as the tablet app does.
void device_sim_session::follow_selected_display() {
    if (!m_options.follow_display) return;
    std::optional<std::string> selected = m_control->selected_display();
    // start_display updates start_display_name, so the same selection does not start the display
    // again on later passes of the loop.
    if (!selected || selected == m_result.start_display_name) return;
    m_context.info("display changed to %s: starting it", selected->c_str());
    start_display(kova_device_sim_start_display_body(*selected), *selected);
}

bool device_sim_session::step_notifications() {
    // Timing values as a tablet sends them: the last two pace the encoder (ms).
    return m_control->notify(KOVA_MESSAGE_ID_CONNECT_COMPLETE, {}) &&
           m_control->notify(KOVA_MESSAGE_ID_TIMING_INFO, kova_device_sim_timing_body(1, 2, 16, 16));
}

// Reads (on the channel threads) until the run ends; meanwhile sends the
// input records and a keep-alive each second, as the tablet app does.
void device_sim_session::stream() {
    // All scheduling uses the steady clock. Only the recorded input times use the system clock.
    const auto start = steady_clock::now();
    const auto deadline = start + to_milliseconds(m_options.seconds);
    auto next_keep_alive = start + KOVA_DEVICE_SIM_KEEP_ALIVE_PERIOD;
    m_next_input_time = start;
    m_context.info("session set up; running for %g s", m_options.seconds);
    for (;;) {
        // Read before the checks and passed to wait_until below, so the wait is tied to the state
        // these checks looked at.
        const uint64_t generation = m_context.generation();
        const auto now = steady_clock::now();
        // The order of these checks sets the stop reason when several hold at once: interruption
        // wins over a closed control connection, then the frame target, then the time limit.
        if (stop_requested()) {
            m_result.stop_reason = "interrupted";
            return;
        }
        if (m_control->ended()) {
            m_result.stop_reason = m_control->closed_by_server() ? "control_closed" : "error";
            return;
        }
        if (m_data->frames_done()) {
            m_result.stop_reason = "frames";
            return;
        }
        if (now >= deadline) {
            m_result.stop_reason = "seconds";
            return;
        }
        send_due_input(now);
        follow_selected_display();
        pause_display(start, now);
        if (now >= next_keep_alive) {
            // A server that hangs up just now makes this send fail; the
            // reader reports the close, so the failure itself is no error.
            m_control->notify(KOVA_MESSAGE_ID_KEEP_ALIVE, {}, false);
            // Adding the period to the scheduled time, not to now, keeps keep-alives on a fixed
            // one-second grid: 1 s, 2 s, 3 s and so on after start.
            next_keep_alive += KOVA_DEVICE_SIM_KEEP_ALIVE_PERIOD;
        }
        // Waits at most KOVA_DEVICE_SIM_STOP_POLL, or less when the deadline or the next
        // keep-alive comes sooner.
        auto wake = std::min({deadline, next_keep_alive, now + KOVA_DEVICE_SIM_STOP_POLL});
        // The next input time counts only while records remain and the data connection is up;
        // otherwise it would wake the loop for input it cannot send.
        if (m_next_input < m_input.size() && m_data->connected()) wake = std::min(wake, m_next_input_time);
        m_context.wait_until(wake, generation);
    }
}

void device_sim_session::send_due_input(steady_clock::time_point now) {
    // Sends every due record in one pass. A sleep record stops the pass by moving the due time
    // into the future. With A, sleep 50, B, record A goes out at once and B goes out about 50 ms
    // later.
    while (m_data->connected() && m_next_input < m_input.size() && now >= m_next_input_time) {
        const device_sim_input_record& record = m_input[m_next_input++];
        if (record.message_id == 0) {
            m_next_input_time = now + std::chrono::milliseconds(record.sleep_ms);
            continue;
        }
        std::string error;
        // The timestamp is taken just before the send, in milliseconds since the Unix epoch.
        const std::chrono::duration<double, std::milli> sent = std::chrono::system_clock::now().time_since_epoch();
        if (!m_data->send(record.message_id, record.body, &error)) {
            m_context.fail("sending the record of %s:%u failed: %s", m_options.input_path.c_str(), record.line,
                           error.c_str());
            m_next_input = m_input.size();  // the data connection is gone: no point in the rest
            return;
        }
        ++m_result.stream.inputs_sent;
        m_result.stream.input_times.push_back(sent.count());
    }
}

void device_sim_session::finish(bool set_up) {
    if (m_data) {
        // The data channel is stopped before its statistics are read, so the counts no longer
        // change while they are copied.
        m_data->stop();
        m_data->fill(&m_result.stream);
        // Only a completed resume (the optional is set) gets its final count, frames since
        // m_frames_at_resume.
        if (m_result.frames_after_resume) m_result.frames_after_resume = m_result.stream.frames - m_frames_at_resume;
    }
    if (m_control) {
        // Read before the drain: closing in answer to our half-close is no news.
        m_result.control_closed = m_control->closed_by_server();
        m_control->finish(KOVA_DEVICE_SIM_LINGER);
        m_control->fill(&m_result.notices);
    }
    // An empty stop reason means stream() never ran, so a closed control connection is the best
    // explanation, and otherwise "error".
    if (m_result.stop_reason.empty()) m_result.stop_reason = m_result.control_closed ? "control_closed" : "error";
    const bool data_expected = m_result.connect_port.answered && m_result.connect_port.status == KOVA_ERROR_NONE;
    // Checked only after a full set-up with a successful connect-port, because only then should
    // the server have connected the data port.
    if (set_up && data_expected && !m_result.stream.data_connected)
        m_context.fail("the server did not connect the data port %u", m_result.data_port);
    if (m_result.stream.inputs_sent < m_result.stream.inputs_total)
        m_context.warn("sent %llu of %llu input records before the run ended",
                       static_cast<unsigned long long>(m_result.stream.inputs_sent),
                       static_cast<unsigned long long>(m_result.stream.inputs_total));
    m_context.info("run ended (%s): %llu frames, %llu keep-alives", m_result.stop_reason.c_str(),
                   static_cast<unsigned long long>(m_result.stream.frames),
                   static_cast<unsigned long long>(m_result.notices.keepalives));
    // Errors from every stage are collected last, so the warnings and failures raised in finish
    // are included.
    m_result.errors = m_context.errors();
}

}  // namespace

namespace {

// Hands the stream to the decoder and then to the caller's sink.
class device_sim_tee_sink : public device_sim_frame_sink {
public:
    // `first` is always the decoder. `second` is the caller's sink, which may be null.
    device_sim_tee_sink(device_sim_frame_sink* first, device_sim_frame_sink* second) : m_first(first), m_second(second) {}
    void on_codec_config(const uint8_t* data, size_t size) override {
        m_first->on_codec_config(data, size);
        if (m_second) m_second->on_codec_config(data, size);
    }
    void on_frame(const device_sim_frame& frame) override {
        m_first->on_frame(frame);
        if (m_second) m_second->on_frame(frame);
    }

private:
    device_sim_frame_sink* m_first;
    device_sim_frame_sink* m_second;
};

}  // namespace

int kova_device_sim_run(const device_sim_options& options, device_sim_result* result,
                        const device_sim_hooks& hooks) {
    // Decoding is set up when --decode, --snapshot or --dump is given.
    const bool decoding = options.decode || !options.snapshot_path.empty() || !options.dump_path.empty();
    if (!decoding) {
        device_sim_session session(options, hooks);
        return session.run(result);
    }
    device_sim_decoder_options decoder_options;
    decoder_options.decode = options.decode;
    decoder_options.snapshot_path = options.snapshot_path;
    decoder_options.dump_path = options.dump_path;
    device_sim_decoder decoder(decoder_options);
    std::string error;
    // The decoder is opened before any listening, so a decoder failure returns 1 without a session
    // ever starting.
    if (!decoder.open(&error)) {
        result->errors.push_back(error);
        return 1;
    }
    device_sim_tee_sink tee(&decoder, hooks.frame_sink);
    // A copy of the hooks with the tee as frame sink. It stays alive across session.run, which
    // holds a reference to it.
    device_sim_hooks decoding_hooks = hooks;
    decoding_hooks.frame_sink = &tee;
    device_sim_session session(options, decoding_hooks);
    session.run(result);
    // The decoder adds its statistics to result->stream, and any problems it reports are appended
    // to the errors. The exit code reflects both the session's and the decoder's errors.
    for (std::string& problem : decoder.finish(&result->stream)) result->errors.push_back(std::move(problem));
    return result->errors.empty() ? 0 : 1;
}
