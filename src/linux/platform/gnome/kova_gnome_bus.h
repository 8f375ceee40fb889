// The session-bus connection of the GNOME backend. sd-bus objects belong to
// one thread, so the connection lives on a thread of its own: other threads
// hand it work and wait for the result, and signal handlers run there too.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class kova_gnome_bus {
public:
    // Connects to the user's session bus; null (logged when `log_failure`) when it cannot.
    static std::unique_ptr<kova_gnome_bus> open(bool log_failure = true);
    ~kova_gnome_bus();
    kova_gnome_bus(const kova_gnome_bus&) = delete;
    kova_gnome_bus& operator=(const kova_gnome_bus&) = delete;

    // Runs `work` on the bus thread and returns its result; from the bus
    // thread itself it runs at once. A negative errno when the thread is gone.
    int run(const std::function<int(sd_bus*)>& work);
    // Queues `work` for the bus thread without waiting; it gets a null bus
    // once the connection is lost.
    void post(std::function<void(sd_bus*)> work);
    bool on_bus_thread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // Whether `name` has an owner on the bus (mutter answering, for one).
    bool name_has_owner(const std::string& name);

private:
    kova_gnome_bus() = default;
    void loop();
    void run_posted();
    void wait_for_wake(int fd, short events, int timeout_ms);

    sd_bus* m_bus = nullptr;  // the bus thread's only
    int m_wake_fd = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::deque<std::function<void(sd_bus*)>> m_posted;
    std::thread m_thread;
};

// An sd_bus_slot that is freed on the bus thread.
using kova_gnome_slot = std::shared_ptr<sd_bus_slot>;
kova_gnome_slot kova_gnome_keep_slot(kova_gnome_bus* bus, sd_bus_slot* slot);

// Logs a failed call: "<what> failed: <D-Bus error or errno text>".
void kova_gnome_log_call_error(const char* what, const sd_bus_error* error, int result);
