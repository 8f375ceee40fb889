// The GNOME backend against a private headless mutter with two virtual
// monitors: screens, notifications and display streams.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>

#include "gnome_support.h"
#include "gnome_test_client.h"
#include "input_test_support.h"
#include "kova_gnome_monitors.h"
#include "kova_logger.h"
#include "kova_gnome_pen.h"
#include "kova_gnome_platform.h"
#include "kova_platform_events.h"
#include "stream_recorder.h"

namespace {

using kova_test::gnome_desktop;
using kova_test::painter;
using kova_test::show_monitors;
using kova_test::kPainterBackground;
using kova_test::kPainterBlue;
using kova_test::kPainterGreen;
using kova_test::kPainterRed;

// Display ids come from mutter's connector names; show_monitors places Meta-0 at x 0 and Meta-1 at
// x 1920, hence left and right.
const uint32_t kLeftId = kova_gnome_display_id("Meta-0");
const uint32_t kRightId = kova_gnome_display_id("Meta-1");

// Every test shares one headless desktop started for the suite, while the platform under test is
// opened afresh in each SetUp, so subscriptions and streams of one test never outlive it.
class gnome_platform_test : public ::testing::Test {
protected:
    // The two mode strings set the sizes that the screen, stream and pointer assertions below rely
    // on: 1920x1080 first, 1280x800 second.
    static void SetUpTestSuite() { s_desktop = new gnome_desktop({"1920x1080", "1280x800"}); }
    static void TearDownTestSuite() {
        delete s_desktop;
        // Nulled after deletion so the static does not keep pointing at a freed desktop.
        s_desktop = nullptr;
    }
    void SetUp() override {
        // ASSERT_NE in SetUp keeps the test body from running with no platform.
        m_platform = kova_gnome_platform_open();
        ASSERT_NE(m_platform, nullptr);
    }

    static gnome_desktop* s_desktop;
    std::unique_ptr<kova_platform> m_platform;
};

gnome_desktop* gnome_platform_test::s_desktop = nullptr;

// Frames are in points with the origin at the bottom left of the primary monitor, so x grows
// rightwards across the layout and y measures height above the primary's bottom edge.
TEST_F(gnome_platform_test, lists_both_monitors_primary_first_in_points_from_the_bottom_left) {
    std::vector<kova_screen> screens;
    // The primary monitor is expected first in the list.
    ASSERT_EQ(m_platform->get_screens(&screens), KOVA_PLATFORM_OK);
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_STREQ(m_platform->name(), "gnome");
    EXPECT_EQ(screens[0].display_id, kLeftId);
    EXPECT_EQ(screens[0].frame.x, 0);
    EXPECT_EQ(screens[0].frame.y, 0);
    EXPECT_EQ(screens[0].frame.width, 1920);
    EXPECT_EQ(screens[0].frame.height, 1080);
    EXPECT_EQ(screens[0].backing_scale_factor, 1.0);
    EXPECT_EQ(screens[1].display_id, kRightId);
    EXPECT_EQ(screens[1].frame.x, 1920);
    // Top edges aligned: the smaller monitor's bottom lies 280 points above the primary's.
    EXPECT_EQ(screens[1].frame.y, 280);
    EXPECT_EQ(screens[1].frame.width, 1280);
    EXPECT_EQ(screens[1].frame.height, 800);
    EXPECT_TRUE(m_platform->is_display_active(kRightId));
    // An id absent from the layout, such as 12345, must read as inactive.
    EXPECT_FALSE(m_platform->is_display_active(12345));
}

TEST_F(gnome_platform_test, removing_and_adding_a_monitor_notifies_reconfiguration) {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    // The callback appends every (display id, flags) pair it receives; the mutex guards seen
    // because the callback and the saw() checks below may run on different threads.
    kova_subscription token = m_platform->subscribe_reconfiguration([&](uint32_t id, uint32_t flags) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(id, flags);
    });
    // Reports whether one exact pair was delivered at any point since subscribing.
    auto saw = [&](uint32_t id, uint32_t flags) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : seen)
            if (entry.first == id && entry.second == flags) return true;
        return false;
    };
    // Kept running across both layout changes so that notifications can arrive while the test
    // waits.
    kova_test::loop_thread loop(*m_platform);
    // Showing only the first monitor removes Meta-1; on failure the log of the gdbus call is
    // printed.
    ASSERT_EQ(show_monitors(*s_desktop, false), 0) << kova_test::read_text(s_desktop->file("gdbus.log"));
    EXPECT_TRUE(kova_test::wait_until([&] { return saw(kRightId, KOVA_DISPLAY_REMOVE_FLAG); }, std::chrono::seconds(10)));
    // Checked only after the removal arrived, so a begin-configuration notice for the same display
    // must have come with it.
    EXPECT_TRUE(saw(kRightId, KOVA_DISPLAY_BEGIN_CONFIGURATION_FLAG));
    std::vector<kova_screen> screens;
    ASSERT_EQ(m_platform->get_screens(&screens), KOVA_PLATFORM_OK);
    EXPECT_EQ(screens.size(), 1u);
    // Both monitors are restored here, which the later tests also depend on since they share the
    // suite's desktop.
    ASSERT_EQ(show_monitors(*s_desktop, true), 0) << kova_test::read_text(s_desktop->file("gdbus.log"));
    EXPECT_TRUE(kova_test::wait_until([&] { return saw(kRightId, KOVA_DISPLAY_ADD_FLAG); }, std::chrono::seconds(10)));
    ASSERT_EQ(m_platform->get_screens(&screens), KOVA_PLATFORM_OK);
    EXPECT_EQ(screens.size(), 2u);
}

// A stream of the right monitor at its own size must open with one update covering the whole
// 1280x800 frame, and must report STOPPED after stop().
TEST_F(gnome_platform_test, stream_of_the_second_monitor_starts_with_a_whole_frame_and_stops) {
    kova_test::stream_recorder recorder;
    kova_stream_properties properties;
    properties.show_cursor = true;
    auto stream =
        m_platform->create_display_stream(kRightId, 1280, 800, KOVA_PIXEL_FORMAT_BGRA, properties, recorder.handler());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->start(), KOVA_PLATFORM_OK);
    ASSERT_TRUE(recorder.wait_for(1));
    auto first = recorder.updates().front();
    EXPECT_EQ(first.status, KOVA_STREAM_STATUS_FRAME_COMPLETE);
    ASSERT_EQ(first.rects.size(), 1u);
    EXPECT_EQ(first.rects[0].width, 1280);
    EXPECT_EQ(first.rects[0].height, 800);
    EXPECT_EQ(recorder.pixel(10, 10) >> 24, 0xFFu);  // opaque, whatever mutter leaves in the fourth byte

    kova_display_image image;
    // A still image of the same display can be taken while its stream runs, and has the monitor's
    // pixel size.
    ASSERT_EQ(m_platform->create_display_image(kRightId, &image), KOVA_PLATFORM_OK);
    EXPECT_EQ(image.width, 1280u);
    EXPECT_EQ(image.height, 800u);

    ASSERT_EQ(stream->stop(), KOVA_PLATFORM_OK);
    // Searching from update index 0 accepts a STOPPED status anywhere among the recorded updates.
    EXPECT_TRUE(recorder.wait_until(0, [](const kova_test::recorded_update& update) {
        return update.status == KOVA_STREAM_STATUS_STOPPED;
    }));
    // A stream of the wrong size is refused.
    EXPECT_EQ(m_platform->create_display_stream(kRightId, 1920, 1080, KOVA_PIXEL_FORMAT_BGRA, properties,
                                                recorder.handler()),
              nullptr);
}

// Without any stream, a still image is a full 1920x1080 frame at four bytes a pixel, 8,294,400
// bytes; an unknown display id yields NOT_FOUND.
TEST_F(gnome_platform_test, whole_image_without_a_running_stream) {
    kova_display_image image;
    ASSERT_EQ(m_platform->create_display_image(kLeftId, &image), KOVA_PLATFORM_OK);
    EXPECT_EQ(image.width, 1920u);
    EXPECT_EQ(image.height, 1080u);
    EXPECT_EQ(image.data.size(), 1920u * 1080u * 4u);
    EXPECT_EQ(m_platform->create_display_image(12345, &image), KOVA_PLATFORM_NOT_FOUND);
}

// True when a single rectangle contains the whole target; e.g. (96, 96, 208, 160) covers (100,
// 100, 200, 150) because 96 + 208 = 304 ≥ 300 and 96 + 160 = 256 ≥ 250, while two halves that only
// together cover it do not count.
bool covers(const std::vector<kova_rect>& rects, double x, double y, double width, double height) {
    for (const auto& rect : rects)
        if (rect.x <= x && rect.y <= y && rect.x + rect.width >= x + width && rect.y + rect.height >= y + height)
            return true;
    return false;
}

TEST_F(gnome_platform_test, stream_shows_the_painted_rectangles_and_a_change_as_a_dirty_rectangle) {
    // Output x 1920 puts the client fullscreen on the second monitor, so stream pixels and client
    // pixels share coordinates.
    painter client("1920", s_desktop->file("painter-capture.log"));
    ASSERT_TRUE(client.wait_for_line("painted 1280 800")) << client.output();
    kova_test::stream_recorder recorder;
    kova_stream_properties properties;
    properties.show_cursor = true;
    auto stream =
        m_platform->create_display_stream(kRightId, 1280, 800, KOVA_PIXEL_FORMAT_BGRA, properties, recorder.handler());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->start(), KOVA_PLATFORM_OK);
    // Polled because the first frames may show the monitor before the client's picture lands; the
    // hex values explain a timeout.
    ASSERT_TRUE(kova_test::wait_until(
        [&] { return recorder.pixel(150, 150) == kPainterRed && recorder.pixel(500, 350) == kPainterGreen; },
        std::chrono::seconds(10)))
        << std::hex << recorder.pixel(150, 150) << " " << recorder.pixel(500, 350);
    EXPECT_EQ(recorder.pixel(20, 20), kPainterBackground);
    // (299, 249) is the last pixel of red rectangle A at (100, 100, 200, 150), and (300, 250) the
    // first one past it, which also lies outside green B at (400, 300).
    EXPECT_EQ(recorder.pixel(299, 249), kPainterRed);
    EXPECT_EQ(recorder.pixel(300, 250), kPainterBackground);

    // Only updates recorded from this index on are searched, so the whole-frame updates from
    // before the change cannot satisfy the check.
    size_t before = recorder.count();
    // SIGUSR1 makes the client paint A blue and damage only A.
    client.toggle();
    ASSERT_TRUE(client.wait_for_line("repainted a blue"));
    ASSERT_TRUE(recorder.wait_until(before, [](const kova_test::recorded_update& update) {
        // The target is exactly rectangle A.
        return covers(update.rects, 100, 100, 200, 150);
    })) << "no update covers the changed rectangle";
    EXPECT_TRUE(
        kova_test::wait_until([&] { return recorder.pixel(150, 150) == kPainterBlue; }, std::chrono::seconds(5)));
    // B was not touched by the toggle, so it stays green.
    EXPECT_EQ(recorder.pixel(500, 350), kPainterGreen);
    // How much the change cost: the damage metadata keeps it to the rectangle when mutter sends it.
    double changed_area = 0;
    for (const auto& update : recorder.updates())
        for (const auto& rect : update.rects) changed_area = rect.width * rect.height;
    std::printf("last dirty area after the change: %.0f pixels of %d\n", changed_area, 1280 * 800);
    stream->stop();
}

// The stream asks mutter for at most 60 frames a second, and a client that
// draws all the time still gets through (mutter 43 once seemed to record
// nothing at exactly the client's rate).
TEST_F(gnome_platform_test, a_full_motion_client_streams_at_no_more_than_sixty_frames_a_second) {
    // Log files go to a temporary directory so the test can read back what the stream logged.
    kova_test::temp_dir logs;
    CVDebugSetManualLogPath(logs.path().c_str());
    // --motion 120 makes the client try to draw 120 frames a second for 30 seconds, twice the
    // stream's limit, so the cap rather than the client bounds the rate.
    painter client("1920", s_desktop->file("painter-motion.log"), {"--motion", "120", "--seconds", "30"});
    kova_test::stream_recorder recorder;
    kova_stream_properties properties;
    // A minimum frame time of 1/60 s is what the log line checked below must report as 60/1.
    properties.minimum_frame_time = 1.0 / 60;
    auto stream =
        m_platform->create_display_stream(kRightId, 1280, 800, KOVA_PIXEL_FORMAT_BGRA, properties, recorder.handler());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->start(), KOVA_PLATFORM_OK);
    // Thirty updates first show the stream is flowing before the span is measured.
    ASSERT_TRUE(recorder.wait_for(30)) << "the stream starved: " << recorder.count() << " frames; " << client.output();
    const size_t before = recorder.count();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the span measured
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counts only updates recorded during the measured span; e.g. 150 updates in 3.0 s gives 50.0.
    const double rate = double(recorder.count() - before) / seconds;
    stream->stop();
    std::printf("frames a second from a full-motion client: %.1f\n", rate);
    EXPECT_GE(rate, 3.0) << "mutter starved the stream";  // a loaded machine paints far below 60
    // 63 leaves slack above 60 for timing jitter over the three-second span.
    EXPECT_LE(rate, 63.0);
    // The file is the logger's process name followed by -0.log, in the temporary directory.
    const std::string log = kova_test::read_text(logs.file(kova_logger_process_name() + "-0.log"));
    EXPECT_NE(log.find("asking mutter for at most 60/1 fps"), std::string::npos) << "mutter was asked for more";
    // Empties the log path set at the start of this test before logs goes out of scope.
    g_tszLogFilePath[0] = '\0';
}

// Adds an event sink to the platform fixture; events posted to it reach mutter as remote input.
class gnome_input_test : public gnome_platform_test {
protected:
    void SetUp() override {
        gnome_platform_test::SetUp();
        // Created only after the base SetUp has asserted that the platform opened.
        m_sink = kova_event_sink_create_gnome();
        ASSERT_NE(m_sink, nullptr);
    }
    // TearDown runs before the fixture's members are destroyed, so the sink goes before the
    // platform.
    void TearDown() override { m_sink.reset(); }

    // Builds one located mouse event in desktop points; tablet events also carry the tablet-point
    // subtype and a pressure of 0.5, which the tablet test reads back as
    // kova_uinput_contact_pressure(0.5).
    void post(int type, double x, double y, bool tablet = false, int click_state = 1) {
        kova_event event;
        event.type = type;
        event.has_location = true;
        event.x = x;
        event.y = y;
        // Click state defaults to 1; the quick-tap test passes 2 for the pair that follows a
        // second tap.
        event.integer_fields.emplace_back(KOVA_FIELD_MOUSE_CLICK_STATE, click_state);
        if (tablet) {
            event.integer_fields.emplace_back(KOVA_FIELD_MOUSE_SUBTYPE, KOVA_MOUSE_SUBTYPE_TABLET_POINT);
            event.double_fields.emplace_back(KOVA_FIELD_TABLET_PRESSURE, 0.5);
        }
        m_sink->post(KOVA_EVENT_TAP_HID, event);
    }
    // Posts a key event by Mac key code; a non-zero hid_usage names the physical key instead, as
    // the key test shows.
    void key(uint16_t mac_key, bool down, uint16_t hid_usage = 0) {
        kova_event event;
        event.type = down ? KOVA_EVENT_KEY_DOWN : KOVA_EVENT_KEY_UP;
        event.key_code = mac_key;
        event.hid_usage = hid_usage;
        event.key_down = down;
        m_sink->post(KOVA_EVENT_TAP_HID, event);
    }

    // mutter adds the session's virtual pointer and keyboard when they are first
    // used; a client only learns of them then. Until it has, its events are lost.
    void wake_devices(painter& client, double x, double y) {
        // The first move makes mutter add the virtual pointer; the client's pointer enter line
        // proves it learned of it.
        post(KOVA_EVENT_MOUSE_MOVED, x, y);
        ASSERT_TRUE(kova_test::wait_until([&] { return client.output().find("pointer enter ") != std::string::npos; },
                                          std::chrono::seconds(10)))
            << client.output();
        key(56, true);  // Shift: lost while the keyboard comes, released again below
        key(56, false);
        // Only the keyboard enter line is awaited; the Shift pair itself may be lost.
        ASSERT_TRUE(client.wait_for_line("keyboard enter")) << client.output();
    }

    // Shared so that the tablet test can replace it with a sink built from its own seams.
    std::shared_ptr<kova_event_sink> m_sink;
};

// Pen records written to a tablet the test holds, as mutter would read them through libinput.
struct recorded_pen : kova_pen_device {
    // out is shared with the test, so records survive the sink that owns this device; destroyed,
    // when given, becomes true once the device is destroyed.
    explicit recorded_pen(std::shared_ptr<std::vector<input_event>> out, bool* destroyed = nullptr)
        : m_out(std::move(out)), m_destroyed(destroyed) {}
    ~recorded_pen() override {
        if (m_destroyed) *m_destroyed = true;
    }
    // Appends every record and always reports success.
    bool write(const std::vector<input_event>& records) override {
        m_out->insert(m_out->end(), records.begin(), records.end());
        return true;
    }
    // A fixed node that the mapping seams check they are asked about.
    std::string device_node() const override { return "/dev/input/event99"; }
    std::shared_ptr<std::vector<input_event>> m_out;
    bool* m_destroyed;
};

// The value of `axis` in force at the end of the frame in which `code` took `value`; -1 when it never did.
int value_at(const std::vector<input_event>& records, uint16_t code, int value, uint16_t axis) {
    // current tracks the latest value of axis in record order; matched marks a frame holding the
    // key transition, and that frame's SYN takes current as the answer. E.g. ABS_X 100, BTN_TOUCH
    // 1, ABS_X 120, SYN gives 120; a later matching frame overwrites found, so the last one wins.
    int found = -1, current = -1;
    bool matched = false;
    for (const input_event& e : records) {
        if (e.type == EV_ABS && e.code == axis) current = e.value;
        if (e.type == EV_KEY && e.code == code && e.value == value) matched = true;
        if (e.type == EV_SYN && matched) {
            found = current;
            matched = false;
        }
    }
    // Stays -1 when no frame had the transition, or when no axis record came before the matching
    // frame ended.
    return found;
}

using mapping_state = kova_gnome_tablet_mapping::state;

// Builds a mapping answer; the area stays at zeros unless given, as for the unknown, unmapped and
// no-answer states.
kova_gnome_tablet_mapping answer(mapping_state state, int x = 0, int y = 0, int width = 0, int height = 0) {
    kova_gnome_tablet_mapping mapping;
    mapping.answer = state;
    mapping.x = x;
    mapping.y = y;
    mapping.width = width;
    mapping.height = height;
    return mapping;
}

// A pen tablet is kept only when mutter answers mapped or unmapped within the wait; otherwise the
// created device is destroyed.
TEST(gnome_pen_tablet, is_kept_only_once_mutter_reads_it) {
    struct {
        const char* name;
        bool created;
        std::vector<mapping_state> answers;  // one per poll; the last repeats
        bool kept;
        // Zero means the poll count is not checked for that case.
        size_t polls;
        // A substring expected in exactly one captured log line; null skips the check.
        const char* log;
    } cases[] = {
        {"no /dev/uinput", false, {mapping_state::mapped}, false, 0, nullptr},
        {"mapped at once", true, {mapping_state::mapped}, true, 1, "mutter reads \"Slatework virtual pen\""},
        {"read after a few polls", true, {mapping_state::unknown, mapping_state::unknown, mapping_state::unmapped},
         true, 3, "not mapped to a monitor"},
        {"never read", true, {mapping_state::unknown}, false, 0, "unknown within 100 ms"},
        {"no InputMapping interface", true, {mapping_state::no_answer}, false, 1, "no answer within 100 ms"},
    };
    // Each case gets fresh counters, a fresh log capture and fresh seams, so nothing carries over
    // between cases.
    for (const auto& c : cases) {
        kova_input_test::log_capture log;
        bool destroyed = false;
        size_t polls = 0;
        kova_gnome_pen_seams seams;
        seams.create = [&]() -> std::unique_ptr<kova_pen_device> {
            // A null device stands for /dev/uinput being unavailable, so no mapping is ever asked
            // for.
            if (!c.created) return nullptr;
            return std::make_unique<recorded_pen>(std::make_shared<std::vector<input_event>>(), &destroyed);
        };
        seams.mapping = [&](kova_gnome_bus* bus, const std::string& node) {
            // The factory below is called with a null bus, and the seam must receive it unchanged
            // along with the device's node.
            EXPECT_EQ(bus, nullptr);
            EXPECT_EQ(node, "/dev/input/event99");
            // The index stops at the last answer, so it repeats; for unknown, unknown, unmapped
            // the polls see those three in turn and the search stops on the third.
            mapping_state state = c.answers[std::min(polls, c.answers.size() - 1)];
            ++polls;
            // A mapped answer carries the second monitor's area (1920, 0, 1280, 800).
            return state == mapping_state::mapped ? answer(state, 1920, 0, 1280, 800) : answer(state);
        };
        seams.wait = std::chrono::milliseconds(100);
        // With a 100 ms wait and 5 ms between polls, an answer that stays unknown is asked for
        // roughly twenty times at most before the tablet is given up.
        seams.poll = std::chrono::milliseconds(5);
        kova_gnome_tablet_mapping mapping;
        std::unique_ptr<kova_pen_device> tablet = kova_pen_tablet_for_gnome(nullptr, seams, &mapping);
        EXPECT_EQ(tablet != nullptr, c.kept) << c.name;
        // Destroyed only when a device was created and then not kept; the no-uinput case never
        // creates one.
        EXPECT_EQ(destroyed, c.created && !c.kept) << c.name;
        if (c.polls > 0) {
            EXPECT_EQ(polls, c.polls) << c.name;
        }
        // A kept tablet reports the last answer; a discarded one leaves the out mapping at
        // no_answer.
        EXPECT_EQ(mapping.answer, c.kept ? c.answers.back() : mapping_state::no_answer) << c.name;
        if (c.log) {
            EXPECT_EQ(log.lines_containing(c.log).size(), 1u) << c.name;
        }
    }
}

// For each area size the axis value of a point a quarter unit into a unit must land on that unit
// by mutter's formula; e.g. size 1280, unit 0: value * 1280 / 65536 must lie in [0, 1), so value
// is at most 51.
TEST(gnome_pen_tablet, axis_values_land_on_their_unit_of_the_mapped_area) {
    // mutter scales the range onto the area as x = origin + value * size / 65536.
    for (int size : {800, 1080, 1280, 3200}) {
        for (int unit = 0; unit < size; unit += 7) {
            const int value = kova_gnome_pen_axis(1920 + unit + 0.25, 1920, size);
            EXPECT_EQ(static_cast<int>(std::floor(1920 + value * double(size) / 65536.0)), 1920 + unit) << size;
        }
    }
    // Points outside the area clamp to its edges: 100 gives the value of the left edge 1920, 9000
    // that of the last unit 3199 = 1920 + 1280 - 1, and NAN that of the origin.
    EXPECT_EQ(kova_gnome_pen_axis(100, 1920, 1280), kova_gnome_pen_axis(1920, 1920, 1280));  // before the area: its edge
    EXPECT_EQ(kova_gnome_pen_axis(9000, 1920, 1280), kova_gnome_pen_axis(3199, 1920, 1280));
    EXPECT_EQ(kova_gnome_pen_axis(NAN, 0, 1280), kova_gnome_pen_axis(0, 0, 1280));
}

// The second monitor starts at x 1920 in desktop points; the client fills it.
TEST_F(gnome_input_test, pen_stroke_and_tap_reach_the_client_at_its_surface_coordinates) {
    // The client fills the second monitor, so its surface coordinates are desktop points minus
    // 1920.
    painter client("1920", s_desktop->file("painter-pen.log"));
    ASSERT_TRUE(client.wait_for_line("painted 1280 800")) << client.output();
    wake_devices(client, 1920 + 10, 10);
    // A fatal failure inside wake_devices returns only from the helper, so the test has to stop
    // itself here.
    ASSERT_FALSE(HasFatalFailure());
    // The tablet flag makes these pen events; this fixture's default sink drives the pointer with
    // them, as the expected client lines show.
    post(KOVA_EVENT_MOUSE_MOVED, 1920 + 300, 200, true);
    post(KOVA_EVENT_LEFT_MOUSE_DOWN, 1920 + 300, 200, true);
    post(KOVA_EVENT_LEFT_MOUSE_DRAGGED, 1920 + 340, 230, true);
    post(KOVA_EVENT_LEFT_MOUSE_DRAGGED, 1920 + 380, 260, true);
    post(KOVA_EVENT_LEFT_MOUSE_UP, 1920 + 380, 260, true);
    // 272 is the evdev code of the left button; desktop x 1920 + 300 arrives as surface x 300.
    EXPECT_TRUE(client.wait_for_line("button 272 pressed 300.0 200.0")) << client.output();
    EXPECT_TRUE(client.wait_for_line("motion 340.0 230.0")) << client.output();
    EXPECT_TRUE(client.wait_for_line("button 272 released 380.0 260.0")) << client.output();
    // A tap: the touch recognizer's one-finger press and release.
    post(KOVA_EVENT_MOUSE_MOVED, 1920 + 1000, 700);
    // Without the tablet flag these are plain mouse events.
    post(KOVA_EVENT_LEFT_MOUSE_DOWN, 1920 + 1000, 700);
    post(KOVA_EVENT_LEFT_MOUSE_UP, 1920 + 1000, 700);
    EXPECT_TRUE(client.wait_for_line("button 272 pressed 1000.0 700.0")) << client.output();
    EXPECT_TRUE(client.wait_for_line("button 272 released 1000.0 700.0")) << client.output();
    // Points beyond every monitor land on the nearest edge, not somewhere else.
    post(KOVA_EVENT_MOUSE_MOVED, 1920 + 5000, 100);
    // Either value on the second monitor's right edge is accepted: 1280 or its last pixel 1279.
    EXPECT_TRUE(client.wait_for_line("motion 1280.0 100.0") || client.wait_for_line("motion 1279.0 100.0"))
        << client.output();
}

// Wayland clients count clicks by the time between presses: the click-state-2
// pair that follows a quick second tap would be a third click there.
TEST_F(gnome_input_test, quick_taps_reach_the_client_as_two_clicks) {
    painter client("1920", s_desktop->file("painter-clicks.log"));
    ASSERT_TRUE(client.wait_for_line("painted 1280 800")) << client.output();
    wake_devices(client, 1920 + 10, 10);
    ASSERT_FALSE(HasFatalFailure());
    // Two taps as the pen's or the touch recognizer's events reach the sink, the second followed by its pair.
    for (int click_state : {1, 1, 2}) {
        // Three press and release pairs go out with click states 1, 1 and 2, yet the client must
        // see only two presses at (500, 300).
        post(KOVA_EVENT_LEFT_MOUSE_DOWN, 1920 + 500, 300, false, click_state);
        post(KOVA_EVENT_LEFT_MOUSE_UP, 1920 + 500, 300, false, click_state);
    }
    // Everything before it has reached the client once this press has.
    post(KOVA_EVENT_LEFT_MOUSE_DOWN, 1920 + 900, 600);
    // A press elsewhere serves as a marker: once its release line appears, the pairs before it
    // have been handled.
    post(KOVA_EVENT_LEFT_MOUSE_UP, 1920 + 900, 600);
    ASSERT_TRUE(client.wait_for_line("button 272 released 900.0 600.0")) << client.output();
    size_t presses = 0, releases = 0;
    // The whole log is read, so every matching press line counts, not just the first.
    for (const std::string& line : kova_test::read_lines(s_desktop->file("painter-clicks.log"))) {
        presses += line == "button 272 pressed 500.0 300.0";
        releases += line == "button 272 released 500.0 300.0";
    }
    EXPECT_EQ(presses, 2u) << client.output();
    EXPECT_EQ(releases, 2u) << client.output();
}

TEST_F(gnome_input_test, keys_arrive_as_evdev_codes_and_scroll_as_smooth_axis) {
    painter client("1920", s_desktop->file("painter-keys.log"));
    ASSERT_TRUE(client.wait_for_line("painted 1280 800")) << client.output();
    wake_devices(client, 1920 + 640, 400);
    ASSERT_FALSE(HasFatalFailure());
    // A Mac key code and the evdev code the client must print for it.
    struct key_case {
        uint16_t mac;
        const char* evdev;
    };
    // a, 1, Return, left arrow, F1, Control
    for (const key_case& c : {key_case{0, "30"}, key_case{18, "2"}, key_case{36, "28"}, key_case{123, "105"},
                              key_case{122, "59"}, key_case{59, "29"}}) {
        // Each key is pressed and released before both of its lines are awaited.
        key(c.mac, true);
        key(c.mac, false);
        EXPECT_TRUE(client.wait_for_line(std::string("key ") + c.evdev + " pressed")) << c.mac;
        EXPECT_TRUE(client.wait_for_line(std::string("key ") + c.evdev + " released")) << c.mac;
    }
    // The physical key named by its HID usage wins over the Mac key code: usage 0x14 is Q (evdev 16).
    key(0, true, 0x14);
    key(0, false, 0x14);
    EXPECT_TRUE(client.wait_for_line("key 16 pressed")) << client.output();
    EXPECT_TRUE(client.wait_for_line("key 16 released")) << client.output();
    // The ISO key left of Z has no Mac key code (200): its usage alone names it (evdev 86).
    key(200, true, 0x64);
    key(200, false, 0x64);
    EXPECT_TRUE(client.wait_for_line("key 86 pressed")) << client.output();
    EXPECT_TRUE(client.wait_for_line("key 86 released")) << client.output();
    // Two fingers moved up by three units: content scrolls down by one wheel step.
    kova_event scroll;
    // A continuous scroll in the changed phase with an axis-1 delta of -3, as a two-finger swipe
    // reports it.
    scroll.type = KOVA_EVENT_SCROLL_WHEEL;
    scroll.integer_fields = {{KOVA_FIELD_SCROLL_PHASE, KOVA_PHASE_CHANGED},
                             {KOVA_FIELD_SCROLL_IS_CONTINUOUS, 1},
                             {KOVA_FIELD_SCROLL_DELTA_AXIS_1, -3}};
    m_sink->post(KOVA_EVENT_TAP_HID, scroll);
    // Axis 0 is wl_pointer's vertical axis; the -3 units must arrive as 10.00.
    EXPECT_TRUE(client.wait_for_line("axis 0 10.00")) << client.output();
}

// release_held must send releases for everything still down: the left button, the a key and
// Control.
TEST_F(gnome_input_test, disconnect_releases_what_is_held) {
    painter client("1920", s_desktop->file("painter-release.log"));
    ASSERT_TRUE(client.wait_for_line("painted 1280 800")) << client.output();
    wake_devices(client, 1920 + 200, 300);
    ASSERT_FALSE(HasFatalFailure());
    // Control and a stay pressed; nothing releases them until release_held.
    key(59, true);  // Control
    key(0, true);   // a
    post(KOVA_EVENT_LEFT_MOUSE_DOWN, 1920 + 200, 300);
    ASSERT_TRUE(client.wait_for_line("button 272 pressed 200.0 300.0")) << client.output();
    ASSERT_TRUE(client.wait_for_line("key 30 pressed")) << client.output();
    // Afterwards the releases of the button, a (evdev 30) and Control (evdev 29) all reach the
    // client.
    m_sink->release_held();
    EXPECT_TRUE(client.wait_for_line("button 272 released 200.0 300.0")) << client.output();
    EXPECT_TRUE(client.wait_for_line("key 30 released")) << client.output();
    EXPECT_TRUE(client.wait_for_line("key 29 released")) << client.output();
    // The next event opens a new session (with new devices): input goes on working.
    post(KOVA_EVENT_MOUSE_MOVED, 1920 + 210, 310);
    // Either a motion or a fresh pointer enter line at (210, 310) is accepted, since new devices
    // make the client see the pointer enter again.
    EXPECT_TRUE(kova_test::wait_until(
        [&] { return client.has_line("motion 210.0 310.0") || client.has_line("pointer enter 210.0 310.0"); },
        std::chrono::seconds(10)))
        << client.output();
}

TEST_F(gnome_input_test, mutter_answers_for_device_nodes_it_does_not_read) {
    // A real session bus connection, unlike the null bus the seam tests pass.
    std::unique_ptr<kova_gnome_bus> bus = kova_gnome_bus::open();
    ASSERT_NE(bus, nullptr);
    // A well-formed node that mutter does not read comes back unknown.
    EXPECT_EQ(kova_gnome_query_tablet_mapping(bus.get(), "/dev/input/event999").answer, mapping_state::unknown);
    // Not an object path: never sent.
    EXPECT_EQ(kova_gnome_query_tablet_mapping(bus.get(), "event 999").answer, mapping_state::no_answer);
}

// With a tablet mutter reads, pen points become tablet records on the area
// mutter maps it to, and the remote pointer is left alone; fingers still move it.
TEST_F(gnome_input_test, pen_goes_to_the_tablet_where_mutter_maps_it_and_fingers_to_the_pointer) {
    // Each case gives the mapping mutter answers and the axis values expected for desktop point
    // (2220, 200): mapped, they are offsets 300 of 1280 and 200 of 800; unmapped, the layout is
    // 1920 + 1280 = 3200 points wide and 1080 high, the taller monitor, so x is 2220 of 3200.
    struct {
        const char* name;
        kova_gnome_tablet_mapping mapping;
        int x, y;  // axis values of desktop point (1920 + 300, 200)
    } cases[] = {
        {"mapped to the second monitor", answer(mapping_state::mapped, 1920, 0, 1280, 800),
         kova_uinput_axis_value(300, 1280), kova_uinput_axis_value(200, 800)},
        {"across the whole layout", answer(mapping_state::unmapped), kova_uinput_axis_value(2220, 3200),
         kova_uinput_axis_value(200, 1080)},
    };
    for (const auto& c : cases) {
        // Shared with the pen's factory so the test can read the records the sink writes.
        auto records = std::make_shared<std::vector<input_event>>();
        kova_gnome_pen_seams seams;
        seams.create = [records]() -> std::unique_ptr<kova_pen_device> { return std::make_unique<recorded_pen>(records); };
        seams.mapping = [&](kova_gnome_bus*, const std::string&) { return c.mapping; };
        // Replacing the sink drops the one made in SetUp; each case gets a sink built on its own
        // seams.
        m_sink = kova_event_sink_create_gnome_with(seams);
        // The mapped case has a non-zero width and logs to painter-tablet-1.log, the unmapped case
        // to painter-tablet-2.log.
        const std::string log = s_desktop->file(std::string("painter-tablet-") + (c.mapping.width ? "1" : "2") + ".log");
        painter client("1920", log);
        ASSERT_TRUE(client.wait_for_line("painted 1280 800")) << client.output();
        wake_devices(client, 1920 + 10, 10);
        ASSERT_FALSE(HasFatalFailure());

        // Proximity enter at the starting point precedes the pen events.
        kova_event proximity;
        proximity.type = KOVA_EVENT_TABLET_PROXIMITY;
        proximity.has_location = true;
        proximity.x = 1920 + 300;
        proximity.y = 200;
        proximity.integer_fields.emplace_back(KOVA_FIELD_PROXIMITY_ENTER, 1);
        m_sink->post(KOVA_EVENT_TAP_HID, proximity);
        post(KOVA_EVENT_MOUSE_MOVED, 1920 + 300, 200, true);
        post(KOVA_EVENT_LEFT_MOUSE_DOWN, 1920 + 300, 200, true);
        post(KOVA_EVENT_LEFT_MOUSE_DRAGGED, 1920 + 340, 230, true);
        post(KOVA_EVENT_LEFT_MOUSE_UP, 1920 + 340, 230, true);
        // The frame in which the pen tool comes in and the frame in which it touches must both
        // hold the starting x.
        EXPECT_EQ(value_at(*records, BTN_TOOL_PEN, 1, ABS_X), c.x) << c.name;
        EXPECT_EQ(value_at(*records, BTN_TOUCH, 1, ABS_X), c.x) << c.name;
        EXPECT_EQ(value_at(*records, BTN_TOUCH, 1, ABS_Y), c.y) << c.name;
        // The 0.5 pressure that post() adds to tablet events.
        EXPECT_EQ(value_at(*records, BTN_TOUCH, 1, ABS_PRESSURE), kova_uinput_contact_pressure(0.5)) << c.name;
        // The lift happens at 1920 + 340, right of the touch point, so its x value is larger.
        EXPECT_GT(value_at(*records, BTN_TOUCH, 0, ABS_X), c.x) << c.name << ": lifted further right";

        // A finger's tap (no tablet point) drives the pointer: the first button the client sees is its.
        post(KOVA_EVENT_MOUSE_MOVED, 1920 + 1000, 700);
        // Plain mouse events go to the pointer.
        post(KOVA_EVENT_LEFT_MOUSE_DOWN, 1920 + 1000, 700);
        post(KOVA_EVENT_LEFT_MOUSE_UP, 1920 + 1000, 700);
        ASSERT_TRUE(client.wait_for_line("button 272 released 1000.0 700.0")) << client.output();
        // The first button line decides: had the pen's touch gone through the pointer, a press at
        // (300, 200) would precede this one.
        std::string first_button;
        for (const auto& line : kova_test::read_lines(log))
            if (first_button.empty() && line.rfind("button ", 0) == 0) first_button = line;
        EXPECT_EQ(first_button, "button 272 pressed 1000.0 700.0") << c.name << ": the pen pressed the pointer";

        // The device leaving takes the pen out of proximity.
        records->clear();
        // Clearing first leaves only what release_held writes.
        m_sink->release_held();
        // The leaving frame writes no x position, so value_at finds no axis value before it and
        // yields -1.
        EXPECT_EQ(value_at(*records, BTN_TOOL_PEN, 0, ABS_X), -1) << c.name << ": leaving writes no position";
        bool left = false;
        // The pen tool must still go out of proximity.
        for (const input_event& e : *records) left |= e.type == EV_KEY && e.code == BTN_TOOL_PEN && e.value == 0;
        EXPECT_TRUE(left) << c.name;
        // Each case's sink is destroyed before the next case builds its own.
        m_sink.reset();
    }
}

}  // namespace
