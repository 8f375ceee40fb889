/*
 * Checks how the server core starts and stops its managers. With recording_ops replacing every
 * manager entry point, it checks: the order of init steps; which steps the selection flags choose;
 * that a failing step runs all six cleanups and returns its code with an error log line; and the
 * HID retry rules. It then runs the real managers, checking that the g_context pointers are set
 * and cleared, that a handed-in desktop and event sink are used and let go, and that the virtual
 * display calls do nothing. Each test logs into its own temp dir.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "display_capture_producer.h"
#include "kova_logger.h"
#include "kova_platform_events.h"
#include "kova_server_core_display_manager.h"
#include "kova_server_core_hid_manager.h"
#include "kova_server_core_proc_display.h"
#include "kova_virtual_platform.h"
#include "kova_server_core_proc_commands.h"
#include "kova_server_core_public.h"
#include "test_process.h"
#include "test_support.h"

namespace {

using calls = std::vector<std::string>;

// Whichever init step fails, all six cleanups run in this order, including those of managers that
// never started.
const calls kFailureCleanups = {"agent_cleanup", "proc_cleanup",   "connection_cleanup",
                                "hid_cleanup",   "config_cleanup", "display_cleanup"};

// Manager entry points that record their calls and answer with chosen codes.
struct recording_ops {
    calls log;
    // Looked up with count first, so a step with no entry answers 0 and leaves the map unchanged.
    std::map<std::string, int> results;  // default 0
    int hid_failures = 0;                // HID init fails this many times first

    // Every entry captures this, so the recording_ops must outlive the ops it returns.
    kova_server_core_manager_ops ops() {
        auto step = [this](const std::string& name) {
            return [this, name] {
                log.push_back(name);
                return results.count(name) ? results[name] : 0;
            };
        };
        kova_server_core_manager_ops o;
        o.display_init = step("display_init");
        o.display_cleanup = step("display_cleanup");
        o.config_init = step("config_init");
        o.config_cleanup = step("config_cleanup");
        o.hid_init = [this] {
            log.push_back("hid_init");
            // Post-decrement: with hid_failures at 2, the first two calls answer
            // results["hid_init"] and the third answers 0.
            return hid_failures-- > 0 ? results["hid_init"] : 0;
        };
        o.hid_cleanup = step("hid_cleanup");
        o.proc_init = step("proc_init");
        o.proc_start = step("proc_start");
        o.proc_cleanup = step("proc_cleanup");
        o.connection_init = step("connection_init");
        o.connection_start = step("connection_start");
        o.connection_cleanup = step("connection_cleanup");
        o.agent_init = step("agent_init");
        o.agent_cleanup = step("agent_cleanup");
        // Records the delay instead of sleeping, so the retry tests finish at once.
        o.msleep = [this](unsigned ms) { log.push_back("sleep " + std::to_string(ms)); };
        return o;
    }
};

class LifecycleTest : public ::testing::Test {
protected:
    // Points the logger at the temp dir; TearDown clears the global path again by writing a NUL at
    // its start.
    void SetUp() override { CVDebugSetManualLogPath(m_dir.path().c_str()); }
    void TearDown() override { g_tszLogFilePath[0] = '\0'; }
    std::string log_text() { return kova_test::read_text(m_dir.file(kova_logger_process_name() + "-0.log")); }
    // The first log line that holds `needle`, or empty.
    std::string line_with(const std::string& needle) {
        for (const auto& line : kova_test::read_lines(m_dir.file(kova_logger_process_name() + "-0.log")))
            if (line.find(needle) != std::string::npos) return line;
        return std::string();
    }

    kova_test::temp_dir m_dir;
    // Declared after m_dir, so the directory exists when KOVA_DATA_DIR is pointed at its data
    // folder.
    kova_test::scoped_env m_data{"KOVA_DATA_DIR", m_dir.file("data")};
};

TEST_F(LifecycleTest, InitRunsTheManagersInTheFixedOrder) {
    recording_ops rec;
    // -1 has every flag bit set, so every manager is selected. Both starts come after
    // connection_init, and agent_init comes last.
    EXPECT_EQ(kova_server_core_init_with(rec.ops(), -1), 0);
    EXPECT_EQ(rec.log, (calls{"display_init", "config_init", "hid_init", "proc_init", "connection_init", "proc_start",
                              "connection_start", "agent_init"}));
}

TEST_F(LifecycleTest, StartsRunWhateverTheFlags) {
    recording_ops rec;
    // Of the init steps, only the config one runs, but both starts run anyway, and agent_init does
    // not.
    EXPECT_EQ(kova_server_core_init_with(rec.ops(), KOVA_INIT_CONFIG_MANAGER), 0);
    EXPECT_EQ(rec.log, (calls{"config_init", "proc_start", "connection_start"}));
}

TEST_F(LifecycleTest, AFailingStepCleansUpEveryManagerInOrderAndReturnsItsCode) {
    struct {
        const char* step;
        calls before;
        const char* message;
    } cases[] = {
        {"display_init", {}, "display_manager_init failed 7"},
        {"config_init", {"display_init"}, "config_manager_init failed 7"},
        {"proc_init", {"display_init", "config_init", "hid_init"}, "proc_manager_init failed 7"},
        {"connection_init", {"display_init", "config_init", "hid_init", "proc_init"}, "connection_manager_init failed 7"},
        {"proc_start",
         {"display_init", "config_init", "hid_init", "proc_init", "connection_init"},
         "proc_manager_start failed 7"},
        {"agent_init",
         {"display_init", "config_init", "hid_init", "proc_init", "connection_init", "proc_start", "connection_start"},
         "agent_manager_init failed 7"},
    };
    // Each case fails one step with 7. The expected log is the steps before it, then that step,
    // then all six cleanups, and the first log line with the case's message must carry
    // [GENERAL:ERROR].
    for (const auto& c : cases) {
        recording_ops rec;
        rec.results[c.step] = 7;
        EXPECT_EQ(kova_server_core_init_with(rec.ops(), -1), 7) << c.step;
        calls expected = c.before;
        expected.push_back(c.step);
        expected.insert(expected.end(), kFailureCleanups.begin(), kFailureCleanups.end());
        EXPECT_EQ(rec.log, expected) << c.step;
        EXPECT_NE(line_with(c.message).find("[GENERAL:ERROR]"), std::string::npos) << c.message;
    }
}

TEST_F(LifecycleTest, FailingConnectionStartIsIgnored) {
    recording_ops rec;
    rec.results["connection_start"] = -1;
    // A failing connection_start still returns 0, and agent_init still runs after it.
    EXPECT_EQ(kova_server_core_init_with(rec.ops(), -1), 0);
    EXPECT_EQ(rec.log.back(), "agent_init");
}

TEST_F(LifecycleTest, HidInitIsRetriedEvery500Ms) {
    recording_ops rec;
    rec.results["hid_init"] = 3;
    rec.hid_failures = 2;
    // Two failures, each followed by hid_cleanup and a 500 ms sleep, then a success on the third
    // try. The first retry is logged as number 1.
    EXPECT_EQ(kova_server_core_init_with(rec.ops(), KOVA_INIT_HID_MANAGER), 0);
    EXPECT_EQ(rec.log, (calls{"hid_init", "hid_cleanup", "sleep 500", "hid_init", "hid_cleanup", "sleep 500",
                              "hid_init", "proc_start", "connection_start"}));
    EXPECT_NE(log_text().find("hid_manager_init failed 3, retry : 1"), std::string::npos);
}

TEST_F(LifecycleTest, HidInitGivesUpAfter120Attempts) {
    recording_ops rec;
    rec.results["hid_init"] = 9;
    rec.hid_failures = 1000;
    // 120 attempts need only 119 sleeps, since none follows the last one. The failure cleanups
    // then run, proc_init never does, and the final log line has no retry suffix.
    EXPECT_EQ(kova_server_core_init_with(rec.ops(), -1), 9);
    EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "hid_init"), 120);
    EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "sleep 500"), 119);
    calls tail(rec.log.end() - 6, rec.log.end());
    EXPECT_EQ(tail, kFailureCleanups);
    EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "proc_init"), 0);
    EXPECT_NE(log_text().find("hid_manager_init failed 9\n"), std::string::npos);
}

TEST_F(LifecycleTest, OnlyTheLow16BitsOfTheHidResultCount) {
    recording_ops rec;
    rec.results["hid_init"] = 0x10000;
    rec.hid_failures = 1000;
    // 0x10000 has its low 16 bits all zero, so HID init counts as a success on the first try.
    EXPECT_EQ(kova_server_core_init_with(rec.ops(), KOVA_INIT_HID_MANAGER), 0);
    EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "hid_init"), 1);
}

TEST_F(LifecycleTest, CleanupTakesTheSelectedManagersDownInReverseOrder) {
    recording_ops rec;
    kova_server_core_cleanup_with(rec.ops(), -1);
    EXPECT_EQ(rec.log, (calls{"agent_cleanup", "proc_cleanup", "connection_cleanup", "hid_cleanup", "config_cleanup",
                              "display_cleanup"}));
    rec.log.clear();
    // Only the selected managers are cleaned up, and agent still goes before config. The log also
    // gets an entry line and an exit line.
    kova_server_core_cleanup_with(rec.ops(), KOVA_INIT_CONFIG_MANAGER | KOVA_INIT_AGENT_MANAGER);
    EXPECT_EQ(rec.log, (calls{"agent_cleanup", "config_cleanup"}));
    std::string text = log_text();
    EXPECT_NE(text.find("] ==>\n"), std::string::npos);
    EXPECT_NE(text.find("] <==\n"), std::string::npos);
}

// The real managers from here on.

TEST_F(LifecycleTest, RealInitAndCleanupTwice) {
    // Free ports through the environment, so the real managers do not clash with other listeners.
    kova_test::scoped_env proc_port("KOVA_PROC_PORT", std::to_string(kova_test::free_port()));
    kova_test::scoped_env agent_port("KOVA_AGENT_PORT", std::to_string(kova_test::free_port()));
    ASSERT_EQ(kova_server_core_init(-1), 0);
    EXPECT_TRUE(g_context.m_agent_manager);
    EXPECT_TRUE(g_context.m_connection_manager);
    EXPECT_TRUE(g_context.m_proc_manager);
    EXPECT_TRUE(kova_test::file_exists(m_dir.file("data/configuration.ini")));
    kova_server_core_cleanup(-1);
    EXPECT_FALSE(g_context.m_agent_manager);
    EXPECT_FALSE(g_context.m_connection_manager);
    EXPECT_FALSE(g_context.m_proc_manager);
    // The managers are already gone, so this second cleanup only logs that each is missing.
    kova_server_core_cleanup(-1);  // only logs
    std::string text = log_text();
    EXPECT_NE(text.find("agent_manager not initialized"), std::string::npos);
    EXPECT_NE(text.find("proc_manager not initialized"), std::string::npos);
    EXPECT_NE(text.find("connection manager is null."), std::string::npos);
    // The supervision may have launched the helper just before cleanup: give the
    // launch a moment to become the helper, then end it.
    const std::string helper = std::string(KOVA_BIN_DIR) + "/kova_server_proc";
    // The result is ignored, since the helper may never have been launched. The wait only gives a
    // launch that is in progress up to 1 s.
    kova_test::wait_until([&] { return !kova_test::programs_at(helper).empty(); }, std::chrono::seconds(1));
    kova_test::end_programs_at(helper);
}

// The desktop handed in through the ops is the one the core captures and
// posts to: the process's own choice (here one that cannot work) is never made.
TEST_F(LifecycleTest, RealInitUsesTheDesktopItIsHandedAndLetsGoOfItAtCleanup) {
    kova_test::scoped_env proc_port("KOVA_PROC_PORT", std::to_string(kova_test::free_port()));
    kova_test::scoped_env agent_port("KOVA_AGENT_PORT", std::to_string(kova_test::free_port()));
    kova_test::scoped_env backend("KOVA_PLATFORM", "x11");
    kova_test::scoped_env display("DISPLAY", ":97");  // no X server answers there
    kova_virtual_platform desktop("1280x800");
    auto sink = std::make_shared<kova_recording_event_sink>();
    kova_server_core_manager_ops ops = kova_server_core_default_manager_ops();
    // The default ops are kept except for HID init, which gets the recording sink, and proc start,
    // which gets the virtual desktop.
    ops.hid_init = [&] { return kova_server_core_hid_manager_init(sink); };
    ops.proc_start = [&] { return kova_server_core_proc_manager_start(desktop); };
    ASSERT_EQ(kova_server_core_init_with(ops, -1), 0);
    std::shared_ptr<display_capture_producer> producer = std::atomic_load(&g_context.m_proc_manager->m_producer);
    ASSERT_TRUE(producer);
    // The producer's platform must be the very object handed in, compared by address.
    EXPECT_EQ(&producer->platform(), &desktop);
    __KOVA_DISPLAY_LIST list = {};
    ASSERT_TRUE(producer->get_display_list(&list));
    EXPECT_EQ(list.display_info_count, 1);
    // Unary plus promotes the field to at least int, so the comparison and any failure message use
    // a number. The expected 1280 comes from the desktop's "1280x800".
    EXPECT_EQ(+list.display_info[0].width, 1280);
    EXPECT_EQ(kova_event_sink_peek(), sink);
    // The test drops its own reference before cleanup, so it does not keep the producer alive past
    // cleanup.
    producer.reset();
    kova_server_core_cleanup_with(ops, -1);
    EXPECT_EQ(kova_event_sink_peek(), nullptr) << "the sink is not kept past cleanup";
    const std::string helper = std::string(KOVA_BIN_DIR) + "/kova_server_proc";
    kova_test::wait_until([&] { return !kova_test::programs_at(helper).empty(); }, std::chrono::seconds(1));
    kova_test::end_programs_at(helper);
}

TEST_F(LifecycleTest, RealInitWithoutProcManagerFailsAndUndoesEverything) {
    // With this mask, init fails with -1 and undoes everything. The log shows proc_manager not
    // allocated and proc_manager_start failed -1, since proc_start runs whatever the flags.
    EXPECT_EQ(kova_server_core_init(0x1F), -1);
    EXPECT_FALSE(g_context.m_agent_manager);
    EXPECT_FALSE(g_context.m_connection_manager);
    EXPECT_FALSE(g_context.m_proc_manager);
    std::string text = log_text();
    EXPECT_NE(text.find("proc_manager not allocated"), std::string::npos);
    EXPECT_NE(line_with("proc_manager_start failed -1").find("[GENERAL:ERROR]"), std::string::npos);
}

TEST_F(LifecycleTest, RealConfigFailureLeavesNoManagerRunning) {
    kova_test::write_text(m_dir.file("blocker"), "");
    // A regular file cannot hold a directory, so the data directory cannot be created under it,
    // and config init fails with -1.
    kova_test::scoped_env data("KOVA_DATA_DIR", m_dir.file("blocker/data"));
    EXPECT_EQ(kova_server_core_init(-1), -1);
    EXPECT_FALSE(g_context.m_connection_manager);
    EXPECT_FALSE(g_context.m_proc_manager);
    EXPECT_NE(log_text().find("config_manager_init failed -1"), std::string::npos);
}

TEST_F(LifecycleTest, VirtualDisplaysAreNeverAvailable) {
    int32_t (*queries[])() = {kova_server_core_display_manager_init,
                              kova_server_core_display_manager_cleanup,
                              kova_server_core_display_manager_virtual_display_available,
                              kova_server_core_display_manager_virtual_display_exists,
                              kova_server_core_display_manager_enable_virtual_display,
                              kova_server_core_display_manager_disable_virtual_display};
    // The six entry points without arguments each return 0.
    for (auto query : queries) EXPECT_EQ(query(), 0);
    unsigned char body[16];
    std::fill(std::begin(body), std::end(body), 0xAB);
    EXPECT_EQ(kova_server_core_display_manager_get_virtual_display(body), 0);
    EXPECT_EQ(kova_server_core_display_manager_set_virtual_display(body), 0);
    // The get and set calls leave the 16-byte buffer exactly as filled.
    EXPECT_TRUE(std::all_of(std::begin(body), std::end(body), [](unsigned char b) { return b == 0xAB; }));
    auto lines = kova_test::read_lines(m_dir.file(kova_logger_process_name() + "-0.log"));
    // Exactly six log lines, each at INFO level and each saying the virtual display support is
    // disabled.
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& line : lines) EXPECT_NE(line.find("[GENERAL:INFO]"), std::string::npos);
    for (const auto& line : lines) EXPECT_NE(line.find("] VDISPIDD disabled"), std::string::npos);
}

TEST(Exports, TheLibraryExportsOnlyItsEntryPoints) {
    std::string output, error;
    ASSERT_TRUE(execute_command(std::string("nm -D --defined-only ") + KOVA_CORE_LIBRARY, nullptr, &output, &error))
        << error;
    std::vector<std::string> names;
    std::istringstream lines(output);
    // Reads nm's output as address, type, name, three tokens per symbol.
    for (std::string address, type, name; lines >> address >> type >> name;)
        if (type != "A") names.push_back(name);  // "A": the version node itself
    std::sort(names.begin(), names.end());
    // After sorting, the defined dynamic symbols must be exactly these three names.
    EXPECT_EQ(names, (std::vector<std::string>{"is_process_running", "kova_server_core_cleanup", "kova_server_core_init"}));
}

}  // namespace
