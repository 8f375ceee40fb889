/*
 * Tests the X11 backend of kova_platform against a real Xvfb server. A fixture splits one virtual
 * X screen into two monitors, opens the platform and reads its screen list. A separate painter
 * client then draws on the root window or maps windows. Each capture test starts a display stream
 * on the right monitor, waits on a stream_recorder for updates, and checks their pixels and dirty
 * rectangles in monitor-local coordinates. Other tests cover the reconfiguration and USB
 * observers, which report from a loop_thread running the platform's main loop, along with the
 * DPMS-to-power-message mapping and the choice of platform.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>

#include "kova_x11_platform.h"
#include "kova_x11_power.h"
#include "stream_recorder.h"
#include "test_support.h"
#include "xvfb_support.h"

namespace {

using kova_test::loop_thread;
using kova_test::stream_recorder;

// Field-by-field equality, because frames and dirty rectangles are compared exactly, with no
// tolerance.
bool same_rect(const kova_rect& a, const kova_rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// True when inner lies wholly inside outer, shared edges included; for example outer {0, 0, 640,
// 480} contains {80, 200, 60, 60} because 80 + 60 = 140 is at most 640 and 200 + 60 = 260 is at
// most 480.
bool contains(const kova_rect& outer, const kova_rect& inner) {
    return outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.width >= inner.x + inner.width &&
           outer.y + outer.height >= inner.y + inner.height;
}

// A plain X client of its own, drawing straight onto the root window.
class painter {
public:
    // With nullptr, Xlib takes the display from the DISPLAY environment variable, so this reaches
    // the same server as the platform but through a connection of its own; throwing makes the test
    // fail instead of drawing nowhere.
    painter() : m_display(XOpenDisplay(nullptr)) {
        if (!m_display) throw std::runtime_error("painter cannot open the display");
        // One GC with default values serves every fill; only its foreground changes later.
        m_gc = XCreateGC(m_display, DefaultRootWindow(m_display), 0, nullptr);
    }
    ~painter() {
        // The GC belongs to this connection, so it is freed before the display is closed.
        XFreeGC(m_display, m_gc);
        XCloseDisplay(m_display);
    }
    // Fills root pixels with 0xRRGGBB and waits until the server has done it.
    void fill(int x, int y, int width, int height, unsigned long rgb) {
        // The value is used as the raw pixel; captures read the same colour back with alpha 0xFF,
        // so 0xFF0000 comes back as 0xFFFF0000.
        XSetForeground(m_display, m_gc, rgb);
        XFillRectangle(m_display, DefaultRootWindow(m_display), m_gc, x, y, static_cast<unsigned>(width),
                       static_cast<unsigned>(height));
        // Without this round trip the request could still sit in Xlib's output buffer when a
        // stream starts, and the capture would miss it.
        XSync(m_display, False);
    }
    // Maps an unmanaged window of one colour at root pixels x, y.
    void show_window(int x, int y, int width, int height, unsigned long rgb) {
        XSetWindowAttributes attributes{};
        // Override-redirect keeps a window manager from moving or decorating the window, so it
        // lands exactly at x, y with the given size.
        attributes.override_redirect = True;
        // The background pixel alone paints the window once it is mapped, so no drawing is needed.
        attributes.background_pixel = rgb;
        Window window = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel, &attributes);
        // Raised so it lies above whatever fill drew there.
        XMapRaised(m_display, window);
        XSync(m_display, False);
    }
    void warp_pointer(int x, int y) {
        // With no source window, the pointer moves to the absolute root coordinates x, y.
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, x, y);
        XSync(m_display, False);
    }

private:
    Display* m_display;
    GC m_gc;
};

// A 2560x1080 X screen split into a 1920x1080 primary and a 640x480 monitor to its right.
class x11_platform_test : public ::testing::Test {
protected:
    // The xvfb member is built before SetUp runs, so the monitors are set before the platform
    // opens. The right monitor sits at X coordinates 1920, 0, level with the primary's top. The
    // ASSERTs stop the test early, which keeps screens[1] valid for right_id.
    void SetUp() override {
        ASSERT_TRUE(xvfb.set_monitors({{"left", 1920, 1080, 0, 0, true}, {"right", 640, 480, 1920, 0, false}}));
        platform = kova_x11_platform_open();
        ASSERT_NE(platform, nullptr);
        ASSERT_EQ(platform->get_screens(&screens), KOVA_PLATFORM_OK);
        ASSERT_EQ(screens.size(), 2u);
    }

    // SetUp asserted two screens with the primary first, so index 1 is the right monitor.
    uint32_t right_id() const { return screens[1].display_id; }

    kova_test::xvfb_server xvfb{2560, 1080};
    std::unique_ptr<kova_platform> platform;
    std::vector<kova_screen> screens;
};

// Frames measure y upward from the primary's bottom edge: the right monitor's X top of 0 and
// height 480 give y = 1080 - (0 + 480) = 600. The second query checks that ids stay the same
// between calls. An id no screen has counts as inactive.
TEST_F(x11_platform_test, screens_list_the_primary_first_in_bottom_left_points) {
    EXPECT_STREQ(platform->name(), "x11");
    EXPECT_TRUE(same_rect(screens[0].frame, {0, 0, 1920, 1080}));
    EXPECT_TRUE(same_rect(screens[1].frame, {1920, 600, 640, 480}));
    EXPECT_EQ(screens[0].backing_scale_factor, 1.0);
    EXPECT_NE(screens[0].display_id, screens[1].display_id);
    std::vector<kova_screen> again;
    platform->get_screens(&again);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].display_id, screens[0].display_id);
    EXPECT_EQ(again[1].display_id, screens[1].display_id);
    EXPECT_TRUE(platform->is_display_active(right_id()));
    EXPECT_FALSE(platform->is_display_active(12345));
    bool zoomed = true;
    EXPECT_EQ(platform->is_zoomed(&zoomed), KOVA_PLATFORM_OK);
    EXPECT_FALSE(zoomed);
}

// Here the primary's X top is 480, so its bottom edge is at 480 + 1080 = 1560; the top monitor (X
// y 0, height 480) then gets y = 1560 - (0 + 480) = 1080, the primary's height.
TEST(x11_platform, monitor_above_the_primary_gets_the_primary_height_as_y) {
    kova_test::xvfb_server xvfb(1920, 1560);
    ASSERT_TRUE(xvfb.set_monitors({{"main", 1920, 1080, 0, 480, true}, {"top", 640, 480, 100, 0, false}}));
    auto platform = kova_x11_platform_open();
    ASSERT_NE(platform, nullptr);
    std::vector<kova_screen> screens;
    platform->get_screens(&screens);
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_TRUE(same_rect(screens[0].frame, {0, 0, 1920, 1080}));
    EXPECT_TRUE(same_rect(screens[1].frame, {100, 1080, 640, 480}));
}

// Each call changes one input: an unknown id, a size other than the monitor's 640x480, and a
// format other than BGRA. All three must give no stream. The full image of an unknown id reports
// not found.
TEST_F(x11_platform_test, stream_refuses_unknown_display_size_and_format) {
    stream_recorder recorder;
    EXPECT_EQ(platform->create_display_stream(12345, 640, 480, KOVA_PIXEL_FORMAT_BGRA, {}, recorder.handler()),
              nullptr);
    EXPECT_EQ(platform->create_display_stream(right_id(), 320, 240, KOVA_PIXEL_FORMAT_BGRA, {}, recorder.handler()),
              nullptr);
    EXPECT_EQ(platform->create_display_stream(right_id(), 640, 480, 0x34323076, {}, recorder.handler()), nullptr);
    kova_display_image image;
    EXPECT_EQ(platform->create_display_image(12345, &image), KOVA_PLATFORM_NOT_FOUND);
}

TEST_F(x11_platform_test, captured_pixels_are_what_a_client_drew) {
    painter paint;
    // Blackens the whole right monitor first, so pixels outside the red box have a known colour.
    paint.fill(1920, 0, 640, 480, 0x000000);
    // Root 1950, 40 is local 30, 40, so the box covers local x 30 to 129 and y 40 to 89; that is
    // why 129, 89 is red and 130, 90 is black.
    paint.fill(1950, 40, 100, 50, 0xFF0000);

    stream_recorder recorder;
    auto stream = platform->create_display_stream(right_id(), 640, 480, KOVA_PIXEL_FORMAT_BGRA, {}, recorder.handler());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->start(), KOVA_PLATFORM_OK);
    // The first update must be a complete frame with a single rectangle covering the whole
    // monitor.
    ASSERT_TRUE(recorder.wait_for(1));
    auto first = recorder.updates()[0];
    ASSERT_EQ(first.status, KOVA_STREAM_STATUS_FRAME_COMPLETE);
    ASSERT_EQ(first.rects.size(), 1u);
    EXPECT_TRUE(same_rect(first.rects[0], {0, 0, 640, 480}));
    EXPECT_EQ(recorder.pixel(30, 40), 0xFFFF0000u);
    EXPECT_EQ(recorder.pixel(129, 89), 0xFFFF0000u);
    EXPECT_EQ(recorder.pixel(130, 90), 0xFF000000u);

    // Drawn after start: arrives in an update whose rectangle covers it.
    size_t after_start = recorder.count();
    // Root 2000, 200 is local 80, 200, and the 60x60 square ends at 139, 259.
    paint.fill(2000, 200, 60, 60, 0x0000FF);
    const kova_rect drawn{80, 200, 60, 60};
    // Updates may be split or merged, so any completed update after start whose rectangle contains
    // the square is accepted.
    ASSERT_TRUE(recorder.wait_until(after_start, [&](const kova_test::recorded_update& update) {
        for (const auto& rect : update.rects) {
            if (update.status == KOVA_STREAM_STATUS_FRAME_COMPLETE && contains(rect, drawn)) return true;
        }
        return false;
    }));
    EXPECT_EQ(recorder.pixel(80, 200), 0xFF0000FFu);
    EXPECT_EQ(recorder.pixel(139, 259), 0xFF0000FFu);

    // Drawing on the other monitor is no change of this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t before = recorder.count();
    // Root 100, 100 lies only on the left monitor. If no update arrives for 200 ms, the stream has
    // ignored damage outside its monitor.
    paint.fill(100, 100, 50, 50, 0x00FF00);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorder.count(), before);

    // After stop and release, the last update the handler got must carry the stopped status.
    ASSERT_EQ(stream->stop(), KOVA_PLATFORM_OK);
    stream.reset();
    EXPECT_EQ(recorder.updates().back().status, KOVA_STREAM_STATUS_STOPPED);
}

TEST_F(x11_platform_test, a_window_mapped_after_start_arrives_as_a_dirty_rectangle) {
    painter paint;
    paint.fill(1920, 0, 640, 480, 0x000000);
    stream_recorder recorder;
    auto stream = platform->create_display_stream(right_id(), 640, 480, KOVA_PIXEL_FORMAT_BGRA, {}, recorder.handler());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->start(), KOVA_PLATFORM_OK);
    ASSERT_TRUE(recorder.wait_for(1));
    size_t after_start = recorder.count();
    // Root x 2220 is local 300, so the 120x80 window spans local 300 to 419 and 100 to 179, the
    // corners checked below.
    paint.show_window(1920 + 300, 100, 120, 80, 0x00FF00);
    const kova_rect window{300, 100, 120, 80};
    // Any rectangle containing the window counts, whatever the update's status.
    ASSERT_TRUE(recorder.wait_until(after_start, [&](const kova_test::recorded_update& update) {
        for (const auto& rect : update.rects) {
            if (contains(rect, window)) return true;
        }
        return false;
    }));
    EXPECT_EQ(recorder.pixel(300, 100), 0xFF00FF00u);
    EXPECT_EQ(recorder.pixel(419, 179), 0xFF00FF00u);
}

TEST_F(x11_platform_test, full_image_equals_the_drawn_pixels) {
    painter paint;
    paint.fill(1920, 0, 640, 480, 0x102030);
    paint.fill(1920 + 600, 440, 40, 40, 0xABCDEF);
    kova_display_image image;
    ASSERT_EQ(platform->create_display_image(right_id(), &image), KOVA_PLATFORM_OK);
    ASSERT_EQ(image.width, 640u);
    ASSERT_EQ(image.height, 480u);
    EXPECT_EQ(image.bytes_per_row, 640u * 4);
    EXPECT_EQ(kova_test::image_pixel(image, 0, 0), 0xFF102030u);
    EXPECT_EQ(kova_test::image_pixel(image, 600, 440), 0xFFABCDEFu);
    EXPECT_EQ(kova_test::image_pixel(image, 639, 479), 0xFFABCDEFu);
    EXPECT_EQ(kova_test::image_pixel(image, 599, 439), 0xFF102030u);
}

TEST_F(x11_platform_test, cursor_is_drawn_only_when_asked_for) {
    painter paint;
    paint.fill(1920, 0, 640, 480, 0x000000);
    // The pointer is placed at local 200, 200 before either stream starts, so each first frame
    // already has it there.
    paint.warp_pointer(1920 + 200, 200);
    // Makes a stream with or without the cursor, takes its first frame, releases the stream, and
    // counts non-black pixels in the 40x40 square from local 180 to 219; -1 marks a stream that
    // could not be made.
    auto cursor_pixels = [&](bool show_cursor) {
        stream_recorder recorder;
        kova_stream_properties properties;
        properties.show_cursor = show_cursor;
        auto stream = platform->create_display_stream(right_id(), 640, 480, KOVA_PIXEL_FORMAT_BGRA, properties,
                                                      recorder.handler());
        EXPECT_NE(stream, nullptr);
        if (!stream) return -1;
        stream->start();
        EXPECT_TRUE(recorder.wait_for(1));
        stream.reset();
        int lit = 0;
        for (size_t y = 180; y < 220; ++y) {
            for (size_t x = 180; x < 220; ++x) lit += recorder.pixel(x, y) != 0xFF000000u;
        }
        return lit;
    };
    // The monitor is all black, so any lit pixel near the pointer can only be the drawn cursor.
    EXPECT_EQ(cursor_pixels(false), 0);
    EXPECT_GT(cursor_pixels(true), 0);
}

TEST_F(x11_platform_test, cursor_moves_are_dirty_rectangles) {
    painter paint;
    paint.fill(1920, 0, 640, 480, 0x000000);
    // Local 100, 100 is the old place; the warp below moves the pointer to local 400, 300.
    paint.warp_pointer(1920 + 100, 100);
    stream_recorder recorder;
    kova_stream_properties properties;
    properties.show_cursor = true;
    auto stream =
        platform->create_display_stream(right_id(), 640, 480, KOVA_PIXEL_FORMAT_BGRA, properties, recorder.handler());
    ASSERT_NE(stream, nullptr);
    stream->start();
    ASSERT_TRUE(recorder.wait_for(1));
    size_t after_start = recorder.count();
    paint.warp_pointer(1920 + 400, 300);
    // A single update must cover both the place the cursor left, to erase it, and the place it
    // reached, to draw it there.
    ASSERT_TRUE(recorder.wait_until(after_start, [&](const kova_test::recorded_update& update) {
        bool old_place = false, new_place = false;
        for (const auto& rect : update.rects) {
            old_place = old_place || contains(rect, {100, 100, 1, 1});
            new_place = new_place || contains(rect, {400, 300, 1, 1});
        }
        return old_place && new_place;
    }));
    stream.reset();
    // The old place is background again; the new one shows the cursor.
    int old_lit = 0, new_lit = 0;
    // Checks 30x30 squares around each place: local 85 to 114 by 85 to 114, and 385 to 414 by 285
    // to 314.
    for (size_t d = 0; d < 30; ++d) {
        for (size_t e = 0; e < 30; ++e) {
            old_lit += recorder.pixel(85 + d, 85 + e) != 0xFF000000u;
            new_lit += recorder.pixel(385 + d, 285 + e) != 0xFF000000u;
        }
    }
    EXPECT_EQ(old_lit, 0);
    EXPECT_GT(new_lit, 0);
}

TEST_F(x11_platform_test, monitor_change_reaches_observers_and_ends_the_stream) {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    std::thread::id observer_thread;
    // Records each id, its flags and the calling thread under the mutex, since calls arrive on the
    // loop thread while this thread reads them.
    auto token = platform->subscribe_reconfiguration([&](uint32_t id, uint32_t flags) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(id, flags);
        observer_thread = std::this_thread::get_id();
    });
    stream_recorder recorder;
    auto stream = platform->create_display_stream(right_id(), 640, 480, KOVA_PIXEL_FORMAT_BGRA, {}, recorder.handler());
    ASSERT_NE(stream, nullptr);
    stream->start();
    ASSERT_TRUE(recorder.wait_for(1));
    // Runs the platform's main loop on its own thread; the observer must be called on that thread,
    // as checked below.
    loop_thread loop(*platform);

    // The reconfiguration shrinks the right monitor to 320x240 and keeps it at X 1920, 0.
    ASSERT_TRUE(xvfb.set_monitors({{"left", 1920, 1080, 0, 0, true}, {"right", 320, 240, 1920, 0, false}}));
    // screens still holds the list from SetUp, so this is the right monitor's id from before the
    // change, which the observer must report.
    uint32_t id = right_id();
    auto changed = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& call : calls) {
            if (call.first == id && (call.second & (KOVA_DISPLAY_SET_MODE_FLAG | KOVA_DISPLAY_ADD_FLAG))) return true;
        }
        return false;
    };
    // Done once that id arrives with a set-mode or add flag; 15 s leaves room for a slow server.
    ASSERT_TRUE(kova_test::wait_until(changed, std::chrono::seconds(15)));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The first call is the begin-configuration notice, with that flag alone.
        EXPECT_EQ(calls[0].second, KOVA_DISPLAY_BEGIN_CONFIGURATION_FLAG);
        EXPECT_EQ(observer_thread, loop.id());
    }
    std::vector<kova_screen> now;
    platform->get_screens(&now);
    ASSERT_EQ(now.size(), 2u);
    // The new height of 240 gives y = 1080 - 240 = 840.
    EXPECT_TRUE(same_rect(now[1].frame, {1920, 840, 320, 240}));
    // The stream of the resized monitor ends by itself.
    ASSERT_TRUE(recorder.wait_until(
        0, [](const kova_test::recorded_update& update) { return update.status == KOVA_STREAM_STATUS_STOPPED; }));
}

TEST_F(x11_platform_test, usb_observer_learns_the_interfaces_present) {
    // USB interfaces are the kernel's devices with a ':' in their name.
    std::set<std::string> expected;
    std::error_code error;
    // With the error_code overload, a missing directory yields no entries instead of throwing, and
    // expected then stays empty.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", error)) {
        std::string name = entry.path().filename().string();
        if (name.find(':') != std::string::npos) expected.insert(name);
    }
    std::mutex mutex;
    std::set<std::string> reported;
    // Only additions are kept; the report is expected to add each interface already present.
    auto token = platform->subscribe_usb([&](bool added, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        if (added) reported.insert(name);
    });
    loop_thread loop(*platform);
    // Waits until at least as many names as expected have arrived. Late extra reports then get 100
    // ms before the sets are compared exactly.
    ASSERT_TRUE(kova_test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return reported.size() >= expected.size();
        },
        std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reported, expected);
}

TEST_F(x11_platform_test, stopped_loop_returns_at_once_when_run_again) {
    std::atomic<bool> ran{false};
    {
        // Runs run_main_loop on a thread and is destroyed at the end of this block; its id stays
        // default until the thread has started.
        loop_thread loop(*platform);
        ran = kova_test::wait_until([&] { return loop.id() != std::thread::id(); }, std::chrono::seconds(10));
    }
    EXPECT_TRUE(ran.load());
    // Called on the test thread after that loop ended; the test expects it to return at once, and
    // would hang otherwise.
    platform->run_main_loop();
    SUCCEED() << "run_main_loop returned after the stop";
}

TEST(x11_power, dpms_level_changes_become_power_messages) {
    // DPMS levels: 0 on, 1 standby, 2 suspend, 3 off.
    struct {
        uint16_t before, after;
        bool sent;
        kova_x11_power_message message;
    } table[] = {
        {0, 0, false, {}},
        {0, 1, true, {KOVA_MESSAGE_DEVICE_WILL_POWER_OFF, true, 1}},
        {0, 2, true, {KOVA_MESSAGE_DEVICE_WILL_POWER_OFF, true, 1}},
        {1, 3, true, {KOVA_MESSAGE_DEVICE_WILL_POWER_OFF, true, 0}},
        {0, 3, true, {KOVA_MESSAGE_DEVICE_WILL_POWER_OFF, true, 0}},
        {3, 0, true, {KOVA_MESSAGE_DEVICE_HAS_POWERED_ON, false, 0}},
    };
    // Standby and suspend both give will-power-off with state 1. Off gives state 0, whether it
    // comes from on or from standby. Returning to on gives has-powered-on with no argument, and an
    // unchanged level sends nothing.
    for (const auto& c : table) {
        kova_x11_power_message message{};
        ASSERT_EQ(kova_x11_power_message_for(c.before, c.after, &message), c.sent) << c.before << "->" << c.after;
        // Unsent rows leave message untouched, so its fields are not compared.
        if (!c.sent) continue;
        EXPECT_EQ(message.type, c.message.type) << c.before << "->" << c.after;
        EXPECT_EQ(message.has_argument, c.message.has_argument) << c.before << "->" << c.after;
        EXPECT_EQ(message.state_flags, c.message.state_flags) << c.before << "->" << c.after;
    }
}

TEST(x11_platform, reachable_display_is_chosen_when_nothing_is_asked_for) {
    // A forked child, not a re-run of this test: a re-run would start an Xvfb
    // of its own that std::exit never ends.
    ::testing::FLAGS_gtest_death_test_style = "fast";
    // An empty KOVA_PLATFORM asks for no platform, so the choice falls to the display that can be
    // reached, here the new Xvfb.
    kova_test::scoped_env asked("KOVA_PLATFORM", "");
    kova_test::xvfb_server xvfb(800, 600);
    EXPECT_EQ(kova_platform_choice(), "x11");
    // The choice is process-wide: open it in a child process.
    EXPECT_EXIT(std::exit(std::string(kova_platform_get().name()) == "x11" ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
