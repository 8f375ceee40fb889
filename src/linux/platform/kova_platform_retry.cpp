#include "kova_platform_retry.h"

#include <cstdlib>

#include "kova_logger.h"

namespace {

constexpr auto KOVA_RETRY_DEFAULT = std::chrono::seconds(3);
// The fault is logged at once, then once a minute while it lasts.
constexpr auto KOVA_RETRY_LOG_PERIOD = std::chrono::seconds(60);
// A caller that needs the desktop now (a stream to start) tries this often at most.
constexpr auto KOVA_RETRY_SOON = std::chrono::milliseconds(250);

}  // namespace

std::chrono::steady_clock::duration kova_platform_retry_interval() {
    const char* text = std::getenv("KOVA_PLATFORM_RETRY_SECONDS");
    if (text && *text) {
        char* end = nullptr;
        double seconds = std::strtod(text, &end);
        if (end && *end == '\0' && seconds > 0 && seconds <= 3600)
            return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(seconds));
    }
    return KOVA_RETRY_DEFAULT;
}

kova_retrying_platform::kova_retrying_platform(std::string name, std::string where, opener open)
    : m_name(std::move(name)),
      m_where(std::move(where)),
      m_open(std::move(open)),
      m_retry_interval(kova_platform_retry_interval()) {}

kova_retrying_platform::~kova_retrying_platform() {
    std::lock_guard<std::mutex> lock(m_open_mutex);
    m_forwarders.clear();
}

std::shared_ptr<kova_platform> kova_retrying_platform::backend(bool soon) {
    std::shared_ptr<kova_platform> inner = std::atomic_load(&m_inner);
    if (inner && !inner->desktop_lost()) return inner;
    std::unique_lock<std::mutex> lock(m_open_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return nullptr;  // another thread is trying right now
    inner = std::atomic_load(&m_inner);
    if (inner) {
        if (!inner->desktop_lost()) return inner;
        drop_lost(inner);
    }
    auto now = std::chrono::steady_clock::now();
    const auto interval = soon ? std::min<std::chrono::steady_clock::duration>(m_retry_interval, KOVA_RETRY_SOON)
                               : m_retry_interval;
    if (m_tried && now - m_last_try < interval) return nullptr;
    m_tried = true;
    m_last_try = now;
    std::shared_ptr<kova_platform> opened = m_open();
    if (!opened) {
        ++m_failures;
        if (m_failures == 1 || now - m_last_error_log >= KOVA_RETRY_LOG_PERIOD) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                     "platform: %s desktop (%s) not reachable, tries: %u; trying again every %.1f s", m_name.c_str(),
                     m_where.c_str(), m_failures, std::chrono::duration<double>(m_retry_interval).count());
            m_last_error_log = now;
        }
        return nullptr;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "platform: %s desktop (%s) reachable after %u tries",
             m_name.c_str(), m_where.c_str(), m_failures);
    attach(opened);
    return opened;
}

void kova_retrying_platform::drop_lost(const std::shared_ptr<kova_platform>& inner) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
             "platform: %s desktop (%s) lost; its screens are gone, trying again every %.1f s", m_name.c_str(),
             m_where.c_str(), std::chrono::duration<double>(m_retry_interval).count());
    m_forwarders.clear();
    m_usb_forwarded = false;
    std::atomic_store(&m_inner, std::shared_ptr<kova_platform>());
    // As at start: the first try comes at once, the fault is logged at once.
    m_tried = false;
    m_failures = 0;
    {
        std::lock_guard<std::mutex> lock(m_screens_mutex);
        m_removed_screens = std::move(m_known_screens);
        m_known_screens.clear();
    }
    (void)inner;  // the last caller that still holds it destroys it
    m_loop.wake();
}

void kova_retrying_platform::announce_removed() {
    std::vector<kova_screen> removed;
    {
        std::lock_guard<std::mutex> lock(m_screens_mutex);
        removed.swap(m_removed_screens);
    }
    if (!removed.empty()) kova_notify_reconfiguration(m_reconfiguration_observers, kova_screen_changes(removed, {}));
}

// Feeds the early observers from the backend (under m_open_mutex).
void kova_retrying_platform::attach(const std::shared_ptr<kova_platform>& inner) {
    m_forwarders.push_back(inner->subscribe_reconfiguration(
        [this](uint32_t display_id, uint32_t flags) { m_reconfiguration_observers.notify(display_id, flags); }));
    m_forwarders.push_back(inner->subscribe_power([this](uint32_t type, bool has_argument, uint32_t state_flags) {
        m_power_observers.notify(type, has_argument, state_flags);
    }));
    if (!m_usb_observers.empty()) {
        m_forwarders.push_back(inner->subscribe_usb(
            [this](bool added, const std::string& name) { m_usb_observers.notify(added, name); }));
        m_usb_forwarded = true;
    }
    m_announce_pending.store(true);
    std::atomic_store(&m_inner, inner);
}

int kova_retrying_platform::get_screens(std::vector<kova_screen>* screens) {
    if (std::shared_ptr<kova_platform> inner = backend()) {
        const int result = inner->get_screens(screens);
        if (result == KOVA_PLATFORM_OK) {
            std::lock_guard<std::mutex> lock(m_screens_mutex);
            m_known_screens = *screens;
        }
        return result;
    }
    screens->clear();
    return KOVA_PLATFORM_ERROR;
}

bool kova_retrying_platform::is_display_active(uint32_t display_id) {
    std::shared_ptr<kova_platform> inner = backend();
    return inner && inner->is_display_active(display_id);
}

int kova_retrying_platform::is_zoomed(bool* zoomed) {
    if (std::shared_ptr<kova_platform> inner = backend()) return inner->is_zoomed(zoomed);
    *zoomed = false;
    return KOVA_PLATFORM_ERROR;
}

std::unique_ptr<kova_display_stream> kova_retrying_platform::create_display_stream(
    uint32_t display_id, size_t width, size_t height, uint32_t pixel_format, const kova_stream_properties& properties,
    kova_stream_handler handler) {
    // A stream is asked for when a device wants pictures: a desktop that just
    // came back is looked for now, not at the next background try. A backend
    // whose server ended unnoticed (nothing had asked it since) finds out
    // here; the desktop that came back is then opened and asked in its place.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<kova_platform> inner = backend(true);
        if (!inner) break;
        std::unique_ptr<kova_display_stream> stream =
            inner->create_display_stream(display_id, width, height, pixel_format, properties, handler);
        if (stream || !inner->desktop_lost()) return stream;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "no stream of display %u: %s desktop not reachable",
             display_id, m_name.c_str());
    return nullptr;
}

int kova_retrying_platform::create_display_image(uint32_t display_id, kova_display_image* image) {
    if (std::shared_ptr<kova_platform> inner = backend()) return inner->create_display_image(display_id, image);
    return KOVA_PLATFORM_ERROR;
}

kova_subscription kova_retrying_platform::subscribe_reconfiguration(kova_reconfiguration_observer observer) {
    return m_reconfiguration_observers.subscribe(std::move(observer));
}

kova_subscription kova_retrying_platform::subscribe_power(kova_power_observer observer) {
    return m_power_observers.subscribe(std::move(observer));
}

kova_subscription kova_retrying_platform::subscribe_usb(kova_usb_observer observer) {
    kova_subscription token = m_usb_observers.subscribe(std::move(observer));
    // Through the forwarder, which outlives a lost backend's replacement; the
    // backend lists the interfaces present to it when it is made.
    std::lock_guard<std::mutex> lock(m_open_mutex);
    std::shared_ptr<kova_platform> inner = std::atomic_load(&m_inner);
    if (inner && !m_usb_forwarded) {
        m_forwarders.push_back(inner->subscribe_usb(
            [this](bool added, const std::string& name) { m_usb_observers.notify(added, name); }));
        m_usb_forwarded = true;
    }
    return token;
}

void kova_retrying_platform::run_main_loop() {
    if (!backend()) {
        m_loop.run({}, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(m_retry_interval).count()),
                   [this] {
                       announce_removed();
                       if (backend()) m_loop.end_run();
                   });
    }
    announce_removed();
    std::shared_ptr<kova_platform> inner = backend();
    if (!inner) return;
    m_running.store(inner.get());  // before the check: a stop either sees it or is seen
    if (m_stopping.load()) return;
    // Observers run on this thread: here they learn that the desktop's screens came.
    std::vector<kova_screen> screens;
    if (m_announce_pending.exchange(false) && get_screens(&screens) == KOVA_PLATFORM_OK && !screens.empty())
        kova_notify_reconfiguration(m_reconfiguration_observers, kova_screen_changes({}, screens));
    inner->run_main_loop();
    // It ends on a stop, or because its desktop went away: then the next call tries again.
    if (m_stopping.load() || !inner->desktop_lost()) return;
    {
        std::lock_guard<std::mutex> lock(m_open_mutex);
        if (std::atomic_load(&m_inner) == inner) drop_lost(inner);
    }
    m_running.store(nullptr);
    m_retired = std::move(inner);
    announce_removed();
}

void kova_retrying_platform::stop_main_loop() {
    m_stopping.store(true);
    m_loop.stop();
    if (kova_platform* running = m_running.load()) running->stop_main_loop();
}
