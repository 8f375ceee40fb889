// A desktop backend that could not be opened yet: it answers as a desktop
// without screens, logs the fault, and tries again (at most every few
// seconds, from any call and from its notification loop) until the desktop
// answers; from then on it hands every call to the opened backend. A backend
// whose desktop goes away (the X server ended) is dropped: its screens are
// reported removed and the tries start over, as at start. A desktop that is
// set but unreachable is a fault to report, never a reason to show the
// virtual test screens instead.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kova_platform.h"
#include "kova_platform_support.h"

class kova_retrying_platform final : public kova_platform {
public:
    using opener = std::function<std::unique_ptr<kova_platform>()>;
    // `name` is the backend's ("x11", "gnome"); `where` says which desktop, for the log.
    kova_retrying_platform(std::string name, std::string where, opener open);
    ~kova_retrying_platform() override;

    const char* name() const override { return m_name.c_str(); }
    int get_screens(std::vector<kova_screen>* screens) override;
    bool is_display_active(uint32_t display_id) override;
    int is_zoomed(bool* zoomed) override;
    std::unique_ptr<kova_display_stream> create_display_stream(uint32_t display_id, size_t width, size_t height,
                                                               uint32_t pixel_format,
                                                               const kova_stream_properties& properties,
                                                               kova_stream_handler handler) override;
    int create_display_image(uint32_t display_id, kova_display_image* image) override;
    kova_subscription subscribe_reconfiguration(kova_reconfiguration_observer observer) override;
    kova_subscription subscribe_power(kova_power_observer observer) override;
    kova_subscription subscribe_usb(kova_usb_observer observer) override;
    void run_main_loop() override;
    void stop_main_loop() override;

    // The opened backend, or null while the desktop does not answer; tries
    // again when due (`soon`: a caller that needs it now waits less between tries).
    std::shared_ptr<kova_platform> backend(bool soon = false);

private:
    void attach(const std::shared_ptr<kova_platform>& inner);
    // Drops a backend whose desktop went away (under m_open_mutex).
    void drop_lost(const std::shared_ptr<kova_platform>& inner);
    // On the loop's thread: tells the observers about screens that went with a lost desktop.
    void announce_removed();

    std::string m_name;
    std::string m_where;
    opener m_open;
    std::chrono::steady_clock::duration m_retry_interval;

    std::mutex m_open_mutex;
    // Read with std::atomic_load: callers hold it for the length of a call,
    // so a lost backend is destroyed only once nobody uses it.
    std::shared_ptr<kova_platform> m_inner;
    std::chrono::steady_clock::time_point m_last_try;
    bool m_tried = false;
    std::chrono::steady_clock::time_point m_last_error_log;
    unsigned m_failures = 0;

    // The screens the backend last listed, so that their removal can be told when it is lost.
    std::mutex m_screens_mutex;
    std::vector<kova_screen> m_known_screens;
    std::vector<kova_screen> m_removed_screens;  // to be announced on the loop's thread

    // Observers that subscribed before the backend opened: it feeds them once open.
    kova_observer_list<kova_reconfiguration_observer> m_reconfiguration_observers;
    kova_observer_list<kova_power_observer> m_power_observers;
    kova_observer_list<kova_usb_observer> m_usb_observers;
    std::vector<kova_subscription> m_forwarders;  // under m_open_mutex
    bool m_usb_forwarded = false;                 // under m_open_mutex
    std::atomic<bool> m_announce_pending{false};

    kova_main_loop m_loop;
    std::atomic<bool> m_stopping{false};
    // The backend whose loop runs on the loop's thread, for stop_main_loop()
    // in a signal handler (which may not touch shared pointers). A lost one is
    // kept in m_retired until the next loss, so that pointer never dangles.
    std::atomic<kova_platform*> m_running{nullptr};
    std::shared_ptr<kova_platform> m_retired;  // the loop's thread only
};

// Seconds between tries (KOVA_PLATFORM_RETRY_SECONDS for tests, else 3).
std::chrono::steady_clock::duration kova_platform_retry_interval();
