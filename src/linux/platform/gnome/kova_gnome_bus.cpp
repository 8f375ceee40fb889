#include "kova_gnome_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>

#include "kova_logger.h"

namespace {

// A call mutter does not answer within this is a hung desktop, not a slow one.
constexpr uint64_t KOVA_GNOME_CALL_TIMEOUT_US = 5 * 1000 * 1000;

}  // namespace

void kova_gnome_log_call_error(const char* what, const sd_bus_error* error, int result) {
    const char* text = error && sd_bus_error_is_set(error) ? error->message : std::strerror(-result);
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "%s failed: %s", what, text ? text : "unknown error");
}

std::unique_ptr<kova_gnome_bus> kova_gnome_bus::open(bool log_failure) {
    std::unique_ptr<kova_gnome_bus> bus(new kova_gnome_bus());
    bus->m_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (bus->m_wake_fd < 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "eventfd failed, errno: %d", errno);
        return nullptr;
    }
    // The connection is made on the thread that will own it.
    std::promise<int> opened;
    std::future<int> result = opened.get_future();
    kova_gnome_bus* self = bus.get();
    bus->m_thread = std::thread([self, &opened] {
        int r = sd_bus_open_user(&self->m_bus);
        if (r >= 0) r = sd_bus_set_method_call_timeout(self->m_bus, KOVA_GNOME_CALL_TIMEOUT_US);
        if (r < 0 && self->m_bus) self->m_bus = sd_bus_flush_close_unref(self->m_bus);
        opened.set_value(r);
        if (r >= 0) self->loop();
    });
    int r = result.get();
    if (r < 0) {
        bus->m_thread.join();
        if (log_failure)
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "session bus not reachable: %s", std::strerror(-r));
        return nullptr;
    }
    return bus;
}

kova_gnome_bus::~kova_gnome_bus() {
    if (m_thread.joinable()) {
        m_stop.store(true);
        uint64_t one = 1;
        ssize_t ignored = write(m_wake_fd, &one, sizeof one);
        (void)ignored;
        m_thread.join();
    }
    if (m_wake_fd >= 0) close(m_wake_fd);
}

void kova_gnome_bus::post(std::function<void(sd_bus*)> work) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted.push_back(std::move(work));
    }
    uint64_t one = 1;
    ssize_t ignored = write(m_wake_fd, &one, sizeof one);
    (void)ignored;
}

int kova_gnome_bus::run(const std::function<int(sd_bus*)>& work) {
    if (on_bus_thread()) return work(m_bus);
    if (m_stop.load()) return -ESHUTDOWN;
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    post([&work, done](sd_bus* bus) { done->set_value(bus ? work(bus) : -ESHUTDOWN); });
    return result.get();
}

bool kova_gnome_bus::name_has_owner(const std::string& name) {
    int r = run([&name](sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int result = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", &error, &reply, "s", name.c_str());
        int owned = 0;
        if (result >= 0) result = sd_bus_message_read(reply, "b", &owned);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return result < 0 ? result : owned;
    });
    return r > 0;
}

void kova_gnome_bus::run_posted() {
    for (;;) {
        std::function<void(sd_bus*)> work;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_posted.empty()) return;
            work = std::move(m_posted.front());
            m_posted.pop_front();
        }
        work(m_bus);
    }
}

void kova_gnome_bus::wait_for_wake(int fd, short events, int timeout_ms) {
    pollfd fds[2] = {{m_wake_fd, POLLIN, 0}, {fd, events, 0}};
    if (poll(fds, fd >= 0 ? 2 : 1, timeout_ms) < 0 && errno != EINTR)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "poll failed, errno: %d", errno);
    if (fds[0].revents & POLLIN) {
        uint64_t count;
        ssize_t ignored = read(m_wake_fd, &count, sizeof count);
        (void)ignored;
    }
}

void kova_gnome_bus::loop() {
    while (!m_stop.load() && m_bus) {
        run_posted();
        int r;
        while ((r = sd_bus_process(m_bus, nullptr)) > 0) {
        }
        if (r < 0) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "session bus lost: %s", std::strerror(-r));
            m_bus = sd_bus_flush_close_unref(m_bus);
            break;
        }
        uint64_t timeout_us = UINT64_MAX;
        sd_bus_get_timeout(m_bus, &timeout_us);
        int timeout_ms = -1;
        if (timeout_us != UINT64_MAX) {
            // The timeout is an absolute CLOCK_MONOTONIC time.
            timespec clock{};
            clock_gettime(CLOCK_MONOTONIC, &clock);
            uint64_t now = static_cast<uint64_t>(clock.tv_sec) * 1000000u + static_cast<uint64_t>(clock.tv_nsec) / 1000u;
            timeout_ms = timeout_us > now ? static_cast<int>((timeout_us - now + 999) / 1000) : 0;
        }
        wait_for_wake(sd_bus_get_fd(m_bus), static_cast<short>(sd_bus_get_events(m_bus)), timeout_ms);
    }
    // Without a bus the thread still answers queued work (with a null bus),
    // so that no caller waits forever, until the owner ends it.
    while (!m_stop.load()) {
        run_posted();
        wait_for_wake(-1, 0, -1);
    }
    run_posted();
    if (m_bus) m_bus = sd_bus_flush_close_unref(m_bus);
}

kova_gnome_slot kova_gnome_keep_slot(kova_gnome_bus* bus, sd_bus_slot* slot) {
    return kova_gnome_slot(slot, [bus](sd_bus_slot* owned) {
        if (!owned) return;
        if (bus->on_bus_thread())
            sd_bus_slot_unref(owned);
        else
            bus->run([owned](sd_bus*) {
                sd_bus_slot_unref(owned);
                return 0;
            });
    });
}
