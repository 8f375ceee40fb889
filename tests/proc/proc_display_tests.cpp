// The helper's notifications: comparing and storing display lists, the one
// reaction to a burst of changes, and USB device events.
#include <cstring>
#include <sstream>

#include "device_peer.h"
#include "kova_server_core_conf_manager.h"
#include "proc_test_support.h"

namespace {

using namespace std::chrono_literals;
using kova_test::device_peer;
using kova_test::proc_fixture;
using kova_test::stored_list;

// A connected helper whose first list has been handled completely.
class ProcDisplayTest : public proc_fixture {
protected:
    // Waits until the first list is stored and its one reaction has ended, so every test starts
    // with reactions_ended() at 1 and counts further reactions from there.
    void SetUp() override {
        proc_fixture::SetUp();
        start_supervision();
        ASSERT_TRUE(wait_connected_with_list());
        ASSERT_TRUE(kova_test::wait_until([&] { return reactions_ended() == 1; }, 5s));
    }

    // A pen-display app on both ports, in state 4, its uuid set.
    kova_client_ptr connect_device(device_peer& control, device_peer& data) {
        // The app type and uuid are written before the connect-control thread starts, so they are
        // in place when that thread runs.
        kova_client_ptr client = attach_client(control.port());
        client->m_client_info.client_app_type = KOVA_CLIENT_APP_TYPE_SLATEWORK;
        kova_write_text16(client->m_client_info.client_uuid, KOVA_TEXT16_UNITS(client->m_client_info.client_uuid),
                          u"0A1B2C3D");
        kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
        EXPECT_TRUE(control.accept(5s));
        // The CONNECT_PORT request carries the data peer's port in its third field; the core then
        // connects there, which data.accept waits for.
        __KOVA_CONNECT_PORT port = {0, 0, data.port()};
        control.send_request(KOVA_MESSAGE_ID_CONNECT_PORT, &port, sizeof(port));
        EXPECT_TRUE(control.receive_id(KOVA_MESSAGE_ID_CONNECT_PORT, 3s));
        EXPECT_TRUE(data.accept(5s));
        // The connect-complete notification moves the client to
        // KOVA_CLIENT_STATE_CONNECT_COMPLETE, and wait_state checks this before the client is
        // handed back.
        control.send(KOVA_MESSAGE_VERSION, KOVA_MESSAGE_ID_CONNECT_COMPLETE, KOVA_MESSAGE_TYPE_NOTIFICATION, nullptr, 0);
        EXPECT_TRUE(wait_state(client, KOVA_CLIENT_STATE_CONNECT_COMPLETE));
        return client;
    }

    // Display-changed notifications the device receives within `window`.
    static std::vector<__KOVA_DISPLAY_LIST> display_changes(device_peer& control, std::chrono::milliseconds window) {
        std::vector<__KOVA_DISPLAY_LIST> lists;
        // Polls in 50 ms slices until the window is over, even after a match, so the result holds
        // every display-changed message of the whole window; other message ids are dropped.
        auto until = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < until) {
            auto message = control.receive(50ms);
            if (!message || message->header.message_id != KOVA_MESSAGE_ID_DISPLAY_CHANGED) continue;
            __KOVA_DISPLAY_LIST list = {};
            // A body shorter than the struct fills only its start and the rest stays zero; a
            // longer body is cut at sizeof(list).
            std::memcpy(&list, message->body.data(), std::min(message->body.size(), sizeof(list)));
            lists.push_back(list);
        }
        return lists;
    }

    // An ASSERT failure here only returns from send_list, so the calling test goes on after a
    // failed notification.
    void send_list(const __KOVA_DISPLAY_LIST& list) {
        m_helper.set_list(list);
        ASSERT_TRUE(m_helper.notify_display_changed());
    }
};

// The first reaction is interrupted by the second change, which logs one "thread interrupted".
// Together with SetUp's reaction, the ended count then reaches 3, while the device gets a single
// message carrying the second list.
TEST_F(ProcDisplayTest, TwoChangesFiftyMillisecondsApartGiveOneReaction) {
    device_peer control, data;
    kova_client_ptr client = connect_device(control, data);
    display_changes(control, 300ms);  // what connect-complete sent

    __KOVA_DISPLAY_LIST first = m_helper_list, second = m_helper_list;
    // The two lists differ in display_2's px (2000 and 2100), so the one message seen shows which
    // list won.
    first.display_info[1].px = 2000;
    second.display_info[1].px = 2100;
    send_list(first);
    std::this_thread::sleep_for(50ms);
    send_list(second);

    std::vector<__KOVA_DISPLAY_LIST> seen = display_changes(control, 1500ms);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(+seen[0].display_info[1].px, 2100);  // the device sees the newest list
    EXPECT_TRUE(kova_test::wait_until([&] { return reactions_ended() == 3; }, 3s));
    EXPECT_EQ(log_count("thread interrupted"), 1u);
    // The stored list also ends with the second list's px of 2100.
    EXPECT_EQ(+stored_list(m_manager).display_info[1].px, 2100);
}

// What a new list means to a device that shows one display: only that
// display's own place, size and rotation count, and whether it is listed.
TEST_F(ProcDisplayTest, FateOfTheShownDisplayInANewList) {
    // The shown display is display_2 at px 1920, 1280x1024, and its name is read from the record
    // the same way the fate function gets it.
    const __KOVA_DISPLAY_INFO shown = m_helper_list.display_info[1];
    const std::u16string name = kova_test::record_name(shown);
    using mutation = void (*)(__KOVA_DISPLAY_LIST&);
    // Each case pairs a change to a fresh list with the `lost` flag, which says whether the shown
    // display was already missing before. With `lost` set, a missing display stays unchanged and a
    // reappearing one is back or changed.
    const struct {
        const char* what;
        bool lost;
        mutation change;
        kova_display_fate fate;
    } cases[] = {
        {"the same list", false, [](__KOVA_DISPLAY_LIST&) {}, kova_display_fate::unchanged},
        {"another display resized", false, [](__KOVA_DISPLAY_LIST& l) { l.display_info[0].width = 1280; },
         kova_display_fate::unchanged},
        {"state and count of others", false, [](__KOVA_DISPLAY_LIST& l) { l.display_state = 2; },
         kova_display_fate::unchanged},
        {"moved", false, [](__KOVA_DISPLAY_LIST& l) { l.display_info[1].px += 10; }, kova_display_fate::changed},
        {"resized", false, [](__KOVA_DISPLAY_LIST& l) { l.display_info[1].height = 600; }, kova_display_fate::changed},
        {"rotated", false, [](__KOVA_DISPLAY_LIST& l) { l.display_info[1].rotation = 90; }, kova_display_fate::changed},
        {"gone", false, [](__KOVA_DISPLAY_LIST& l) { l.display_info_count = 1; }, kova_display_fate::gone},
        {"no displays at all", false, [](__KOVA_DISPLAY_LIST& l) { l.display_info_count = 0; }, kova_display_fate::gone},
        {"still gone", true, [](__KOVA_DISPLAY_LIST& l) { l.display_info_count = 0; }, kova_display_fate::unchanged},
        {"back as it was", true, [](__KOVA_DISPLAY_LIST&) {}, kova_display_fate::back},
        {"back elsewhere", true, [](__KOVA_DISPLAY_LIST& l) { l.display_info[1].py = 40; }, kova_display_fate::changed},
    };
    // Each case starts from an untouched copy of the helper's list, so the changes don't add up
    // from one case to the next.
    for (const auto& c : cases) {
        __KOVA_DISPLAY_LIST list = m_helper_list;
        c.change(list);
        // The record is an out-parameter that starts zeroed; only the returned fate is checked.
        __KOVA_DISPLAY_INFO record = {};
        EXPECT_EQ(kova_server_core_proc_manager_display_fate(shown, name, c.lost, list, &record), c.fate) << c.what;
    }
}

// A device that streams a display hears nothing when another display changes
// (nor, at start, when the helper's first list names its display as it is).
TEST_F(ProcDisplayTest, DeviceShowingADisplayHearsOnlyOfThatDisplay) {
    device_peer control, data;
    kova_client_ptr client = connect_device(control, data);
    display_changes(control, 300ms);  // what connect-complete sent
    // Giving the client display_2's record and name makes it a device showing that display. After
    // this, only changes to display_2 reach it.
    client->m_display_info = m_helper_list.display_info[1];
    kova_write_text16(client->m_display_name, KOVA_DISPLAY_NAME_UNITS,
                      kova_test::record_name(m_helper_list.display_info[1]));
    __KOVA_DISPLAY_LIST other = m_helper_list;
    other.display_info[0].width = 1280;
    send_list(other);
    // Waiting for the second ended reaction makes sure the change to display 0 was fully handled
    // before silence is checked.
    EXPECT_TRUE(kova_test::wait_until([&] { return reactions_ended() == 2; }, 3s));
    EXPECT_TRUE(display_changes(control, 500ms).empty());

    // Built from `other` so that display_2's px is the only difference from the list the core
    // stored last.
    __KOVA_DISPLAY_LIST moved = other;
    moved.display_info[1].px = 1280;
    send_list(moved);
    std::vector<__KOVA_DISPLAY_LIST> seen = display_changes(control, 1500ms);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(+seen[0].display_info[1].px, 1280);
}

// Each case changes one field of a copy and compares the copy with the helper's list. A changed
// field is logged with its old and new value, e.g. display_2's px going from 1920 to 5.
TEST_F(ProcDisplayTest, OnlyPositionSizeRotationCountStateAndTopologyCount) {
    using mutation = void (*)(__KOVA_DISPLAY_LIST&);
    const struct {
        mutation change;
        bool changed;
        const char* line;
    } cases[] = {
        {[](__KOVA_DISPLAY_LIST& l) { l.display_state = 2; }, true, "prev_display_state: 1, new_display_state: 2"},
        {[](__KOVA_DISPLAY_LIST& l) { l.topology_mode = 1; }, true, "prev_topology_mode: 0, new_topology_mode: 1"},
        {[](__KOVA_DISPLAY_LIST& l) { l.display_info_count = 1; }, true,
         "prev_display_info_count: 2, new_display_info_count: 1"},
        {[](__KOVA_DISPLAY_LIST& l) { l.display_info[1].px = 5; }, true, "index: 1, prev_px: 1920, new_px: 5"},
        {[](__KOVA_DISPLAY_LIST& l) { l.display_info[0].py = -3; }, true, "index: 0, prev_py: 0, new_py: -3"},
        {[](__KOVA_DISPLAY_LIST& l) { l.display_info[0].width = 7; }, true, "index: 0, prev_width: 1920, new_width: 7"},
        {[](__KOVA_DISPLAY_LIST& l) { l.display_info[1].height = 8; }, true,
         "index: 1, prev_height: 1024, new_height: 8"},
        {[](__KOVA_DISPLAY_LIST& l) { l.display_info[0].rotation = 90; }, true,
         "index: 0, prev_rotation: 0, new_rotation: 90"},
        {[](__KOVA_DISPLAY_LIST& l) {
             // Name, scale factor, id and primary flag all change here, yet the lists still
             // compare equal.
             kova_write_text16(l.display_info[0].display_name, 256, u"renamed");
             l.display_info[0].backing_scale_factor = 2.0f;
             l.display_info[0].display_id = 77;
             l.display_info[0].primary = 0;
         },
         false, nullptr},
        // A record beyond the count is no display.
        {[](__KOVA_DISPLAY_LIST& l) { l.display_info[5].width = 640; }, false, nullptr},
    };
    for (const auto& c : cases) {
        __KOVA_DISPLAY_LIST changed = m_helper_list;
        c.change(changed);
        // The comparison runs directly on two lists; no notification is sent and the stored list
        // is not touched.
        EXPECT_EQ(kova_server_core_proc_manager_display_list_changed(m_helper_list, changed), c.changed);
        if (c.line) {
            EXPECT_TRUE(wait_log(c.line)) << c.line;
        }
    }
}

// A list that differs only in name and scale is dropped after the "not changed" log. The stored
// name stays "display_2" and no reaction starts, so the ended count is still 1 after 300 ms.
TEST_F(ProcDisplayTest, ListDifferingInNameAndScaleOnlyLeavesTheStoredList) {
    __KOVA_DISPLAY_LIST renamed = m_helper_list;
    kova_write_text16(renamed.display_info[1].display_name, 256, u"display_9");
    renamed.display_info[1].backing_scale_factor = 2.0f;
    send_list(renamed);
    EXPECT_TRUE(wait_log("display list not changed, do not process further"));
    EXPECT_EQ(kova_test::record_name(stored_list(m_manager).display_info[1]), u"display_2");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reactions_ended(), 1u);
}

// An attached client is not connected while the list stays the same. Moving display_2 down by 100
// makes the core connect to its control port.
TEST_F(ProcDisplayTest, ChangeConnectsAttachedClients) {
    device_peer control;
    kova_client_ptr client = attach_client(control.port());
    EXPECT_FALSE(control.accept(300ms));  // attached clients wait
    __KOVA_DISPLAY_LIST moved = m_helper_list;
    moved.display_info[1].py = 100;
    send_list(moved);
    EXPECT_TRUE(control.accept(5s));
}

TEST_F(ProcDisplayTest, VirtualDisplayWithOneResolutionSetsTheDevicesResolution) {
    device_peer control, data;
    kova_client_ptr client = connect_device(control, data);
    __KOVA_DISPLAY_LIST list = m_helper_list;
    // With a count of 3, record 2 is listed and records 3 and beyond are not.
    list.display_info_count = 3;
    __KOVA_DISPLAY_INFO offered = list.display_info[1];  // two resolutions: not taken
    offered.virtual_display = 1;
    offered.resolution_count = 2;
    list.display_info[2] = offered;
    __KOVA_DISPLAY_INFO fixed = offered;  // beyond the count, still looked at
    fixed.resolution_count = 1;
    fixed.width = 2732;
    fixed.height = 2048;
    // Record 7 has exactly one resolution, 2732x2048. It is the one the config manager then
    // reports, while listed record 2 offers two resolutions.
    list.display_info[7] = fixed;
    send_list(list);
    // A stored count of 3 shows the new list was taken in before the resolution is read.
    EXPECT_TRUE(kova_test::wait_until([&] { return stored_list(m_manager).display_info_count == 3; }, 3s));
    int width = 0, height = 0;
    EXPECT_TRUE(kova_server_core_config_manager_get_virtual_display_resolution(client, &width, &height));
    EXPECT_EQ(width, 2732);
    EXPECT_EQ(height, 2048);
}

// A helper that restarts reports the displays it reported before: that is no
// change, so the streams go on and the device hears nothing.
TEST_F(ProcDisplayTest, HelperReconnectingWithTheSameListChangesNothing) {
    device_peer control, data;
    kova_client_ptr client = connect_device(control, data);
    display_changes(control, 300ms);  // what connect-complete sent
    // New connections are refused before the drop, so the core cannot reconnect at once and the
    // disconnected state can be seen.
    m_helper.set_accepting(false);
    m_helper.drop_connection();
    ASSERT_TRUE(kova_test::wait_until([&] { return m_manager->m_proc_state != KOVA_PROC_STATE_CONNECTED; }, 3s));
    // The list stays while the helper is away: devices are still answered from it.
    EXPECT_EQ(stored_list(m_manager).display_info_count, 2);
    // The "not changed" lines are counted before reconnecting, so the wait below sees the line
    // produced by the reconnected helper's list.
    size_t unchanged_before = log_count("display list not changed, do not process further");
    m_helper.set_accepting(true);
    // A second connection means the core reached the helper again after the drop.
    ASSERT_TRUE(kova_test::wait_until([&] { return m_helper.connections() == 2; }, 5s));
    ASSERT_TRUE(kova_test::wait_until(
        [&] { return log_count("display list not changed, do not process further") > unchanged_before; }, 5s));
    EXPECT_TRUE(display_changes(control, 500ms).empty());
    EXPECT_EQ(reactions_ended(), 1u);
    // The client stays in connect-complete, so its streams were not restarted.
    EXPECT_EQ(kova_server_core_client_get_client_state(client->m_target), KOVA_CLIENT_STATE_CONNECT_COMPLETE);

    // A different list from the new helper is a change as before.
    __KOVA_DISPLAY_LIST moved = m_helper_list;
    moved.display_info[1].px = 2500;
    send_list(moved);
    std::vector<__KOVA_DISPLAY_LIST> seen = display_changes(control, 1500ms);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(+seen[0].display_info[1].px, 2500);
}

// The Android enumeration starts again on every USB arrival and removal,
// whatever the multiplexer's state (here offline, which each of them logs);
// other events change nothing.
TEST_F(ProcDisplayTest, UsbDeviceEventsRestartTheEnumerationWhileTheMultiplexerIsOffline) {
    // Event types 0x8000 and 0x8004 each start the enumeration. The third event type is logged in
    // decimal, 0x1234 being 4660, and it starts nothing.
    const struct {
        uint32_t event;
        const char* line;
    } cases[] = {
        {0x8000, "KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED, event_type: 0x8000"},
        {0x8004, "KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED, event_type: 0x8004"},
        {0x1234, "KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED, event_type: 4660"},
    };
    // Counts the log lines that carry both the enumeration thread's tag and "] ==>", one line per
    // thread start.
    auto enum_starts = [&] {
        size_t count = 0;
        std::istringstream lines(log_text());
        for (std::string line; std::getline(lines, line);)
            count += line.find("[kova_server_core_adb_enum_thread:") != std::string::npos &&
                     line.find("] ==>") != std::string::npos;
        return count;
    };
    // No enumeration has started before the first event, so the counts below come only from these
    // events.
    ASSERT_EQ(enum_starts(), 0u);
    for (const auto& c : cases) {
        ASSERT_TRUE(m_helper.notify(KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED, &c.event, sizeof(c.event)));
        EXPECT_TRUE(wait_log(c.line)) << c.line;
    }
    // Each of the two device events starts a thread ("==>"); the third event
    // none. The two device events still say that the multiplexer is offline.
    EXPECT_TRUE(kova_test::wait_until([&] { return enum_starts() == 2; }, 5s)) << enum_starts();
    // Only the two starting events log the offline line; the third event logs nothing of the kind.
    EXPECT_EQ(log_count("amds is not onlined, ignore device attached event"), 2u);
}

}  // namespace
