#include <gtest/gtest.h>

#include <cstdlib>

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
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

TEST_F(platform_select, setting_decides_before_display) {
    scoped_env display("DISPLAY", ":9999");
    scoped_env wayland("WAYLAND_DISPLAY", "");
    {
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
    for (const char* asked : {"x11", ""}) {
        scoped_env platform("KOVA_PLATFORM", asked);
        EXPECT_EQ(kova_platform_choice(), "x11") << asked;
        expect_opened("x11");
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
constexpr const char* kWaylandBackend = "gnome";
#else
constexpr const char* kWaylandBackend = "x11";
#endif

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
    for (const auto& c : cases) {
        scoped_env platform("KOVA_PLATFORM", c.asked);
        scoped_env display("DISPLAY", c.display);
        scoped_env wayland("WAYLAND_DISPLAY", c.wayland_display);
        scoped_env session("XDG_SESSION_TYPE", c.session_type);
        EXPECT_EQ(kova_platform_choice(), c.expected)
            << c.asked << " / " << c.display << " / " << c.wayland_display << " / " << c.session_type;
    }
}

TEST_F(platform_select, gnome_without_mutter_is_retried_not_replaced) {
    scoped_env bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kova-test-bus");
    scoped_env platform("KOVA_PLATFORM", "gnome");
    expect_opened("gnome");
}

// The retrying platform hands over to the backend once it opens, and tells
// the observers that subscribed early about the screens that came.
TEST_F(platform_select, retrying_platform_hands_over_once_the_desktop_answers) {
    scoped_env interval("KOVA_PLATFORM_RETRY_SECONDS", "0.05");
    scoped_env screens_setting("KOVA_VIRTUAL_SCREENS", "");
    std::atomic<int> tries{0};
    kova_retrying_platform platform("x11", "test desktop", [&]() -> std::unique_ptr<kova_platform> {
        if (++tries < 3) return nullptr;
        return std::make_unique<kova_virtual_platform>();
    });
    std::vector<kova_screen> screens;
    EXPECT_EQ(platform.get_screens(&screens), KOVA_PLATFORM_ERROR);
    EXPECT_TRUE(screens.empty());
    EXPECT_EQ(platform.create_display_stream(1, 100, 100, KOVA_PIXEL_FORMAT_BGRA, {}, nullptr), nullptr);
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    kova_subscription token = platform.subscribe_reconfiguration([&](uint32_t id, uint32_t flags) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(id, flags);
    });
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
    EXPECT_GE(tries.load(), 3);
    EXPECT_STREQ(platform.name(), "x11");
    ASSERT_EQ(platform.get_screens(&screens), KOVA_PLATFORM_OK);
    EXPECT_FALSE(screens.empty());
}

}  // namespace
