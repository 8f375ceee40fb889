// The display capture producer on the virtual desktop, in both its roles: the
// common tests run in each, the few that differ run in their own role.
#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "display_capture_producer.h"
#include "kova_virtual_platform.h"
#include "producer_test_support.h"

namespace {

using namespace std::chrono_literals;
using kova_test::filemap_pixel;
using kova_test::rect_update;
using kova_test::solid_surface;

// No test paints this colour, so a pixel that still holds it after a delivery shows that the
// producer did not write there.
constexpr uint32_t STALE = 0xFF123456;  // what a consumer's buffer held before
constexpr uint32_t RED = 0xFFFF0000;
constexpr uint32_t GREEN = 0xFF00FF00;
constexpr uint32_t BLUE = 0xFF0000FF;

// Widens each byte to one UTF-16 unit, which matches only for ASCII text; every name used here is
// ASCII.
std::u16string u16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class producer_fixture : public ::testing::Test {
protected:
    // The platform is passed to the producer's constructor, so it must be declared first: members
    // are built in declaration order.
    explicit producer_fixture(kova_producer_role role) : producer(platform, role) {}

    // Screen 1: 1920x1080 points at scale 1; screen 2: 1440x900 points at scale 2.
    kova_virtual_platform platform{"1920x1080,1440x900@2"};
    display_capture_producer producer;

    // With motion off the screen is static, so callbacks come only from a test's own paints or
    // deliveries.
    void SetUp() override { platform.set_motion(false); }

    // Each role starts a capture its own way.
    static int start_in(display_capture_producer& producer, const std::string& name, uint32_t filemap_id,
                        uint16_t frame_rate = 60) {
        // The helper looks the display up by name itself; the core is handed a record fetched here
        // and a null consumer buffer.
        if (producer.role() == kova_producer_role::helper)
            return producer.start_capture(u16(name), frame_rate, filemap_id);
        __KOVA_DISPLAY_INFO info = {};
        producer.get_display_info(u16(name), &info);
        return producer.start_capture(u16(name), frame_rate, info, filemap_id, nullptr);
    }
    int start(const std::string& name, uint32_t filemap_id, uint16_t frame_rate = 60) {
        return start_in(producer, name, filemap_id, frame_rate);
    }

    // Starts display_1 for consumer 1 and waits for its first frame.
    display_capture_context_ptr start_display_1() {
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions returning void; the null check below keeps a failed start from dereferencing.
        EXPECT_EQ(start("display_1", 1), KOVA_CAPTURE_OK);
        display_capture_context_ptr capture = producer.get_capture_context(u"display_1");
        EXPECT_TRUE(capture);
        if (capture) {
            // Every real frame time differs from INT64_MIN, so this returns at the first frame
            // written.
            EXPECT_NE(kova_test::wait_frame_after(capture, INT64_MIN), INT64_MIN) << "no first frame";
        }
        return capture;
    }

    // Runs `action` on the consumer's buffer under its lock.
    void with_buffer(const display_filemap_context_ptr& filemap, const std::function<void(uint8_t*)>& action) {
        // The reader hands out a const pointer; the cast lets tests plant stale content under the
        // same lock.
        ASSERT_TRUE(display_capture_producer::read_filemap_buffer(
            filemap, [&](const uint8_t* buffer) { action(const_cast<uint8_t*>(buffer)); }));
    }

    // The default width of 1920 is display_1's row length in pixels; display_2 rows are 2880.
    uint32_t pixel(const display_filemap_context_ptr& filemap, size_t x, size_t y, size_t width = 1920) {
        uint32_t value = 0;
        with_buffer(filemap, [&](uint8_t* buffer) { value = filemap_pixel(buffer, width, x, y); });
        return value;
    }

    void make_stale(const display_filemap_context_ptr& filemap) {
        // Covers the top-left 400x400 pixels, which holds every point the tests probe except the
        // bottom rows.
        with_buffer(filemap,
                    [](uint8_t* buffer) { kova_test::fill_filemap_rect(buffer, 1920, 0, 0, 400, 400, STALE); });
    }

    // Hands the capture one update as a stream would.
    void deliver(const display_capture_context_ptr& capture, kova_surface* surface, std::vector<kova_rect> rects,
                 int status = KOVA_STREAM_STATUS_FRAME_COMPLETE) {
        // The update lives only for the handler call; with no surface the handler gets a null
        // update as well.
        rect_update update(std::move(rects));
        display_stream_frame_available_handler(capture, status, surface, surface ? &update : nullptr);
    }
};

// Runs in each role.
class producer_test : public producer_fixture, public ::testing::WithParamInterface<kova_producer_role> {
protected:
    // GetParam is already valid while the fixture is constructed, so each role builds its own
    // producer.
    producer_test() : producer_fixture(GetParam()) {}
};

// --- Describing the displays ---

struct list_slot {
    int32_t px, py, width, height, aw, ah, sw, sh, primary;
    uint32_t display_id;
    float scale;
    const char* name;
};

TEST_P(producer_test, display_list_describes_every_screen_in_order) {
    __KOVA_DISPLAY_LIST list = {};
    ASSERT_TRUE(producer.get_display_list(&list));
    // Unary plus hands EXPECT_EQ, which binds by reference, a temporary rather than the field
    // itself, and promotes small integers so they print as numbers.
    ASSERT_EQ(+list.display_info_count, 2);
    EXPECT_EQ(+list.display_state, KOVA_DISPLAY_STATE_ON);
    EXPECT_EQ(+list.topology_mode, 0);
    // Top edges aligned: the second screen's bottom-left y is 1080 - 900 = 180, its list py 0.
    const list_slot expected[] = {
        {0, 0, 1920, 1080, 1920, 1080, 1920, 1080, 1, 1, 1.0f, "display_1"},
        {1920, 0, 2880, 1800, 2880, 1800, 1440, 900, 0, 2, 2.0f, "display_2"},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        __KOVA_DISPLAY_INFO info = list.display_info[i];
        const list_slot& slot = expected[i];
        EXPECT_EQ(+info.px, slot.px);
        EXPECT_EQ(+info.py, slot.py);
        EXPECT_EQ(+info.width, slot.width);
        EXPECT_EQ(+info.height, slot.height);
        EXPECT_EQ(+info.pixelbytes, 4);
        EXPECT_EQ(+info.rotation, 0);
        EXPECT_EQ(+info.aw, slot.aw);
        EXPECT_EQ(+info.ah, slot.ah);
        EXPECT_EQ(+info.sw, slot.sw);
        EXPECT_EQ(+info.sh, slot.sh);
        EXPECT_EQ(+info.primary, slot.primary);
        EXPECT_EQ(+info.display_id, slot.display_id);
        EXPECT_EQ(+info.backing_scale_factor, slot.scale);
        EXPECT_EQ(kova_read_text16(info.display_name, 256), u16(slot.name));
        EXPECT_EQ(+info.display_name_length, strlen(slot.name));
        EXPECT_EQ(kova_read_text16(info.display_desc, 256), u16(slot.name));
        EXPECT_EQ(+info.display_desc_length, strlen(slot.name));
        EXPECT_EQ(+info.virtual_display, 0);
        EXPECT_EQ(+info.resolution_count, 0u);
    }
    // The list was zeroed above, so an id of 0 in the third slot shows that the producer filled
    // only two.
    __KOVA_DISPLAY_INFO unused = list.display_info[2];
    EXPECT_EQ(+unused.display_id, 0u);
}

TEST_P(producer_test, display_list_carries_the_display_state) {
    // The state set here is both returned by the getter and copied into every list built
    // afterwards.
    producer.set_display_state(KOVA_DISPLAY_STATE_DIM);
    __KOVA_DISPLAY_LIST list = {};
    producer.get_display_list(&list);
    EXPECT_EQ(+list.display_state, KOVA_DISPLAY_STATE_DIM);
    EXPECT_EQ(producer.get_display_state(), KOVA_DISPLAY_STATE_DIM);
}

struct name_case {
    const char* name;
    bool found;
    // Only display_2 differs between the two forms: 1080 - 900 = 180 by name against 0 in the
    // list.
    int32_t py;  // by name: the bottom-left y, unconverted
    int32_t width;
};

// Looking up a record does not depend on the role.
class display_info_by_name : public producer_fixture, public ::testing::WithParamInterface<name_case> {
protected:
    display_info_by_name() : producer_fixture(kova_producer_role::core) {}
};

TEST_P(display_info_by_name, finds_only_current_display_names) {
    const name_case& c = GetParam();
    __KOVA_DISPLAY_INFO info = {};
    // A name matches only exactly: a prefix, a padded number, other case and the empty string all
    // fail.
    ASSERT_EQ(producer.get_display_info(u16(c.name), &info), c.found) << c.name;
    if (!c.found) {
        // A failed lookup leaves the record as it was zeroed, so width stays 0.
        EXPECT_EQ(+info.width, 0);
        return;
    }
    EXPECT_EQ(+info.py, c.py);
    EXPECT_EQ(+info.width, c.width);
    EXPECT_EQ(+info.pixelbytes, 4);
    EXPECT_EQ(kova_read_text16(info.display_name, 256), u16(c.name));
    EXPECT_EQ(+info.display_desc_length, 0u) << "the description's length is left to the list";
}

INSTANTIATE_TEST_SUITE_P(names, display_info_by_name,
                         ::testing::Values(name_case{"display_1", true, 0, 1920}, name_case{"display_2", true, 180, 2880},
                                           name_case{"display_3", false, 0, 0}, name_case{"display_", false, 0, 0},
                                           name_case{"display_01", false, 0, 0}, name_case{"DISPLAY_1", false, 0, 0},
                                           name_case{"", false, 0, 0}));

// --- Capturing ---

TEST_P(producer_test, stopping_a_display_never_started_fails) {
    // Without a capture there is nothing to stop, and no consumer context is created as a side
    // effect.
    EXPECT_EQ(producer.stop_capture(u"display_1", 1), KOVA_CAPTURE_ERROR);
    EXPECT_FALSE(producer.get_filemap_context(u"display_1", 1));
}

TEST_P(producer_test, buffer_header_holds_the_record_and_the_frame_size) {
    display_capture_context_ptr capture = start_display_1();
    __KOVA_DISPLAY_INFO expected = {};
    ASSERT_TRUE(producer.get_display_info(u"display_1", &expected));
    with_buffer(producer.get_filemap_context(u"display_1", 1), [&](uint8_t* buffer) {
        // The buffer begins with a byte-for-byte copy of the display record that a lookup by name
        // returns.
        EXPECT_EQ(std::memcmp(buffer, &expected, sizeof(expected)), 0);
        EXPECT_EQ(buffer[1242], 0);
        EXPECT_EQ(buffer[1243], 0);
        EXPECT_EQ(buffer[1244], 0);
        // 1920 * 1080 * 4 = 8,294,400 bytes, the size of display_1's BGRA frame.
        EXPECT_EQ(kova_test::filemap_frame_bytes(buffer), 1920u * 1080u * 4u);
    });
    EXPECT_EQ(producer.stop_capture(u"display_1", 1), KOVA_CAPTURE_OK);
    // Stopping the only consumer removes the capture itself.
    EXPECT_FALSE(producer.get_capture_context(u"display_1"));
}

TEST_P(producer_test, first_ten_requests_take_full_images_then_a_static_screen_has_no_new_frame) {
    display_capture_context_ptr capture = start_display_1();
    display_filemap_context_ptr filemap = producer.get_filemap_context(u"display_1", 1);
    ASSERT_TRUE(platform.paint_rect(1, {10, 10, 20, 20}, RED) == KOVA_PLATFORM_OK);
    make_stale(filemap);
    // Each of the first ten requests returns OK and copies the whole image, whether or not a new
    // frame came.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(producer.get_display_buffer(u"display_1", filemap), KOVA_CAPTURE_OK) << i;
    EXPECT_EQ(pixel(filemap, 15, 15), RED) << "a full image replaced the stale content";
    // (300, 300) lies inside the stale square but outside the paint, so only a full copy could
    // change it.
    EXPECT_NE(pixel(filemap, 300, 300), STALE);
    // Nothing moves: no callback arrives within a frame interval (16 ms at 60 frames per second).
    std::this_thread::sleep_for(100ms);
    // Asked twice to show that the answer does not flip while the screen stays still.
    EXPECT_EQ(producer.get_display_buffer(u"display_1", filemap), KOVA_CAPTURE_NO_NEW_FRAME);
    EXPECT_EQ(producer.get_display_buffer(u"display_1", filemap), KOVA_CAPTURE_NO_NEW_FRAME);
}

TEST_P(producer_test, moving_screen_reports_fresh_frames) {
    platform.set_motion(true);
    // One frame per second: a callback always lies within the last interval.
    ASSERT_EQ(start("display_1", 1, 1), KOVA_CAPTURE_OK);
    display_capture_context_ptr capture = producer.get_capture_context(u"display_1");
    display_filemap_context_ptr filemap = producer.get_filemap_context(u"display_1", 1);
    // Uses up the ten full-image requests so the next answer depends on frame timing.
    for (int i = 0; i < 10; ++i) producer.get_display_buffer(u"display_1", filemap);
    int64_t last = capture->m_last_frame_time_us;
    ASSERT_NE(kova_test::wait_frame_after(capture, last), last);
    // Just after a callback the buffer counts as current.
    EXPECT_EQ(producer.get_display_buffer(u"display_1", filemap), KOVA_CAPTURE_OK);
}

TEST_P(producer_test, inactive_display_is_reported_after_retries) {
    display_capture_context_ptr capture = start_display_1();
    ASSERT_EQ(platform.set_display_active(1, false), KOVA_PLATFORM_OK);
    EXPECT_EQ(producer.get_display_buffer(u"display_1", producer.get_filemap_context(u"display_1", 1)),
              KOVA_CAPTURE_DISPLAY_INACTIVE);
}

TEST_P(producer_test, two_consumers_share_one_stream) {
    platform.set_motion(true);
    ASSERT_EQ(start("display_1", 1), KOVA_CAPTURE_OK);
    // 1000 / 30 = 33 ms with integer division, kept as 33000 µs rather than 33333.
    ASSERT_EQ(start("display_1", 2, 30), KOVA_CAPTURE_OK);
    display_capture_context_ptr capture = producer.get_capture_context(u"display_1");
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->m_filemap_contexts.size(), 2u);
    EXPECT_EQ(capture->m_frame_rate, 30) << "the latest start sets the rate";
    EXPECT_EQ(capture->m_frame_interval_us, 33000u);
    display_filemap_context_ptr first = producer.get_filemap_context(u"display_1", 1);
    display_filemap_context_ptr second = producer.get_filemap_context(u"display_1", 2);
    ASSERT_TRUE(first && second && first != second);
    // Each consumer gets its own buffer, even though they share one stream.
    EXPECT_NE(first->m_frame_buffer, second->m_frame_buffer);

    EXPECT_EQ(producer.stop_capture(u"display_1", 1), KOVA_CAPTURE_OK);
    EXPECT_EQ(producer.get_capture_context(u"display_1"), capture);
    int64_t last = capture->m_last_frame_time_us;
    // The stream keeps running for the second consumer, so new frames still arrive after the first
    // one stops.
    EXPECT_NE(kova_test::wait_frame_after(capture, last), last) << "the stream still runs for the second consumer";
    EXPECT_FALSE(display_capture_producer::read_filemap_buffer(first, [](const uint8_t*) {}))
        << "a stopped consumer's buffer is no longer reachable";

    EXPECT_EQ(producer.stop_capture(u"display_1", 2), KOVA_CAPTURE_OK);
    EXPECT_FALSE(producer.get_capture_context(u"display_1"));
    // Stopping the last consumer ends the stream, and a further stop of the same consumer is an
    // error.
    EXPECT_EQ(capture->m_stream_finished, 1);
    EXPECT_EQ(producer.stop_capture(u"display_1", 2), KOVA_CAPTURE_ERROR);
}

TEST_P(producer_test, painted_rectangle_arrives_through_dirty_rectangles) {
    display_capture_context_ptr capture = start_display_1();
    // The core copies early callbacks whole, which would overwrite the stale square; motion drives
    // at least 20 of them, then 50 ms lets the last ones land.
    if (producer.role() == kova_producer_role::core) {
        // The core copies its first callbacks whole; move until they are used up.
        platform.set_motion(true);
        ASSERT_TRUE(kova_test::wait_until_at_least(capture->m_full_copy_count, 20u, 5s));
        platform.set_motion(false);
        std::this_thread::sleep_for(50ms);
    }
    display_filemap_context_ptr filemap = producer.get_filemap_context(u"display_1", 1);
    make_stale(filemap);
    int64_t last = capture->m_last_frame_time_us;
    // Paints x 100..139 and y 120..149, so (139, 149) is the far corner.
    ASSERT_EQ(platform.paint_rect(1, {100, 120, 40, 30}, GREEN), KOVA_PLATFORM_OK);
    ASSERT_NE(kova_test::wait_frame_after(capture, last), last);
    // A last update of the stopped motion may come first: wait for the paint's own.
    for (int frame = 0; frame < 50 && (pixel(filemap, 100, 120) != GREEN || pixel(filemap, 139, 149) != GREEN); ++frame)
        kova_test::wait_frame_after(capture, capture->m_last_frame_time_us);
    EXPECT_EQ(pixel(filemap, 100, 120), GREEN);
    EXPECT_EQ(pixel(filemap, 139, 149), GREEN);
    // Each probe lies one pixel outside the painted rectangle: left, right and below.
    EXPECT_EQ(pixel(filemap, 99, 120), STALE) << "only the changed rectangle was copied";
    EXPECT_EQ(pixel(filemap, 140, 149), STALE);
    EXPECT_EQ(pixel(filemap, 100, 150), STALE);
}

TEST_P(producer_test, frame_pages_become_resident_only_as_far_as_written) {
    display_capture_context_ptr capture = start_display_1();
    display_filemap_context_ptr filemap = producer.get_filemap_context(u"display_1", 1);
    // The frame's pages are written and so resident; the 1 MiB allowance covers the header and
    // page rounding, and the rest of the buffer must stay unmapped.
    size_t resident = kova_test::resident_bytes(filemap->m_frame_buffer, KOVA_FILEMAP_BUFFER_SIZE);
    size_t frame = 1920u * 1080u * 4u;
    EXPECT_GE(resident, frame);
    EXPECT_LE(resident, frame + 1024 * 1024) << "the rest of the 8K buffer stays untouched";
}

TEST_P(producer_test, updates_without_a_surface_leave_buffers_untouched) {
    display_capture_context_ptr capture = start_display_1();
    display_filemap_context_ptr filemap = producer.get_filemap_context(u"display_1", 1);
    make_stale(filemap);
    int64_t last = capture->m_last_frame_time_us;
    // An update without a surface writes nothing, whatever its status, and neither moves the frame
    // time nor ends the stream.
    deliver(capture, nullptr, {}, KOVA_STREAM_STATUS_FRAME_IDLE);
    deliver(capture, nullptr, {}, KOVA_STREAM_STATUS_FRAME_BLANK);
    deliver(capture, nullptr, {}, KOVA_STREAM_STATUS_FRAME_COMPLETE);
    EXPECT_EQ(pixel(filemap, 0, 0), STALE);
    EXPECT_EQ(pixel(filemap, 399, 399), STALE);
    EXPECT_EQ(capture->m_last_frame_time_us, last);
    EXPECT_EQ(capture->m_stream_finished, 0);
}

TEST_P(producer_test, unusable_surfaces_leave_buffers_untouched) {
    display_capture_context_ptr capture = start_display_1();
    display_filemap_context_ptr filemap = producer.get_filemap_context(u"display_1", 1);
    make_stale(filemap);
    // A four-character format other than BGRA is skipped without writing anything.
    solid_surface other_format(1920, 1080, RED, ('R' << 24) | ('G' << 16) | ('B' << 8) | 'A');
    deliver(capture, &other_format, {{0, 0, 1920, 1080}});
    EXPECT_EQ(pixel(filemap, 10, 10), STALE);
    solid_surface locked(1920, 1080, RED);
    locked.m_lock_result = KOVA_PLATFORM_ERROR;
    deliver(capture, &locked, {{0, 0, 1920, 1080}});
    EXPECT_EQ(pixel(filemap, 10, 10), STALE);
    // Unlike a wrong format, a failed lock ends the stream.
    EXPECT_EQ(capture->m_stream_finished, 1) << "a surface that cannot be locked marks the stream finished";
}

// Rectangles beyond the surface or the record are cut to both; nothing is
// written past the frame (the sanitizer checks every copy).
TEST_P(producer_test, over_reported_dirty_rectangles_are_clipped) {
    display_capture_context_ptr capture = start_display_1();
    display_filemap_context_ptr filemap = producer.get_filemap_context(u"display_1", 1);
    // Zoom must be off, because a zoomed screen is copied whole whatever the rectangles say.
    platform.set_zoomed(false);
    // 25 deliveries with no rectangles pass the core's 20 whole copies; in the helper they copy
    // nothing.
    for (int i = 0; i < 25; ++i) {  // past the core's first whole copies
        solid_surface warmup(1920, 1080, BLUE);
        deliver(capture, &warmup, {});
    }
    make_stale(filemap);
    // Also stales the bottom ten rows, 1070..1079, where the first rectangle lands.
    with_buffer(filemap, [](uint8_t* buffer) { kova_test::fill_filemap_rect(buffer, 1920, 0, 1070, 1920, 10, STALE); });
    solid_surface larger(2400, 1400, RED);
    // 1900.5 starts at column 1900; 1900 + 900 = 2800 is cut to 1920 and 1070 + 900 is cut to
    // 1080; {-50, -50, 60, 60} leaves 0..9; the NaN width and the one at x 5000 add nothing.
    deliver(capture, &larger, {{1900.5, 1070, 900, 900}, {-50, -50, 60, 60}, {0, 0, std::nan(""), 5}, {5000, 0, 10, 10}});
    EXPECT_EQ(pixel(filemap, 1900, 1070), RED) << "the fractional edge is covered";
    EXPECT_EQ(pixel(filemap, 1919, 1079), RED);
    EXPECT_EQ(pixel(filemap, 0, 0), RED);
    EXPECT_EQ(pixel(filemap, 9, 9), RED);
    EXPECT_EQ(pixel(filemap, 10, 10), STALE);
    EXPECT_EQ(pixel(filemap, 1899, 1070), STALE);
    // Without clipping, the 880 pixels past column 1919 of row 1070 would land at the start of row
    // 1071.
    EXPECT_EQ(pixel(filemap, 0, 1071), STALE) << "a clipped row does not run into the next";
    // A larger surface does not change the frame size recorded in the header.
    with_buffer(filemap, [](uint8_t* buffer) { EXPECT_EQ(kova_test::filemap_frame_bytes(buffer), 1920u * 1080u * 4u); });

    solid_surface smaller(100, 50, GREEN);
    // The rectangle is cut to the 100x50 surface, so columns 0..99 and rows 0..49 are copied.
    deliver(capture, &smaller, {{0, 0, 1920, 1080}});
    EXPECT_EQ(pixel(filemap, 99, 49), GREEN);
    EXPECT_EQ(pixel(filemap, 100, 49), STALE) << "nothing is read beyond the surface";
}

TEST_P(producer_test, zoomed_screen_is_copied_whole) {
    display_capture_context_ptr capture = start_display_1();
    display_filemap_context_ptr filemap = producer.get_filemap_context(u"display_1", 1);
    for (int i = 0; i < 25; ++i) {
        solid_surface warmup(1920, 1080, BLUE);
        deliver(capture, &warmup, {});
    }
    platform.set_zoomed(true);
    solid_surface surface(1920, 1080, GREEN);
    // A 1x1 rectangle on a zoomed screen still copies the whole frame, as the far corner and the
    // centre show.
    deliver(capture, &surface, {{0, 0, 1, 1}});
    EXPECT_EQ(pixel(filemap, 1919, 1079), GREEN);
    EXPECT_EQ(pixel(filemap, 960, 540), GREEN);
}

TEST_P(producer_test, a_frame_rate_of_zero_uses_sixty) {
    // 0 falls back to 60, and 1000 / 60 truncates to 16 ms, or 16000 µs.
    ASSERT_EQ(start("display_1", 1, 0), KOVA_CAPTURE_OK);
    display_capture_context_ptr capture = producer.get_capture_context(u"display_1");
    EXPECT_EQ(capture->m_frame_rate, 60);
    EXPECT_EQ(capture->m_frame_interval_ms, 16u);
    EXPECT_EQ(capture->m_frame_interval_us, 16000u);
}

TEST_P(producer_test, filemap_buffers_are_zeroed_and_sized_for_8k) {
    uint8_t* buffer = nullptr;
    // 0 means success; the new buffer reads zero at both ends of its full size.
    ASSERT_EQ(display_capture_producer::open_filemap_object(7, &buffer), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[KOVA_FILEMAP_BUFFER_SIZE - 1], 0);
    uint8_t* kept = buffer;
    EXPECT_EQ(display_capture_producer::open_filemap_object(7, &buffer), 0);
    EXPECT_EQ(buffer, kept) << "an existing buffer is left as it is";
    EXPECT_EQ(display_capture_producer::close_filemap_object(7, buffer), 0);
}

TEST_P(producer_test, destroying_the_producer_ends_every_capture) {
    platform.set_motion(true);
    display_capture_context_ptr capture;
    {
        // This producer lives only in the block; the shared capture pointer keeps the context
        // alive after its destructor has run.
        display_capture_producer own(platform, producer.role());
        ASSERT_EQ(start_in(own, "display_2", 3), KOVA_CAPTURE_OK);
        capture = own.get_capture_context(u"display_2");
        ASSERT_NE(kova_test::wait_frame_after(capture, INT64_MIN), INT64_MIN);
    }
    // The destructor clears the stream and drops every consumer's context.
    EXPECT_FALSE(capture->m_stream);
    EXPECT_TRUE(capture->m_filemap_contexts.empty());
}

INSTANTIATE_TEST_SUITE_P(roles, producer_test,
                         ::testing::Values(kova_producer_role::core, kova_producer_role::helper),
                         [](const ::testing::TestParamInfo<kova_producer_role>& info) {
                             // Gives the instances readable names instead of indexes.
                             return info.param == kova_producer_role::core ? "core" : "helper";
                         });

// --- What differs between the roles ---

class producer_helper_test : public producer_test {};
// These subclasses reuse producer_test but are each instantiated with one role only.
INSTANTIATE_TEST_SUITE_P(helper, producer_helper_test, ::testing::Values(kova_producer_role::helper));
class producer_core_test : public producer_test {};
INSTANTIATE_TEST_SUITE_P(core, producer_core_test, ::testing::Values(kova_producer_role::core));

TEST_P(producer_helper_test, refuses_an_unknown_display) {
    EXPECT_EQ(producer.start_capture(u"display_9", 60, 1), KOVA_CAPTURE_ERROR);
    EXPECT_FALSE(producer.get_capture_context(u"display_9"));
}

TEST_P(producer_helper_test, copies_dirty_rectangles_from_the_first_frame) {
    display_capture_context_ptr capture = start_display_1();
    display_filemap_context_ptr filemap = producer.get_filemap_context(u"display_1", 1);
    make_stale(filemap);
    solid_surface surface(1920, 1080, RED);
    // The helper has no whole-copy phase, so even the first delivery copies only its 10x10
    // rectangle.
    deliver(capture, &surface, {{0, 0, 10, 10}});
    EXPECT_EQ(pixel(filemap, 9, 9), RED);
    EXPECT_EQ(pixel(filemap, 10, 10), STALE);
}

TEST_P(producer_helper_test, drops_frames_of_a_resized_display) {
    display_capture_context_ptr capture = start_display_1();
    display_filemap_context_ptr filemap = producer.get_filemap_context(u"display_1", 1);
    // After display_1 shrinks to 1280x720, a 1920x1080 frame no longer fits the layout and is
    // dropped without moving the frame time.
    ASSERT_EQ(platform.set_layout("1280x720,1440x900@2"), KOVA_PLATFORM_OK);
    make_stale(filemap);
    int64_t last = capture->m_last_frame_time_us;
    solid_surface surface(1920, 1080, RED);
    deliver(capture, &surface, {{0, 0, 1920, 1080}});
    EXPECT_EQ(pixel(filemap, 10, 10), STALE);
    EXPECT_EQ(capture->m_last_frame_time_us, last);
}

TEST_P(producer_helper_test, frees_the_buffer_at_stop) {
    display_capture_context_ptr capture = start_display_1();
    display_filemap_context_ptr filemap = producer.get_filemap_context(u"display_1", 1);
    // In the helper the producer owns the buffer, so stop frees it and later reads through the
    // kept context fail.
    ASSERT_TRUE(filemap->m_owns_frame_buffer);
    EXPECT_EQ(producer.stop_capture(u"display_1", 1), KOVA_CAPTURE_OK);
    EXPECT_EQ(filemap->m_frame_buffer, nullptr);
    EXPECT_FALSE(display_capture_producer::read_filemap_buffer(filemap, [](const uint8_t*) {}));
}

TEST_P(producer_core_test, copies_the_first_twenty_callbacks_whole) {
    display_capture_context_ptr capture = start_display_1();
    display_filemap_context_ptr filemap = producer.get_filemap_context(u"display_1", 1);
    // start_display_1 waited for a first frame, so at least one whole copy is already counted; the
    // loop checks callbacks seen + 1 through 20.
    uint32_t seen = capture->m_full_copy_count;
    ASSERT_GE(seen, 1u);
    for (uint32_t i = seen; i < 20; ++i) {
        make_stale(filemap);
        solid_surface surface(1920, 1080, RED);
        deliver(capture, &surface, {{0, 0, 1, 1}});
        ASSERT_EQ(pixel(filemap, 300, 300), RED) << "callback " << i + 1 << " is copied whole";
    }
    make_stale(filemap);
    solid_surface surface(1920, 1080, GREEN);
    deliver(capture, &surface, {{0, 0, 1, 1}});
    EXPECT_EQ(pixel(filemap, 0, 0), GREEN);
    // The 21st callback copies only (0, 0), so (300, 300) keeps its stale colour.
    EXPECT_EQ(pixel(filemap, 300, 300), STALE) << "the 21st callback copies its dirty rectangle only";
}

TEST_P(producer_core_test, writes_into_the_consumers_buffer_and_leaves_it_at_stop) {
    uint8_t* buffer = nullptr;
    ASSERT_EQ(display_capture_producer::open_filemap_object(5, &buffer), 0);
    __KOVA_DISPLAY_INFO info = {};
    ASSERT_TRUE(producer.get_display_info(u"display_2", &info));
    ASSERT_EQ(producer.start_capture(u"display_2", 60, info, 5, buffer), KOVA_CAPTURE_OK);
    // The record handed to start_capture becomes the one reported as current.
    __KOVA_DISPLAY_INFO current = producer.get_current_display_info();
    EXPECT_EQ(std::memcmp(&current, &info, sizeof(info)), 0) << "the record started is the current one";
    display_capture_context_ptr capture = producer.get_capture_context(u"display_2");
    ASSERT_NE(kova_test::wait_frame_after(capture, INT64_MIN), INT64_MIN);
    EXPECT_EQ(producer.get_filemap_context(u"display_2", 5)->m_frame_buffer, buffer);
    EXPECT_EQ(producer.stop_capture(u"display_2", 5), KOVA_CAPTURE_OK);
    // 2880 * 1800 * 4 = 20,736,000 bytes; the buffer is the consumer's, so stop leaves it, and the
    // test closes it itself.
    EXPECT_EQ(kova_test::filemap_frame_bytes(buffer), 2880u * 1800u * 4u) << "the consumer's buffer is still there";
    EXPECT_EQ(display_capture_producer::close_filemap_object(5, buffer), 0);
}

}  // namespace
