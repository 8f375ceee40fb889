// The X11 sink under a private Xvfb with two monitors: pen, touch and key
// records through the input entry points arrive at a watching X client as
// pointer, button and key events at the right root coordinates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "input_test_support.h"
#include "kova_uinput_tablet.h"
#include "kova_x11_event_sink.h"
#include "kova_x11_keycodes.h"
#include "xvfb_support.h"

// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

using namespace kova_input_test;

namespace {

// The width is the two monitors side by side, 1024 + 1280. The height covers both the side
// monitor's 768 and the primary's 48 + 720.
constexpr int kWidth = 2304;
constexpr int kHeight = 768;

// One recorded X event. Fields that do not apply to its type stay 0.
struct seen {
    int type;
    int x, y;  // root coordinates (pointer events)
    unsigned button;
    KeySym keysym;
    Time time;  // server time of pointer and key events
    KeySym typed = 0;  // key presses: what the layout types with the modifiers held, as applications read it
};

// A window over the whole screen that records the pointer, button and key
// events it receives.
class watcher {
public:
    // Opens the display named by the environment. On failure the object does nothing further, and
    // ok() reports it.
    watcher() : m_display(XOpenDisplay(nullptr)) {
        if (!m_display) return;
        XSetWindowAttributes attributes = {};
        // Override-redirect keeps a window manager from moving or decorating the window, so it
        // stays at 0,0 over the whole root.
        attributes.override_redirect = True;
        attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                                KeyReleaseMask | StructureNotifyMask;
        m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(m_display, m_window);
        XEvent event;
        // Waits for MapNotify because focus can only go to a viewable window. Setting focus before
        // the map completes would fail.
        do XWindowEvent(m_display, m_window, StructureNotifyMask, &event);
        while (event.type != MapNotify);
        // Key events go to the focus window, so without this the key tests would receive nothing.
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }

    ~watcher() {
        if (m_display) XCloseDisplay(m_display);
    }

    bool ok() const { return m_display != nullptr; }

    // Collects events until `done` holds for what was seen so far, or two seconds pass.
    std::vector<seen> collect(const std::function<bool(const std::vector<seen>&)>& done) {
        // Returns whatever was drained even if two seconds pass before done holds. Callers then
        // get a partial list, and their expectations fail on it.
        kova_test::wait_until(
            [&] {
                drain();
                return done(m_seen);
            },
            std::chrono::seconds(2));
        std::vector<seen> result;
        // The swap empties m_seen, so each collect starts fresh. Events drained in the same pass
        // after done held are returned as well.
        result.swap(m_seen);
        return result;
    }

    // What the server says is held: pointer buttons and keys.
    unsigned pointer_mask() {
        Window root, child;
        int root_x, root_y, x, y;
        unsigned mask = 0;
        XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &root_x, &root_y, &x, &y, &mask);
        // Only the button bits. Modifier bits are masked off, so held keys do not show here.
        return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    }

    int keys_down() {
        char keymap[32];
        // 32 bytes with one bit per keycode, 256 keycodes in all. The count is how many keycodes
        // the server holds down.
        XQueryKeymap(m_display, keymap);
        int count = 0;
        // Casts to unsigned char first, so a byte with its top bit set is not sign-extended into
        // extra one bits.
        for (char byte : keymap) count += __builtin_popcount(static_cast<unsigned char>(byte));
        return count;
    }

private:
    void drain() {
        // Flushes requests and waits for the server, so events it has already generated are queued
        // before XPending is asked.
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
                case KeyRelease: {
                    KeySym typed = 0;
                    char text[8];
                    // XLookupString applies the event's modifier state and gives the keysym the
                    // layout types. XLookupKeysym with index 0 gives the key's unmodified keysym.
                    XLookupString(&event.xkey, text, sizeof text, &typed, nullptr);
                    m_seen.push_back({event.type, 0, 0, 0, XLookupKeysym(&event.xkey, 0), event.xkey.time, typed});
                    break;
                }
                default: break;
            }
        }
    }

    Display* m_display;
    Window m_window = 0;
    std::vector<seen> m_seen;
};

// Button 0 matches presses or releases of any button.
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
        // Only left-button presses count. Other buttons and all releases are skipped.
        if (e.type != ButtonPress || e.button != 1) continue;
        // Example: presses at times 1000 and 1300, at x 10 and 13, give counts 1, 2. A third press
        // at 1750 is 450 ms later and starts again at 1.
        const bool continues = previous && e.time - previous->time <= kInterval &&
                               std::abs(e.x - previous->x) <= kDistance && std::abs(e.y - previous->y) <= kDistance;
        // counts.back() is only read once previous is set, which happens after the first push.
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
        // The sink connects to the private server by its display name. It is then installed as the
        // sink the input entry points post to.
        m_sink = kova_event_sink_create_x11(m_xvfb.display().c_str());
        ASSERT_TRUE(m_sink);
        kova_event_sink_set(m_sink);
        // The watcher is made after the sink exists. ok() fails only if it could not open the
        // display.
        m_watcher = std::make_unique<watcher>();
        ASSERT_TRUE(m_watcher->ok());
        // The side monitor as display enumeration records it: px = -1024 (left
        // of the primary), py = its bottom above the primary's (0) + its height
        // - the primary's height = 48.
        set_display(*m_client, -1024, 48, 1024, 768);
    }

    void TearDown() override {
        // The watcher is closed first, then the installed sink is cleared, then the fixture's
        // reference is dropped.
        m_watcher.reset();
        kova_event_sink_set(nullptr);
        m_sink.reset();
    }

    void pen(uint8_t attr, uint16_t x, uint16_t y) {
        // The remaining three values are the same for every record; only the contact bit and the
        // position vary.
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
    // Created with the fixture, before SetUp calls set_display on it.
    kova_hid_client m_client = make_client();
};

}  // namespace

TEST_F(X11InputTest, PenStrokeOnTheSideMonitorPressesMovesAndReleases) {
    // 16384 of a 32767 range is the side monitor's middle: 16384 × 1024 / 32767 ≈ 512 and 16384 ×
    // 768 / 32767 ≈ 384.
    pen(1, 16384, 16384);
    pen(1, 20000, 16384);
    pen(1, 24000, 20000);
    // Contact bit 0 at the last position lifts the pen, which must give the single release awaited
    // below.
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
    // 24000 × 1024 / 32767 ≈ 750 and 20000 × 768 / 32767 ≈ 469, each allowed one pixel of
    // difference.
    EXPECT_NEAR(release->x, 24000.0 * 1024 / 32767, 1);
    EXPECT_NEAR(release->y, 20000.0 * 768 / 32767, 1);
    // The second record's x of 20000 maps to about 625, so a motion past 560 shows the pointer
    // moved while the button was held.
    EXPECT_TRUE(std::any_of(press, release, [](const seen& e) { return e.type == MotionNotify && e.x > 560; }))
        << "motions between the press and the release";
    // Once the stroke ends, no button may stay held on the server.
    EXPECT_EQ(m_watcher->pointer_mask(), 0u);
}

TEST_F(X11InputTest, OneFingerTapClicks) {
    // Six identical down records, then one lift. This must come out as exactly one press and one
    // release at the touch point.
    for (int i = 0; i < 6; ++i) fingers({{1, 1, 8192, 8192}});
    fingers({{0, 1, 8192, 8192}});
    std::vector<seen> events =
        m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, ButtonRelease, 1) == 1; });
    EXPECT_EQ(count_of(events, ButtonPress, 1), 1u);
    EXPECT_EQ(count_of(events, ButtonRelease, 1), 1u);
    auto press = std::find_if(events.begin(), events.end(), [](const seen& e) { return e.type == ButtonPress; });
    ASSERT_NE(press, events.end());
    // 8192 × 1024 / 32767 ≈ 256 and 8192 × 768 / 32767 ≈ 192.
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
    // No button 5 presses: the scroll runs in one direction only.
    EXPECT_EQ(count_of(events, ButtonPress, 5), 0u);
    fingers({{0, 1, 8000, 14144}, {0, 2, 16000, 14144}});
    // Once both fingers lift, the client is back to detecting the next gesture.
    EXPECT_EQ(m_client->m_touch_mode, TOUCH_MODE_DETECT);
}

TEST_F(X11InputTest, KeyRecordWithModifiersGivesTheirKeysyms) {
    // Control, Shift and Command held with usage 0x04 in one record. The second record releases
    // the same.
    key_record(KOVA_KEY_MODIFIER_CONTROL | KOVA_KEY_MODIFIER_SHIFT | KOVA_KEY_MODIFIER_COMMAND, {0x04}, false);
    key_record(KOVA_KEY_MODIFIER_CONTROL | KOVA_KEY_MODIFIER_SHIFT | KOVA_KEY_MODIFIER_COMMAND, {0x04}, true);
    std::vector<seen> events =
        m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, KeyRelease) == 4; });
    std::vector<std::pair<int, KeySym>> keys;
    for (const seen& e : events)
        if (e.type == KeyPress || e.type == KeyRelease) keys.emplace_back(e.type, e.keysym);
    // Modifiers are pressed in a fixed order before the key and released in reverse order after
    // it.
    const std::vector<std::pair<int, KeySym>> expected = {
        {KeyPress, XK_Control_L},   {KeyPress, XK_Shift_L},   {KeyPress, XK_Super_L},     {KeyPress, XK_a},
        {KeyRelease, XK_a},         {KeyRelease, XK_Super_L}, {KeyRelease, XK_Shift_L},  {KeyRelease, XK_Control_L},
    };
    EXPECT_EQ(keys, expected);
    // Nothing may stay held once all four releases have arrived.
    EXPECT_EQ(m_watcher->keys_down(), 0);
}

TEST_F(X11InputTest, DisconnectMidStrokeLeavesNothingPressed) {
    pen(1, 16384, 16384);
    pen(1, 18000, 16384);
    // One modifier plus one key, hence the two presses awaited below.
    key_record(KOVA_KEY_MODIFIER_OPTION, {0x05}, false);
    m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, KeyPress) == 2; });
    // Before the disconnect, the button and both keys are really held. The checks after it
    // therefore show releases, not absences.
    EXPECT_NE(m_watcher->pointer_mask(), 0u);
    EXPECT_EQ(m_watcher->keys_down(), 2);

    // The disconnect alone must release everything: one button release and two key releases.
    kova_server_core_hid_manager_client_disconnected(m_client);
    std::vector<seen> events =
        m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, KeyRelease) == 2; });
    EXPECT_EQ(count_of(events, ButtonRelease, 1), 1u);
    EXPECT_EQ(m_watcher->pointer_mask(), 0u);
    EXPECT_EQ(m_watcher->keys_down(), 0);
}

TEST_F(X11InputTest, MagnifyIsControlWithTheWheelAndRotationPostsNothing) {
    // Rotation comes first. If it posted anything, that would appear in the sequence ahead of
    // Control.
    gesture_rotation(KOVA_PHASE_BEGAN, 0.0f, 300, 300);
    gesture_rotation(KOVA_PHASE_CHANGED, 30.0f, 300, 300);
    gesture_magnify(KOVA_PHASE_BEGAN, 0.0f, -512, 336);
    gesture_magnify(KOVA_PHASE_CHANGED, 0.25f, -512, 336);  // two steps in, a twentieth left over
    // The -0.05 takes back the leftover twentieth, so no third step follows.
    gesture_magnify(KOVA_PHASE_CHANGED, -0.05f, -512, 336);
    // Ending the gesture releases Control, which is the single key release awaited below.
    gesture_magnify(KOVA_PHASE_ENDED, -0.05f, -512, 336);
    std::vector<seen> events =
        m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, KeyRelease) == 1; });
    std::vector<std::pair<int, unsigned>> sequence;  // key events as button 0
    for (const seen& e : events) {
        if (e.type == KeyPress || e.type == KeyRelease) {
            // Every key event of the gesture must be left Control.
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
        // A new client for each case, so click state and position from the previous case do not
        // carry over.
        m_client = make_client();
        set_display(*m_client, -1024, 48, 1024, 768);
        // Cases are 3000 normalized units apart, about 94 root pixels on the side monitor, far
        // beyond the 5-pixel click distance.
        const uint16_t x = static_cast<uint16_t>(4000 + index * 3000);  // far enough apart not to continue a count
        // An attr 0 record with no press before it is a lone release. The cases expect each one to
        // produce a click of its own.
        for (uint8_t attr : c.pen_records) pen(attr, x, 16384);
        if (c.finger_tap_then_lone_lift) {
            for (int i = 0; i < 6; ++i) fingers({{1, 1, x, 16384}});
            // The first lift releases; five more are sampled; the sixth is a lone release.
            for (int i = 0; i < 7; ++i) fingers({{0, 1, x, 16384}});
        }
        // Everything posted before this motion has reached X once it arrives.
        const int marker_x = 20 + index;
        // Desktop x is measured from the primary's left edge at root 1024, so marker_x - 1024
        // lands on root x marker_x. Desktop y 700 plus the primary's 48 gives root y 748.
        set_touch_input(KOVA_EVENT_MOUSE_MOVED, 1, static_cast<float>(marker_x - 1024), 700.0f);
        std::vector<seen> events = m_watcher->collect([&](const std::vector<seen>& e) {
            return std::any_of(e.begin(), e.end(),
                               [&](const seen& m) { return m.type == MotionNotify && m.x == marker_x && m.y == 748; });
        });
        // A lone release must continue the count as a tap would. Three of them still make a triple
        // click.
        EXPECT_EQ(click_counts(events), c.counts) << c.name;
        // Every left press has its release, lone releases included.
        EXPECT_EQ(count_of(events, ButtonPress, 1), count_of(events, ButtonRelease, 1)) << c.name;
        EXPECT_EQ(m_watcher->pointer_mask(), 0u) << c.name;
        ++index;
    }
}

TEST_F(X11InputTest, KeysArePhysicalKeysThatTheDesktopsLayoutTypes) {
    struct {
        const char* name;
        uint8_t modifier;
        uint8_t usage;
        KeySym us, german;
    } cases[] = {
        {"Y position", 0, 0x1C, XK_y, XK_z},
        {"Z position", 0, 0x1D, XK_z, XK_y},
        {"minus position", 0, 0x2D, XK_minus, XK_ssharp},
        {"left bracket position", 0, 0x2F, XK_bracketleft, XK_udiaeresis},
        {"semicolon position", 0, 0x33, XK_semicolon, XK_odiaeresis},
        {"apostrophe position", 0, 0x34, XK_apostrophe, XK_adiaeresis},
        {"the key left of 1", 0, 0x35, XK_grave, XK_dead_circumflex},
        {"the ISO key beside Return", 0, 0x32, XK_backslash, XK_numbersign},
        {"Shift with 7", KOVA_KEY_MODIFIER_SHIFT, 0x24, XK_ampersand, XK_slash},
        {"Shift with the comma position", KOVA_KEY_MODIFIER_SHIFT, 0x36, XK_less, XK_semicolon},
        {"the ISO key left of Z", 0, 0x64, XK_less, XK_less},
        {"Shift with the ISO key", KOVA_KEY_MODIFIER_SHIFT, 0x64, XK_greater, XK_greater},
    };
    auto type_all = [&](bool german) {
        for (const auto& c : cases) {
            // Each key gets its own press and release records. Events are then collected until its
            // one release, or two with Shift, have arrived.
            key_record(c.modifier, {c.usage}, false);
            key_record(c.modifier, {c.usage}, true);
            const size_t keys = c.modifier ? 2 : 1;
            std::vector<seen> events =
                m_watcher->collect([&](const std::vector<seen>& e) { return count_of(e, KeyRelease) == keys; });
            // The press of the key itself, skipping Shift's.
            auto press = std::find_if(events.begin(), events.end(), [](const seen& e) {
                return e.type == KeyPress && e.keysym != XK_Shift_L;
            });
            ASSERT_NE(press, events.end()) << c.name;
            // typed is what the layout gives for the physical key with the modifiers held. The
            // same usage must give the US symbol before setxkbmap and the German one after.
            EXPECT_EQ(press->typed, german ? c.german : c.us)
                << c.name << (german ? " (de)" : " (us)") << ": " << XKeysymToString(press->typed);
        }
        EXPECT_EQ(m_watcher->keys_down(), 0);
    };
    type_all(false);
    // Switches the server's layout while the sink keeps running. The same usages are then sent
    // again.
    ASSERT_EQ(m_xvfb.run({"setxkbmap", "de"}), 0);
    m_watcher = std::make_unique<watcher>();  // reads the new layout
    type_all(true);
}

TEST_F(X11InputTest, PhysicalKeysFindTheServersKeycodesByName) {
    auto press_up = [&] {
        key_record(0, {0x52}, false);
        key_record(0, {0x52}, true);
        std::vector<seen> events =
            m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, KeyRelease) == 1; });
        // The first event's keysym, or 0 if nothing arrived within the wait.
        return events.empty() ? KeySym(0) : events.front().keysym;
    };
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    {
        // Xvfb loads evdev keycodes: every key sits at its evdev code + 8.
        kova_x11_keycodes keycodes(display);
        ASSERT_TRUE(keycodes.has_names());
        // All 256 usages. Those without an evdev key (0) are skipped.
        for (int usage = 0; usage <= 0xFF; ++usage) {
            const int evdev = kova_evdev_key_for_hid_usage(static_cast<uint16_t>(usage));
            if (evdev == 0) continue;
            // Streamed in hex, so a failure names the usage by its HID code.
            EXPECT_EQ(keycodes.keycode_for_evdev(evdev), static_cast<unsigned>(evdev + 8)) << std::hex << usage;
        }
    }
    EXPECT_EQ(press_up(), static_cast<KeySym>(XK_Up));

    // The older XFree86 keycodes put the navigation block elsewhere: found by name.
    ASSERT_EQ(m_xvfb.run({"setxkbmap", "-keycodes", "xfree86", "us"}), 0);
    {
        // A fresh lookup after the change. It must find the new keycodes by name rather than
        // through evdev + 8.
        kova_x11_keycodes keycodes(display);
        EXPECT_EQ(keycodes.keycode_for_evdev(kova_evdev_key_for_hid_usage(0x52)), 98u);   // Up
        EXPECT_EQ(keycodes.keycode_for_evdev(kova_evdev_key_for_hid_usage(0x04)), 38u);   // A
        EXPECT_EQ(keycodes.keycode_for_evdev(kova_evdev_key_for_hid_usage(0xE3)), 115u);  // left Command
    }
    XCloseDisplay(display);
    // The sink read the keycodes before the change and reads them again.
    m_watcher = std::make_unique<watcher>();
    // Up must still arrive as Up, so the sink's own keycodes followed the change.
    EXPECT_EQ(press_up(), static_cast<KeySym>(XK_Up));
    EXPECT_EQ(m_watcher->keys_down(), 0);
}

namespace {

// Pen records written to a tablet the test holds, as a local X server would read them.
struct recorded_pen : kova_pen_device {
    // The record list is shared so the test can still read it after the sink owns the device. The
    // destroyed flag is optional.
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
    std::shared_ptr<std::vector<input_event>> m_out;
    bool* m_destroyed;
};

// The value of an axis or key in force at the end of the frame in which
// `code` of `type` last took `value`; -1 when that never happened.
int value_at(const std::vector<input_event>& records, uint16_t type, uint16_t code, int value, uint16_t axis_type,
             uint16_t axis) {
    // found keeps the result of the latest matching frame. current is the axis's last value,
    // carried across frames.
    int found = -1;
    int current = -1;
    bool matched = false;
    for (const input_event& e : records) {
        if (e.type == axis_type && e.code == axis) current = e.value;
        if (e.type == type && e.code == code && e.value == value) matched = true;
        // Example: ABS_X 100, BTN_TOUCH 1, SYN, then ABS_X 200, SYN gives 100, because only the
        // first frame matched. An axis missing from the matching frame keeps its earlier value.
        if (e.type == EV_SYN && matched) {
            found = current;
            matched = false;
        }
    }
    return found;
}

// Root pixel of an absolute axis value, as the X server scales it.
int root_pixel(int value, int size) { return static_cast<int>(std::floor(value * double(size) / (KOVA_UINPUT_AXIS_MAX + 1))); }

}  // namespace

TEST_F(X11InputTest, TabletRecordsLandWhereThePointerLandsAfterAnXrandrResize) {
    auto records = std::make_shared<std::vector<input_event>>();
    kova_pen_tablet_seams seams;
    // Every device created writes into the shared records, so tap() reads what the tablet
    // received.
    seams.create = [records]() -> std::unique_ptr<kova_pen_device> { return std::make_unique<recorded_pen>(records); };
    seams.x_lists = [](Display*, const std::string&) { return true; };  // as a local evdev X server would
    // A sink built with these seams sends the pen to the recording tablet.
    std::shared_ptr<kova_event_sink> sink = kova_event_sink_create_x11_with(m_xvfb.display().c_str(), seams);
    ASSERT_TRUE(sink);
    // Installed for this test only; the fixture's sink is put back at the end.
    kova_event_sink_set(sink);

    // Where the XTest path puts the same desktop point: a motion away, then to it.
    auto pointer_root = [&](float x, float y) {
        // The first move, 40 points to the right, makes the second a real change. It then yields a
        // motion even if the pointer already sits at the point.
        set_touch_input(KOVA_EVENT_MOUSE_MOVED, 1, x + 40.0f, y);
        set_touch_input(KOVA_EVENT_MOUSE_MOVED, 1, x, y);
        std::vector<seen> events =
            m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, MotionNotify) >= 2; });
        EXPECT_EQ(count_of(events, ButtonPress), 0u) << "the pen went through the tablet alone";
        // The last motion's root position, or (-1, -1) if no motion arrived.
        return events.empty() ? std::make_pair(-1, -1) : std::make_pair(events.back().x, events.back().y);
    };
    // One tap at the side monitor's centre with zero pressure, tilted right
    // and towards the user (the device's y tilt points the other way).
    auto tap = [&](int width, int height) {
        // Cleared first, so value_at reads only this tap's frames.
        records->clear();
        __KOVA_STYLUS_EVENT down = stylus(1, 16384, 16384, 0, 4500, -4500);
        __KOVA_STYLUS_EVENT drag = stylus(1, 16384, 16384, 4095, 4500, -4500);
        __KOVA_STYLUS_EVENT up = stylus(0, 16384, 16384, 0, 4500, -4500);
        for (const __KOVA_STYLUS_EVENT* event : {&down, &drag, &up})
            kova_server_core_hid_manager_set_stylus_input(m_client, event);
        const int x = value_at(*records, EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X);
        const int y = value_at(*records, EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_Y);
        // Zero pressure during contact is written as the floor 245.
        EXPECT_EQ(value_at(*records, EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_PRESSURE), 245) << "a light tap is a contact";
        EXPECT_EQ(value_at(*records, EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_TILT_X), 45);
        // Both 4500 and -4500 become 45, with the y tilt's sign flipped.
        EXPECT_EQ(value_at(*records, EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_TILT_Y), 45);
        EXPECT_EQ(value_at(*records, EV_KEY, BTN_TOUCH, 0, EV_ABS, ABS_PRESSURE), 0) << "lift";
        // Proximity is left at the contact position.
        EXPECT_EQ(value_at(*records, EV_KEY, BTN_TOOL_PEN, 0, EV_ABS, ABS_X), x) << "proximity left";
        bool full_pressure = false;
        for (const input_event& e : *records) full_pressure |= e.type == EV_ABS && e.code == ABS_PRESSURE && e.value == 4095;
        EXPECT_TRUE(full_pressure);
        // Converts the tablet's axis values to root pixels the way the server scales them, for the
        // root size in force.
        return std::make_pair(root_pixel(x, width), root_pixel(y, height));
    };
    float desktop_x, desktop_y;
    // The desktop point for the same normalized position, for the XTest path to move to.
    kova_server_core_hid_manager_convert_position(m_client->m_display_info, 16384, 16384, &desktop_x, &desktop_y);

    const std::pair<int, int> before = tap(kWidth, kHeight);
    // The side monitor's centre, as in the stroke test.
    EXPECT_EQ(before, std::make_pair(512, 384));
    EXPECT_EQ(before, pointer_root(desktop_x, desktop_y));

    // A narrower root with the primary monitor where it was: the same
    // record must land on the same pixel, with other axis values.
    ASSERT_EQ(m_xvfb.run({"xrandr", "--output", "screen", "--off", "--fb", "2000x768"}), 0);
    ASSERT_TRUE(m_xvfb.set_monitors({{"side", 1024, 768, 0, 0, false}, {"main", 976, 720, 1024, 48, true}}));
    const std::pair<int, int> after = tap(2000, kHeight);
    // On the 2000-pixel root the written x value changes, but its pixel must not.
    EXPECT_EQ(after, before);
    EXPECT_EQ(after, pointer_root(desktop_x, desktop_y));

    // The primary moving 200 pixels right moves every desktop point with it.
    ASSERT_TRUE(m_xvfb.set_monitors({{"side", 1024, 768, 200, 0, false}, {"main", 776, 720, 1224, 48, true}}));
    const std::pair<int, int> moved = tap(2000, kHeight);
    // 512 + 200: the side monitor's centre moved with it.
    EXPECT_EQ(moved, std::make_pair(712, 384));
    EXPECT_EQ(moved, pointer_root(desktop_x, desktop_y));
    // Puts the fixture's sink back before the local one goes out of scope.
    kova_event_sink_set(m_sink);
}

TEST_F(X11InputTest, ATabletXvfbDoesNotListIsRemovedAndThePenDrivesThePointer) {
    log_capture log;
    auto records = std::make_shared<std::vector<input_event>>();
    bool destroyed = false;
    // The default seams keep the real listing query. The test's device never reaches the server,
    // so the query never finds it.
    kova_pen_tablet_seams seams = kova_pen_tablet_default_seams();
    seams.create = [&]() -> std::unique_ptr<kova_pen_device> { return std::make_unique<recorded_pen>(records, &destroyed); };
    seams.wait = std::chrono::milliseconds(200);
    std::shared_ptr<kova_event_sink> sink = kova_event_sink_create_x11_with(m_xvfb.display().c_str(), seams);
    ASSERT_TRUE(sink);
    // The sink gave the tablet up during its own creation, after the 200 ms wait.
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(log.lines_containing("does not list \"Slatework virtual pen\" within 200 ms").size(), 1u);
    kova_event_sink_set(sink);
    // With the tablet gone, the pen must reach X through the pointer path and make one click.
    pen(1, 16384, 16384);
    pen(0, 16384, 16384);
    std::vector<seen> events =
        m_watcher->collect([](const std::vector<seen>& e) { return count_of(e, ButtonRelease, 1) == 1; });
    EXPECT_EQ(count_of(events, ButtonPress, 1), 1u);
    // Nothing was written to the removed tablet.
    EXPECT_TRUE(records->empty());
    kova_event_sink_set(m_sink);
}

TEST_F(X11InputTest, InputDeviceListingReadsTheServersXInputDevices) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    struct {
        const char* name;
        bool listed;
    } cases[] = {
        {"Virtual core XTEST pointer", true},
        {"Virtual core XTEST", true},  // a device per tool carries the tablet's name and more
        {"Virtual core XTES", false},
        {"Slatework virtual pen", false},
        {"", false},
    };
    // A name matches exactly, or as a leading part followed by more words. A cut inside a word
    // fails, as do a tablet name the server lacks and the empty name.
    for (const auto& c : cases) EXPECT_EQ(kova_x11_lists_input_device(display, c.name), c.listed) << c.name;
    XCloseDisplay(display);
}
