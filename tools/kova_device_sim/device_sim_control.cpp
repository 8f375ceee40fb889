/*
 * The session thread's request() arms a waiting id under the lock, sends, and sleeps on m_changed.
 * The reader thread that start() launches reads every message: route_response() hands over the
 * response whose id matches, and notifications are booked in m_counts. When reading stops,
 * end_reading() marks the connection ended and wakes both the request wait and the context.
 * finish(), also run by the destructor, half-closes, lingers for the server's last messages, then
 * closes and joins the reader; fill() and selected_display() copy the booked counts under the
 * lock.
 */
#include "device_sim_control.h"

#include "device_sim_records.h"
#include "kova_server_core_agent_protocol.h"  // the tray's analytics actions, relayed unchanged
#include "kova_server_core_device_protocol.h"

device_sim_control::device_sim_control(device_sim_fd connection, uint32_t version, device_sim_context& context)
    : m_fd(std::move(connection)), m_version(version), m_context(context) {}

// finish() returns at once when the descriptor is already reset, so it does nothing here after an
// explicit finish(). With zero linger it does not wait for the server.
device_sim_control::~device_sim_control() { finish(std::chrono::milliseconds(0)); }

void device_sim_control::start() { m_reader = std::thread([this] { read_loop(); }); }

device_sim_control::reply_state device_sim_control::request(uint16_t id, const std::vector<uint8_t>& body,
                                                            std::chrono::milliseconds timeout,
                                                            device_sim_message* response) {
    {
        // Armed before sending: the response may arrive before the wait starts.
        std::lock_guard<std::mutex> guard(m_lock);
        // Once the reader has ended no response can arrive, so the request is not sent at all.
        if (m_ended) return reply_state::closed;
        m_waiting_id = id;
        m_have_response = false;
    }
    std::string error;
    if (kova_device_sim_send_message(m_fd.get(), m_version, id, KOVA_MESSAGE_TYPE_REQUEST, body.data(), body.size(),
                                     &error) != KOVA_DEVICE_SIM_IO_OK) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Disarmed so that a response carrying this id is not taken as an answer to a request that
        // was never sent.
        m_waiting_id = -1;
        m_context.fail("sending request id %u failed: %s", id, error.c_str());
        return reply_state::send_failed;
    }
    std::unique_lock<std::mutex> guard(m_lock);
    // Returns on a matched response, on the reader ending, or after `timeout`. The predicate is
    // checked before sleeping, so a response that came before the wait began is still caught.
    m_changed.wait_for(guard, timeout, [&] { return m_have_response || m_ended; });
    // A late response then counts as unexpected rather than answering a later request.
    m_waiting_id = -1;
    if (m_have_response) {
        *response = std::move(m_response);
        m_have_response = false;
        return reply_state::answered;
    }
    // A response wins over an end seen in the same wait: it is handed over even if m_ended is also
    // set.
    return m_ended ? reply_state::closed : reply_state::timed_out;
}

bool device_sim_control::notify(uint16_t id, const std::vector<uint8_t>& body, bool failure_is_error) {
    std::string error;
    if (kova_device_sim_send_message(m_fd.get(), m_version, id, KOVA_MESSAGE_TYPE_NOTIFICATION, body.data(),
                                     body.size(), &error) == KOVA_DEVICE_SIM_IO_OK)
        return true;
    if (failure_is_error)
        m_context.fail("sending notification id %u failed: %s", id, error.c_str());
    else
        m_context.warn("sending notification id %u failed: %s", id, error.c_str());
    return false;
}

bool device_sim_control::ended() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_ended;
}

bool device_sim_control::closed_by_server() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_closed_by_server;
}

void device_sim_control::finish(std::chrono::milliseconds linger) {
    // Makes a second call, from the destructor after an explicit finish(), do nothing.
    if (!m_fd.valid()) return;
    // Set before any shutdown, so that end_reading() treats the close or error it causes as
    // expected: it neither logs it nor marks it as closed by the server.
    m_finishing = true;
    // The half-close tells the server that the device is done; what it sent
    // before it noticed is still read and counted.
    kova_device_sim_shutdown(m_fd.get(), false);
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // Returns early if the reader ends sooner, i.e. the server closed its side after sending
        // what it had.
        m_changed.wait_for(guard, linger, [&] { return m_ended; });
    }
    // The full shutdown makes the reader's blocked read return, so the join cannot hang. Without
    // start() the thread is not joinable and the join is skipped.
    kova_device_sim_shutdown(m_fd.get(), true);
    if (m_reader.joinable()) m_reader.join();
    m_fd.reset();
}

void device_sim_control::fill(device_sim_notice_counts* counts) const {
    std::lock_guard<std::mutex> guard(m_lock);
    *counts = m_counts;
}

void device_sim_control::read_loop() {
    for (;;) {
        device_sim_message message;
        std::string error;
        const int outcome = kova_device_sim_read_message(m_fd.get(), &message, &error);
        if (outcome != KOVA_DEVICE_SIM_IO_OK) {
            end_reading(outcome, error);
            return;
        }
        switch (message.header.message_type) {
        case KOVA_MESSAGE_TYPE_RESPONSE:
            route_response(message);
            break;
        case KOVA_MESSAGE_TYPE_NOTIFICATION:
            on_notification(message);
            break;
        default: {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_counts.unexpected_messages;
            m_context.warn("unexpected message on the control port: id %u, type %u, length %u",
                           message.header.message_id, message.header.message_type, message.header.message_length);
        }
        }
    }
}

void device_sim_control::end_reading(int outcome, const std::string& error) {
    const bool finishing = m_finishing;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ended = true;
        // Only a clean end of stream that the device did not cause counts as closed by the server.
        // A read error, or any end during finish(), does not.
        m_closed_by_server = !finishing && outcome == KOVA_DEVICE_SIM_IO_CLOSED;
    }
    if (!finishing) {
        if (outcome == KOVA_DEVICE_SIM_IO_CLOSED)
            m_context.info("the server closed the control connection");
        else
            m_context.fail("control connection: %s", error.c_str());
        // After a broken message the stream cannot be trusted: close it.
        kova_device_sim_shutdown(m_fd.get(), true);
    }
    // Both waits are woken: a request() blocked on m_changed returns closed, and the session
    // thread re-checks ended().
    m_changed.notify_all();
    m_context.wake();
}

void device_sim_control::route_response(device_sim_message& message) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Refused when no request waits (-1 never equals a 16-bit id), when the id differs, or when an
    // earlier response for the same wait has not been taken yet.
    if (m_waiting_id != message.header.message_id || m_have_response) {
        ++m_counts.unexpected_messages;
        m_context.warn("response id %u (status %u) answers no waiting request", message.header.message_id,
                       message.header.message_reserved);
        return;
    }
    m_response = std::move(message);
    m_have_response = true;
    m_changed.notify_all();
}

void device_sim_control::on_notification(const device_sim_message& message) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Every notification is counted here, unknown ones included, before it is counted again in
        // its own category.
        ++m_counts.notifications;
    }
    switch (message.header.message_id) {
    case KOVA_MESSAGE_ID_KEEP_ALIVE: {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_counts.keepalives;
        break;
    }
    case KOVA_MESSAGE_ID_DISPLAY_CHANGED:
        on_display_changed(message);
        break;
    case KOVA_MESSAGE_ID_SERVER_ENV_INFO:
        on_server_env(message);
        break;
    case KOVA_MESSAGE_ID_ANALYTICS:
        on_analytics(message);
        break;
    default: {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_counts.other_notifications;
        m_context.info("notification id %u, length %u", message.header.message_id, message.header.message_length);
    }
    }
}

void device_sim_control::on_display_changed(const device_sim_message& message) {
    device_sim_display_list list;
    std::string error;
    if (kova_device_sim_parse_display_list(message.body, &list, &error) < 0) {
        m_context.fail("display-changed notification refused: %s", error.c_str());
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_counts.display_changed;
    // Cleared first so that a list with no selection (a negative index) also clears the display an
    // earlier notification chose.
    m_counts.display_changed_selected.reset();
    if (list.selected >= 0) m_counts.display_changed_selected = list.names[static_cast<size_t>(list.selected)];
    m_context.info("display changed: %u displays, selected: %s", list.count,
                   list.selected >= 0 ? list.names[static_cast<size_t>(list.selected)].c_str() : "(none)");
}

std::optional<std::string> device_sim_control::selected_display() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_counts.display_changed_selected;
}

void device_sim_control::on_server_env(const device_sim_message& message) {
    device_sim_server_env env;
    std::string error;
    if (kova_device_sim_parse_server_env(message.body, &env, &error) < 0) {
        m_context.fail("server environment notification refused: %s", error.c_str());
        return;
    }
    m_context.info("server environment: %s, %s, %s, %s, %s, platform %u", env.os.c_str(), env.language.c_str(),
                   env.version.c_str(), env.cpu.c_str(), env.memory.c_str(), env.platform);
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_counts.server_env_count;
    m_counts.server_env = std::move(env);
}

void device_sim_control::on_analytics(const device_sim_message& message) {
    uint16_t action;
    std::vector<uint8_t> data;
    std::string error;
    if (kova_device_sim_parse_analytics(message.body, &action, &data, &error) < 0) {
        m_context.fail("analytics notification refused: %s", error.c_str());
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_counts.analytics;
    // The tray's FAQ click, relayed unchanged by the server: no data.
    if (action == KOVA_ANALYTICS_ACTION_FAQ_CLICKED && data.empty()) {
        m_context.info("analytics: action %u, FAQ clicked", action);
        return;
    }
    // Only frame rate and display scaling are understood, each with exactly two data bytes. FAQ
    // clicked with data, and any other action, is only warned about, but it still counts in
    // analytics.
    if (data.size() != 2 || (action != KOVA_ANALYTICS_ACTION_FRAME_RATE && action != KOVA_ANALYTICS_ACTION_DISPLAY_SCALING)) {
        m_context.warn("analytics action %u with %zu data bytes not understood", action, data.size());
        return;
    }
    // Little-endian: data {0x2C, 0x01} gives 0x012C = 300.
    const uint16_t value = static_cast<uint16_t>(data[0] | (data[1] << 8));
    if (action == KOVA_ANALYTICS_ACTION_FRAME_RATE)
        m_counts.analytics_frame_rate = value;
    else
        m_counts.analytics_display_scaling = value;
    m_context.info("analytics: action %u, value %u", action, value);
}
