/*
 * start() runs one thread that accepts the server's single data connection and publishes it under
 * m_lock. The thread then reads frame-data messages, passing each to the frame counter and the
 * optional extra sink, until the frame target is met or the connection ends. Meanwhile the session
 * thread sends data messages through send(), which takes the descriptor under the same lock. The
 * session thread ends everything with stop(), which the destructor also runs. Status lives in
 * atomics, so fill() reads it without the lock.
 */
#include "device_sim_data.h"

#include "device_sim_records.h"
#include "kova_server_core_device_protocol.h"

device_sim_data::device_sim_data(int listener, uint32_t version, uint64_t frames_target,
                                 device_sim_frame_sink* extra_sink, device_sim_context& context)
    : m_listener(listener),
      m_version(version),
      m_frames_target(frames_target),
      m_extra_sink(extra_sink),
      m_context(context) {}

device_sim_data::~device_sim_data() { stop(); }

void device_sim_data::start() { m_thread = std::thread([this] { run(); }); }

bool device_sim_data::send(uint16_t id, const std::vector<uint8_t>& body, std::string* error) {
    int fd;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The descriptor is copied under the lock and the send runs outside it. It is -1 before
        // the connection is accepted and after stop() has reset it.
        fd = m_connection.get();
    }
    if (fd < 0) {
        *error = "no data connection";
        return false;
    }
    return kova_device_sim_send_message(fd, m_version, id, KOVA_MESSAGE_TYPE_DATA, body.data(), body.size(),
                                        error) == KOVA_DEVICE_SIM_IO_OK;
}

void device_sim_data::stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        // Setting the flag and shutting down under one lock pairs with the check in run(). Either
        // run() sees m_stop and never stores the connection, or the connection is already stored
        // and this shutdown ends its blocked read.
        kova_device_sim_shutdown(m_connection.get(), true);
    }
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> guard(m_lock);
    m_connection.reset();
}

void device_sim_data::fill(device_sim_stream_stats* stats) const {
    m_counter.fill(stats);
    stats->data_connected = m_connected;
    stats->data_closed = m_closed;
    stats->unexpected_messages = m_unexpected;
}

void device_sim_data::run() {
    device_sim_fd connection;
    std::string error;
    // No deadline of its own: the session's length bounds the wait.
    const auto forever = std::chrono::steady_clock::time_point::max();
    const int accepted = kova_device_sim_accept(m_listener, forever, &m_stop, &connection, &error);
    if (accepted == KOVA_DEVICE_SIM_IO_ERROR) m_context.fail("data port: %s", error.c_str());
    // Any other outcome returns without a message.
    if (accepted != KOVA_DEVICE_SIM_IO_OK) return;
    {
        // stop() may have run between the accept and here: then it saw no
        // connection to shut down, so the reader must not start.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stop) return;
        m_connection = std::move(connection);
    }
    m_connected = true;
    m_context.info("the server connected the data port");
    m_context.wake();
    read_loop();
}

void device_sim_data::read_loop() {
    const int fd = m_connection.get();  // stays open until stop() joined this thread
    // Once m_frames_done is set, the loop exits without reading further; the connection stays open
    // until stop().
    while (!m_frames_done) {
        device_sim_message message;
        std::string error;
        const int outcome = kova_device_sim_read_message(fd, &message, &error);
        if (outcome != KOVA_DEVICE_SIM_IO_OK) {
            end_reading(outcome, error);
            return;
        }
        if (message.header.message_type == KOVA_MESSAGE_TYPE_DATA &&
            message.header.message_id == KOVA_MESSAGE_ID_FRAME_DATA) {
            on_frame(message);
            continue;
        }
        ++m_unexpected;
        m_context.warn("unexpected message on the data port: id %u, type %u, length %u", message.header.message_id,
                       message.header.message_type, message.header.message_length);
    }
}

void device_sim_data::on_frame(const device_sim_message& message) {
    device_sim_frame frame;
    std::string error;
    if (kova_device_sim_parse_frame(message.body, message.header.message_seqnum, &frame, &error) < 0) {
        // The framing is still aligned: refuse this message, keep reading.
        m_context.fail("frame-data message refused: %s", error.c_str());
        return;
    }
    m_counter.on_frame(frame);
    if (m_extra_sink) m_extra_sink->on_frame(frame);
    // Example: with a target of 100, the 100th frame counted sets done and wakes the session. A
    // target of 0 never ends reading here.
    if (m_frames_target != 0 && m_counter.frames() >= m_frames_target) {
        m_context.info("received %llu frames: done", static_cast<unsigned long long>(m_frames_target));
        m_frames_done = true;
        m_context.wake();
    }
}

void device_sim_data::end_reading(int outcome, const std::string& error) {
    // A close or error after stop() was caused by stop()'s own shutdown, so it is neither logged
    // nor counted as closed.
    if (m_stop) return;
    if (outcome == KOVA_DEVICE_SIM_IO_CLOSED) {
        m_closed = true;
        m_context.info("the server closed the data connection");
    } else {
        m_context.fail("data connection: %s", error.c_str());
        std::lock_guard<std::mutex> guard(m_lock);
        kova_device_sim_shutdown(m_connection.get(), true);
    }
    m_context.wake();
}
