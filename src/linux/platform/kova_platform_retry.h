// A desktop backend that could not be opened yet: it answers as a desktop
// without screens, logs the fault, and tries again (at most every few
// seconds, from any call and from its notification loop) until the desktop
// answers; from then on it hands every call to the opened backend. A desktop
// that is set but unreachable is a fault to report, never a reason to show
// the virtual test screens instead.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

    // The opened backend, or null while the desktop does not answer; tries again when due.
    kova_platform* backend();

private:
    void attach(kova_platform* inner);

    std::string m_name;
    std::string m_where;
    opener m_open;
    std::chrono::steady_clock::duration m_retry_interval;

    std::mutex m_open_mutex;
    std::unique_ptr<kova_platform> m_owned;
    std::atomic<kova_platform*> m_inner{nullptr};
    std::chrono::steady_clock::time_point m_last_try;
    bool m_tried = false;
    std::chrono::steady_clock::time_point m_last_error_log;
    unsigned m_failures = 0;

    // Observers that subscribed before the backend opened: it feeds them once open.
    kova_observer_list<kova_reconfiguration_observer> m_reconfiguration_observers;
    kova_observer_list<kova_power_observer> m_power_observers;
    kova_observer_list<kova_usb_observer> m_usb_observers;
    std::vector<kova_subscription> m_forwarders;
    std::atomic<bool> m_announce_pending{false};

    kova_main_loop m_loop;
    std::atomic<bool> m_stopping{false};
};

// Seconds between tries (KOVA_PLATFORM_RETRY_SECONDS for tests, else 3).
std::chrono::steady_clock::duration kova_platform_retry_interval();
