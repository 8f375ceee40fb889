/*
 * Wraps mutter's ScreenCast D-Bus interface using sd-bus. Two helpers build a method call, send it
 * inside kova_gnome_bus::run and log any failure. The session class uses them to create a session,
 * record monitors and start the cast. Each signal handler gets a heap-allocated weak_ptr to the
 * shared state, so a signal that arrives after the session object is gone finds nothing to lock.
 * PipeWireStreamAdded fills the stream-path-to-node map and Closed sets the closed flag, and both
 * wake wait_node through the same condition variable. The expected call order is create,
 * record_monitor, start, then wait_node.
 */
#include "kova_gnome_screencast.h"

#include "kova_logger.h"
#include "kova_platform.h"

namespace {

// Each step runs only while r is non-negative, so the first failure's code is both logged as
// "interface.member" and returned. The message and error are freed on every path, while the reply
// belongs to the caller and stays null when the call fails. A timeout of 0 makes sd_bus_call use
// the bus's default timeout.
int call_method(sd_bus* bus, const char* destination, const std::string& path, const char* interface,
                const char* member, const std::function<int(sd_bus_message*)>& append, sd_bus_message** reply) {
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus, &message, destination, path.c_str(), interface, member);
    if (r >= 0 && append) r = append(message);
    if (r >= 0) r = sd_bus_call(bus, message, 0, &error, reply);
    if (r < 0) {
        std::string what = std::string(interface) + "." + member;
        kova_gnome_log_call_error(what.c_str(), &error, r);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(message);
    return r;
}

}  // namespace

std::string kova_gnome_call_for_path(kova_gnome_bus* bus, const char* destination, const std::string& path,
                                     const char* interface, const char* member,
                                     const std::function<int(sd_bus_message*)>& append) {
    std::string result;
    bus->run([&](sd_bus* connection) {
        sd_bus_message* reply = nullptr;
        int r = call_method(connection, destination, path, interface, member, append, &reply);
        const char* object = nullptr;
        // `object` points into the reply's memory, so it is copied into result before the reply is
        // unref'd below. Any failure leaves result empty, which callers treat as the error.
        if (r >= 0) r = sd_bus_message_read(reply, "o", &object);
        if (r >= 0 && object) result = object;
        sd_bus_message_unref(reply);
        return r;
    });
    return result;
}

int kova_gnome_call_simple(kova_gnome_bus* bus, const char* destination, const std::string& path,
                           const char* interface, const char* member,
                           const std::function<int(sd_bus_message*)>& append) {
    int r = bus->run([&](sd_bus* connection) {
        sd_bus_message* reply = nullptr;
        int result = call_method(connection, destination, path, interface, member, append, &reply);
        sd_bus_message_unref(reply);
        return result;
    });
    // Any negative sd-bus code collapses to KOVA_PLATFORM_ERROR; the detail only reaches the log
    // written by call_method.
    return r < 0 ? KOVA_PLATFORM_ERROR : KOVA_PLATFORM_OK;
}

std::unique_ptr<kova_gnome_screencast> kova_gnome_screencast::create(kova_gnome_bus* bus,
                                                                     const std::string& remote_session_id) {
    std::string path = kova_gnome_call_for_path(
        bus, KOVA_MUTTER_SCREEN_CAST, "/org/gnome/Mutter/ScreenCast", KOVA_MUTTER_SCREEN_CAST, "CreateSession",
        [&](sd_bus_message* m) {
            // With an empty id the options dictionary has zero entries. Otherwise it holds the
            // single string entry that ties this cast to that remote desktop session.
            if (remote_session_id.empty()) return sd_bus_message_append(m, "a{sv}", 0);
            return sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id", "s", remote_session_id.c_str());
        });
    if (path.empty()) return nullptr;
    // The constructor is private, hence new rather than make_unique. A non-empty id marks the
    // session as tied, which keeps the destructor from sending Stop.
    std::unique_ptr<kova_gnome_screencast> session(new kova_gnome_screencast(bus, path, !remote_session_id.empty()));
    // Closed tells that mutter ended the session (its monitor went away, for one).
    std::weak_ptr<state> weak = session->m_state;
    auto* watch = new std::weak_ptr<state>(weak);
    sd_bus_slot* slot = nullptr;
    int r = bus->run([&](sd_bus* connection) {
        return sd_bus_match_signal(
            connection, &slot, KOVA_MUTTER_SCREEN_CAST, path.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Closed",
            [](sd_bus_message*, void* userdata, sd_bus_error*) {
                if (auto owner = static_cast<std::weak_ptr<state>*>(userdata)->lock()) {
                    std::function<void()> on_closed;
                    {
                        std::lock_guard<std::mutex> lock(owner->mutex);
                        // The flag is set under the mutex, so wait_node, whose predicate runs
                        // under the same mutex, cannot miss the wake-up that follows.
                        owner->closed.store(true);
                        // The callback is copied under the lock and called after the lock is
                        // released. This lets set_on_closed run concurrently, and lets the
                        // callback take the mutex itself without deadlocking.
                        on_closed = owner->on_closed;
                    }
                    owner->changed.notify_all();
                    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "screen cast session closed by mutter");
                    if (on_closed) on_closed();
                }
                return 0;
            },
            watch);
    });
    if (r < 0 || !slot) {
        delete watch;
        kova_gnome_log_call_error("watching the screen cast session", nullptr, r < 0 ? r : -EINVAL);
        return nullptr;
    }
    sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<std::weak_ptr<state>*>(userdata); });
    // m_slots keeps the match alive for the session's lifetime; clearing it in the destructor ends
    // the watches and frees their userdata.
    session->m_slots.push_back(kova_gnome_keep_slot(bus, slot));
    return session;
}

kova_gnome_screencast::kova_gnome_screencast(kova_gnome_bus* bus, std::string path, bool tied)
    : m_bus(bus), m_path(std::move(path)), m_tied(tied), m_state(std::make_shared<state>()) {}

kova_gnome_screencast::~kova_gnome_screencast() {
    // An untied session that never started is dropped by mutter with our
    // connection; a started one is stopped here so the cast ends at once.
    if (!m_tied && m_started && !closed())
        kova_gnome_call_simple(m_bus, KOVA_MUTTER_SCREEN_CAST, m_path, "org.gnome.Mutter.ScreenCast.Session", "Stop",
                               nullptr);
    m_slots.clear();
}

void kova_gnome_screencast::set_on_closed(std::function<void()> on_closed) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->on_closed = std::move(on_closed);
}

// Each recorded stream gets its own watch. The watch pairs the weak state with that stream's path,
// so the announced node lands under the right key in nodes.
std::string kova_gnome_screencast::record_monitor(const std::string& connector, uint32_t cursor_mode) {
    std::string stream = kova_gnome_call_for_path(m_bus, KOVA_MUTTER_SCREEN_CAST, m_path,
                                                  "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                                                  [&](sd_bus_message* m) {
                                                      return sd_bus_message_append(m, "sa{sv}", connector.c_str(), 1,
                                                                                   "cursor-mode", "u", cursor_mode);
                                                  });
    if (stream.empty()) return stream;
    auto* watch = new std::pair<std::weak_ptr<state>, std::string>(m_state, stream);
    sd_bus_slot* slot = nullptr;
    int r = m_bus->run([&](sd_bus* connection) {
        return sd_bus_match_signal(
            connection, &slot, KOVA_MUTTER_SCREEN_CAST, stream.c_str(), "org.gnome.Mutter.ScreenCast.Stream",
            "PipeWireStreamAdded",
            [](sd_bus_message* message, void* userdata, sd_bus_error*) {
                auto* target = static_cast<std::pair<std::weak_ptr<state>, std::string>*>(userdata);
                uint32_t node = 0;
                // A signal without a readable node is ignored, and wait_node for that stream then
                // runs into its timeout.
                if (sd_bus_message_read(message, "u", &node) < 0) return 0;
                if (auto owner = target->first.lock()) {
                    {
                        std::lock_guard<std::mutex> lock(owner->mutex);
                        // A repeated announcement for the same stream overwrites the earlier node
                        // id.
                        owner->nodes[target->second] = node;
                    }
                    owner->changed.notify_all();
                }
                return 0;
            },
            watch);
    });
    if (r < 0 || !slot) {
        delete watch;
        kova_gnome_log_call_error("watching the screen cast stream", nullptr, r < 0 ? r : -EINVAL);
        return "";
    }
    sd_bus_slot_set_destroy_callback(
        slot, [](void* userdata) { delete static_cast<std::pair<std::weak_ptr<state>, std::string>*>(userdata); });
    m_slots.push_back(kova_gnome_keep_slot(m_bus, slot));
    return stream;
}

int kova_gnome_screencast::start() {
    int r = kova_gnome_call_simple(m_bus, KOVA_MUTTER_SCREEN_CAST, m_path, "org.gnome.Mutter.ScreenCast.Session",
                                   "Start", nullptr);
    // Only a successful Start sets m_started, so the destructor sends Stop only to sessions mutter
    // actually started.
    if (r == KOVA_PLATFORM_OK) m_started = true;
    return r;
}

// The predicate is checked once before waiting, so a node announced before this call is found at
// once. Node 0 doubles as "not yet" and "none". If the session has closed but a node was already
// recorded, that node is still returned.
uint32_t kova_gnome_screencast::wait_node(const std::string& stream_path, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    uint32_t node = 0;
    m_state->changed.wait_for(lock, timeout, [&] {
        auto found = m_state->nodes.find(stream_path);
        if (found != m_state->nodes.end()) node = found->second;
        return node != 0 || m_state->closed.load();
    });
    return node;
}
