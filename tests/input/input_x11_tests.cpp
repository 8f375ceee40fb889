// The X11 sink under a private Xvfb with two monitors: pen, touch and key
// records through the input entry points arrive at a watching X client as
// pointer, button and key events at the right root coordinates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "input_test_support.h"
#include "xvfb_support.h"

// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

using namespace kova_input_test;

namespace {

constexpr int kWidth = 2304;
constexpr int kHeight = 768;

struct seen {
    int type;
    int x, y;  // root coordinates (pointer events)
    unsigned button;
    KeySym keysym;
    Time time;  // server time of pointer and key events
};

// A window over the whole screen that records the pointer, button and key
// events it receives.
class watcher {
public:
    watcher() : m_display(XOpenDisplay(nullptr)) {
        if (!m_display) return;
        XSetWindowAttributes attributes = {};
        attributes.override_redirect = True;
        attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                                KeyReleaseMask | StructureNotifyMask;
        m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(m_display, m_window);
        XEvent event;
        do XWindowEvent(m_display, m_window, StructureNotifyMask, &event);
        while (event.type != MapNotify);
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }

    ~watcher() {
        if (m_display) XCloseDisplay(m_display);
    }

    bool ok() const { return m_display != nullptr; }

    // Collects events until `done` holds for what was seen so far, or two seconds pass.
    std::vector<seen> collect(const std::function<bool(const std::vector<seen>&)>& done) {
        kova_test::wait_until(
            [&] {
                drain();
                return done(m_seen);
            },
            std::chrono::seconds(2));
        std::vector<seen> result;
        result.swap(m_seen);
        return result;
    }

    // What the server says is held: pointer buttons and keys.
    unsigned pointer_mask() {
        Window root, child;
        int root_x, root_y, x, y;
        unsigned mask = 0;
        XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &root_x, &root_y, &x, &y, &mask);
        return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    }

    int keys_down() {
        char keymap[32];
        XQueryKeymap(m_display, keymap);
        int count = 0;
        for (char byte : keymap) count += __builtin_popcount(static_cast<unsigned char>(byte));
        return count;
    }

private:
    void drain() {
        XSync(m_display, False);
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            switch (event.type) {
                case MotionNotify:
                    m_seen.push_back({MotionNotify, event.xmotion.x_root, event.xmotion.y_root, 0, 0, event.xmotion.time});
                    break;
                case ButtonPress:
                case ButtonRelease:
                    m_seen.push_back({event.type, event.xbutton.x_root, event.xbutton.y_root, event.xbutton.button, 0,
                                      event.xbutton.time});
                    break;
                case KeyPress:
                case KeyRelease:
                    m_seen.push_back({event.type, 0, 0, 0, XLookupKeysym(&event.xkey, 0), event.xkey.time});
                    break;
                default: break;
            }
        }
    }

    Display* m_display;
    Window m_window = 0;
    std::vector<seen> m_seen;
};

size_t count_of(const std::vector<seen>& events, int type, unsigned button = 0) {
    return std::count_if(events.begin(), events.end(),
                         [&](const seen& e) { return e.type == type && (button == 0 || e.button == button); });
}

// Click counts as GTK and Qt make them: a press within 400 ms and 5 pixels of
// the previous press continues its count, any other press starts a new one.
std::vector<int> click_counts(const std::vector<seen>& events) {
    constexpr Time kInterval = 400;
    constexpr int kDistance = 5;
    std::vector<int> counts;
    const seen* previous = nullptr;
    for (const seen& e : events) {
        if (e.type != ButtonPress || e.button != 1) continue;
        const bool continues = previous && e.time - previous->time <= kInterval &&
                               std::abs(e.x - previous->x) <= kDistance && std::abs(e.y - previous->y) <= kDistance;
        counts.push_back(continues ? counts.back() + 1 : 1);
        previous = &e;
    }
    return counts;
}

class X11InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The primary monitor sits right of the other one and 48 pixels lower,
        // so that desktop points and root coordinates differ on both axes.
        ASSERT_TRUE(m_xvfb.set_monitors({{"side", 1024, 768, 0, 0, false}, {"main", 1280, 720, 1024, 48, true}}));
        m_sink = kova_event_sink_create_x11(m_xvfb.display().c_str());
        ASSERT_TRUE(m_sink);
        kova_event_sink_set(m_sink);
        m_watcher = std::make_unique<watcher>();
        ASSERT_TRUE(m_watcher->ok());
        // The side monitor as display enumeration records it: px = -1024 (left
        // of the primary), py = its bottom above the primary's (0) + its height
        // - the primary's height = 48.
        set_display(*m_client, -1024, 48, 1024, 768);
    }

    void TearDown() override {
        m_watcher.reset();
        kova_event_sink_set(nullptr);
        m_sink.reset();
    }

    void pen(uint8_t attr, uint16_t x, uint16_t y) {
        __KOVA_STYLUS_EVENT event = stylus(attr, x, y, 3000, 1000, -1000);
        kova_server_core_hid_manager_set_stylus_input(m_client, &event);
    }

    void fingers(std::vector<finger> contacts) {
        __KOVA_DATA_TOUCH_EVENT event = touch(std::move(contacts));
        kova_server_core_hid_manager_set_touch_input(m_client, &event);
    }

    void key_record(uint8_t modifier, std::vector<uint8_t> usages, bool release) {
        __KOVA_KEYBOARD_EVENT event = keys(modifier, std::move(usages), release);
        kova_server_core_hid_manager_set_keyboard_input(m_client, &event);
    }

    kova_test::xvfb_server m_xvfb{kWidth, kHeight};
    std::shared_ptr<kova_event_sink> m_sink;
    std::unique_ptr<watcher> m_watcher;
    kova_hid_client m_client = make_client();
};

}  // namespace

TEST_F(X11InputTest, PenStrokeOnTheSideMonitorPressesMovesAndReleases) {
    pen(1, 16384, 16384);
    pen(1, 20000, 16384);
    pen(1, 24000, 20000);
    pen(0, 24000, 20000);
    std::vector<seen> events =
        m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, ButtonRelease, 1) == 1; });
    auto press = std::find_if(events.begin(), events.end(), [](const seen& e) { return e.type == ButtonPress; });
    ASSERT_NE(press, events.end());
    EXPECT_EQ(press->button, 1u);
    EXPECT_NEAR(press->x, 512, 1);  // the side monitor's centre
    EXPECT_NEAR(press->y, 384, 1);
    EXPECT_EQ(count_of(events, ButtonPress), 1u);
    auto release = std::find_if(events.begin(), events.end(), [](const seen& e) { return e.type == ButtonRelease; });
    ASSERT_NE(release, events.end());
    EXPECT_GT(release, press);
    EXPECT_NEAR(release->x, 24000.0 * 1024 / 32767, 1);
    EXPECT_NEAR(release->y, 20000.0 * 768 / 32767, 1);
    EXPECT_TRUE(std::any_of(press, release, [](const seen& e) { return e.type == MotionNotify && e.x > 560; }))
        << "motions between the press and the release";
    EXPECT_EQ(m_watcher->pointer_mask(), 0u);
}

TEST_F(X11InputTest, OneFingerTapClicks) {
    for (int i = 0; i < 6; ++i) fingers({{1, 1, 8192, 8192}});
    fingers({{0, 1, 8192, 8192}});
    std::vector<seen> events =
        m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, ButtonRelease, 1) == 1; });
    EXPECT_EQ(count_of(events, ButtonPress, 1), 1u);
    EXPECT_EQ(count_of(events, ButtonRelease, 1), 1u);
    auto press = std::find_if(events.begin(), events.end(), [](const seen& e) { return e.type == ButtonPress; });
    ASSERT_NE(press, events.end());
    EXPECT_NEAR(press->x, 256, 1);
    EXPECT_NEAR(press->y, 192, 1);
}

TEST_F(X11InputTest, TwoFingerScrollTurnsTheWheel) {
    // 2048 normalized = 64 points across the 1024-point monitor.
    fingers({{1, 1, 8000, 8000}, {1, 2, 16000, 8000}});
    for (int i = 0; i < 6; ++i) fingers({{1, 1, 8000, 10048}, {1, 2, 16000, 10048}});  // votes, then began
    fingers({{1, 1, 8000, 14144}, {1, 2, 16000, 14144}});  // 96 points down: delta 6, two wheel steps up
    std::vector<seen> events =
        m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, ButtonRelease, 4) == 2; });
    EXPECT_EQ(count_of(events, ButtonPress, 4), 2u);
    EXPECT_EQ(count_of(events, ButtonPress, 5), 0u);
    fingers({{0, 1, 8000, 14144}, {0, 2, 16000, 14144}});
    EXPECT_EQ(m_client->m_touch_mode, TOUCH_MODE_DETECT);
}

TEST_F(X11InputTest, KeyRecordWithModifiersGivesTheirKeysyms) {
    key_record(KOVA_KEY_MODIFIER_CONTROL | KOVA_KEY_MODIFIER_SHIFT | KOVA_KEY_MODIFIER_COMMAND, {0x04}, false);
    key_record(KOVA_KEY_MODIFIER_CONTROL | KOVA_KEY_MODIFIER_SHIFT | KOVA_KEY_MODIFIER_COMMAND, {0x04}, true);
    std::vector<seen> events =
        m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, KeyRelease) == 4; });
    std::vector<std::pair<int, KeySym>> keys;
    for (const seen& e : events)
        if (e.type == KeyPress || e.type == KeyRelease) keys.emplace_back(e.type, e.keysym);
    const std::vector<std::pair<int, KeySym>> expected = {
        {KeyPress, XK_Control_L},   {KeyPress, XK_Shift_L},   {KeyPress, XK_Super_L},     {KeyPress, XK_a},
        {KeyRelease, XK_a},         {KeyRelease, XK_Super_L}, {KeyRelease, XK_Shift_L},  {KeyRelease, XK_Control_L},
    };
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(m_watcher->keys_down(), 0);
}

TEST_F(X11InputTest, DisconnectMidStrokeLeavesNothingPressed) {
    pen(1, 16384, 16384);
    pen(1, 18000, 16384);
    key_record(KOVA_KEY_MODIFIER_OPTION, {0x05}, false);
    m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, KeyPress) == 2; });
    EXPECT_NE(m_watcher->pointer_mask(), 0u);
    EXPECT_EQ(m_watcher->keys_down(), 2);

    kova_server_core_hid_manager_client_disconnected(m_client);
    std::vector<seen> events =
        m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, KeyRelease) == 2; });
    EXPECT_EQ(count_of(events, ButtonRelease, 1), 1u);
    EXPECT_EQ(m_watcher->pointer_mask(), 0u);
    EXPECT_EQ(m_watcher->keys_down(), 0);
}

TEST_F(X11InputTest, MagnifyIsControlWithTheWheelAndRotationPostsNothing) {
    gesture_rotation(KOVA_PHASE_BEGAN, 0.0f, 300, 300);
    gesture_rotation(KOVA_PHASE_CHANGED, 30.0f, 300, 300);
    gesture_magnify(KOVA_PHASE_BEGAN, 0.0f, -512, 336);
    gesture_magnify(KOVA_PHASE_CHANGED, 0.25f, -512, 336);  // two steps in, a twentieth left over
    gesture_magnify(KOVA_PHASE_CHANGED, -0.05f, -512, 336);
    gesture_magnify(KOVA_PHASE_ENDED, -0.05f, -512, 336);
    std::vector<seen> events =
        m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, KeyRelease) == 1; });
    std::vector<std::pair<int, unsigned>> sequence;  // key events as button 0
    for (const seen& e : events) {
        if (e.type == KeyPress || e.type == KeyRelease) {
            EXPECT_EQ(e.keysym, static_cast<KeySym>(XK_Control_L));
            sequence.emplace_back(e.type, 0);
        } else if (e.type == ButtonPress || e.type == ButtonRelease) {
            sequence.emplace_back(e.type, e.button);
        }
    }
    const std::vector<std::pair<int, unsigned>> expected = {{KeyPress, 0},      {ButtonPress, 4}, {ButtonRelease, 4},
                                                            {ButtonPress, 4},   {ButtonRelease, 4}, {KeyRelease, 0}};
    EXPECT_EQ(sequence, expected);
    EXPECT_EQ(m_watcher->keys_down(), 0);
}

TEST_F(X11InputTest, QuickTapsCountAsXCountsClicks) {
    struct {
        const char* name;
        std::vector<uint8_t> pen_records;  // attr of each pen record
        bool finger_tap_then_lone_lift;
        std::vector<int> counts;
    } cases[] = {
        {"two pen taps", {1, 0, 1, 0}, false, {1, 2}},
        {"a pen tap, then a lone release", {1, 0, 0}, false, {1, 2}},
        {"two lone pen releases", {0, 0}, false, {1, 2}},
        {"three lone pen releases stay a triple click", {0, 0, 0}, false, {1, 2, 3}},
        {"a finger tap, then a lone lift", {}, true, {1, 2}},
    };
    int index = 0;
    for (const auto& c : cases) {
        m_client = make_client();
        set_display(*m_client, -1024, 48, 1024, 768);
        const uint16_t x = static_cast<uint16_t>(4000 + index * 3000);  // far enough apart not to continue a count
        for (uint8_t attr : c.pen_records) pen(attr, x, 16384);
        if (c.finger_tap_then_lone_lift) {
            for (int i = 0; i < 6; ++i) fingers({{1, 1, x, 16384}});
            // The first lift releases; five more are sampled; the sixth is a lone release.
            for (int i = 0; i < 7; ++i) fingers({{0, 1, x, 16384}});
        }
        // Everything posted before this motion has reached X once it arrives.
        const int marker_x = 20 + index;
        set_touch_input(KOVA_EVENT_MOUSE_MOVED, 1, static_cast<float>(marker_x - 1024), 700.0f);
        std::vector<seen> events = m_watcher->collect([&](const std::vector<seen>& e) {
            return std::any_of(e.begin(), e.end(),
                               [&](const seen& m) { return m.type == MotionNotify && m.x == marker_x && m.y == 748; });
        });
        EXPECT_EQ(click_counts(events), c.counts) << c.name;
        EXPECT_EQ(count_of(events, ButtonPress, 1), count_of(events, ButtonRelease, 1)) << c.name;
        EXPECT_EQ(m_watcher->pointer_mask(), 0u) << c.name;
        ++index;
    }
}
