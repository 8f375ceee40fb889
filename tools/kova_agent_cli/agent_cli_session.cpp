/*
 * Wraps one connector and a private notification center into a blocking conversation for the
 * command-line agent. The connector's thread posts connect status, display changes and channel
 * closure to the center, and passes responses to a response observer; both paths store into fields
 * under m_lock and wake m_changed. The calling thread blocks in announce or wait_response and
 * reads cached state through the locked getters. connect must come before announce, and
 * clear_responses before each request whose answer is awaited.
 */
#include "agent_cli_session.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

// Points the connector at this session's own center and subscribes observe to the three names it
// tracks; the tokens are kept so the destructor can unsubscribe.
agent_cli_session::agent_cli_session() : m_connector(std::make_shared<SERVER_CONNECTOR>()) {
    m_connector->m_notification_center = &m_center;
    for (const char* name : {KOVA_AGENT_CONNECT_STATUS_NOTIFICATION, KOVA_AGENT_DISPLAY_CHANGED_NOTIFICATION,
                             KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION})
        m_tokens.push_back(m_center.add_observer(
            name, [this](const std::string& posted, const std::vector<uint8_t>& bytes) { observe(posted, bytes); }));
    m_connector->m_response_observer = [this](const __KOVA_MESSAGE_RESP_HEADER& header, const uint8_t* body) {
        // The body is copied as message_length bytes, so the stored response owns its data.
        agent_cli_response response{header, std::vector<uint8_t>(body, body + header.message_length)};
        std::lock_guard<std::mutex> lock(m_lock);
        m_responses.push_back(std::move(response));
        m_changed.notify_all();
    };
}

agent_cli_session::~agent_cli_session() {
    // The connect thread is stopped only if connect was called. The response observer is cleared
    // last, so the connector no longer calls the lambda that captures this.
    if (m_started) kova_server_agent_stop_connect_thread(m_connector);
    for (uint64_t token : m_tokens) m_center.remove_observer(token);
    m_connector->m_response_observer = nullptr;
}

int agent_cli_session::connect() {
    m_started = true;
    return kova_server_agent_start_connect_thread(m_connector);
}

bool agent_cli_channel_busy(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column titles
    int established = 0;
    while (std::getline(table, line)) {
        unsigned local_address = 0, local_port = 0, remote_address = 0, remote_port = 0, state = 0;
        // %*u: skips the row number; addresses and ports are read as hex, the way the kernel
        // prints them.
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X", &local_address, &local_port, &remote_address,
                        &remote_port, &state) != 5)
            continue;
        // 0x0100007F is 127.0.0.1 as the kernel prints it; state 1 is ESTABLISHED.
        if (local_address == 0x0100007Fu && local_port == port && state == 1) ++established;
    }
    // Example: with only our own connection, one line matches and the result is false; a second
    // agent already connected makes two, so the channel counts as busy.
    return established >= 2;
}

bool agent_cli_session::announce(std::chrono::milliseconds timeout, const std::function<bool()>& give_up) {
    using namespace std::chrono_literals;
    // Reading starts before agent start is sent, so the connect status that answers it is not
    // missed.
    kova_server_agent_async_read_protocol_header(m_connector);
    if (kova_server_agent_send_agent_start_notification(m_connector) != KOVA_AGENT_RESULT_OK) return false;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    std::unique_lock<std::mutex> lock(m_lock);
    auto answered = [this] { return m_connect_status.has_value() || m_closed; };
    while (!answered()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // give_up is asked only after two seconds, then at most every half second as the wait
        // below wakes. The lock is released around the call so observe, on the connector's thread,
        // can still store an answer.
        if (give_up && now - start >= 2s) {
            lock.unlock();
            bool stop = give_up();
            lock.lock();
            if (stop) break;
        }
        // Waits in slices of at most 500 ms and wakes early when observe notifies; a closed
        // channel ends the loop, but the result is still false.
        m_changed.wait_until(lock, std::min(deadline, now + 500ms), answered);
    }
    return m_connect_status.has_value();
}

void agent_cli_session::observe(const std::string& name, const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A record too short for its type leaves the cached state unchanged, but it is still
        // passed to the callback below.
        if (name == KOVA_AGENT_CONNECT_STATUS_NOTIFICATION && bytes.size() >= sizeof(__KOVA_NOTI_AGENT_CONNECT_STATUS)) {
            __KOVA_NOTI_AGENT_CONNECT_STATUS record;
            std::memcpy(&record, bytes.data(), sizeof(record));
            m_connect_status = record;
        } else if (name == KOVA_AGENT_DISPLAY_CHANGED_NOTIFICATION && bytes.size() >= sizeof(__KOVA_DISPLAY_LIST)) {
            __KOVA_DISPLAY_LIST list;
            std::memcpy(&list, bytes.data(), sizeof(list));
            m_display_list = list;
        } else if (name == KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION) {
            m_closed = true;
        }
        m_changed.notify_all();
    }
    // The callback runs after the lock is released, so printing in it does not hold up the getters
    // or waiters.
    if (m_callback) m_callback(name, bytes);
}

std::optional<__KOVA_NOTI_AGENT_CONNECT_STATUS> agent_cli_session::connect_status() const {
    std::lock_guard<std::mutex> lock(m_lock);
    // Returns a copy taken under the lock, since observe writes these fields on the connector's
    // thread.
    return m_connect_status;
}

std::optional<__KOVA_DISPLAY_LIST> agent_cli_session::display_list() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_display_list;
}

bool agent_cli_session::closed() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_closed;
}

void agent_cli_session::clear_responses() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_responses.clear();
}

std::optional<agent_cli_response> agent_cli_session::wait_response(uint16_t id, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    std::optional<agent_cli_response> found;
    // Scans the responses in arrival order and takes the first with a matching id. A closed
    // channel also ends the wait, and a timeout or closure with no match returns nothing.
    m_changed.wait_for(lock, timeout, [&] {
        for (const agent_cli_response& response : m_responses)
            if (response.header.message_id == id) {
                found = response;
                return true;
            }
        return m_closed;
    });
    return found;
}
