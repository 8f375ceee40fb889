// The producer on a real X server (a private Xvfb split into RandR monitors):
// the display list follows the monitors, and rectangles drawn by an X client
// arrive in the captured frames.
#include <atomic>
#include <cstring>
#include <thread>
#include <memory>

#include <gtest/gtest.h>

#include "display_capture_producer.h"
#include "kova_x11_platform.h"
#include "producer_test_support.h"
#include "test_support.h"
#include "x_painter.h"
#include "xvfb_support.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t RGB_MASK = 0x00FFFFFF;

// Each test owns a private Xvfb server, a platform connected to it and a core producer built on
// that platform, all made by open(); call open() under ASSERT_NO_FATAL_FAILURE, because an ASSERT
// inside a void helper only returns from the helper.
class producer_on_xvfb : public ::testing::Test {
protected:
    // The monitors are set before the platform opens and before the producer builds its display
    // list, so m_list describes exactly these monitors.
    void open(int width, int height, const std::vector<kova_test::xvfb_monitor>& monitors) {
        m_xvfb = std::make_unique<kova_test::xvfb_server>(width, height);
        ASSERT_TRUE(m_xvfb->set_monitors(monitors));
        m_platform = kova_x11_platform_open();
        ASSERT_TRUE(m_platform) << "no X11 backend on " << m_xvfb->display();
        m_producer = std::make_unique<display_capture_producer>(*m_platform, kova_producer_role::core);
        ASSERT_TRUE(m_producer->get_display_list(&m_list));
    }
    // Resets in reverse order of creation: the producer before the platform it was built on, and
    // the platform before the X server it is connected to.
    void TearDown() override {
        m_producer.reset();
        m_platform.reset();
        m_xvfb.reset();
    }
    // Decodes the UTF-16 display name of one list slot, reading at most KOVA_DISPLAY_NAME_UNITS
    // units; slot must be below m_list.display_info_count.
    std::u16string name_of(size_t slot) {
        __KOVA_DISPLAY_INFO info = m_list.display_info[slot];
        return kova_read_text16(info.display_name, KOVA_DISPLAY_NAME_UNITS);
    }

    std::unique_ptr<kova_test::xvfb_server> m_xvfb;
    std::unique_ptr<kova_platform> m_platform;
    std::unique_ptr<display_capture_producer> m_producer;
    __KOVA_DISPLAY_LIST m_list = {};
};

TEST_F(producer_on_xvfb, two_monitors_are_listed_primary_first_and_captured) {
    // The screen is 1824 = 1024 + 800 pixels wide, with the primary "left" (1024x768) at x 0 and
    // "right" (800x600) at x 1024; the list puts the primary first even though it is given second.
    ASSERT_NO_FATAL_FAILURE(open(1824, 768, {{"right", 800, 600, 1024, 0, false}, {"left", 1024, 768, 0, 0, true}}));
    // Unary plus promotes each field to at least int before it is compared and printed.
    ASSERT_EQ(+m_list.display_info_count, 2);
    __KOVA_DISPLAY_INFO primary = m_list.display_info[0];
    __KOVA_DISPLAY_INFO second = m_list.display_info[1];
    EXPECT_EQ(+primary.primary, 1);
    EXPECT_EQ(+primary.width, 1024);
    EXPECT_EQ(+second.primary, 0);
    EXPECT_EQ(+second.px, 1024);
    EXPECT_EQ(+second.width, 800);
    EXPECT_EQ(+second.height, 600);
    EXPECT_EQ(+second.pixelbytes, 4);
    EXPECT_EQ(+second.rotation, 0);

    __KOVA_DISPLAY_INFO by_name = {};
    ASSERT_TRUE(m_producer->get_display_info(name_of(1), &by_name));
    EXPECT_EQ(+by_name.display_id, +second.display_id);
    EXPECT_EQ(+by_name.width, 800);
    EXPECT_EQ(+by_name.primary, 0);

    kova_test::x_painter painter;
    ASSERT_TRUE(painter.ok());
    // Root x 1074 is 50 pixels into the right monitor, so in that monitor's frame the red
    // rectangle covers x 50..79 and y 60..79.
    painter.fill(1024 + 50, 60, 30, 20, 0xFF0000);
    ASSERT_EQ(m_producer->start_capture(name_of(1), 60, by_name, 1, nullptr), KOVA_CAPTURE_OK);
    display_filemap_context_ptr filemap = m_producer->get_filemap_context(name_of(1), 1);
    ASSERT_EQ(m_producer->get_display_buffer(name_of(1), filemap), KOVA_CAPTURE_OK);
    uint32_t inside = 0, outside = 0;
    display_capture_producer::read_filemap_buffer(filemap, [&](const uint8_t* buffer) {
        // Read with the monitor's own width 800: (50,60) is the red rectangle's top-left corner
        // and (49,60) the pixel just left of it.
        inside = kova_test::filemap_pixel(buffer, 800, 50, 60);
        outside = kova_test::filemap_pixel(buffer, 800, 49, 60);
    });
    EXPECT_EQ(inside & RGB_MASK, 0xFF0000u);
    EXPECT_NE(outside & RGB_MASK, 0xFF0000u);

    // A later drawing arrives through the stream.
    display_capture_context_ptr capture = m_producer->get_capture_context(name_of(1));
    // Root x 1224..1263 and y 100..139 become x 200..239 and y 100..139 in the monitor's frame;
    // (239,139) is the bottom-right corner, so it matches only once the whole rectangle has
    // arrived.
    painter.fill(1024 + 200, 100, 40, 40, 0x00FF00);
    uint32_t drawn = 0;
    // The later drawing reaches the buffer asynchronously, so the pixel is polled for up to 5 s;
    // on a timeout the last value read is printed in hex.
    EXPECT_TRUE(kova_test::wait_until(
        [&] {
            display_capture_producer::read_filemap_buffer(filemap, [&](const uint8_t* buffer) {
                drawn = kova_test::filemap_pixel(buffer, 800, 239, 139) & RGB_MASK;
            });
            return drawn == 0x00FF00u;
        },
        5s))
        << std::hex << drawn;
    EXPECT_EQ(m_producer->stop_capture(name_of(1), 1), KOVA_CAPTURE_OK);
}

// A monitor above the primary one: its frame starts at the primary's height.
TEST_F(producer_on_xvfb, screen_above_the_primary_gets_its_own_height_as_py_in_the_list) {
    // The screen is 1368 = 768 + 600 pixels tall: "top" (800x600) at y 0 lies above the primary
    // "bottom" (1024x768) at y 600.
    ASSERT_NO_FATAL_FAILURE(open(1024, 1368, {{"bottom", 1024, 768, 0, 600, true}, {"top", 800, 600, 0, 0, false}}));
    ASSERT_EQ(+m_list.display_info_count, 2);
    __KOVA_DISPLAY_INFO primary = m_list.display_info[0];
    __KOVA_DISPLAY_INFO top = m_list.display_info[1];
    EXPECT_EQ(+primary.primary, 1);
    // In the list the primary has py 0 even though it sits at y 600, and the monitor above it gets
    // py 600, its own height.
    EXPECT_EQ(+primary.py, 0);
    EXPECT_EQ(+top.height, 600);
    EXPECT_EQ(+top.py, 600);
    __KOVA_DISPLAY_INFO by_name = {};
    // Looked up by name, the same monitor reports py 768, the primary's height, rather than the
    // 600 it has in the list.
    ASSERT_TRUE(m_producer->get_display_info(name_of(1), &by_name));
    EXPECT_EQ(+by_name.py, 768) << "by name, py is the frame's own origin";
}

// Damage wakes the stream: one change on a still desktop is one frame, soon,
// and nothing follows it while the desktop stays still.
TEST_F(producer_on_xvfb, one_change_on_a_still_desktop_is_exactly_one_frame) {
    ASSERT_NO_FATAL_FAILURE(open(640, 480, {{"only", 640, 480, 0, 0, true}}));
    __KOVA_DISPLAY_INFO info = m_list.display_info[0];
    ASSERT_EQ(m_producer->start_capture(name_of(0), 60, info, 1, nullptr), KOVA_CAPTURE_OK);
    display_filemap_context_ptr filemap = m_producer->get_filemap_context(name_of(0), 1);
    // The counter is atomic because the observer may run on a thread other than the test's.
    std::atomic<int> frames{0};
    display_capture_producer::set_frame_observer(filemap, [&] { ++frames; });
    // The stream's first update is the whole display; then it goes quiet.
    ASSERT_TRUE(kova_test::wait_until([&] { return frames >= 1; }, 10s));
    int settled = frames;
    // Each pass sleeps 300 ms and succeeds only if no frame came in that time; settled is
    // refreshed on every pass, so a late frame (counts 1 then 2) just starts another 300 ms check.
    ASSERT_TRUE(kova_test::wait_until(
        [&] {
            std::this_thread::sleep_for(300ms);
            bool still = frames == settled;
            settled = frames;
            return still;
        },
        10s));

    kova_test::x_painter painter;
    ASSERT_TRUE(painter.ok());
    // The time from just before the fill to the frame's arrival is recorded as the
    // change_to_frame_ms property of the test result.
    const auto painted = std::chrono::steady_clock::now();
    painter.fill(100, 80, 16, 16, 0x00FF00);
    ASSERT_TRUE(kova_test::wait_until([&] { return frames > settled; }, 5s));
    const auto arrived = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);  // what would follow a frame storm or a polling stream
    // After the 500 ms pause exactly one frame beyond the settled count must have arrived for the
    // single change.
    EXPECT_EQ(frames - settled, 1);
    RecordProperty("change_to_frame_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(arrived - painted).count()));
    uint32_t pixel = 0;
    display_capture_producer::read_filemap_frame(
        filemap, [&](const uint8_t* buffer, uint64_t, const std::deque<kova_frame_damage>& damage) {
            // (108,88) is the centre of the 16x16 rectangle drawn at (100,80).
            pixel = kova_test::filemap_pixel(buffer, 640, 108, 88);
            ASSERT_FALSE(damage.empty());
            // The newest damage entry's first rectangle must span at least x 100..116, the drawn
            // rectangle's horizontal extent.
            const kova_pixel_rect& last = damage.back().rects.front();
            EXPECT_LE(last.x, 100u);
            EXPECT_GE(last.x + last.width, 116u);
        });
    EXPECT_EQ(pixel & RGB_MASK, 0x00FF00u);
    // The observer is cleared before stopping because it holds frames, a local of this test, by
    // reference.
    display_capture_producer::set_frame_observer(filemap, {});
    EXPECT_EQ(m_producer->stop_capture(name_of(0), 1), KOVA_CAPTURE_OK);
}

}  // namespace
