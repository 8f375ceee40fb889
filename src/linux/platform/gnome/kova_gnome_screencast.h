// mutter's ScreenCast sessions over the bus: create, record monitors, learn
// each stream's PipeWire node, start, and notice mutter closing the session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kova_gnome_bus.h"

constexpr const char* KOVA_MUTTER_SCREEN_CAST = "org.gnome.Mutter.ScreenCast";
constexpr const char* KOVA_MUTTER_REMOTE_DESKTOP = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* KOVA_MUTTER_DISPLAY_CONFIG = "org.gnome.Mutter.DisplayConfig";

// cursor-mode values of RecordMonitor.
constexpr uint32_t KOVA_GNOME_CURSOR_HIDDEN = 0;
constexpr uint32_t KOVA_GNOME_CURSOR_EMBEDDED = 1;

class kova_gnome_screencast {
public:
    // A new session; tied to the remote desktop session `remote_session_id`
    // when it is not empty (that session then starts and stops it). Null (logged) on failure.
    static std::unique_ptr<kova_gnome_screencast> create(kova_gnome_bus* bus, const std::string& remote_session_id);
    ~kova_gnome_screencast();  // stops the session (an untied one) and drops its watches
    kova_gnome_screencast(const kova_gnome_screencast&) = delete;
    kova_gnome_screencast& operator=(const kova_gnome_screencast&) = delete;

    // Records the monitor on `connector`: the stream's object path, or "" (logged).
    std::string record_monitor(const std::string& connector, uint32_t cursor_mode);
    // Starts an untied session; KOVA_PLATFORM_OK or an error code.
    int start();
    // The PipeWire node of a recorded stream, once mutter announces it; 0 when
    // it does not within `timeout` or the session closed.
    uint32_t wait_node(const std::string& stream_path, std::chrono::milliseconds timeout);
    bool closed() const { return m_state->closed.load(); }
    // Called on the bus thread when mutter closes the session.
    void set_on_closed(std::function<void()> on_closed);

private:
    struct state {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, uint32_t> nodes;  // stream path -> node id
        std::atomic<bool> closed{false};
        std::function<void()> on_closed;
    };

    kova_gnome_screencast(kova_gnome_bus* bus, std::string path, bool tied);

    kova_gnome_bus* m_bus;
    std::string m_path;
    bool m_tied;
    bool m_started = false;
    std::shared_ptr<state> m_state;
    std::vector<kova_gnome_slot> m_slots;
};

// Calls a method whose reply is one object path; "" (logged) on failure.
// `append` adds the arguments to the message.
std::string kova_gnome_call_for_path(kova_gnome_bus* bus, const char* destination, const std::string& path,
                                     const char* interface, const char* member,
                                     const std::function<int(sd_bus_message*)>& append);
// Calls a method without a reply value; KOVA_PLATFORM_OK or an error code.
int kova_gnome_call_simple(kova_gnome_bus* bus, const char* destination, const std::string& path,
                           const char* interface, const char* member,
                           const std::function<int(sd_bus_message*)>& append);
