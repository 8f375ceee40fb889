/*
 * Backs the platform interface with in-memory screens and lets tests reshape them at run time. The
 * constructor builds the layout from the setting, either a list or an '@file', and makes one
 * kova_virtual_screen per spec. A stream wraps its screen in a virtual_frame_source inside a
 * kova_paced_stream, and the screen signals that source's eventfd. Layout changes go through
 * apply_layout under m_mutex, which keeps or replaces screens and posts the reconfiguration notice
 * to the loop's thread. With a layout file, SIGUSR1 sets a global flag and writes to the loop's
 * wake descriptor. on_wakeup then rereads the file on the loop's thread.
 */
#include "kova_virtual_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kova_logger.h"
#include "kova_settings.h"
#include "kova_virtual_screen.h"

namespace {

// SIGUSR1 sets the flag and wakes the loop of the backend that reads a layout
// file; the loop does the reading.
volatile sig_atomic_t g_reload_requested = 0;
// Holds the wake descriptor of the instance that installed the handler, or -1. The handler uses it
// to reach that loop, and on_wakeup and the destructor use it to tell whether they own the
// handler.
std::atomic<int> g_reload_wake_fd{-1};
// The action in place before the handler was installed; the destructor puts it back.
struct sigaction g_previous_sigusr1;

extern "C" void kova_virtual_on_sigusr1(int) {
    // errno is saved and restored so a failing write cannot change what the interrupted code sees.
    // A full or failed write is ignored, because the flag alone carries the request.
    int saved = errno;
    g_reload_requested = 1;
    int fd = g_reload_wake_fd.load();
    if (fd >= 0) {
        char byte = 'r';
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

// A layout is a short list: more than this is no layout file.
constexpr size_t kLayoutFileLimit = 64 * 1024;

// The text of a regular file of at most kLayoutFileLimit bytes. A pipe or a
// device named by the setting would block the reader or never end.
bool read_small_file(const std::string& path, std::string* text) {
    // O_NONBLOCK keeps open() from waiting on a FIFO that has no writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "cannot read layout file: %s", path.c_str());
        return false;
    }
    struct stat info;
    // A file that is not regular skips the read loop but still reaches close().
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (!ok) KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "layout file is not a regular file: %s", path.c_str());
    // One byte past the limit is room to detect an oversized file. A 65536-byte file fills the
    // buffer only up to the limit, while a bigger one fills all 65537 bytes and is refused.
    std::vector<char> buffer(kLayoutFileLimit + 1);
    size_t length = 0;
    // The loop ends at end of file (read returns 0), on an error other than EINTR, or when the
    // buffer is full.
    while (ok && length < buffer.size()) {
        ssize_t count = read(fd, buffer.data() + length, buffer.size() - length);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "cannot read layout file: %s", path.c_str());
            ok = false;
        }
        if (count <= 0) break;
        length += static_cast<size_t>(count);
    }
    close(fd);
    if (ok && length > kLayoutFileLimit) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "layout file %s is larger than %zu bytes, refused",
                 path.c_str(), kLayoutFileLimit);
        ok = false;
    }
    if (ok) text->assign(buffer.data(), length);
    return ok;
}

bool read_layout_file(const std::string& path, std::vector<kova_virtual_screen_spec>* layout) {
    std::string text, error;
    if (!read_small_file(path, &text)) return false;
    if (!kova_virtual_parse_layout(text, layout, &error)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "bad layout in %s: %s", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

class virtual_frame_source final : public kova_frame_source {
public:
    // The frame holds the whole image at 4 bytes per pixel. copy_changes updates it in place, so
    // areas outside the latest changes keep their earlier contents.
    explicit virtual_frame_source(std::shared_ptr<kova_virtual_screen> screen)
        : m_screen(std::move(screen)), m_frame(m_screen->width() * m_screen->height() * 4) {
        m_change_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // If eventfd fails, the descriptor stays -1 and is never registered; change_pending then
        // depends on motion alone.
        if (m_change_fd >= 0) m_screen->add_change_fd(m_change_fd);
    }
    ~virtual_frame_source() override {
        if (m_change_fd < 0) return;
        // The descriptor is unregistered before close so the screen never writes to the number
        // after it is freed and possibly reused.
        m_screen->remove_change_fd(m_change_fd);
        close(m_change_fd);
    }

    int change_fd() override { return m_change_fd; }
    // A moving box changes the image every tick; otherwise only a signalled
    // change counts (reading the descriptor resets it).
    bool change_pending() override {
        uint64_t count = 0;
        // The descriptor is non-blocking, so with nothing signalled the read fails and counts as
        // no change; several signals since the last call count as one.
        bool signalled = read(m_change_fd, &count, sizeof count) == sizeof count && count > 0;
        return signalled || m_screen->moving();
    }

    kova_frame_result capture(bool whole, kova_buffer_surface* surface, kova_rect_update* update) override {
        // Gone is checked before inactive, and both before copying, so a replaced screen ends its
        // stream even while inactive.
        if (m_screen->gone()) return kova_frame_result::gone;
        if (!m_screen->active()) return kova_frame_result::blank;
        // m_sequence is this source's position in the screen's change log; whole asks for the
        // entire image.
        if (!m_screen->copy_changes(&m_sequence, whole, m_frame.data(), &update->rects))
            return kova_frame_result::unchanged;
        surface->set(m_frame.data(), m_screen->width(), m_screen->height(), m_screen->width() * 4);
        return kova_frame_result::changed;
    }

private:
    std::shared_ptr<kova_virtual_screen> m_screen;
    std::vector<uint8_t> m_frame;
    uint64_t m_sequence = 0;
    int m_change_fd = -1;
};

}  // namespace

kova_virtual_platform::kova_virtual_platform() : kova_virtual_platform(kova_settings::virtual_screens()) {}

kova_virtual_platform::kova_virtual_platform(const std::string& screens_setting) {
    std::vector<kova_virtual_screen_spec> layout = kova_virtual_default_layout();
    std::string error;
    // An empty setting keeps the default layout and logs nothing.
    if (!screens_setting.empty() && screens_setting[0] == '@') {
        m_layout_file = screens_setting.substr(1);
        // A failed read leaves m_layout_file set, so SIGUSR1 and reload_layout can still load the
        // file later.
        if (!read_layout_file(m_layout_file, &layout)) layout = kova_virtual_default_layout();
    } else if (!screens_setting.empty() && !kova_virtual_parse_layout(screens_setting, &layout, &error)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "KOVA_VIRTUAL_SCREENS \"%s\" ignored (%s): one 1920x1080 screen", screens_setting.c_str(),
                 error.c_str());
        layout = kova_virtual_default_layout();
    }
    // The starting layout is no reconfiguration: observers hear of none.
    m_layout = layout;
    for (const auto& screen : kova_virtual_layout_screens(layout)) {
        // display_id is the index plus 1, so this picks the spec the frame came from.
        const auto& entry = layout[screen.display_id - 1];
        m_screens.push_back(std::make_shared<kova_virtual_screen>(screen.display_id, entry.pixel_width(),
                                                                  entry.pixel_height(), m_moving));
    }
    if (!m_layout_file.empty()) {
        // The handler is installed only with a layout file. A second such instance takes over the
        // wake descriptor, and from then on the first ignores the flag in on_wakeup.
        g_reload_wake_fd.store(m_loop.wake_fd());
        struct sigaction action {};
        action.sa_handler = kova_virtual_on_sigusr1;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets system calls interrupted by the signal resume instead of failing with
        // EINTR.
        action.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &action, &g_previous_sigusr1);
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "virtual platform: %zu screen(s)%s%s", m_layout.size(),
             m_layout_file.empty() ? "" : ", layout file ", m_layout_file.c_str());
}

kova_virtual_platform::~kova_virtual_platform() {
    int ours = m_loop.wake_fd();
    // The previous handler is restored only if the global still names this loop, so an instance
    // that lost the handler to a later one leaves it alone.
    if (!m_layout_file.empty() && g_reload_wake_fd.compare_exchange_strong(ours, -1))
        sigaction(SIGUSR1, &g_previous_sigusr1, nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Streams may still hold these screens through shared pointers; marking them gone makes their
    // captures report gone.
    for (auto& screen : m_screens) screen->set_gone();
}

int kova_virtual_platform::apply_layout(const std::vector<kova_virtual_screen_spec>& layout) {
    std::vector<kova_screen_change> changes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<kova_screen> after = kova_virtual_layout_screens(layout);
        // Both frame lists are computed from specs, so a screen that only shifts because an
        // earlier one changed width also appears in the changes.
        changes = kova_screen_changes(kova_virtual_layout_screens(m_layout), after);
        // A screen that changed size (or went) is replaced, which ends its streams; a moved one stays.
        std::vector<screen_ptr> screens;
        for (size_t i = 0; i < after.size(); ++i) {
            // A screen is kept only when the spec at its index is unchanged. Example: going from
            // 1920x1080,1280x800 to 1920x1080,1280x800@2 keeps screen 1 and replaces screen 2,
            // whose pixel size doubles.
            bool kept = i < m_screens.size() && m_layout[i] == layout[i];
            screens.push_back(kept ? m_screens[i]
                                   : std::make_shared<kova_virtual_screen>(after[i].display_id, layout[i].pixel_width(),
                                                                           layout[i].pixel_height(), m_moving));
        }
        for (size_t i = 0; i < m_screens.size(); ++i) {
            // Old screens past the new count, or replaced at their index, are marked gone so their
            // streams end.
            if (i >= screens.size() || screens[i] != m_screens[i]) m_screens[i]->set_gone();
        }
        m_layout = layout;
        m_screens = std::move(screens);
    }
    if (changes.empty()) return KOVA_PLATFORM_OK;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "virtual layout changed: %zu screen(s), %zu change(s)",
             layout.size(), changes.size());
    // The notice is posted after the lock is released, so observers run on the loop's thread with
    // m_mutex free; changes is captured by value.
    m_loop.post([this, changes] { kova_notify_reconfiguration(m_reconfiguration_observers, changes); });
    return KOVA_PLATFORM_OK;
}

int kova_virtual_platform::set_layout(const std::string& text) {
    std::vector<kova_virtual_screen_spec> layout;
    std::string error;
    if (!kova_virtual_parse_layout(text, &layout, &error)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "layout \"%s\" refused: %s", text.c_str(),
                 error.c_str());
        return KOVA_PLATFORM_ERROR;
    }
    return apply_layout(layout);
}

int kova_virtual_platform::set_layout(const std::vector<kova_virtual_screen_spec>& layout) {
    for (const auto& entry : layout) {
        // A vector bypasses the parser, so these limits are checked here; !(scale > 0) also
        // refuses NaN.
        if (entry.width == 0 || entry.height == 0 || !(entry.scale > 0) ||
            entry.pixel_width() * entry.pixel_height() > KOVA_VIRTUAL_MAX_PIXELS) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "layout refused: screen %ux%u@%g", entry.width,
                     entry.height, entry.scale);
            return KOVA_PLATFORM_ERROR;
        }
    }
    return apply_layout(layout);
}

int kova_virtual_platform::reload_layout() {
    if (m_layout_file.empty()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "no layout file to reload");
        return KOVA_PLATFORM_ERROR;
    }
    std::vector<kova_virtual_screen_spec> layout;
    if (!read_layout_file(m_layout_file, &layout)) return KOVA_PLATFORM_ERROR;  // the current layout stays
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "layout file reloaded: %s", m_layout_file.c_str());
    return apply_layout(layout);
}

kova_virtual_platform::screen_ptr kova_virtual_platform::find_screen(uint32_t display_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& screen : m_screens) {
        // Returning a shared pointer keeps the screen alive for the caller even if apply_layout
        // replaces it meanwhile.
        if (screen->display_id() == display_id) return screen;
    }
    return nullptr;
}

int kova_virtual_platform::get_screens(std::vector<kova_screen>* screens) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *screens = kova_virtual_layout_screens(m_layout);
    return KOVA_PLATFORM_OK;
}

bool kova_virtual_platform::is_display_active(uint32_t display_id) {
    screen_ptr screen = find_screen(display_id);
    return screen && screen->active();
}

int kova_virtual_platform::is_zoomed(bool* zoomed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *zoomed = m_zoomed;
    return KOVA_PLATFORM_OK;
}

std::unique_ptr<kova_display_stream> kova_virtual_platform::create_display_stream(
    uint32_t display_id, size_t width, size_t height, uint32_t pixel_format, const kova_stream_properties& properties,
    kova_stream_handler handler) {
    screen_ptr screen = find_screen(display_id);
    if (!screen) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "no virtual display %u", display_id);
        return nullptr;
    }
    if (pixel_format != KOVA_PIXEL_FORMAT_BGRA) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "pixel format 0x%08x not supported", pixel_format);
        return nullptr;
    }
    // No scaling is done: the request must match the screen's pixel size, e.g. 2560x1600 for a
    // 1280x800@2 screen.
    if (width != screen->width() || height != screen->height()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "display %u is %zux%zu pixels, stream of %zux%zu not supported", display_id, screen->width(),
                 screen->height(), width, height);
        return nullptr;
    }
    std::string label = "virtual/" + std::to_string(display_id);
    return std::make_unique<kova_paced_stream>(label, std::make_unique<virtual_frame_source>(screen),
                                               properties.minimum_frame_time, std::move(handler));
}

int kova_virtual_platform::create_display_image(uint32_t display_id, kova_display_image* image) {
    screen_ptr screen = find_screen(display_id);
    if (!screen) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "no virtual display %u", display_id);
        return KOVA_PLATFORM_NOT_FOUND;
    }
    if (!screen->active()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "virtual display %u is not active", display_id);
        return KOVA_PLATFORM_ERROR;
    }
    screen->copy_image(image);
    return KOVA_PLATFORM_OK;
}

kova_subscription kova_virtual_platform::subscribe_reconfiguration(kova_reconfiguration_observer observer) {
    return m_reconfiguration_observers.subscribe(std::move(observer));
}

kova_subscription kova_virtual_platform::subscribe_power(kova_power_observer observer) {
    return m_power_observers.subscribe(std::move(observer));
}

kova_subscription kova_virtual_platform::subscribe_usb(kova_usb_observer observer) {
    // The observer first learns the interfaces present, then every change
    // after them; both happen on the loop's thread, so none is lost or doubled.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    // Live notices reach the observer only once armed; until then the wrapper drops them. The
    // replay below reads m_usb_reported, which each posted change updates before notifying. So a
    // change that runs before the replay is delivered by the replay, and one that runs after it is
    // delivered live.
    kova_subscription token = m_usb_observers.subscribe([armed, observer](bool added, const std::string& name) {
        if (armed->load()) observer(added, name);
    });
    std::weak_ptr<void> weak_token = token;
    m_loop.post([this, weak_token, armed, observer] {
        for (const auto& name : m_usb_reported) {
            // Stops the replay once the caller has dropped the subscription token.
            if (!weak_token.lock()) return;
            observer(true, name);
        }
        armed->store(true);
    });
    return token;
}

void kova_virtual_platform::run_main_loop() {
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "virtual platform loop runs");
    m_loop.run({}, 1000, [this] { on_wakeup(); });
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "virtual platform loop ended");
}

void kova_virtual_platform::stop_main_loop() {
    m_loop.stop();
}

void kova_virtual_platform::on_wakeup() {
    // Only the instance whose loop the handler wakes acts on the flag, and only when it has a
    // layout file.
    if (!g_reload_requested || m_layout_file.empty() || g_reload_wake_fd.load() != m_loop.wake_fd()) return;
    // The flag is cleared before reading, so a SIGUSR1 that arrives during the reload sets it
    // again and is not lost.
    g_reload_requested = 0;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "SIGUSR1: reading %s", m_layout_file.c_str());
    reload_layout();
}

void kova_virtual_platform::set_motion(bool moving) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_moving = moving;
    // The state is also kept in m_moving, so screens created by later layout changes start in the
    // same state.
    for (auto& screen : m_screens) screen->set_motion(moving);
}

int kova_virtual_platform::set_display_active(uint32_t display_id, bool active) {
    screen_ptr screen = find_screen(display_id);
    if (!screen) return KOVA_PLATFORM_NOT_FOUND;
    screen->set_active(active);
    return KOVA_PLATFORM_OK;
}

void kova_virtual_platform::set_zoomed(bool zoomed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_zoomed = zoomed;
}

int kova_virtual_platform::paint_rect(uint32_t display_id, const kova_rect& rect, uint32_t argb) {
    screen_ptr screen = find_screen(display_id);
    if (!screen) return KOVA_PLATFORM_NOT_FOUND;
    return screen->paint(rect, argb) ? KOVA_PLATFORM_OK : KOVA_PLATFORM_ERROR;
}

void kova_virtual_platform::post_power_message(uint32_t message_type, bool has_argument, uint32_t state_flags) {
    m_loop.post([this, message_type, has_argument, state_flags] {
        m_power_observers.notify(message_type, has_argument, state_flags);
    });
}

int kova_virtual_platform::add_usb_interface(const std::string& registry_name) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The set under m_mutex rejects duplicates at call time. m_usb_reported is updated later
        // on the loop's thread, in the order the posts run.
        if (!m_usb_interfaces.insert(registry_name).second) return KOVA_PLATFORM_ERROR;
    }
    m_loop.post([this, registry_name] {
        m_usb_reported.insert(registry_name);
        m_usb_observers.notify(true, registry_name);
    });
    return KOVA_PLATFORM_OK;
}

int kova_virtual_platform::remove_usb_interface(const std::string& registry_name) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_usb_interfaces.erase(registry_name) == 0) return KOVA_PLATFORM_ERROR;
    }
    m_loop.post([this, registry_name] {
        m_usb_reported.erase(registry_name);
        m_usb_observers.notify(false, registry_name);
    });
    return KOVA_PLATFORM_OK;
}
