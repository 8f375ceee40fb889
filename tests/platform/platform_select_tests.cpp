/*
 * Tests how the process picks its platform backend from KOVA_PLATFORM, DISPLAY, WAYLAND_DISPLAY
 * and XDG_SESSION_TYPE, and how kova_retrying_platform waits for a desktop that is not there yet
 * or goes away. kova_platform_choice is checked in the test process, with scoped_env setting each
 * variable for one scope. kova_platform_get is called only inside EXPECT_EXIT children, because
 * the backend it opens is shared by the whole process. The retrying tests hand the platform a
 * factory lambda that fails until the test allows it. They run the main loop on a thread and watch
 * the reconfiguration flags to see the handover.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "kova_platform.h"
#include "kova_platform_retry.h"
#include "kova_virtual_platform.h"
#include "test_support.h"

namespace {

using kova_test::scoped_env;

// The chosen backend is process-wide: each case opens it in a child process
// of its own and exits 0 when the choice was right.
void expect_opened(const char* expected_name) {
    // The child reports through its exit code alone. The check asks for four things: the expected
    // name, the same object from a second kova_platform_get, a kova_platform_choice that agrees,
    // and an active virtual platform exactly when "virtual" is expected.
    EXPECT_EXIT(
        {
            kova_platform& platform = kova_platform_get();
            bool right = std::string(platform.name()) == expected_name && &platform == &kova_platform_get() &&
                         kova_platform_choice() == expected_name &&
                         (kova_virtual_platform_active() != nullptr) == (std::string(expected_name) == "virtual");
            std::exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

class platform_select : public ::testing::Test {
protected:
    // The threadsafe style starts each death-test child by running the test binary again up to the
    // EXPECT_EXIT, instead of only forking this process.
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

TEST_F(platform_select, setting_decides_before_display) {
    // ":9999" names an X display that does not answer, so a backend chosen here cannot come from a
    // working desktop.
    scoped_env display("DISPLAY", ":9999");
    scoped_env wayland("WAYLAND_DISPLAY", "");
    {
        // The explicit setting wins even though DISPLAY is set. Once this inner scope ends, the
        // setting below takes its place.
        scoped_env platform("KOVA_PLATFORM", "virtual");
        EXPECT_EQ(kova_platform_choice(), "virtual");
        expect_opened("virtual");
    }
    scoped_env platform("KOVA_PLATFORM", "x11");
    EXPECT_EQ(kova_platform_choice(), "x11");
}

// A desktop that is set but does not answer is reported and retried, never
// replaced by the virtual test screens.
TEST_F(platform_select, unreachable_desktop_is_an_error_not_the_virtual_screens) {
    scoped_env display("DISPLAY", ":9999");
    scoped_env wayland("WAYLAND_DISPLAY", "");
    scoped_env session("XDG_SESSION_TYPE", "");
    // An explicit "x11" and an empty setting must both end at x11, because DISPLAY is set in both
    // cases.
    for (const char* asked : {"x11", ""}) {
        scoped_env platform("KOVA_PLATFORM", asked);
        EXPECT_EQ(kova_platform_choice(), "x11") << asked;
        expect_opened("x11");
        // screens starts with one element so the test can show that get_screens empties it on
        // error. Display 1 must also read as inactive, and no image may be made from it.
        EXPECT_EXIT(
            {
                std::vector<kova_screen> screens(1);
                kova_display_image image;
                bool unreachable = kova_platform_get().get_screens(&screens) == KOVA_PLATFORM_ERROR &&
                                   screens.empty() && !kova_platform_get().is_display_active(1) &&
                                   kova_platform_get().create_display_image(1, &image) != KOVA_PLATFORM_OK;
                std::exit(unreachable ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

#ifdef KOVA_WITH_GNOME
// With GNOME support built in, a Wayland-only session is expected to pick the gnome backend.
constexpr const char* kWaylandBackend = "gnome";
#else
// Without GNOME support, the table below expects x11 for Wayland-only sessions as well.
constexpr const char* kWaylandBackend = "x11";
#endif

// Each field goes to scoped_env for one variable (KOVA_PLATFORM, DISPLAY, WAYLAND_DISPLAY,
// XDG_SESSION_TYPE), and expected is the name kova_platform_choice must return.
struct session_case {
    const char* asked;
    const char* display;
    const char* wayland_display;
    const char* session_type;
    const char* expected;
};

TEST_F(platform_select, without_setting_the_desktop_session_decides) {
    // No session bus answers here, so mutter never does.
    scoped_env bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kova-test-bus");
    // Stays the same for every row, so only the four per-case variables differ between rows.
    scoped_env desktop("XDG_CURRENT_DESKTOP", "");
    const session_case cases[] = {
        {"", "", "", "", "virtual"},                  // no desktop session at all
        {"", ":9999", "", "", "x11"},                 // X display set, even when it does not answer
        {"wayland", ":9999", "", "", "x11"},          // unknown setting: as if unset
        {"", "", "wayland-0", "", kWaylandBackend},   // Wayland without X: only mutter can serve it
        {"", "", "", "wayland", kWaylandBackend},
        {"", ":0", "wayland-0", "wayland", "x11"},    // Wayland without mutter: XWayland at least
        {"gnome", ":0", "", "", "gnome"},             // asked for
        {"virtual", ":0", "wayland-0", "", "virtual"},
    };
    // The four scoped_env objects live for one iteration only, so one row's environment cannot
    // leak into the next.
    for (const auto& c : cases) {
        scoped_env platform("KOVA_PLATFORM", c.asked);
        scoped_env display("DISPLAY", c.display);
        scoped_env wayland("WAYLAND_DISPLAY", c.wayland_display);
        scoped_env session("XDG_SESSION_TYPE", c.session_type);
        EXPECT_EQ(kova_platform_choice(), c.expected)
            << c.asked << " / " << c.display << " / " << c.wayland_display << " / " << c.session_type;
    }
}

// gnome is asked for explicitly while no session bus answers. It must still open under the name
// "gnome" rather than fall back to another backend.
TEST_F(platform_select, gnome_without_mutter_is_retried_not_replaced) {
    scoped_env bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kova-test-bus");
    scoped_env platform("KOVA_PLATFORM", "gnome");
    expect_opened("gnome");
}

// The retrying platform hands over to the backend once it opens, and tells
// the observers that subscribed early about the screens that came.
TEST_F(platform_select, retrying_platform_hands_over_once_the_desktop_answers) {
    // A short retry interval lets the factory's third call come soon after the loop starts.
    scoped_env interval("KOVA_PLATFORM_RETRY_SECONDS", "0.05");
    scoped_env screens_setting("KOVA_VIRTUAL_SCREENS", "");
    std::atomic<int> tries{0};
    // The first two calls return nullptr. The third returns a virtual platform, which stands for
    // the desktop finally answering.
    kova_retrying_platform platform("x11", "test desktop", [&]() -> std::unique_ptr<kova_platform> {
        if (++tries < 3) return nullptr;
        return std::make_unique<kova_virtual_platform>();
    });
    std::vector<kova_screen> screens;
    // Until a backend opens, screens read as an error with an empty list, and no stream can be
    // made.
    EXPECT_EQ(platform.get_screens(&screens), KOVA_PLATFORM_ERROR);
    EXPECT_TRUE(screens.empty());
    EXPECT_EQ(platform.create_display_stream(1, 100, 100, KOVA_PIXEL_FORMAT_BGRA, {}, nullptr), nullptr);
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    // Subscribed before any backend exists. The ADD flag it records later shows the retrying
    // platform passes early observers on to the backend it opens.
    kova_subscription token = platform.subscribe_reconfiguration([&](uint32_t id, uint32_t flags) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(id, flags);
    });
    // run_main_loop blocks, so it runs on its own thread, and the test stops and joins it before
    // checking the result.
    std::thread loop([&] { platform.run_main_loop(); });
    bool handed_over = kova_test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& entry : seen)
                if (entry.second == KOVA_DISPLAY_ADD_FLAG) return true;
            return false;
        },
        std::chrono::seconds(10));
    platform.stop_main_loop();
    loop.join();
    EXPECT_TRUE(handed_over);
    // At least 3, because the factory returns a platform only on its third call.
    EXPECT_GE(tries.load(), 3);
    // The retrying platform keeps the name it was given ("x11") even though the backend inside is
    // virtual.
    EXPECT_STREQ(platform.name(), "x11");
    ASSERT_EQ(platform.get_screens(&screens), KOVA_PLATFORM_OK);
    EXPECT_FALSE(screens.empty());
}

// A virtual desktop that can be made to go away, as an X server that ends.
class losable_platform final : public kova_platform {
public:
    // Forwards every call to a kova_virtual_platform built from the given layout text. After lose,
    // get_screens clears its list and reports an error, and every display reads as inactive.
    explicit losable_platform(const std::string& screens) : m_inner(screens) {}
    const char* name() const override { return "virtual"; }
    int get_screens(std::vector<kova_screen>* screens) override {
        if (m_lost) {
            screens->clear();
            return KOVA_PLATFORM_ERROR;
        }
        return m_inner.get_screens(screens);
    }
    bool is_display_active(uint32_t id) override { return !m_lost && m_inner.is_display_active(id); }
    int is_zoomed(bool* zoomed) override { return m_inner.is_zoomed(zoomed); }
    std::unique_ptr<kova_display_stream> create_display_stream(uint32_t id, size_t width, size_t height,
                                                               uint32_t format, const kova_stream_properties& properties,
                                                               kova_stream_handler handler) override {
        return m_inner.create_display_stream(id, width, height, format, properties, std::move(handler));
    }
    int create_display_image(uint32_t id, kova_display_image* image) override {
        return m_inner.create_display_image(id, image);
    }
    kova_subscription subscribe_reconfiguration(kova_reconfiguration_observer o) override {
        return m_inner.subscribe_reconfiguration(std::move(o));
    }
    kova_subscription subscribe_power(kova_power_observer o) override { return m_inner.subscribe_power(std::move(o)); }
    kova_subscription subscribe_usb(kova_usb_observer o) override { return m_inner.subscribe_usb(std::move(o)); }
    // Reports the flag that lose sets. The test below expects the retrying platform to respond by
    // announcing the screens as removed and trying again.
    bool desktop_lost() override { return m_lost; }
    void run_main_loop() override { m_inner.run_main_loop(); }
    void stop_main_loop() override { m_inner.stop_main_loop(); }

    // The flag is set before the inner loop is stopped, so anyone who sees run_main_loop return
    // already sees the desktop as lost.
    void lose() {
        m_lost = true;
        m_inner.stop_main_loop();  // as the X backend's loop ends when its server is gone
    }

private:
    kova_virtual_platform m_inner;
    // Atomic because lose runs on the test thread while the loop thread reads the flag.
    std::atomic<bool> m_lost{false};
};

// The desktop goes away under an open backend: its screens are reported
// removed, the tries start over, and the desktop that comes back is handed
// over and announced as at start.
TEST_F(platform_select, retrying_platform_drops_a_lost_desktop_and_takes_the_one_that_comes_back) {
    scoped_env interval("KOVA_PLATFORM_RETRY_SECONDS", "0.05");
    std::atomic<int> opened{0};
    // Gates the factory: while false, every try returns nullptr, as if the desktop did not answer.
    std::atomic<bool> desktop_up{true};
    // Points at the first platform made. The retrying platform owns it, and the test uses the
    // pointer only to call lose.
    losable_platform* first = nullptr;
    kova_retrying_platform platform("x11", "test desktop", [&]() -> std::unique_ptr<kova_platform> {
        if (!desktop_up) return nullptr;
        auto made = std::make_unique<losable_platform>("1920x1080");
        if (++opened == 1) first = made.get();
        return made;
    });
    std::mutex mutex;
    std::vector<uint32_t> seen;
    // BEGIN flags are dropped, so seen holds only the change flags that saw counts.
    kova_subscription token = platform.subscribe_reconfiguration([&](uint32_t, uint32_t flags) {
        std::lock_guard<std::mutex> lock(mutex);
        if (flags != KOVA_DISPLAY_BEGIN_CONFIGURATION_FLAG) seen.push_back(flags);
    });
    // Waits up to 10 s until the given flag has been seen at least `times` times in total.
    // Counting with >= lets the second ADD be told apart from the first.
    auto saw = [&](uint32_t flags, size_t times) {
        return kova_test::wait_until(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return size_t(std::count(seen.begin(), seen.end(), flags)) >= times;
            },
            std::chrono::seconds(10));
    };
    std::atomic<bool> running{true};
    // run_main_loop can return when the inner backend's loop ends, as it does after lose. Calling
    // it again keeps the retrying platform running until running is cleared.
    std::thread loop([&] {
        while (running) platform.run_main_loop();
    });
    EXPECT_TRUE(saw(KOVA_DISPLAY_ADD_FLAG, 1));
    std::vector<kova_screen> screens;
    ASSERT_EQ(platform.get_screens(&screens), KOVA_PLATFORM_OK);
    ASSERT_NE(first, nullptr);

    // Cleared before lose, so the tries that follow the loss fail until the test sets it again.
    desktop_up = false;
    first->lose();
    EXPECT_TRUE(saw(KOVA_DISPLAY_REMOVE_FLAG, 1));
    EXPECT_EQ(platform.get_screens(&screens), KOVA_PLATFORM_ERROR);
    EXPECT_TRUE(screens.empty());

    desktop_up = true;
    EXPECT_TRUE(saw(KOVA_DISPLAY_ADD_FLAG, 2));
    // Exactly 2: one open at start and one after the desktop comes back, with no extra open while
    // it was down.
    EXPECT_EQ(opened.load(), 2);
    EXPECT_EQ(platform.get_screens(&screens), KOVA_PLATFORM_OK);
    EXPECT_EQ(screens.size(), 1u);
    // Cleared before stop_main_loop. Otherwise the loop thread would call run_main_loop again and
    // join would wait for ever.
    running = false;
    platform.stop_main_loop();
    loop.join();
}

}  // namespace
