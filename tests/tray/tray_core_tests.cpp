// The tray's rules without a display: daemon start and stop, the launch
// order, and the menu and notifications that the server's records produce.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include <unistd.h>

#include <filesystem>

#include "kova_agent_autostart.h"
#include "kova_agent_daemon.h"
#include "kova_agent_launch.h"
#include "kova_agent_start_failure.h"
#include "kova_agent_tray.h"
#include "kova_string_table.h"
#include "test_process.h"
#include "test_support.h"

namespace {

// ---- daemon start and stop, over scripted process operations

// A process table of one name: `running` flips when the script says so.
struct scripted_processes {
    // The one process's state: is_running reports it, close_by_name and start read or set it, and
    // the countdown below clears it.
    bool daemon_running = false;
    int polls_until_exit = -1;  // after a stop: polls (is_running calls) until it ends; -1 never
    bool starts = true;         // a started daemon shows up
    int is_running_calls = 0;
    int stops = 0;
    int sleeps = 0;
    std::vector<std::string> started;

    // Each callback captures this, so the ops must not be used after this scripted_processes is
    // gone; every test here calls the function while its table is still in scope.
    kova_agent_process_ops ops() {
        kova_agent_process_ops ops;
        ops.is_running = [this](const char* name) {
            // Every query must name the daemon, so the start function is held to asking about that
            // one process.
            EXPECT_STREQ(name, "kova_server_daemon");
            ++is_running_calls;
            // The countdown runs only once a stop was asked for and only while the daemon still
            // runs. It is post-decremented, so with 20 the first 20 queries after the stop see it
            // running and the 21st sees it gone. With -1 it never ends.
            if (daemon_running && stops > 0 && polls_until_exit >= 0 && polls_until_exit-- == 0) daemon_running = false;
            return daemon_running;
        };
        ops.close_by_name = [this](const char*) {
            ++stops;
            // Asking for a stop changes nothing by itself: the daemon ends only through the
            // countdown, so close_by_name's answer is just whether it was running.
            return daemon_running;
        };
        ops.start = [this](const std::string& path) {
            started.push_back(path);
            // Start always reports success, even when starts is false, so NOT_STARTED can only
            // come from the polls that follow.
            if (starts) daemon_running = true;
            return true;
        };
        ops.sleep_us = [this](unsigned us) {
            // Every wait must be exactly half a second. Here it only counts, so 21 waits cost no
            // real time.
            EXPECT_EQ(us, 500000u);
            ++sleeps;
        };
        return ops;
    }
};

// With nothing running there is no stop, and the started path is the resource folder joined to the
// daemon's name with one slash.
TEST(DaemonStartTest, NoOldDaemonStartsOneFromTheResourceFolder) {
    scripted_processes processes;
    EXPECT_EQ(kova_agent_start_server_daemon(processes.ops(), "/opt/kova"), KOVA_AGENT_DAEMON_STARTED);
    ASSERT_EQ(processes.started.size(), 1u);
    EXPECT_EQ(processes.started[0], "/opt/kova/kova_server_daemon");
    EXPECT_EQ(processes.stops, 0);
}

// Trace: one sleep right after the stop, then 20 poll-and-wait rounds. The 21st query after the
// stop, made after the 20th wait, finds the daemon gone, so exactly one new daemon starts.
TEST(DaemonStartTest, OldDaemonEndingDuringTheTwentiethWaitIsReplaced) {
    scripted_processes processes;
    processes.daemon_running = true;
    // Polls after the stop: the check before the first wait, then one per
    // wait; it is gone when tested after the 20th wait.
    processes.polls_until_exit = 20;
    EXPECT_EQ(kova_agent_start_server_daemon(processes.ops(), "/opt/kova"), KOVA_AGENT_DAEMON_STARTED);
    EXPECT_EQ(processes.stops, 1);
    EXPECT_EQ(processes.started.size(), 1u);
    EXPECT_EQ(processes.sleeps, 21);  // after the stop, then 20 waits
}

// polls_until_exit stays -1, so the old daemon never ends. After the same 21 sleeps the function
// gives up with NOT_STOPPED, and it starts nothing rather than running a second copy.
TEST(DaemonStartTest, DaemonThatCannotBeStoppedIsNotStartedTwice) {
    scripted_processes processes;
    processes.daemon_running = true;
    EXPECT_EQ(kova_agent_start_server_daemon(processes.ops(), "/opt/kova"), KOVA_AGENT_DAEMON_NOT_STOPPED);
    EXPECT_TRUE(processes.started.empty());
    EXPECT_EQ(processes.sleeps, 21);
}

// start is called once but the daemon never shows up. The function stops after 20 waits and
// reports NOT_STARTED.
TEST(DaemonStartTest, DaemonNeverSeenGivesUpAfterTwentyPolls) {
    scripted_processes processes;
    processes.starts = false;
    EXPECT_EQ(kova_agent_start_server_daemon(processes.ops(), "/opt/kova"), KOVA_AGENT_DAEMON_NOT_STARTED);
    EXPECT_EQ(processes.started.size(), 1u);
    EXPECT_EQ(processes.sleeps, 20);
}

// close_by_name is asked for only when is_running says the process runs: zero stops with nothing
// running, one stop once it is running.
TEST(DaemonStopTest, StopsOnlyWhatRuns) {
    scripted_processes processes;
    kova_agent_stop_process(processes.ops(), "kova_server_daemon");
    EXPECT_EQ(processes.stops, 0);
    processes.daemon_running = true;
    kova_agent_stop_process(processes.ops(), "kova_server_daemon");
    EXPECT_EQ(processes.stops, 1);
}

// The helper is ended only once the daemon is gone: a daemon still shutting
// down would start a new helper in its place.
TEST(DaemonStopTest, HelperEndsAfterTheDaemon) {
    std::vector<std::string> events;
    // Counts down on each daemon query: the first three say it runs, every later one says it has
    // ended.
    int daemon_polls = 3;  // it takes three polls to end
    kova_agent_process_ops ops;
    ops.is_running = [&](const char* name) {
        // The helper always reports running, so whenever it is asked about it gets a stop.
        if (std::string(name) == "kova_server_proc") return true;
        return daemon_polls-- > 0;
    };
    ops.close_by_name = [&](const char* name) {
        events.push_back(std::string("stop ") + name);
        return true;
    };
    ops.sleep_us = [&](unsigned) { events.push_back("sleep"); };
    kova_agent_stop_server(ops);
    // Exact order: the daemon's stop, two waits while it is still reported running, and only then
    // the helper's stop.
    EXPECT_EQ(events, (std::vector<std::string>{"stop kova_server_daemon", "sleep", "sleep", "stop kova_server_proc"}));
}

// ---- launch order

struct recorded_launch : kova_agent_launch_steps {
    // Each override appends its name, so the vector is the order in which kova_agent_launch called
    // the steps.
    std::vector<std::string> steps;
    bool connects = true;
    bool skip_update = false;
    void init_vars() override { steps.push_back("init_vars"); }
    void load_prefs() override { steps.push_back("load_prefs"); }
    void load_language_table() override { steps.push_back("load_language_table"); }
    void start_server_daemon() override { steps.push_back("start_server_daemon"); }
    void init_tray_menu() override { steps.push_back("init_tray_menu"); }
    void register_notification() override { steps.push_back("register_notification"); }
    // A query, not a step: it records nothing, so it never shows up in the expected lists.
    bool update_skipped() const override { return skip_update; }
    void start_update_check() override { steps.push_back("start_update_check"); }
    bool connect_to_server_core() override {
        steps.push_back("connect_to_server_core");
        return connects;
    }
    void fill_display_menu() override { steps.push_back("fill_display_menu"); }
    void process_start_failure() override { steps.push_back("start_failure"); }
};

// Three cases: connected with an update check, connected with the check skipped, and a failed
// connection that must end in the start-failure step instead of filling the display menu.
TEST(LaunchTest, StepsRunInOrder) {
    struct {
        bool connects, skip_update;
        std::vector<std::string> tail;
    } cases[] = {
        {true, false, {"start_update_check", "connect_to_server_core", "fill_display_menu"}},
        {true, true, {"connect_to_server_core", "fill_display_menu"}},
        {false, false, {"start_update_check", "connect_to_server_core", "start_failure"}},
    };
    for (const auto& c : cases) {
        recorded_launch launch;
        launch.connects = c.connects;
        launch.skip_update = c.skip_update;
        // The launch result is the connection's result.
        EXPECT_EQ(kova_agent_launch(launch), c.connects);
        // The first six steps are the same in every case; only the tail, appended below, differs.
        std::vector<std::string> expected = {"init_vars", "load_prefs", "load_language_table", "start_server_daemon",
                                             "init_tray_menu", "register_notification"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(launch.steps, expected);
    }
}

// ---- the tray's state and menu

class TrayCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The real language file is loaded, so the menu titles and texts checked below come from
        // it.
        auto table = kova_string_table::load_file(KOVA_LANG_XML);
        ASSERT_TRUE(table);
        kova_string_table::set_string_table(table.get());
        kova_string_table::set_language("en-US");
        // Runs after the table and language are set, since the menu's titles are looked up in that
        // table.
        m_tray.init_tray_menu();
    }
    // Clears the process-wide table, so no later test keeps using this one.
    void TearDown() override { kova_string_table::set_string_table(nullptr); }

    // Fields of packed records may sit at odd addresses: copy, never store through them.
    static void put_utf16(void* field, const std::string& ascii) {
        // Widens each ASCII byte to one UTF-16 unit. No terminator is written: the zeroed record
        // supplies it.
        std::u16string text(ascii.begin(), ascii.end());
        std::memcpy(field, text.data(), text.size() * sizeof(char16_t));
    }

    // The raw bytes of one connect-status record as the tray receives it. message_length is the
    // body size, the name length counts characters, and every field not set here, such as scaling
    // and frame rate, stays zero.
    static std::vector<uint8_t> connect_status(uint16_t status, const std::string& name, const std::string& uuid) {
        __KOVA_NOTI_AGENT_CONNECT_STATUS record = {};
        record.header.message_id = KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS;
        record.header.message_length = KOVA_AGENT_CONNECT_STATUS_BODY_SIZE;
        record.connect_status = status;
        put_utf16(record.client_info.client_uuid, uuid);
        put_utf16(record.client_info.client_name, name);
        record.client_info.client_name_length = static_cast<uint32_t>(name.size());
        const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
        return std::vector<uint8_t>(bytes, bytes + sizeof(record));
    }

    // A display-list record on the heap, zeroed first. Names are written only for the first ten
    // entries, while the count byte may claim more; the entry whose index equals selected is
    // marked.
    static std::vector<uint8_t> display_list(int count, int selected) {
        auto list = std::make_unique<__KOVA_DISPLAY_LIST>();
        std::memset(list.get(), 0, sizeof(*list));
        // Stored in one byte: 200 fits, while a count above 255 would wrap.
        list->display_info_count = static_cast<uint8_t>(count);
        for (int i = 0; i < count && i < 10; ++i) {
            std::string name = "display_" + std::to_string(i + 1);
            put_utf16(list->display_info[i].display_name, name);
            list->display_info[i].display_name_length = static_cast<uint32_t>(name.size());
            list->display_info[i].selected = i == selected;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(list.get());
        return std::vector<uint8_t>(bytes, bytes + sizeof(*list));
    }

    kova_tray_core m_tray;
};

TEST_F(TrayCoreTest, StartsDisconnected) {
    // A reference into the tray, so later reads see every update.
    const kova_tray_menu_model& menu = m_tray.menu();
    EXPECT_EQ(menu.tray_state, KOVA_TRAY_STATE_DISCONNECTED);
    EXPECT_EQ(menu.icon, "tray_icon_disconnected");
    // Titles are compared with the table's lookups, not with fixed text, so they follow the loaded
    // language file.
    EXPECT_EQ(menu.client_info_title, kova_string_table::code("B00016"));
    EXPECT_EQ(menu.display_title, kova_string_table::code("B00017"));
    EXPECT_EQ(menu.display_setting_title, kova_string_table::code("B00019"));
    EXPECT_EQ(menu.about_title, kova_string_table::code("B00020"));
    EXPECT_EQ(menu.exit_title, kova_string_table::code("B00021"));
    EXPECT_FALSE(menu.display_enabled);
    EXPECT_EQ(menu.tooltip, "Slatework: your tablet as a pen display");
}

TEST_F(TrayCoreTest, ConnectedDeviceNamedPad) {
    auto notification = m_tray.process_connect_status(connect_status(1, "Pad", "UUID-1"));
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->title, "Slatework");
    EXPECT_EQ(notification->detail, "Pad is connected.");
    EXPECT_EQ(m_tray.menu().client_info_title, "Pad");
    EXPECT_EQ(m_tray.menu().icon, "tray_icon_connected");
    EXPECT_EQ(m_tray.menu().tray_state, KOVA_TRAY_STATE_CONNECTED);
    EXPECT_TRUE(m_tray.menu().display_enabled);
    // With true the icon name gains the "_dark" suffix.
    EXPECT_EQ(kova_tray_icon_name(m_tray.menu().icon, true), "tray_icon_connected_dark");

    // Switching the language between records shows that the disconnect texts are looked up when
    // the record is handled, not cached when the menu is built.
    kova_string_table::set_language("ko-KR");
    notification = m_tray.process_connect_status(connect_status(2, "Pad", "UUID-1"));
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->detail, "Pad 기기의 연결이 끊어졌습니다.");
    EXPECT_EQ(m_tray.menu().client_info_title, "연결된 기기 없음");
    EXPECT_EQ(m_tray.menu().icon, "tray_icon_disconnected");
    EXPECT_FALSE(m_tray.menu().display_enabled);
}

// Status 0 gives a notification carrying the "no device" text of B00016, yet the connected state
// and the device's title stay.
TEST_F(TrayCoreTest, StatusZeroNotifiesWithoutChangingTheTray) {
    m_tray.process_connect_status(connect_status(1, "Pad", "UUID-1"));
    auto notification = m_tray.process_connect_status(connect_status(0, "", ""));
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->detail, kova_string_table::code("B00016"));
    EXPECT_EQ(m_tray.menu().tray_state, KOVA_TRAY_STATE_CONNECTED);
    EXPECT_EQ(m_tray.menu().client_info_title, "Pad");
}

TEST_F(TrayCoreTest, UnknownStatusAndBadRecordsAreIgnored) {
    m_tray.process_connect_status(connect_status(1, "Pad", "UUID-1"));
    kova_tray_menu_model before = m_tray.menu();
    // An unknown status (7) gives no notification and leaves the menu as it was.
    EXPECT_FALSE(m_tray.process_connect_status(connect_status(7, "Other", "UUID-2")));
    EXPECT_EQ(m_tray.menu().client_info_title, before.client_info_title);
    EXPECT_EQ(m_tray.menu().tray_state, before.tray_state);
    // A zero-filled 799-byte buffer is refused as a connect-status record, and a 100-byte one as a
    // display list.
    EXPECT_FALSE(m_tray.process_connect_status(std::vector<uint8_t>(799, 0)));
    EXPECT_FALSE(m_tray.process_display_changed(std::vector<uint8_t>(100, 0)));
}

// The item titles are built from the index ("DISPLAY1"...), not taken from the names in the
// record. Only the first three of the ten items are visible, and only item 1 is checked.
TEST_F(TrayCoreTest, ThreeDisplaysTheSecondSelected) {
    m_tray.process_connect_status(connect_status(1, "Pad", "UUID-1"));
    ASSERT_TRUE(m_tray.process_display_changed(display_list(3, 1)));
    const kova_tray_menu_model& menu = m_tray.menu();
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(menu.displays[i].visible, i < 3) << i;
        if (i < 3) {
            EXPECT_EQ(menu.displays[i].title, "DISPLAY" + std::to_string(i + 1));
            EXPECT_EQ(menu.displays[i].checked, i == 1) << i;
        }
    }
    std::vector<uint8_t> uuid, name;
    // The request is filled with a 256-byte uuid and a 512-byte name, both UTF-16. Byte checks
    // assume little-endian order: in "UUID-1" the '1' is character 5, so it sits at byte 10; in
    // "display_2" the '2' is character 8, so it sits at byte 16.
    ASSERT_TRUE(m_tray.set_display_request(1, &uuid, &name));
    ASSERT_EQ(uuid.size(), 256u);
    ASSERT_EQ(name.size(), 512u);
    EXPECT_EQ(uuid[0], 'U');
    EXPECT_EQ(uuid[10], '1');
    EXPECT_EQ(name[0], 'd');
    EXPECT_EQ(name[16], '2');  // "display_2" in UTF-16
    // Index 3 is refused: only indices 0 to 2 exist in a list of three.
    EXPECT_FALSE(m_tray.set_display_request(3, &uuid, &name));
}

// The scaling and frame-rate submenus mark the connected device's values,
// carry its uuid in their requests, and follow a value the server took.
TEST_F(TrayCoreTest, SettingsFollowTheConnectedDevice) {
    const kova_tray_menu_model& menu = m_tray.menu();
    EXPECT_FALSE(menu.settings_enabled);
    EXPECT_EQ(menu.scaling_title, "Display Scaling");
    EXPECT_EQ(menu.scalings[1].title, "Aspect Fit");
    EXPECT_EQ(menu.frame_rates[2].title, "60 frames per second");
    std::vector<uint8_t> uuid;
    uint16_t value = 0;
    // Without a connected device no setting request is built.
    EXPECT_FALSE(m_tray.setting_request(kova_tray_setting::scaling, 0, &uuid, &value));

    std::vector<uint8_t> record = connect_status(KOVA_AGENT_CONNECT_STATUS_CONNECTED, "Pad", "UUID-1");
    const uint16_t scaling = 1, frame_rate = 60;
    // The record is packed, so the two 16-bit values are copied to their field offsets instead of
    // being assigned.
    std::memcpy(record.data() + offsetof(__KOVA_NOTI_AGENT_CONNECT_STATUS, display_scaling), &scaling, 2);
    std::memcpy(record.data() + offsetof(__KOVA_NOTI_AGENT_CONNECT_STATUS, frame_rate), &frame_rate, 2);
    m_tray.process_connect_status(record);
    EXPECT_TRUE(menu.settings_enabled);
    // Scaling value 1 checks item 1, and frame rate 60 checks item 2, whose title is the 60 frames
    // per second entry.
    EXPECT_EQ((std::vector<bool>{menu.scalings[0].checked, menu.scalings[1].checked, menu.scalings[2].checked}),
              (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(menu.frame_rates[2].checked);

    // Item 3 maps to 120. The uuid is the device's, in UTF-16, so 'U' sits at bytes 0 and 2. Index
    // 4 is refused.
    ASSERT_TRUE(m_tray.setting_request(kova_tray_setting::frame_rate, 3, &uuid, &value));
    EXPECT_EQ(value, 120);
    ASSERT_EQ(uuid.size(), 256u);
    EXPECT_EQ(uuid[0], 'U');
    EXPECT_EQ(uuid[2], 'U');
    EXPECT_FALSE(m_tray.setting_request(kova_tray_setting::frame_rate, 4, &uuid, &value));
    // Once the server accepted 120, the check moves from item 2 to item 3.
    m_tray.note_setting(kova_tray_setting::frame_rate, 120);
    EXPECT_FALSE(menu.frame_rates[2].checked);
    EXPECT_TRUE(menu.frame_rates[3].checked);

    // Disconnecting disables both submenus and clears their checks.
    m_tray.process_connect_status(connect_status(KOVA_AGENT_CONNECT_STATUS_DISCONNECTED, "Pad", "UUID-1"));
    EXPECT_FALSE(menu.settings_enabled);
    EXPECT_FALSE(menu.scalings[1].checked);
}

TEST_F(TrayCoreTest, ListWhileDisconnectedIsStoredButTheMenuStays) {
    // While disconnected the list is kept (count 3), but the items keep their empty titles and the
    // parent stays disabled.
    ASSERT_TRUE(m_tray.process_display_changed(display_list(3, 1)));
    EXPECT_FALSE(m_tray.menu().display_enabled);
    for (const auto& item : m_tray.menu().displays) EXPECT_TRUE(item.title.empty());
    EXPECT_EQ(m_tray.display_count(), 3u);
    // Connecting later shows the stored list.
    m_tray.process_connect_status(connect_status(1, "Pad", "UUID-1"));
    // Connecting applies the stored list: three visible items with the second checked.
    EXPECT_TRUE(m_tray.menu().displays[2].visible);
    EXPECT_FALSE(m_tray.menu().displays[3].visible);
    EXPECT_TRUE(m_tray.menu().displays[1].checked);
    // Disconnecting keeps the items as they were, only the parent is disabled.
    m_tray.process_connect_status(connect_status(2, "Pad", "UUID-1"));
    // A list of one arriving while disconnected is only stored, so item 2 stays visible from the
    // earlier list.
    m_tray.process_display_changed(display_list(1, 0));
    EXPECT_FALSE(m_tray.menu().display_enabled);
    EXPECT_TRUE(m_tray.menu().displays[2].visible);
}

TEST_F(TrayCoreTest, CountBeyondTenShowsTen) {
    m_tray.process_connect_status(connect_status(1, "Pad", "UUID-1"));
    // The record claims 200 displays, yet all ten items are shown and the count is capped at 10.
    ASSERT_TRUE(m_tray.process_display_changed(display_list(200, 0)));
    for (const auto& item : m_tray.menu().displays) EXPECT_TRUE(item.visible);
    EXPECT_EQ(m_tray.display_count(), 10u);
}

// ---- why a server never came up

// Each cause as the system really shows it: real listeners on a free port,
// real folders. The first that applies wins.
TEST(StartFailureTest, TheCauseIsFoundInOrder) {
    auto table = kova_string_table::load_file(KOVA_LANG_XML);
    // The same table setup as the fixture, done by hand because this is a plain TEST.
    ASSERT_TRUE(kova_string_table::set_string_table(table.get()));
    kova_string_table::set_language("en-US");
    kova_test::temp_dir dir;
    // A file named blocker makes "blocker/data" impossible to create, since a file sits where its
    // parent folder should be.
    kova_test::write_text(dir.file("blocker"), "a file where a folder should be");
    const std::string good = dir.file("data"), blocked = dir.file("blocker/data");
    const std::string daemon_dir = dir.file("lib/kova");
    uid_t nobody = 0;
    gid_t nobody_group = 0;
    // A listener owned by nobody is only possible as root and only when nobody's ids are found;
    // otherwise that row is skipped.
    const bool root = geteuid() == 0 && kova_test::nobody_ids(&nobody, &nobody_group);
    struct row {
        const char* name;
        int listener;  // 0 none, 1 ours, 2 nobody's
        std::string folder;
        bool daemon_running;
        kova_start_cause cause;
        std::string text;
    };
    // The daemon's log sits in a good data folder; rows whose folder cannot be written point at
    // the system log instead.
    const std::string log_line = "\nThe server's log: " + good + "/kova_server_daemon-0.log";
    // Rows 4 and 5 have both the blocked folder and no daemon, yet the port holder's cause wins,
    // which shows that the port check comes before the folder and daemon checks.
    const std::vector<row> rows = {
        {"nothing", 0, good, false, kova_start_cause::daemon_not_running,
         "Slatework could not start its server: kova_server_daemon did not start, or ended at once." + log_line},
        {"a silent daemon", 0, good, true, kova_start_cause::no_answer,
         "Slatework could not start its server: it does not answer on port PORT." + log_line},
        {"an unwritable folder", 0, blocked, true, kova_start_cause::data_folder,
         "Slatework could not start its server: it cannot write its data folder " + blocked + " (" +
             dir.file("blocker") + ": Not a directory).\nThe server's log: the system log (journalctl -t "
             "kova_server_daemon)"},
        {"another program", 1, blocked, false, kova_start_cause::port_taken,
         "Slatework could not start its server: port PORT is in use by another program (tray_core_tests).\n"
         "The server's log: the system log (journalctl -t kova_server_daemon)"},
        {"another user", 2, blocked, false, kova_start_cause::other_user,
         "The tablet server of this computer is in use by another user.\nOnly one user at a time can use "
         "Slatework: start it again once the other user has quit it."},
    };
    for (const row& r : rows) {
        if (r.listener == 2 && !root) continue;
        // A fresh free port per row, so no listener from an earlier row is seen.
        const uint16_t port = kova_test::free_port();
        std::unique_ptr<kova_test::port_listener> listener;
        if (r.listener) {
            listener = std::make_unique<kova_test::port_listener>(port, r.listener == 2);
            ASSERT_TRUE(listener->listening()) << r.name;
        }
        kova_start_failure failure = kova_agent_diagnose_start(port, r.folder, daemon_dir, r.daemon_running);
        EXPECT_EQ(failure.cause, r.cause) << r.name;
        std::string expected = r.text;
        // Replaces every PORT placeholder with the port actually chosen.
        for (size_t at; (at = expected.find("PORT")) != std::string::npos;) expected.replace(at, 4, std::to_string(port));
        EXPECT_EQ(kova_agent_start_failure_text(failure), expected) << r.name;
        // A port holder is reported exactly when a listener exists.
        EXPECT_EQ(kova_agent_check_port_holder(port, r.folder, daemon_dir).has_value(), r.listener != 0) << r.name;
        if (r.listener == 2) EXPECT_EQ(failure.owner_uid, static_cast<long>(nobody));
        // The listener accepted nothing, so the diagnosis found its answer without connecting.
        if (listener) EXPECT_EQ(listener->accepted(), 0) << r.name << ": looking must not connect";
    }
}

// ---- "Start at login"

TEST(AutostartTest, ExecValuesAreQuotedAsDesktopEntriesAsk) {
    // Plain paths pass unchanged, and '%' is doubled on its own, without quoting. A space, '"' or
    // '$' forces quotes. The backslash put before '"' and '$' inside the quotes is escaped once
    // more, because the whole value is itself an escaped string: hence two backslashes in each
    // expected value.
    const std::pair<const char*, const char*> rows[] = {
        {"/usr/lib/kova/kova_agent", "/usr/lib/kova/kova_agent"},
        {"/opt/my apps/kova_agent", "\"/opt/my apps/kova_agent\""},
        {"/opt/100%/kova_agent", "/opt/100%%/kova_agent"},
        {"/opt/a \"b\"/kova_agent", "\"/opt/a \\\\\"b\\\\\"/kova_agent\""},
        {"/opt/$x/kova_agent", "\"/opt/\\\\$x/kova_agent\""},
    };
    for (const auto& [path, exec] : rows) EXPECT_EQ(kova_desktop_exec_value(path), exec) << path;
}

// The user's own entry under XDG_CONFIG_HOME, written whole and removed again.
TEST(AutostartTest, TheEntryIsTheUsersOwnAndCanBeTurnedOff) {
    kova_test::temp_dir dir;
    kova_test::scoped_env config("XDG_CONFIG_HOME", dir.file("config"));
    // The path is derived from XDG_CONFIG_HOME, set just above to the test's folder.
    const std::string entry = kova_autostart_entry_path();
    EXPECT_EQ(entry, dir.file("config/autostart/kova_agent.desktop"));
    // A missing entry counts as off.
    EXPECT_FALSE(kova_autostart_enabled(entry));
    std::string error;
    ASSERT_TRUE(kova_autostart_set(entry, "/usr/lib/kova/kova_agent", true, &error)) << error;
    EXPECT_TRUE(kova_autostart_enabled(entry));
    const std::string text = kova_test::read_text(entry);
    // The Exec line carries the path exactly, and the file opens with the two header lines.
    EXPECT_NE(text.find("\nExec=/usr/lib/kova/kova_agent\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << text;
    // No ".new" file is left beside the entry once it is written.
    EXPECT_FALSE(kova_test::file_exists(entry + ".new"));
    // A desktop's own switch (GNOME Tweaks writes this) counts as off.
    kova_test::write_text(entry, text + "X-GNOME-Autostart-enabled=false\n");
    EXPECT_FALSE(kova_autostart_enabled(entry));
    // Turning it off removes the file entirely.
    ASSERT_TRUE(kova_autostart_set(entry, "/usr/lib/kova/kova_agent", false, &error)) << error;
    EXPECT_FALSE(kova_test::file_exists(entry));
}

}  // namespace
