/*
 * Tests kova_virtual_platform, the screens used when no real desktop is present. A layout is text
 * such as "1920x1080,1280x800@2", given directly or read from a file named after "@". Tests check
 * how it is parsed, where screens are placed, and what a malformed or oversized layout gives.
 * Display streams are watched through stream_recorder, which keeps each update's status, dirty
 * rectangles and pixels. Reconfiguration, power and USB observers are checked for what they
 * receive and for running on the thread of loop_thread. The last tests cover reloading the layout
 * on SIGUSR1 and calling stop_main_loop before run_main_loop.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "kova_virtual_platform.h"
#include "stream_recorder.h"
#include "test_support.h"

namespace {

using kova_test::loop_thread;
using kova_test::stream_recorder;

// Compares all four fields. Used both for screen frames and for dirty rectangles.
bool same_rect(const kova_rect& a, const kova_rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Reconfiguration calls as observers saw them, with the thread they ran on.
struct reconfiguration_log {
    // Guards calls and threads, because observers run on the loop thread while the test reads from
    // its own thread.
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    std::vector<std::thread::id> threads;

    // The observer captures this, so each test declares the log before its subscription token, and
    // the token is destroyed first.
    kova_reconfiguration_observer observer() {
        return [this](uint32_t id, uint32_t flags) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(id, flags);
            threads.push_back(std::this_thread::get_id());
        };
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

struct layout_case {
    const char* text;
    bool valid;
    size_t count;
    size_t last_pixel_width;
    size_t last_pixel_height;
};

// Lets gtest show the layout text when a case fails.
void PrintTo(const layout_case& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class layout_parsing : public ::testing::TestWithParam<layout_case> {};

TEST_P(layout_parsing, accepts_or_refuses) {
    const layout_case& c = GetParam();
    std::vector<kova_virtual_screen_spec> layout;
    std::string error;
    // On refusal, error must explain why, which the invalid branch checks by requiring it to be
    // non-empty.
    ASSERT_EQ(kova_virtual_parse_layout(c.text, &layout, &error), c.valid) << c.text << ": " << error;
    if (!c.valid) {
        EXPECT_FALSE(error.empty());
        return;
    }
    ASSERT_EQ(layout.size(), c.count);
    EXPECT_EQ(layout.back().pixel_width(), c.last_pixel_width);
    EXPECT_EQ(layout.back().pixel_height(), c.last_pixel_height);
}

INSTANTIATE_TEST_SUITE_P(
    table, layout_parsing,
    ::testing::Values(
        layout_case{"1920x1080", true, 1, 1920, 1080}, layout_case{"1920x1080,1280x800@2", true, 2, 2560, 1600},
        layout_case{" 1440x900@2 , 800x600@1.5 \n", true, 2, 1200, 900}, layout_case{"1x1", true, 1, 1, 1},
        layout_case{"", false, 0, 0, 0}, layout_case{"abc", false, 0, 0, 0}, layout_case{"1920", false, 0, 0, 0},
        layout_case{"1920x", false, 0, 0, 0}, layout_case{"x1080", false, 0, 0, 0},
        layout_case{"0x100", false, 0, 0, 0}, layout_case{"-1x100", false, 0, 0, 0},
        layout_case{"100x100@0", false, 0, 0, 0}, layout_case{"100x100@", false, 0, 0, 0},
        layout_case{"100x100@abc", false, 0, 0, 0}, layout_case{"100x100@5", false, 0, 0, 0},
        layout_case{"101x100@1.5", false, 0, 0, 0}, layout_case{"1920x1080,", false, 0, 0, 0},
        layout_case{"1920x1080,,800x600", false, 0, 0, 0}, layout_case{"8000x8000", false, 0, 0, 0},
        layout_case{"99999999x1", false, 0, 0, 0},
        layout_case{"1x1,1x1,1x1,1x1,1x1,1x1,1x1,1x1,1x1,1x1,1x1,1x1,1x1,1x1,1x1,1x1,1x1", false, 0, 0, 0}),
    [](const ::testing::TestParamInfo<layout_case>& info) {
        // Names rows by validity and index, because the layout text itself cannot serve as a test
        // name.
        return std::string(info.param.valid ? "good_" : "bad_") + std::to_string(info.index);
    });

// Frames are in points, so the @2 screen is 1280 wide, not 2560. Each x is the sum of the widths
// before it: 1920, then 1920+1280=3200. Each y is 1080 minus the screen's height (280, then -120),
// so every screen ends at y=1080. Ids run from 1 in layout order.
TEST(virtual_platform, screens_sit_left_to_right_with_top_edges_aligned) {
    kova_virtual_platform platform("1920x1080,1280x800@2,800x1200");
    std::vector<kova_screen> screens;
    ASSERT_EQ(platform.get_screens(&screens), KOVA_PLATFORM_OK);
    ASSERT_EQ(screens.size(), 3u);
    struct expected {
        uint32_t id;
        kova_rect frame;
        double scale;
    } table[] = {{1, {0, 0, 1920, 1080}, 1.0}, {2, {1920, 280, 1280, 800}, 2.0}, {3, {3200, -120, 800, 1200}, 1.0}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(screens[i].display_id, table[i].id);
        EXPECT_TRUE(same_rect(screens[i].frame, table[i].frame)) << "screen " << i;
        EXPECT_EQ(screens[i].backing_scale_factor, table[i].scale);
    }
    EXPECT_STREQ(platform.name(), "virtual");
}

TEST(virtual_platform, malformed_setting_gives_one_default_screen) {
    // Text that does not parse, and a layout file that cannot be read, both fall back to one
    // 1920x1080 screen. The return value of get_screens is not checked here.
    for (const char* setting : {"", "garbage", "1920x", "@/nonexistent/layout"}) {
        kova_virtual_platform platform(setting);
        std::vector<kova_screen> screens;
        platform.get_screens(&screens);
        ASSERT_EQ(screens.size(), 1u) << setting;
        EXPECT_TRUE(same_rect(screens[0].frame, {0, 0, 1920, 1080})) << setting;
    }
}

// A layout file is read up to 64 KiB; a longer file, or one that is no
// regular file (a pipe would block the reader), gives the default screen.
TEST(virtual_platform, layout_file_is_at_most_64_kib_and_a_regular_file) {
    // "exact" is 65536 bytes and "over" is 65537, with spaces as padding after the layout, which
    // parsing tolerates. Width 1920 marks the default screen.
    kova_test::temp_dir dir;
    const std::string exact = dir.file("exact"), over = dir.file("over"), pipe = dir.file("pipe");
    std::string layout = "1280x800";
    kova_test::write_text(exact, layout + std::string(65536 - layout.size(), ' '));
    kova_test::write_text(over, layout + std::string(65537 - layout.size(), ' '));
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const struct {
        std::string path;
        double width;
    } cases[] = {{exact, 1280}, {over, 1920}, {pipe, 1920}};
    for (const auto& c : cases) {
        kova_virtual_platform platform("@" + c.path);
        std::vector<kova_screen> screens;
        platform.get_screens(&screens);
        ASSERT_EQ(screens.size(), 1u) << c.path;
        EXPECT_EQ(screens[0].frame.width, c.width) << c.path;
    }
}

TEST(virtual_platform, stream_refuses_unknown_display_size_and_format) {
    kova_virtual_platform platform("640x480");
    stream_recorder recorder;
    // Each call fails for one reason: display 9 does not exist, 320x240 is not the display's size,
    // and the format is not BGRA.
    EXPECT_EQ(platform.create_display_stream(9, 640, 480, KOVA_PIXEL_FORMAT_BGRA, {}, recorder.handler()), nullptr);
    EXPECT_EQ(platform.create_display_stream(1, 320, 240, KOVA_PIXEL_FORMAT_BGRA, {}, recorder.handler()), nullptr);
    EXPECT_EQ(platform.create_display_stream(1, 640, 480, 0x34323076, {}, recorder.handler()), nullptr);
    kova_display_image image;
    EXPECT_EQ(platform.create_display_image(9, &image), KOVA_PLATFORM_NOT_FOUND);
}

TEST(virtual_platform, first_update_is_whole_then_exactly_the_painted_rectangle) {
    // Screen 2 is 320x200 at scale 2, so its image and stream are 640x400 pixels.
    kova_virtual_platform platform("640x480,320x200@2");
    // With motion off, only paint_rect changes the frame, so each update can be matched to one
    // paint.
    platform.set_motion(false);
    kova_display_image before;
    ASSERT_EQ(platform.create_display_image(2, &before), KOVA_PLATFORM_OK);
    ASSERT_EQ(before.width, 640u);
    ASSERT_EQ(before.height, 400u);

    stream_recorder recorder;
    auto stream = platform.create_display_stream(2, 640, 400, KOVA_PIXEL_FORMAT_BGRA, {}, recorder.handler());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->start(), KOVA_PLATFORM_OK);
    ASSERT_TRUE(recorder.wait_for(1));
    auto first = recorder.updates()[0];
    EXPECT_EQ(first.status, KOVA_STREAM_STATUS_FRAME_COMPLETE);
    ASSERT_EQ(first.rects.size(), 1u);
    EXPECT_TRUE(same_rect(first.rects[0], {0, 0, 640, 400}));
    EXPECT_EQ(recorder.pixel(5, 7), kova_test::image_pixel(before, 5, 7));

    // Covers x 10..39 and y 20..59. The checks at (39,59) and (40,60) test the last pixel inside
    // and the first pixel outside.
    const kova_rect painted{10, 20, 30, 40};
    ASSERT_EQ(platform.paint_rect(2, painted, 0xFF112233), KOVA_PLATFORM_OK);
    ASSERT_TRUE(recorder.wait_for(2));
    auto second = recorder.updates()[1];
    ASSERT_EQ(second.rects.size(), 1u);
    EXPECT_TRUE(same_rect(second.rects[0], painted));
    EXPECT_EQ(recorder.pixel(10, 20), 0xFF112233u);
    EXPECT_EQ(recorder.pixel(39, 59), 0xFF112233u);
    EXPECT_EQ(recorder.pixel(40, 60), kova_test::image_pixel(before, 40, 60));

    kova_display_image after;
    ASSERT_EQ(platform.create_display_image(2, &after), KOVA_PLATFORM_OK);
    EXPECT_EQ(kova_test::image_pixel(after, 25, 35), 0xFF112233u);
    EXPECT_EQ(kova_test::image_pixel(after, 9, 19), kova_test::image_pixel(before, 9, 19));

    // A painted rectangle reaching past the image is clipped to it.
    ASSERT_EQ(platform.paint_rect(2, {600, 380, 100, 100}, 0xFF445566), KOVA_PLATFORM_OK);
    ASSERT_TRUE(recorder.wait_for(3));
    ASSERT_EQ(recorder.updates()[2].rects.size(), 1u);
    // 600+100 is clipped to the width of 640, giving 40. 380+100 is clipped to the height of 400,
    // giving 20.
    EXPECT_TRUE(same_rect(recorder.updates()[2].rects[0], {600, 380, 40, 20}));
    // A rectangle wholly outside the image is refused rather than clipped to nothing.
    EXPECT_EQ(platform.paint_rect(2, {700, 0, 10, 10}, 0xFF000000), KOVA_PLATFORM_ERROR);
    EXPECT_EQ(platform.paint_rect(7, painted, 0xFF000000), KOVA_PLATFORM_NOT_FOUND);
}

TEST(virtual_platform, static_screen_sends_nothing_and_stop_sends_stopped_once) {
    kova_virtual_platform platform("320x240");
    platform.set_motion(false);
    stream_recorder recorder;
    kova_stream_properties properties;
    // Frames may come every 5 ms, so the 100 ms sleep covers many chances to send. No update
    // arrives, because nothing on the screen changes.
    properties.minimum_frame_time = 0.005;
    auto stream = platform.create_display_stream(1, 320, 240, KOVA_PIXEL_FORMAT_BGRA, properties, recorder.handler());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->start(), KOVA_PLATFORM_OK);
    ASSERT_TRUE(recorder.wait_for(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder.count(), 1u);

    ASSERT_EQ(stream->stop(), KOVA_PLATFORM_OK);
    ASSERT_TRUE(recorder.wait_for(2));
    // Destroyed only after STOPPED arrived, and the count of exactly 2 shows that destroying sent
    // nothing more.
    stream.reset();
    auto updates = recorder.updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].status, KOVA_STREAM_STATUS_STOPPED);
}

TEST(virtual_platform, restarted_stream_starts_whole_again) {
    kova_virtual_platform platform("320x240");
    platform.set_motion(false);
    stream_recorder recorder;
    auto stream = platform.create_display_stream(1, 320, 240, KOVA_PIXEL_FORMAT_BGRA, {}, recorder.handler());
    ASSERT_EQ(stream->start(), KOVA_PLATFORM_OK);
    ASSERT_TRUE(recorder.wait_for(1));
    stream->stop();
    ASSERT_TRUE(recorder.wait_for(2));
    // Starting again after stop must send the whole frame first, as the first start did.
    ASSERT_EQ(stream->start(), KOVA_PLATFORM_OK);
    ASSERT_TRUE(recorder.wait_for(3));
    auto third = recorder.updates()[2];
    EXPECT_EQ(third.status, KOVA_STREAM_STATUS_FRAME_COMPLETE);
    ASSERT_EQ(third.rects.size(), 1u);
    EXPECT_TRUE(same_rect(third.rects[0], {0, 0, 320, 240}));
}

TEST(virtual_platform, moving_box_reports_its_old_and_new_place) {
    kova_virtual_platform platform("640x480");
    stream_recorder recorder;
    auto stream = platform.create_display_stream(1, 640, 480, KOVA_PIXEL_FORMAT_BGRA, {}, recorder.handler());
    ASSERT_EQ(stream->start(), KOVA_PLATFORM_OK);
    // Motion is left on, so the moving box alone produces updates after the first.
    ASSERT_TRUE(recorder.wait_for(4));
    stream.reset();
    auto updates = recorder.updates();
    // Checks only the updates between the first, which holds the whole frame, and the last.
    for (size_t i = 1; i + 1 < updates.size(); ++i) {
        ASSERT_EQ(updates[i].status, KOVA_STREAM_STATUS_FRAME_COMPLETE);
        ASSERT_FALSE(updates[i].rects.empty());
        for (const auto& rect : updates[i].rects) {
            EXPECT_EQ(rect.width, 64);
            EXPECT_EQ(rect.height, 64);
            // The box is 64 pixels square and vertically centred: (480-64)/2 = 208.
            EXPECT_EQ(rect.y, (480 - 64) / 2);
        }
    }
}

TEST(virtual_platform, inactive_display_blanks_and_comes_back_whole) {
    kova_virtual_platform platform("320x240");
    platform.set_motion(false);
    stream_recorder recorder;
    auto stream = platform.create_display_stream(1, 320, 240, KOVA_PIXEL_FORMAT_BGRA, {}, recorder.handler());
    ASSERT_EQ(stream->start(), KOVA_PLATFORM_OK);
    ASSERT_TRUE(recorder.wait_for(1));

    ASSERT_EQ(platform.set_display_active(1, false), KOVA_PLATFORM_OK);
    EXPECT_FALSE(platform.is_display_active(1));
    kova_display_image image;
    // While inactive, no image can be made, and the stream sends a FRAME_BLANK status.
    EXPECT_EQ(platform.create_display_image(1, &image), KOVA_PLATFORM_ERROR);
    ASSERT_TRUE(recorder.wait_for(2));
    EXPECT_EQ(recorder.updates()[1].status, KOVA_STREAM_STATUS_FRAME_BLANK);

    platform.set_display_active(1, true);
    ASSERT_TRUE(recorder.wait_for(3));
    auto back = recorder.updates()[2];
    EXPECT_EQ(back.status, KOVA_STREAM_STATUS_FRAME_COMPLETE);
    ASSERT_EQ(back.rects.size(), 1u);
    // On reactivation the stream sends the whole frame, not only what changed.
    EXPECT_TRUE(same_rect(back.rects[0], {0, 0, 320, 240}));
    EXPECT_TRUE(platform.is_display_active(1));
    // Display 2 does not exist in this layout: it reads as inactive, and setting it gives
    // NOT_FOUND.
    EXPECT_FALSE(platform.is_display_active(2));
    EXPECT_EQ(platform.set_display_active(2, false), KOVA_PLATFORM_NOT_FOUND);
}

TEST(virtual_platform, zoom_follows_the_control) {
    kova_virtual_platform platform("320x240");
    // Starts at true so the test can see that is_zoomed overwrites it with false.
    bool zoomed = true;
    ASSERT_EQ(platform.is_zoomed(&zoomed), KOVA_PLATFORM_OK);
    EXPECT_FALSE(zoomed);
    platform.set_zoomed(true);
    platform.is_zoomed(&zoomed);
    EXPECT_TRUE(zoomed);
}

struct reconfiguration_case {
    const char* before;
    const char* after;
    // The expected (display id, flags) calls, in the order observers must receive them.
    std::vector<std::pair<uint32_t, uint32_t>> calls;
};

void PrintTo(const reconfiguration_case& c, std::ostream* out) {
    *out << c.before << " -> " << c.after;
}

// Indexes into a fixed list, so the list must keep the same order and length as the table below.
std::string reconfiguration_case_name(const ::testing::TestParamInfo<reconfiguration_case>& info) {
    static const char* const names[] = {"added", "removed", "resized_and_moved", "rescaled"};
    return names[info.index];
}

class reconfiguration : public ::testing::TestWithParam<reconfiguration_case> {};

TEST_P(reconfiguration, observers_see_begin_then_the_change_on_the_loop_thread) {
    const auto& c = GetParam();
    kova_virtual_platform platform(c.before);
    reconfiguration_log log;
    auto token = platform.subscribe_reconfiguration(log.observer());
    loop_thread loop(platform);
    ASSERT_EQ(platform.set_layout(c.after), KOVA_PLATFORM_OK);
    ASSERT_TRUE(kova_test::wait_until([&] { return log.size() >= c.calls.size(); }, std::chrono::seconds(10)));
    // The extra 50 ms lets any calls beyond the expected ones arrive, so the exact comparison can
    // catch them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.calls, c.calls);
    // Every callback must run on the loop thread, even though set_layout was called from the test
    // thread.
    for (auto id : log.threads) EXPECT_EQ(id, loop.id());
}

constexpr uint32_t BEGIN = KOVA_DISPLAY_BEGIN_CONFIGURATION_FLAG;
// In resized_and_moved, display 1 shrinks to 1280x720, giving SET_MODE. Display 2 keeps its size,
// but its x drops from 1920 to 1280, giving MOVED. BEGIN is sent for both displays before either
// change. A change of scale alone also counts as SET_MODE.
INSTANTIATE_TEST_SUITE_P(
    table, reconfiguration,
    ::testing::Values(
        reconfiguration_case{"1920x1080", "1920x1080,1280x800", {{2, BEGIN}, {2, KOVA_DISPLAY_ADD_FLAG}}},
        reconfiguration_case{"1920x1080,1280x800", "1920x1080", {{2, BEGIN}, {2, KOVA_DISPLAY_REMOVE_FLAG}}},
        reconfiguration_case{"1920x1080,1280x800",
                             "1280x720,1280x800",
                             {{1, BEGIN}, {2, BEGIN}, {1, KOVA_DISPLAY_SET_MODE_FLAG}, {2, KOVA_DISPLAY_MOVED_FLAG}}},
        reconfiguration_case{"1440x900", "1440x900@2", {{1, BEGIN}, {1, KOVA_DISPLAY_SET_MODE_FLAG}}}),
    reconfiguration_case_name);

TEST(virtual_platform, unchanged_or_refused_layout_fires_nothing) {
    kova_virtual_platform platform("1920x1080");
    reconfiguration_log log;
    auto token = platform.subscribe_reconfiguration(log.observer());
    loop_thread loop(platform);
    // A layout equal to the current one returns OK but sends nothing.
    EXPECT_EQ(platform.set_layout("1920x1080"), KOVA_PLATFORM_OK);
    EXPECT_EQ(platform.set_layout("nonsense"), KOVA_PLATFORM_ERROR);
    EXPECT_EQ(platform.reload_layout(), KOVA_PLATFORM_ERROR);  // no layout file
    // A later change shows that nothing was queued before it.
    platform.set_layout("800x600");
    ASSERT_TRUE(kova_test::wait_until([&] { return log.size() >= 2; }, std::chrono::seconds(10)));
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.calls, (std::vector<std::pair<uint32_t, uint32_t>>{{1, BEGIN}, {1, KOVA_DISPLAY_SET_MODE_FLAG}}));
}

TEST(virtual_platform, stream_of_a_removed_display_ends_with_stopped) {
    kova_virtual_platform platform("320x240,320x240");
    platform.set_motion(false);
    stream_recorder recorder;
    // Streams display 2, which the layout set at 732 removes.
    auto stream = platform.create_display_stream(2, 320, 240, KOVA_PIXEL_FORMAT_BGRA, {}, recorder.handler());
    ASSERT_EQ(stream->start(), KOVA_PLATFORM_OK);
    ASSERT_TRUE(recorder.wait_for(1));
    platform.set_layout("320x240");
    ASSERT_TRUE(recorder.wait_for(2));
    EXPECT_EQ(recorder.updates()[1].status, KOVA_STREAM_STATUS_STOPPED);
    // The stream outlives its display: starting it again gives NOT_FOUND, and destroying it sends
    // nothing, as the count of 2 shows.
    EXPECT_EQ(stream->start(), KOVA_PLATFORM_NOT_FOUND);
    stream.reset();
    EXPECT_EQ(recorder.count(), 2u);
}

TEST(virtual_platform, sigusr1_rereads_the_layout_file) {
    kova_test::temp_dir dir;
    std::string path = dir.file("screens");
    kova_test::write_text(path, "1920x1080\n");
    kova_virtual_platform platform("@" + path);
    reconfiguration_log log;
    auto token = platform.subscribe_reconfiguration(log.observer());
    loop_thread loop(platform);

    kova_test::write_text(path, "1920x1080,1024x768@2\n");
    // The reload happens on the loop, and its ADD is delivered on the loop thread.
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ASSERT_TRUE(kova_test::wait_until([&] { return log.size() >= 2; }, std::chrono::seconds(10)));
    std::vector<kova_screen> screens;
    platform.get_screens(&screens);
    ASSERT_EQ(screens.size(), 2u);
    // The second screen is 1024x768, placed at x=1920 and y=1080-768=312.
    EXPECT_TRUE(same_rect(screens[1].frame, {1920, 312, 1024, 768}));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_EQ(log.calls, (std::vector<std::pair<uint32_t, uint32_t>>{{2, BEGIN}, {2, KOVA_DISPLAY_ADD_FLAG}}));
        EXPECT_EQ(log.threads[0], loop.id());
    }

    // A malformed file leaves the layout as it was.
    kova_test::write_text(path, "oops");
    // A layout file that does not parse gives an error and keeps the two screens.
    ASSERT_EQ(platform.reload_layout(), KOVA_PLATFORM_ERROR);
    platform.get_screens(&screens);
    EXPECT_EQ(screens.size(), 2u);
}

TEST(virtual_platform, power_messages_reach_observers_on_the_loop_thread) {
    kova_virtual_platform platform("320x240");
    std::mutex mutex;
    std::vector<std::tuple<uint32_t, bool, uint32_t>> messages;
    std::thread::id thread;
    auto token = platform.subscribe_power([&](uint32_t type, bool has_argument, uint32_t flags) {
        std::lock_guard<std::mutex> lock(mutex);
        messages.emplace_back(type, has_argument, flags);
        thread = std::this_thread::get_id();
    });
    // Both messages are posted before the loop runs. They must be delivered once it starts, in the
    // order posted, on the loop thread.
    platform.post_power_message(KOVA_MESSAGE_DEVICE_WILL_POWER_OFF, true, 2);
    platform.post_power_message(KOVA_MESSAGE_DEVICE_HAS_POWERED_ON, false, 0);
    loop_thread loop(platform);
    ASSERT_TRUE(kova_test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return messages.size() == 2;
        },
        std::chrono::seconds(10)));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(messages[0], std::make_tuple(KOVA_MESSAGE_DEVICE_WILL_POWER_OFF, true, 2u));
    EXPECT_EQ(messages[1], std::make_tuple(KOVA_MESSAGE_DEVICE_HAS_POWERED_ON, false, 0u));
    EXPECT_EQ(thread, loop.id());
}

TEST(virtual_platform, usb_observer_learns_present_interfaces_then_changes_until_unsubscribed) {
    kova_virtual_platform platform("320x240");
    ASSERT_EQ(platform.add_usb_interface("IOUSBHostInterface@0"), KOVA_PLATFORM_OK);
    // Adding a name already present is refused.
    EXPECT_EQ(platform.add_usb_interface("IOUSBHostInterface@0"), KOVA_PLATFORM_ERROR);
    loop_thread loop(platform);
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> events;
    // Subscribing after @0 was added: the observer is first told @0 is present (added=true), then
    // receives the @1 add and the @0 removal. That makes three events.
    auto token = platform.subscribe_usb([&](bool added, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(added, name);
    });
    ASSERT_EQ(platform.add_usb_interface("IOUSBHostInterface@1"), KOVA_PLATFORM_OK);
    ASSERT_EQ(platform.remove_usb_interface("IOUSBHostInterface@0"), KOVA_PLATFORM_OK);
    // Removing a name that is not present is refused.
    EXPECT_EQ(platform.remove_usb_interface("IOUSBHostInterface@0"), KOVA_PLATFORM_ERROR);
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    };
    ASSERT_TRUE(kova_test::wait_until([&] { return count() == 3; }, std::chrono::seconds(10)));

    // Unsubscribes the first observer, so the @2 add below must not reach it.
    token.reset();
    platform.add_usb_interface("IOUSBHostInterface@2");
    // A second observer shows the change went out; the dropped one saw none of it.
    std::atomic<int> later{0};
    // @1 and @2 are present when this observer subscribes, so two calls show the @2 add went
    // through.
    auto second = platform.subscribe_usb([&](bool, const std::string&) { ++later; });
    ASSERT_TRUE(kova_test::wait_until([&] { return later.load() == 2; }, std::chrono::seconds(10)));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(events,
              (std::vector<std::pair<bool, std::string>>{
                  {true, "IOUSBHostInterface@0"}, {true, "IOUSBHostInterface@1"}, {false, "IOUSBHostInterface@0"}}));
}

TEST(virtual_platform, stop_before_run_returns_at_once_after_posted_work) {
    kova_virtual_platform platform("320x240");
    int calls = 0;
    auto token = platform.subscribe_power([&](uint32_t, bool, uint32_t) { ++calls; });
    // The message is posted before stop, and it is still delivered before run_main_loop returns.
    platform.post_power_message(KOVA_MESSAGE_DEVICE_HAS_POWERED_ON, false, 0);
    platform.stop_main_loop();
    platform.run_main_loop();
    EXPECT_EQ(calls, 1);
    // A second run_main_loop also returns at once with no more calls, so the stop stays in effect.
    platform.run_main_loop();
    EXPECT_EQ(calls, 1);
}

}  // namespace
