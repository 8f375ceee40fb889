// The pen state machine, the double-click rule and the events they compose.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "input_test_support.h"

using namespace kova_input_test;

namespace {

// Short names for the event types, so expected sequences read as plain lists.
constexpr int kDown = KOVA_EVENT_LEFT_MOUSE_DOWN;
constexpr int kUp = KOVA_EVENT_LEFT_MOUSE_UP;
constexpr int kMoved = KOVA_EVENT_MOUSE_MOVED;
constexpr int kDragged = KOVA_EVENT_LEFT_MOUSE_DRAGGED;
constexpr int kProximity = KOVA_EVENT_TABLET_PROXIMITY;

class StylusTest : public ::testing::Test {
protected:
    // Each call is one record through the pen state machine. attr 1 is used for a pen in contact
    // and 0 for a release. The default pressure of 2048 is non-zero, so contact moves post drags.
    void pen(uint8_t attr, uint16_t x, uint16_t y, uint16_t pressure = 2048, int16_t tilt_x = 0, int16_t tilt_y = 0) {
        __KOVA_STYLUS_EVENT event = stylus(attr, x, y, pressure, tilt_x, tilt_y);
        kova_server_core_hid_manager_set_stylus_input(m_client, &event);
    }

    // Proximity events are skipped, leaving the click state of each mouse event in posting order.
    std::vector<int64_t> click_states() const {
        std::vector<int64_t> states;
        for (const kova_event& event : m_recording.events())
            if (event.type != kProximity) states.push_back(event.integer_field(KOVA_FIELD_MOUSE_CLICK_STATE));
        return states;
    }

    // Declared before m_client, so the recording sink is installed before the client is made.
    recording_scope m_recording;
    kova_hid_client m_client = make_client();
};

}  // namespace

// The first contact posts proximity-enter, a move and a press, and records the anchor. A later
// contact record is a drag. The release posts the up at the release position and then
// proximity-leave. It clears pressed, moved and the anchor, and stamps the release time that the
// double-click rule reads.
TEST_F(StylusTest, ContactDragReleaseFollowsTheStateMachine) {
    pen(1, 100, 200);
    EXPECT_EQ(m_recording.types(), (std::vector<int>{kProximity, kMoved, kDown}));
    EXPECT_EQ(m_client->m_stylus_pressed, 1);
    EXPECT_EQ(m_client->m_stylus_anchor_x, 100.0f);
    m_recording.clear();

    pen(1, 150, 250);
    EXPECT_EQ(m_recording.types(), (std::vector<int>{kDragged}));
    m_recording.clear();

    pen(0, 160, 260);
    EXPECT_EQ(m_recording.types(), (std::vector<int>{kUp, kProximity}));
    std::vector<kova_event> events = m_recording.events();
    EXPECT_EQ(events[1].integer_field(KOVA_FIELD_PROXIMITY_ENTER), 0);
    EXPECT_EQ(events[0].x, 160.0);
    EXPECT_EQ(m_client->m_stylus_pressed, 0);
    EXPECT_EQ(m_client->m_stylus_moved, 0);
    EXPECT_EQ(m_client->m_stylus_anchor_x, 0.0f);
    EXPECT_EQ(m_client->m_stylus_anchor_y, 0.0f);
    EXPECT_FALSE(m_client->m_stylus_last_up_time.is_not_a_date_time());
}

// The press must carry its integer fields in exactly this order. Pressure 4095 becomes 1.0 in both
// pressure fields, and tilt 4500 becomes 0.5 and -0.5. The move posted before the press repeats
// the same integer fields, including click state and buttons.
TEST_F(StylusTest, TabletPointEventCarriesEveryFieldInOrder) {
    pen(1, 1000, 2000, 4095, 4500, 4500);
    std::vector<kova_event> events = m_recording.events();
    ASSERT_EQ(events.size(), 3u);
    const kova_event& down = events[2];
    EXPECT_EQ(down.type, kDown);
    EXPECT_TRUE(down.has_location);
    EXPECT_EQ(down.x, 1000.0);
    EXPECT_EQ(down.y, 2000.0);
    EXPECT_EQ(down.source_state, KOVA_EVENT_SOURCE_NONE);
    const std::vector<std::pair<int, int64_t>> integers = {
        {KOVA_FIELD_MOUSE_SUBTYPE, 1},       {KOVA_FIELD_MOUSE_EVENT_NUMBER, 0}, {KOVA_FIELD_MOUSE_CLICK_STATE, 1},
        {KOVA_FIELD_MOUSE_BUTTON_NUMBER, 0}, {KOVA_FIELD_TABLET_DEVICE_ID, 0},   {KOVA_FIELD_TABLET_POINT_X, 1000},
        {KOVA_FIELD_TABLET_POINT_Y, 2000},   {KOVA_FIELD_TABLET_POINT_Z, 0},     {KOVA_FIELD_TABLET_POINT_BUTTONS, 1},
        {KOVA_FIELD_TABLET_VENDOR_1, 0},     {KOVA_FIELD_TABLET_VENDOR_2, 0},    {KOVA_FIELD_TABLET_VENDOR_3, 0},
    };
    EXPECT_EQ(down.integer_fields, integers);
    const std::vector<std::pair<int, double>> doubles = {
        {KOVA_FIELD_MOUSE_PRESSURE, 1.0}, {KOVA_FIELD_TABLET_PRESSURE, 1.0},  {KOVA_FIELD_TABLET_TILT_X, 0.5},
        {KOVA_FIELD_TABLET_TILT_Y, -0.5}, {KOVA_FIELD_TABLET_ROTATION, 0.0}, {KOVA_FIELD_TABLET_TANGENTIAL_PRESSURE, 0.0},
    };
    EXPECT_EQ(down.double_fields, doubles);
    EXPECT_EQ(events[1].integer_fields, integers) << "the move before the press carries the same fields";
}

// Fields are compared as raw numbers and values, in order. The event carries the contact position
// and no double fields.
TEST_F(StylusTest, ProximityEventCarriesThePenIdentityInOrder) {
    pen(1, 10, 20);
    const kova_event proximity = m_recording.events().at(0);
    EXPECT_EQ(proximity.type, kProximity);
    EXPECT_EQ(proximity.x, 10.0);
    EXPECT_EQ(proximity.y, 20.0);
    const std::vector<std::pair<int, int64_t>> fields = {
        {31, 0}, {28, 6512}, {29, 6513}, {30, 0}, {32, 1}, {33, 0}, {34, 578843249}, {35, 4582773633348209},
        {36, 6087}, {37, 1}, {38, 1},
    };
    EXPECT_EQ(proximity.integer_fields, fields);
    EXPECT_TRUE(proximity.double_fields.empty());
}

// A contact record with zero pressure posts no drag but keeps the pen pressed. A zero-pressure
// release still posts up and proximity-leave.
TEST_F(StylusTest, ZeroPressureDragPostsNothingButStaysPressed) {
    pen(1, 100, 100);
    m_recording.clear();
    pen(1, 120, 120, 0);
    EXPECT_TRUE(m_recording.events().empty());
    EXPECT_EQ(m_client->m_stylus_pressed, 1);
    pen(0, 130, 130, 0);
    EXPECT_EQ(m_recording.types(), (std::vector<int>{kUp, kProximity}));
}

// A release with no contact before it is a lone release: proximity-enter, down, up,
// proximity-leave. If the previous release is recent enough, a further down/up pair with click
// state 2 follows as plain mouse events at the release position. These cases place the limit
// between 400 ms and 500 ms.
TEST_F(StylusTest, DoubleClickComesOnlyForALoneReleaseWithinTheLimit) {
    using boost::posix_time::microseconds;
    using boost::posix_time::microsec_clock;
    const std::vector<int> lone = {kProximity, kDown, kUp, kProximity};
    const std::vector<int> lone_double = {kProximity, kDown, kUp, kProximity, kDown, kUp};
    struct {
        const char* name;
        int64_t previous_release_us_ago;  // -1: never released
        std::vector<int> types;
    } cases[] = {
        {"first release ever", -1, lone},
        {"just now", 0, lone_double},
        {"400 ms ago", 400000, lone_double},
        {"500 ms ago", 500000, lone},
        {"two seconds ago", 2000000, lone},
    };
    for (const auto& c : cases) {
        // A new client per case, so a release time set in one case cannot reach the next.
        m_client = make_client();
        m_recording.clear();
        // Setting the stored time directly puts an earlier release that many microseconds before
        // this one.
        if (c.previous_release_us_ago >= 0)
            m_client->m_stylus_last_up_time = microsec_clock::local_time() - microseconds(c.previous_release_us_ago);
        pen(0, 300, 400);
        EXPECT_EQ(m_recording.types(), c.types) << c.name;
        if (c.types.size() == lone_double.size()) {
            std::vector<kova_event> events = m_recording.events();
            // Indices 4 and 5 are the extra down and up that follow the four lone-release events.
            for (size_t i = 4; i < 6; ++i) {
                EXPECT_EQ(events[i].integer_field(KOVA_FIELD_MOUSE_CLICK_STATE), 2) << c.name;
                EXPECT_FALSE(events[i].has_integer_field(KOVA_FIELD_MOUSE_SUBTYPE)) << "plain mouse event";
                EXPECT_EQ(events[i].x, 300.0);
                EXPECT_EQ(events[i].y, 400.0);
            }
        }
    }
}

// The first lone release stamps the release time. The second, right after it, yields 1, 1 for its
// own down/up and 2, 2 for the double click.
TEST_F(StylusTest, TwoLoneReleasesInARowDoubleClick) {
    pen(0, 300, 400);
    pen(0, 300, 400);
    EXPECT_EQ(click_states(), (std::vector<int64_t>{1, 1, 1, 1, 2, 2}));
}

// Each tap posts five events, three on contact and two on release, all with click state 1. A
// release that ends a contact never adds a double click.
TEST_F(StylusTest, QuickTapsNeverDoubleClick) {
    for (int tap = 0; tap < 3; ++tap) {
        pen(1, 500, 500);
        pen(0, 500, 500);
    }
    for (int64_t state : click_states()) EXPECT_EQ(state, 1);
    EXPECT_EQ(m_recording.events().size(), 3u * 5u);
}

// Disconnecting mid-contact releases the pen at the last drag position as a tablet-point up, then
// sends proximity-leave. The sink is asked once to release held input. The pen state is reset, so
// the next contact posts the full enter sequence.
TEST_F(StylusTest, DisconnectWhilePressedReleasesAtTheLastPosition) {
    pen(1, 100, 100);
    pen(1, 180, 190);
    m_recording.clear();
    kova_server_core_hid_manager_client_disconnected(m_client);
    std::vector<kova_event> events = m_recording.events();
    ASSERT_EQ(m_recording.types(), (std::vector<int>{kUp, kProximity}));
    EXPECT_EQ(events[0].x, 180.0);
    EXPECT_EQ(events[0].y, 190.0);
    EXPECT_EQ(events[0].integer_field(KOVA_FIELD_MOUSE_SUBTYPE), KOVA_MOUSE_SUBTYPE_TABLET_POINT);
    EXPECT_EQ(events[1].integer_field(KOVA_FIELD_PROXIMITY_ENTER), 0);
    EXPECT_EQ(m_recording.sink().release_held_count(), 1u);

    // The next contact starts afresh.
    m_recording.clear();
    pen(1, 50, 50);
    EXPECT_EQ(m_recording.types(), (std::vector<int>{kProximity, kMoved, kDown}));
}

// With no open contact, no event is posted, but the sink is still asked to release held input.
TEST_F(StylusTest, DisconnectWhenIdlePostsNothing) {
    pen(1, 100, 100);
    pen(0, 100, 100);
    m_recording.clear();
    kova_server_core_hid_manager_client_disconnected(m_client);
    EXPECT_TRUE(m_recording.events().empty());
    EXPECT_EQ(m_recording.sink().release_held_count(), 1u);
}

// On the virtual platform, once the sink is cleared, get creates a sink named "recording" and
// installs it, so peek returns that same object. The sink is cleared again at the end so later
// tests start without it.
TEST(EventSink, VirtualPlatformRecords) {
    kova_test::scoped_env platform("KOVA_PLATFORM", "virtual");
    kova_event_sink_set(nullptr);
    EXPECT_EQ(kova_event_sink_peek(), nullptr);
    std::shared_ptr<kova_event_sink> sink = kova_event_sink_get();
    ASSERT_TRUE(sink);
    EXPECT_STREQ(sink->name(), "recording");
    EXPECT_EQ(kova_event_sink_peek(), sink);
    kova_event_sink_set(nullptr);
}
