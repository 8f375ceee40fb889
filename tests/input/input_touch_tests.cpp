// The touch gesture recognizer: one-finger emulation, gesture voting, the
// three gestures with their phases, and their end.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "input_test_support.h"

using namespace kova_input_test;

namespace {

// Short names for the event types, so expected sequences read as plain lists.
constexpr int kDown = KOVA_EVENT_LEFT_MOUSE_DOWN;
constexpr int kUp = KOVA_EVENT_LEFT_MOUSE_UP;
constexpr int kMoved = KOVA_EVENT_MOUSE_MOVED;
constexpr int kDragged = KOVA_EVENT_LEFT_MOUSE_DRAGGED;
constexpr int kScroll = KOVA_EVENT_SCROLL_WHEEL;
constexpr int kGesture = KOVA_EVENT_GESTURE;
constexpr double kPi = 3.141592653589793;

// Two touching fingers, ids 1 and 2.
std::vector<finger> pair_at(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2) {
    return {{1, 1, x1, y1}, {1, 2, x2, y2}};
}

// Finger 2 at `degrees` around finger 1 at (5000, 5000), 1000 points away.
std::vector<finger> turned(double degrees) {
    // Coordinates are rounded to whole points, so the real angle between the fingers can differ
    // from `degrees` by a fraction of a degree.
    const double radians = degrees * kPi / 180.0;
    return pair_at(5000, 5000, static_cast<uint16_t>(std::lround(5000 + 1000 * std::cos(radians))),
                   static_cast<uint16_t>(std::lround(5000 + 1000 * std::sin(radians))));
}

class TouchTest : public ::testing::Test {
protected:
    // Each call is one touch record through the recognizer, in the order the test sends them.
    void send(std::vector<finger> fingers) {
        __KOVA_DATA_TOUCH_EVENT event = touch(std::move(fingers));
        kova_server_core_hid_manager_set_touch_input(m_client, &event);
    }

    void one_finger(uint8_t state, uint16_t x, uint16_t y) { send({{state, 1, x, y}}); }

    // Five sampled records, then the sixth that starts mouse emulation.
    void enter_single_mode(uint16_t x, uint16_t y) {
        for (int i = 0; i < 6; ++i) one_finger(1, x, y);
    }

    // First sample, then six records moved down by 30 points: a scroll begins.
    void start_scroll() {
        // The fingers are 1000 points apart on one line and move together, so distance and angle
        // stay fixed and only the scroll test can vote.
        send(pair_at(1000, 1000, 2000, 1000));
        for (int i = 0; i < 6; ++i) send(pair_at(1000, 1030, 2000, 1030));
        ASSERT_EQ(m_client->m_multi_touch_mode, MULTI_TOUCH_MODE_SCROLL);
    }

    // First sample at distance 100, six records spread to 120: a magnify begins.
    void start_magnify() {
        send(pair_at(1000, 1000, 1100, 1000));
        for (int i = 0; i < 6; ++i) send(pair_at(1000, 1000, 1120, 1000));
        ASSERT_EQ(m_client->m_multi_touch_mode, MULTI_TOUCH_MODE_MAGNIFY);
    }

    // Six records each turned 2 degrees further: a rotation begins at 12 degrees.
    void start_rotation() {
        send(turned(0));
        for (int step = 1; step <= 6; ++step) send(turned(2.0 * step));
        ASSERT_EQ(m_client->m_multi_touch_mode, MULTI_TOUCH_MODE_ROTATION);
    }

    // Asks the classifier which gesture this one record votes for, measured against the stored
    // first sample.
    int classify(std::vector<finger> fingers) {
        __KOVA_DATA_TOUCH_EVENT event = touch(std::move(fingers));
        return get_multi_touch_mode(m_client, &event);
    }

    // Returns the events and clears them, so each step of a test sees only its own output.
    std::vector<kova_event> take() {
        std::vector<kova_event> events = m_recording.events();
        m_recording.clear();
        return events;
    }

    recording_scope m_recording;
    kova_hid_client m_client = make_client();
};

// Scroll events keep their phase in the scroll-phase field and gestures in the gesture-phase
// field, so the field is chosen by type.
int64_t phase_of(const kova_event& event) {
    return event.type == kScroll ? event.integer_field(KOVA_FIELD_SCROLL_PHASE)
                                 : event.integer_field(KOVA_FIELD_GESTURE_PHASE);
}

std::vector<int64_t> phases(const std::vector<kova_event>& events) {
    std::vector<int64_t> result;
    for (const kova_event& event : events) result.push_back(phase_of(event));
    return result;
}

}  // namespace

// The first five one-finger records are only sampled. The sixth posts a move and a press at the
// finger position as plain mouse events, with no tablet fields and no doubles.
TEST_F(TouchTest, SixthOneFingerRecordStartsMouseEmulation) {
    for (int i = 0; i < 5; ++i) {
        one_finger(1, 300, 400);
        EXPECT_TRUE(m_recording.events().empty()) << "record " << i + 1;
    }
    one_finger(1, 300, 400);
    std::vector<kova_event> events = m_recording.events();
    ASSERT_EQ(m_recording.types(), (std::vector<int>{kMoved, kDown}));
    const std::vector<std::pair<int, int64_t>> plain = {
        {KOVA_FIELD_MOUSE_EVENT_NUMBER, 0}, {KOVA_FIELD_MOUSE_BUTTON_NUMBER, 0}, {KOVA_FIELD_MOUSE_CLICK_STATE, 1}};
    EXPECT_EQ(events[1].integer_fields, plain);
    EXPECT_TRUE(events[1].double_fields.empty());
    EXPECT_EQ(events[1].x, 300.0);
    EXPECT_EQ(events[1].y, 400.0);
}

// A touch lifted after two records posts nothing on its own. The lift ending the second quick
// touch posts one down/up click and returns to detection.
TEST_F(TouchTest, SecondQuickTapClicksOnItsLift) {
    for (uint8_t state : {1, 1, 0, 1, 1}) one_finger(state, 300, 400);
    EXPECT_TRUE(m_recording.events().empty());
    one_finger(0, 300, 400);
    EXPECT_EQ(m_recording.types(), (std::vector<int>{kDown, kUp}));
    EXPECT_EQ(m_client->m_touch_mode, TOUCH_MODE_DETECT);
}

// With a release stamped just now, the same taps post two clicks, and the second click carries
// click state 2.
TEST_F(TouchTest, SecondQuickTapAfterARecentReleaseDoubleClicks) {
    m_client->m_touch_last_up_time = boost::posix_time::microsec_clock::local_time();
    for (uint8_t state : {1, 1, 0, 1, 1, 0}) one_finger(state, 300, 400);
    std::vector<kova_event> events = m_recording.events();
    ASSERT_EQ(m_recording.types(), (std::vector<int>{kDown, kUp, kDown, kUp}));
    EXPECT_EQ(events[2].integer_field(KOVA_FIELD_MOUSE_CLICK_STATE), 2);
    EXPECT_EQ(events[3].integer_field(KOVA_FIELD_MOUSE_CLICK_STATE), 2);
}

// During mouse emulation only contact 1 is followed. Contact 1 drags to its new position and the
// second finger is ignored. Lifting contact 1 posts the up and returns to detection while contact
// 2 is still down.
TEST_F(TouchTest, SecondFingerIsIgnoredDuringOneFingerEmulation) {
    enter_single_mode(100, 100);
    m_recording.clear();
    send({{1, 1, 120, 130}, {1, 2, 900, 900}});
    std::vector<kova_event> events = take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, kDragged);
    EXPECT_EQ(events[0].x, 120.0);
    EXPECT_EQ(events[0].y, 130.0);
    send({{0, 1, 125, 135}, {1, 2, 900, 900}});
    EXPECT_EQ(m_recording.types(), (std::vector<int>{kUp}));
    EXPECT_EQ(m_client->m_touch_mode, TOUCH_MODE_DETECT);
}

// The first two-finger record switches to multi-touch mode and stores the sample later records are
// measured against. It posts nothing.
TEST_F(TouchTest, FirstTwoFingerRecordOnlyStoresTheFirstSample) {
    send(pair_at(1000, 1000, 2000, 1000));
    EXPECT_TRUE(m_recording.events().empty());
    EXPECT_EQ(m_client->m_touch_mode, TOUCH_MODE_MULTI);
    EXPECT_EQ(m_client->m_multi_sampling_count, 1);
    EXPECT_EQ(m_client->m_multi_first_x2, 2000.0f);
}

// The began event is continuous, with zero deltas and no location. A further 30-point move gives a
// delta of 2 on axis 1, that is 30 / 15. Records with one finger lifted post nothing. The record
// lifting both fingers posts one ended event and returns to detection.
TEST_F(TouchTest, ScrollBeginsChangesByAFifteenthAndEndsOnTheSecondLift) {
    start_scroll();
    std::vector<kova_event> began = take();
    ASSERT_EQ(began.size(), 1u);
    const std::vector<std::pair<int, int64_t>> began_fields = {
        {KOVA_FIELD_SCROLL_IS_CONTINUOUS, 1}, {KOVA_FIELD_SCROLL_PHASE, KOVA_PHASE_BEGAN},
        {KOVA_FIELD_SCROLL_MOMENTUM_PHASE, 0}, {KOVA_FIELD_SCROLL_DELTA_AXIS_1, 0}, {KOVA_FIELD_SCROLL_DELTA_AXIS_2, 0}};
    EXPECT_EQ(began[0].type, kScroll);
    EXPECT_EQ(began[0].integer_fields, began_fields);
    EXPECT_FALSE(began[0].has_location);

    send(pair_at(1000, 1060, 2000, 1060));
    std::vector<kova_event> changed = take();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].integer_field(KOVA_FIELD_SCROLL_PHASE), KOVA_PHASE_CHANGED);
    EXPECT_EQ(changed[0].integer_field(KOVA_FIELD_SCROLL_DELTA_AXIS_1), 2);
    EXPECT_EQ(changed[0].integer_field(KOVA_FIELD_SCROLL_DELTA_AXIS_2), 0);

    send({{0, 1, 1000, 1060}, {1, 2, 2000, 1060}});
    send({{0, 1, 1000, 1060}, {1, 2, 2000, 1090}});
    EXPECT_TRUE(take().empty()) << "records with a lifted finger scroll nothing";
    send({{0, 1, 1000, 1060}, {0, 2, 2000, 1090}});
    std::vector<kova_event> ended = take();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].integer_field(KOVA_FIELD_SCROLL_PHASE), KOVA_PHASE_ENDED);
    EXPECT_EQ(m_client->m_touch_mode, TOUCH_MODE_DETECT);
}

// The began event has value 0, an x of 1000 and no flags. A spread from 120 to 145 posts 0.1, and
// the same 25-point spread to 1170 with one finger lifted posts 0.1 again. Unlike scroll, magnify
// keeps posting changes while one finger is lifted. The record lifting both posts a last change
// and then ended.
TEST_F(TouchTest, MagnifyPostsEveryRecordUntilBothFingersLift) {
    start_magnify();
    std::vector<kova_event> began = take();
    ASSERT_EQ(began.size(), 1u);
    EXPECT_EQ(began[0].type, kGesture);
    const std::vector<std::pair<int, int64_t>> fields = {{KOVA_FIELD_GESTURE_KIND, KOVA_GESTURE_KIND_MAGNIFY},
                                                         {KOVA_FIELD_GESTURE_PHASE, KOVA_PHASE_BEGAN}};
    EXPECT_EQ(began[0].integer_fields, fields);
    EXPECT_EQ(began[0].double_field(KOVA_FIELD_GESTURE_VALUE), 0.0);
    EXPECT_EQ(began[0].x, 1000.0);
    EXPECT_EQ(began[0].flags, 0u);

    send(pair_at(1000, 1000, 1145, 1000));
    std::vector<kova_event> changed = take();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(phase_of(changed[0]), KOVA_PHASE_CHANGED);
    EXPECT_FLOAT_EQ(static_cast<float>(changed[0].double_field(KOVA_FIELD_GESTURE_VALUE)), 0.1f);

    send({{0, 1, 1000, 1000}, {1, 2, 1145, 1000}});
    send({{0, 1, 1000, 1000}, {1, 2, 1170, 1000}});
    std::vector<kova_event> between = take();
    EXPECT_EQ(phases(between), (std::vector<int64_t>{KOVA_PHASE_CHANGED, KOVA_PHASE_CHANGED}));
    EXPECT_FLOAT_EQ(static_cast<float>(between[1].double_field(KOVA_FIELD_GESTURE_VALUE)), 0.1f);
    send({{0, 1, 1000, 1000}, {0, 2, 1170, 1000}});
    EXPECT_EQ(phases(take()), (std::vector<int64_t>{KOVA_PHASE_CHANGED, KOVA_PHASE_ENDED}));
    EXPECT_EQ(m_client->m_touch_mode, TOUCH_MODE_DETECT);
}

// A contact at (0, 0) still posts a change, but with value 0, and the stored distance or angle
// keeps its earlier value. Magnify and rotation behave alike here.
TEST_F(TouchTest, ContactAtNormalizedOriginFreezesMagnifyAndRotation) {
    start_magnify();
    take();
    send(pair_at(0, 0, 1145, 1000));
    std::vector<kova_event> events = take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].double_field(KOVA_FIELD_GESTURE_VALUE), 0.0);
    EXPECT_EQ(m_client->m_last_distance, 120.0f) << "the distance is not updated";

    m_client = make_client();
    start_rotation();
    take();
    const float angle = m_client->m_last_angle;
    send(pair_at(5000, 5000, 0, 0));
    events = take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].double_field(KOVA_FIELD_GESTURE_VALUE), 0.0);
    EXPECT_EQ(m_client->m_last_angle, angle);
}

// The began event has value 0, is flagged non-coalesced, and takes the fingers' midpoint at 12
// degrees as its centre. A turn from 12 to 14 degrees posts about -2.4, that is -1.2 per degree.
// The 0.3-degree step is expected near 0, and turning back 2 degrees posts about +2.4. The centre
// never moves.
TEST_F(TouchTest, RotationBeginsAtZeroThenPostsScaledTurns) {
    start_rotation();
    std::vector<kova_event> began = take();
    ASSERT_EQ(began.size(), 1u);
    EXPECT_EQ(began[0].integer_field(KOVA_FIELD_GESTURE_KIND), KOVA_GESTURE_KIND_ROTATE);
    EXPECT_EQ(phase_of(began[0]), KOVA_PHASE_BEGAN);
    EXPECT_EQ(began[0].double_field(KOVA_FIELD_GESTURE_VALUE), 0.0);
    EXPECT_EQ(began[0].flags, KOVA_EVENT_FLAG_NON_COALESCED);
    const double centre_x = began[0].x, centre_y = began[0].y;
    EXPECT_NEAR(centre_x, 5000 + 500 * std::cos(12 * kPi / 180), 1.0);

    struct {
        double degrees;
        double value;
    } turns[] = {{14.0, -2.4}, {14.3, 0.0}, {12.3, 2.4}};
    for (const auto& turn : turns) {
        send(turned(turn.degrees));
        std::vector<kova_event> events = take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(phase_of(events[0]), KOVA_PHASE_CHANGED);
        EXPECT_NEAR(events[0].double_field(KOVA_FIELD_GESTURE_VALUE), turn.value, 0.15) << turn.degrees;
        EXPECT_EQ(events[0].x, centre_x) << "the centre stays where the rotation began";
        EXPECT_EQ(events[0].y, centre_y);
    }
}

TEST_F(TouchTest, AngleIsNotWrappedAcrossTheBackwardDirection) {
    start_rotation();
    send(pair_at(5000, 5000, 4000, 5009));  // about +179.5 degrees
    take();
    send(pair_at(5000, 5000, 4000, 4991));  // about -179.5 degrees
    std::vector<kova_event> events = take();
    ASSERT_EQ(events.size(), 1u);
    const double value = events[0].double_field(KOVA_FIELD_GESTURE_VALUE);
    EXPECT_GT(value, 425.0);
    EXPECT_LT(value, 432.0);
}

// Rotation is tested first: a turn of about one degree wins even though its spread to 120 alone
// would be magnify. A spread from 100 to 120 is magnify but 110 is not. A joint move of 30 points
// is scroll but 20 is not. Because angles are not wrapped, 179.48 to about -179.48 counts as a
// 359-degree turn.
TEST_F(TouchTest, ClassificationTestsRotationThenMagnifyThenScroll) {
    send(pair_at(1000, 1000, 1100, 1000));  // first sample: distance 100, angle 0
    struct {
        const char* name;
        std::vector<finger> fingers;
        int mode;
    } cases[] = {
        {"turn of a degree with a spread", pair_at(1000, 1000, 1120, 1002), MULTI_TOUCH_MODE_ROTATION},
        {"spread 100 to 120", pair_at(1000, 1000, 1120, 1000), MULTI_TOUCH_MODE_MAGNIFY},
        {"moved 30 points together", pair_at(1000, 1030, 1100, 1030), MULTI_TOUCH_MODE_SCROLL},
        {"moved 20 points together", pair_at(1000, 1020, 1100, 1020), MULTI_TOUCH_MODE_NONE},
        {"spread 100 to 110 only", pair_at(1000, 1000, 1110, 1000), MULTI_TOUCH_MODE_NONE},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(c.fingers), c.mode) << c.name;

    // The previous angle near +180, this record near -180: a turn of 359 degrees.
    m_client->m_last_angle = 179.48f;
    EXPECT_EQ(classify(pair_at(5000, 5000, 4000, 4991)), MULTI_TOUCH_MODE_ROTATION);
}

// A sample count of 9 with no gesture at six votes makes the next record decide by majority. A
// scroll-rotation tie goes to scroll and a rotation-magnify tie goes to rotation. The ids of that
// deciding record, 7 and 9, are stored, and the chosen gesture posts its began event.
TEST_F(TouchTest, NineSamplesWithoutSixVotesChooseByMajority) {
    struct {
        int scroll, rotation, magnify;
        __MULTI_TOUCH_MODE chosen;
        int event_type;
    } cases[] = {
        {3, 3, 2, MULTI_TOUCH_MODE_SCROLL, kScroll},
        {0, 4, 4, MULTI_TOUCH_MODE_ROTATION, kGesture},
        {2, 3, 3, MULTI_TOUCH_MODE_ROTATION, kGesture},
        {2, 2, 4, MULTI_TOUCH_MODE_MAGNIFY, kGesture},
    };
    for (const auto& c : cases) {
        // A fresh client per case, so votes and the chosen mode do not carry over.
        m_client = make_client();
        send(pair_at(1000, 1000, 2000, 1000));
        m_client->m_multi_sampling_count = 9;
        m_client->m_scroll_votes = c.scroll;
        m_client->m_rotation_votes = c.rotation;
        m_client->m_magnify_votes = c.magnify;
        m_recording.clear();
        send({{1, 7, 1000, 1000}, {1, 9, 2000, 1000}});
        EXPECT_EQ(m_client->m_multi_touch_mode, c.chosen) << c.scroll << "/" << c.rotation << "/" << c.magnify;
        EXPECT_EQ(m_client->m_contact_id_1, 7);
        EXPECT_EQ(m_client->m_contact_id_2, 9);
        std::vector<kova_event> events = take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, c.event_type);
        EXPECT_EQ(phase_of(events[0]), KOVA_PHASE_BEGAN);
    }
}

TEST_F(TouchTest, InvalidRecordWhileChoosingReturnsToDetection) {
    send(pair_at(1000, 1000, 2000, 1000));
    // A contact state of 6 is neither lifted nor touching. While a gesture is being chosen, it
    // returns the client to detection with no samples and posts nothing.
    send({{1, 1, 1000, 1000}, {6, 2, 2000, 1000}});
    EXPECT_EQ(m_client->m_touch_mode, TOUCH_MODE_DETECT);
    EXPECT_EQ(m_client->m_multi_sampling_count, 0);
    EXPECT_TRUE(m_recording.events().empty());
}

// Disconnecting during scroll, magnify or rotation posts one ended event of that gesture's type
// and resets both modes. During one-finger emulation it posts an up at the last finger position.
TEST_F(TouchTest, DisconnectEndsAnOpenGestureOrPress) {
    struct {
        const char* name;
        std::function<void()> start;
        int type;
    } cases[] = {
        {"scroll", [this] { start_scroll(); }, kScroll},
        {"magnify", [this] { start_magnify(); }, kGesture},
        {"rotation", [this] { start_rotation(); }, kGesture},
    };
    for (const auto& c : cases) {
        m_client = make_client();
        c.start();
        take();
        kova_server_core_hid_manager_client_disconnected(m_client);
        std::vector<kova_event> events = take();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].type, c.type) << c.name;
        EXPECT_EQ(phase_of(events[0]), KOVA_PHASE_ENDED) << c.name;
        EXPECT_EQ(m_client->m_touch_mode, TOUCH_MODE_DETECT) << c.name;
        EXPECT_EQ(m_client->m_multi_touch_mode, MULTI_TOUCH_MODE_NONE) << c.name;
    }

    m_client = make_client();
    enter_single_mode(100, 200);
    take();
    kova_server_core_hid_manager_client_disconnected(m_client);
    std::vector<kova_event> events = take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, kUp);
    EXPECT_EQ(events[0].x, 100.0);
    EXPECT_EQ(events[0].y, 200.0);
}
