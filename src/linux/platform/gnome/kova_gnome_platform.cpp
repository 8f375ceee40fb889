/*
 * Implements the platform interface on GNOME by talking to mutter over the session bus. Screens
 * come from DisplayConfig.GetCurrentState, display images and streams come from screen casts, and
 * changes arrive as bus signals. Signal handlers run on the bus thread and post their work to the
 * main loop. The loop owns the cached screens, the last reported power mode and the USB watch, so
 * observers are called on the loop's thread. The power mode is shared through an atomic between
 * the signal handler and is_display_active. Streams register their frame stores weakly, so a
 * display image can reuse a running stream's newest frame instead of starting a new cast.
 */
#include "kova_gnome_platform.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "kova_gnome_screencast.h"
#include "kova_gnome_stream.h"
#include "kova_logger.h"
#include "kova_platform_support.h"
#include "kova_x11_power.h"
#include "kova_x11_usb.h"

namespace {

constexpr const char* KOVA_DISPLAY_CONFIG_PATH = "/org/gnome/Mutter/DisplayConfig";
// PowerSaveMode counts like DPMS levels: 0 on, 1 standby, 2 suspend, 3 off (-1 unknown).
constexpr int KOVA_GNOME_POWER_ON = 0;
// A running stream has its first frame within a frame or two; a one-shot cast needs a session first.
constexpr auto KOVA_GNOME_RUNNING_FRAME_WAIT = std::chrono::milliseconds(1000);
constexpr auto KOVA_GNOME_ONE_SHOT_WAIT = std::chrono::milliseconds(5000);

class gnome_platform final : public kova_platform {
public:
    explicit gnome_platform(std::unique_ptr<kova_gnome_bus> bus) : m_bus(std::move(bus)) {}
    // Drops the signal matches before any member is destroyed, because their callbacks reach this
    // object's loop and observer lists.
    ~gnome_platform() override { m_slots.clear(); }

    // kova_gnome_platform_open calls this once, right after construction; a false return discards
    // the platform.
    bool open();

    const char* name() const override { return "gnome"; }
    int get_screens(std::vector<kova_screen>* screens) override;
    bool is_display_active(uint32_t display_id) override;
    int is_zoomed(bool* zoomed) override {
        // GNOME's magnifier draws into the stage: the stream's damage covers it.
        *zoomed = false;
        return KOVA_PLATFORM_OK;
    }
    std::unique_ptr<kova_display_stream> create_display_stream(uint32_t display_id, size_t width, size_t height,
                                                               uint32_t pixel_format,
                                                               const kova_stream_properties& properties,
                                                               kova_stream_handler handler) override;
    int create_display_image(uint32_t display_id, kova_display_image* image) override;
    kova_subscription subscribe_reconfiguration(kova_reconfiguration_observer observer) override {
        return m_reconfiguration_observers.subscribe(std::move(observer));
    }
    kova_subscription subscribe_power(kova_power_observer observer) override {
        return m_power_observers.subscribe(std::move(observer));
    }
    kova_subscription subscribe_usb(kova_usb_observer observer) override;
    void run_main_loop() override;
    void stop_main_loop() override { m_loop.stop(); }

private:
    bool find_monitor(uint32_t display_id, kova_gnome_monitor* monitor);
    int read_power_mode();
    void power_mode_changed(int mode);
    void check_monitors();
    std::shared_ptr<kova_gnome_frame_store> live_store(uint32_t display_id);

    std::unique_ptr<kova_gnome_bus> m_bus;
    kova_main_loop m_loop;
    std::vector<kova_gnome_slot> m_slots;
    // Written by the PropertiesChanged handler and read by is_display_active, hence atomic. It
    // holds "on" until open reads the real mode.
    std::atomic<int> m_power_mode{KOVA_GNOME_POWER_ON};
    // The loop's thread only:
    std::vector<kova_screen> m_screens;
    // The last mode told to power observers, used as the starting level for the next transition
    // message.
    int m_reported_power = KOVA_GNOME_POWER_ON;
    kova_x11_usb_watch m_usb;

    // Guards m_stores, which both stream creation and display images use.
    std::mutex m_stores_mutex;
    // Held weakly, so a store ends with its stream; expired entries are pruned whenever a stream
    // is added.
    std::vector<std::weak_ptr<kova_gnome_frame_store>> m_stores;

    kova_observer_list<kova_reconfiguration_observer> m_reconfiguration_observers;
    kova_observer_list<kova_power_observer> m_power_observers;
    kova_observer_list<kova_usb_observer> m_usb_observers;
};

bool gnome_platform::open() {
    std::vector<kova_gnome_monitor> monitors;
    // Without a first reading of the monitors the platform cannot answer anything, so open fails.
    if (!kova_gnome_read_monitors(m_bus.get(), &monitors)) return false;
    m_screens = kova_gnome_monitor_screens(monitors);
    m_power_mode = read_power_mode();
    // Observers are told only of changes that come after this reading.
    m_reported_power = m_power_mode;
    sd_bus_slot* changed = nullptr;
    sd_bus_slot* properties = nullptr;
    // Both matches are added in one bus run. The second is attempted only if the first succeeded,
    // and either failure becomes r.
    int r = m_bus->run([&](sd_bus* bus) {
        int result = sd_bus_match_signal(
            bus, &changed, KOVA_MUTTER_DISPLAY_CONFIG, KOVA_DISPLAY_CONFIG_PATH, KOVA_MUTTER_DISPLAY_CONFIG,
            "MonitorsChanged",
            [](sd_bus_message*, void* userdata, sd_bus_error*) {
                auto* self = static_cast<gnome_platform*>(userdata);
                KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "MonitorsChanged");
                // The check is posted only when someone listens, so with no reconfiguration
                // observers the cached screens are not refreshed.
                if (!self->m_reconfiguration_observers.empty()) self->m_loop.post([self] { self->check_monitors(); });
                return 0;
            },
            this);
        if (result < 0) return result;
        return sd_bus_match_signal(
            bus, &properties, KOVA_MUTTER_DISPLAY_CONFIG, KOVA_DISPLAY_CONFIG_PATH, "org.freedesktop.DBus.Properties",
            "PropertiesChanged",
            [](sd_bus_message* message, void* userdata, sd_bus_error*) {
                auto* self = static_cast<gnome_platform*>(userdata);
                const char* interface = nullptr;
                // The interface name is read only to reach the changed properties; the invalidated
                // list after them is not read.
                if (sd_bus_message_read(message, "s", &interface) < 0) return 0;
                if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) return 0;
                while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
                    const char* key = nullptr;
                    int mode = 0;
                    // Only PowerSaveMode, read as an int variant, counts. Any other key has its
                    // variant skipped so that the next entry can be entered.
                    if (sd_bus_message_read(message, "s", &key) >= 0 && key && std::string(key) == "PowerSaveMode" &&
                        sd_bus_message_read(message, "v", "i", &mode) >= 0) {
                        self->power_mode_changed(mode);
                    } else {
                        sd_bus_message_skip(message, "v");
                    }
                    sd_bus_message_exit_container(message);
                }
                return 0;
            },
            this);
    });
    // The slots are kept before r is checked, so a first match that succeeded stays held even when
    // the second failed.
    m_slots.push_back(kova_gnome_keep_slot(m_bus.get(), changed));
    m_slots.push_back(kova_gnome_keep_slot(m_bus.get(), properties));
    if (r < 0) {
        kova_gnome_log_call_error("watching mutter's monitors", nullptr, r);
        return false;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "gnome platform: %zu screen(s), power save mode %d",
             m_screens.size(), m_power_mode.load());
    return true;
}

int gnome_platform::read_power_mode() {
    int mode = KOVA_GNOME_POWER_ON;
    m_bus->run([&](sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_get_property_trivial(bus, KOVA_MUTTER_DISPLAY_CONFIG, KOVA_DISPLAY_CONFIG_PATH,
                                            KOVA_MUTTER_DISPLAY_CONFIG, "PowerSaveMode", &error, 'i', &mode);
        if (r < 0) {
            kova_gnome_log_call_error("reading PowerSaveMode", &error, r);
            // An unreadable mode counts as on, so a bus failure does not mark displays inactive.
            mode = KOVA_GNOME_POWER_ON;
        }
        sd_bus_error_free(&error);
        return r;
    });
    return mode;
}

// On the bus thread: the loop's thread tells the observers.
void gnome_platform::power_mode_changed(int mode) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "PowerSaveMode: %d", mode);
    // Stored even when no one observes, so is_display_active sees the latest level.
    m_power_mode = mode;
    if (m_power_observers.empty()) return;
    m_loop.post([this, mode] {
        // Unknown (-1) says nothing new.
        if (mode < 0) return;
        kova_x11_power_message message;
        // kova_x11_power_message_for decides, from the last reported level and the new one,
        // whether there is a message. When there is none, m_reported_power keeps its old value.
        if (!kova_x11_power_message_for(static_cast<uint16_t>(m_reported_power), static_cast<uint16_t>(mode),
                                        &message))
            return;
        m_reported_power = mode;
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "message_type: %x", message.type);
        m_power_observers.notify(message.type, message.has_argument, message.state_flags);
    });
}

void gnome_platform::check_monitors() {
    std::vector<kova_gnome_monitor> monitors;
    // A failed read keeps the old screens and notifies no one.
    if (!kova_gnome_read_monitors(m_bus.get(), &monitors)) return;
    std::vector<kova_screen> screens = kova_gnome_monitor_screens(monitors);
    // Diffing against the cached screens and then replacing them reports each change once.
    std::vector<kova_screen_change> changes = kova_screen_changes(m_screens, screens);
    m_screens = std::move(screens);
    if (!changes.empty()) kova_notify_reconfiguration(m_reconfiguration_observers, changes);
}

bool gnome_platform::find_monitor(uint32_t display_id, kova_gnome_monitor* monitor) {
    std::vector<kova_gnome_monitor> monitors;
    // Reads mutter's state fresh, so the id is checked against the monitors present now rather
    // than the loop's cached screens.
    if (!kova_gnome_read_monitors(m_bus.get(), &monitors)) return false;
    const kova_gnome_monitor* found = kova_gnome_find_monitor(monitors, display_id);
    if (!found) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "no GNOME monitor with display id %u", display_id);
        return false;
    }
    *monitor = *found;
    return true;
}

int gnome_platform::get_screens(std::vector<kova_screen>* screens) {
    std::vector<kova_gnome_monitor> monitors;
    // Asks mutter on each call rather than returning m_screens, which belongs to the loop's
    // thread.
    if (!kova_gnome_read_monitors(m_bus.get(), &monitors)) return KOVA_PLATFORM_ERROR;
    *screens = kova_gnome_monitor_screens(monitors);
    return KOVA_PLATFORM_OK;
}

bool gnome_platform::is_display_active(uint32_t display_id) {
    kova_gnome_monitor monitor;
    if (!find_monitor(display_id, &monitor)) return false;
    int mode = m_power_mode.load();
    // Unknown (-1) counts as active; standby, suspend and off do not. Example: mode 3 returns
    // false even for a monitor that exists.
    return mode == KOVA_GNOME_POWER_ON || mode < 0;
}

std::unique_ptr<kova_display_stream> gnome_platform::create_display_stream(uint32_t display_id, size_t width,
                                                                           size_t height, uint32_t pixel_format,
                                                                           const kova_stream_properties& properties,
                                                                           kova_stream_handler handler) {
    // Only BGRA is accepted; any other format fails before mutter is asked.
    if (pixel_format != KOVA_PIXEL_FORMAT_BGRA) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "pixel format 0x%08x not supported", pixel_format);
        return nullptr;
    }
    kova_gnome_monitor monitor;
    if (!find_monitor(display_id, &monitor)) return nullptr;
    std::shared_ptr<kova_gnome_frame_store> store;
    auto stream = kova_gnome_open_stream(m_bus.get(), monitor, width, height, properties, std::move(handler), &store);
    if (stream && store) {
        std::lock_guard<std::mutex> lock(m_stores_mutex);
        // Pruning on each add keeps the vector from growing with ended streams.
        m_stores.erase(std::remove_if(m_stores.begin(), m_stores.end(), [](const auto& weak) { return weak.expired(); }),
                       m_stores.end());
        m_stores.push_back(store);
    }
    return stream;
}

std::shared_ptr<kova_gnome_frame_store> gnome_platform::live_store(uint32_t display_id) {
    std::lock_guard<std::mutex> lock(m_stores_mutex);
    for (const auto& weak : m_stores) {
        // lock() fails for a store whose stream is gone; the first live store for the display
        // wins.
        auto store = weak.lock();
        if (store && store->display_id() == display_id) return store;
    }
    return nullptr;
}

// A display's image comes from a stream: the running one's newest frame, or
// else one frame of a cast made for it.
int gnome_platform::create_display_image(uint32_t display_id, kova_display_image* image) {
    if (auto store = live_store(display_id)) {
        // A running stream gets 1000 ms to supply a frame. On timeout the code falls through to a
        // cast of its own rather than failing.
        if (store->copy(image, KOVA_GNOME_RUNNING_FRAME_WAIT)) return KOVA_PLATFORM_OK;
    }
    kova_gnome_monitor monitor;
    if (!find_monitor(display_id, &monitor)) return KOVA_PLATFORM_NOT_FOUND;
    std::shared_ptr<kova_gnome_frame_store> store;
    kova_stream_properties properties;
    properties.show_cursor = true;
    // The one-shot cast asks for the monitor's own pixel size, with the cursor shown. Its handler
    // ignores frames because the image is taken from the store.
    auto stream = kova_gnome_open_stream(m_bus.get(), monitor, static_cast<size_t>(monitor.pixel_width),
                                         static_cast<size_t>(monitor.pixel_height), properties,
                                         [](int, uint64_t, kova_surface*, const kova_stream_update*) {}, &store);
    if (!stream || stream->start() != KOVA_PLATFORM_OK) return KOVA_PLATFORM_ERROR;
    bool copied = store->copy(image, KOVA_GNOME_ONE_SHOT_WAIT);
    // The cast is stopped on both outcomes before the result is returned.
    stream->stop();
    if (!copied) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "no frame of %s within %lld ms",
                 monitor.connector.c_str(), static_cast<long long>(KOVA_GNOME_ONE_SHOT_WAIT.count()));
        return KOVA_PLATFORM_ERROR;
    }
    return KOVA_PLATFORM_OK;
}

kova_subscription gnome_platform::subscribe_usb(kova_usb_observer observer) {
    // The interfaces present first, then every change after them; both on the loop's thread.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    kova_subscription token = m_usb_observers.subscribe([armed, observer](bool added, const std::string& name) {
        if (armed->load()) observer(added, name);
    });
    // The replay holds the token only weakly, so dropping the subscription before or during the
    // replay ends it.
    std::weak_ptr<void> weak_token = token;
    m_loop.post([this, weak_token, armed, observer] {
        for (const auto& name : m_usb.present()) {
            if (!weak_token.lock()) return;
            observer(true, name);
        }
        armed->store(true);
    });
    return token;
}

void gnome_platform::run_main_loop() {
    std::vector<kova_loop_source> sources;
    if (m_usb.fd() >= 0) {
        // Without a USB watch descriptor the loop runs with no sources, and USB observers get only
        // what the replay lists.
        sources.push_back(
            {m_usb.fd(), [this] {
                 m_usb.read_event([this](bool added, const std::string& name) { m_usb_observers.notify(added, name); });
             }});
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "gnome platform loop runs");
    // Monitor and power changes arrive as signals on the bus thread, which posts them here.
    m_loop.run(sources, 1000, nullptr);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "gnome platform loop ended");
}

}  // namespace

bool kova_gnome_read_monitors(kova_gnome_bus* bus, std::vector<kova_gnome_monitor>* monitors) {
    // A reply that cannot be parsed becomes -EBADMSG, so callers see one false for both call and
    // parse failures. The vector is replaced only when the parse succeeds.
    int r = bus->run([&](sd_bus* connection) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int result = sd_bus_call_method(connection, KOVA_MUTTER_DISPLAY_CONFIG, KOVA_DISPLAY_CONFIG_PATH,
                                        KOVA_MUTTER_DISPLAY_CONFIG, "GetCurrentState", &error, &reply, "");
        if (result < 0)
            kova_gnome_log_call_error("GetCurrentState", &error, result);
        else if (!kova_gnome_parse_state(reply, monitors))
            result = -EBADMSG;
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return result;
    });
    return r >= 0;
}

std::unique_ptr<kova_platform> kova_gnome_platform_open() {
    auto bus = kova_gnome_bus::open();
    if (!bus) return nullptr;
    // Checks that mutter owns DisplayConfig before building anything, so a session without mutter
    // fails with one log line.
    if (!bus->name_has_owner(KOVA_MUTTER_DISPLAY_CONFIG)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "mutter does not answer on the session bus");
        return nullptr;
    }
    auto platform = std::make_unique<gnome_platform>(std::move(bus));
    if (!platform->open()) return nullptr;
    return platform;
}

bool kova_gnome_reachable() {
    // Opens a bus only for this question; it is released on return.
    auto bus = kova_gnome_bus::open(false);
    return bus && bus->name_has_owner(KOVA_MUTTER_DISPLAY_CONFIG);
}
