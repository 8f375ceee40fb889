// Keyboard records: the key table, press and release orders, and the
// boundary information the device is told.
#include <gtest/gtest.h>

#include <cstring>

#include "input_test_support.h"

using namespace kova_input_test;

namespace {

// One posted key as a test sees it: code plus direction, compared field by field.
struct key {
    uint16_t code;
    bool down;
    bool operator==(const key& other) const { return code == other.code && down == other.down; }
};

// Lets gtest print a key in failure messages, e.g. "8 down".
std::ostream& operator<<(std::ostream& out, const key& k) { return out << k.code << (k.down ? " down" : " up"); }

class KeyboardTest : public ::testing::Test {
protected:
    // Clears the recording, feeds one keyboard record to the HID manager and returns the posted
    // keys in order, checking on the way that each event's type matches its direction and that
    // each carries the HID system-state source.
    std::vector<key> send(uint8_t modifier, std::vector<uint8_t> usages, bool release) {
        m_recording.clear();
        __KOVA_KEYBOARD_EVENT event = keys(modifier, std::move(usages), release);
        kova_server_core_hid_manager_set_keyboard_input(m_client, &event);
        std::vector<key> posted;
        for (const kova_event& e : m_recording.events()) {
            EXPECT_EQ(e.type, e.key_down ? KOVA_EVENT_KEY_DOWN : KOVA_EVENT_KEY_UP);
            EXPECT_EQ(e.source_state, KOVA_EVENT_SOURCE_HID_SYSTEM_STATE);
            posted.push_back({e.key_code, e.key_down});
        }
        return posted;
    }

    // Declared before m_client, so the recording exists before the client is made.
    recording_scope m_recording;
    kova_hid_client m_client = make_client();
};

}  // namespace

// Usages with no key code, among them 0x39, 0x7F and 0xFF, all expect 200.
TEST(KeyTable, MapsUsagesToMacKeyCodes) {
    struct {
        uint8_t usage, code;
    } cases[] = {
        {0x00, 200}, {0x03, 200}, {0x04, 0},   {0x06, 8},   {0x1D, 6},   {0x1E, 18},  {0x27, 29},  {0x28, 36},
        {0x29, 53},  {0x2A, 51},  {0x2C, 49},  {0x32, 50},  {0x35, 50},  {0x38, 44},  {0x39, 200}, {0x3A, 122},
        {0x45, 111}, {0x46, 200}, {0x49, 200}, {0x4A, 115}, {0x4F, 124}, {0x52, 126}, {0x53, 71},  {0x58, 76},
        {0x62, 82},  {0x63, 65},  {0x64, 200}, {0x66, 200}, {0x67, 81},  {0x68, 200}, {0x7F, 200}, {0x80, 200},
        {0xFF, 200},
    };
    for (const auto& c : cases) EXPECT_EQ(kova_server_core_hid_manager_key_code(c.usage), c.code) << int(c.usage);
}

TEST_F(KeyboardTest, ControlCommandAndKeyPressThenReleaseInReverse) {
    // Press posts modifiers before the key; release posts the key first, then the modifiers.
    EXPECT_EQ(send(0x09, {0x06}, false), (std::vector<key>{{59, true}, {55, true}, {8, true}}));
    EXPECT_EQ(send(0x09, {0x06}, true), (std::vector<key>{{8, false}, {55, false}, {59, false}}));
}

TEST_F(KeyboardTest, ModifierOrdersDifferBetweenPressAndRelease) {
    // The release order is not the press order reversed (58 is released after 59), so both orders
    // are pinned.
    EXPECT_EQ(send(0x0F, {}, false), (std::vector<key>{{59, true}, {58, true}, {56, true}, {55, true}}));
    EXPECT_EQ(send(0x0F, {}, true), (std::vector<key>{{55, false}, {56, false}, {59, false}, {58, false}}));
}

// 0xF0 posts nothing; in 0xF2 only the 0x02 bit posts; dropped slots such as 0x39 and 0x80 leave
// the remaining slots in their order.
TEST_F(KeyboardTest, UnmappedSlotsAndHighModifierBitsPostNothing) {
    struct {
        const char* name;
        uint8_t modifier;
        std::vector<uint8_t> usages;
        std::vector<key> posted;
    } cases[] = {
        {"empty record", 0x00, {}, {}},
        {"right-hand modifier bits", 0xF0, {}, {}},
        {"right-hand bits beside Shift", 0xF2, {0x04}, {{56, true}, {0, true}}},
        {"Caps Lock and 0x80 skipped", 0x00, {0x39, 0x04, 0x80, 0x05}, {{0, true}, {11, true}}},
        {"six slots in order", 0x00, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09}, {{0, true}, {11, true}, {8, true}, {2, true}, {14, true}, {3, true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(send(c.modifier, c.usages, false), c.posted) << c.name;
}

// Pairs are (key code, HID usage); the usage tells apart keys sharing a code, and 0x39 still posts
// nothing.
TEST_F(KeyboardTest, EveryKeyNamesItsPhysicalKey) {
    // Both 0x32 and 0x35 are Mac key 50, yet they are different keys.
    const std::vector<std::pair<uint16_t, uint16_t>> pressed = {{59, 0xE0}, {58, 0xE2}, {56, 0xE1}, {55, 0xE3},
                                                                {16, 0x1C}, {50, 0x32}, {50, 0x35}};
    const std::vector<std::pair<uint16_t, uint16_t>> released = {{16, 0x1C}, {50, 0x32}, {50, 0x35}, {55, 0xE3},
                                                                 {56, 0xE1}, {59, 0xE0}, {58, 0xE2}};
    for (bool release : {false, true}) {
        m_recording.clear();
        __KOVA_KEYBOARD_EVENT event = keys(0x0F, {0x1C, 0x32, 0x39, 0x35}, release);
        kova_server_core_hid_manager_set_keyboard_input(m_client, &event);
        std::vector<std::pair<uint16_t, uint16_t>> posted;
        for (const kova_event& e : m_recording.events()) posted.emplace_back(e.key_code, e.hid_usage);
        EXPECT_EQ(posted, release ? released : pressed);
    }
}

// The ISO key left of Z has no Mac key code, but layouts type on it: it is
// posted by its physical key alone, in its slot's place.
TEST_F(KeyboardTest, IsoKeyIsPostedByItsPhysicalKeyAlone) {
    // 0x64 keeps its slot position after 0x04 on both press and release, while Shift (56, 0xE1)
    // comes first on press and last on release.
    for (bool release : {false, true}) {
        m_recording.clear();
        __KOVA_KEYBOARD_EVENT event = keys(KOVA_KEY_MODIFIER_SHIFT, {0x04, 0x64, 0x39}, release);
        kova_server_core_hid_manager_set_keyboard_input(m_client, &event);
        std::vector<std::pair<uint16_t, uint16_t>> posted;
        for (const kova_event& e : m_recording.events()) {
            EXPECT_EQ(e.key_down, !release);
            posted.emplace_back(e.key_code, e.hid_usage);
        }
        const std::vector<std::pair<uint16_t, uint16_t>> pressed = {{56, 0xE1}, {0, 0x04}, {KOVA_KEY_CODE_NONE, 0x64}};
        const std::vector<std::pair<uint16_t, uint16_t>> released = {{0, 0x04}, {KOVA_KEY_CODE_NONE, 0x64}, {56, 0xE1}};
        EXPECT_EQ(posted, release ? released : pressed);
    }
}

// Four modifier bits plus two usages make six posts; each must come at least 1000 microseconds
// after the previous one.
TEST_F(KeyboardTest, KeysAreAtLeastAMillisecondApart) {
    send(0x0F, {0x04, 0x05}, false);
    std::vector<kova_recording_event_sink::entry> entries = m_recording.sink().entries();
    ASSERT_EQ(entries.size(), 6u);
    for (size_t i = 1; i < entries.size(); ++i)
        EXPECT_GE(entries[i].posted - entries[i - 1].posted, std::chrono::microseconds(1000)) << i;
}

TEST_F(KeyboardTest, ReleaseValueOtherThanOneAlsoReleases) {
    m_recording.clear();
    __KOVA_KEYBOARD_EVENT event = keys(0, {0x04}, false);
    // 0x7F, neither 0 nor 1, must still produce a key-up.
    event.release = 0x7F;
    kova_server_core_hid_manager_set_keyboard_input(m_client, &event);
    std::vector<kova_event> events = m_recording.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].key_down);
}

TEST(Boundaries, StylusRangesAreFilledAndLogged) {
    log_capture log;
    __KOVA_STYLUS_BOUNDARY_INFO info;
    // Filling with 0xAA makes any byte the call leaves unwritten differ from the expected bytes.
    std::memset(&info, 0xAA, sizeof info);
    EXPECT_EQ(kova_server_core_hid_manager_cvvhidbuslib_get_stylus_boundary(&info), 0);
    const uint8_t expected[20] = {0, 0, 0, 0, 0, 0, 0xD8, 0xDC, 0xD8, 0xDC, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x0F,
                                  0x28, 0x23, 0x28, 0x23};
    EXPECT_EQ(std::memcmp(&info, expected, sizeof expected), 0);
    // Each range line must be logged exactly once per call.
    EXPECT_EQ(log.lines_containing("stylus boundary information. coordinate X : 0 ~ 32767").size(), 1u);
    EXPECT_EQ(log.lines_containing("stylus boundary information. Tip Pressure : 0 ~ 4095").size(), 1u);
    EXPECT_EQ(log.lines_containing("stylus boundary information. Y Tilt : -9000 ~ 9000").size(), 1u);
}

TEST(Boundaries, TouchRangesAreFilledAndLogged) {
    log_capture log;
    __KOVA_TOUCH_BOUNDARY_INFO info;
    std::memset(&info, 0xAA, sizeof info);
    EXPECT_EQ(kova_server_core_hid_manager_cvvhidbuslib_get_touch_boundary(&info), 0);
    const uint8_t expected[12] = {1, 255, 0, 0, 0xFF, 0x7F, 0, 0, 0xFF, 0x7F, 2, 0};
    EXPECT_EQ(std::memcmp(&info, expected, sizeof expected), 0);
    EXPECT_EQ(log.lines_containing("touch boundary information. contact_id : 1 ~ 255").size(), 1u);
    // The text is pinned exactly as logged, with the lower bound first.
    EXPECT_EQ(log.lines_containing("touch boundary information. active contact count : 2 ~ 0").size(), 1u);
}
