// The proc manager with the real display helper program on the virtual
// display backend: started by the supervision, connected, restarted after a
// crash. The helper is one per machine, so these tests run alone.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "kova_procfs.h"
#include "kova_server_core_proc_helper.h"
#include "kova_server_core_proc_manager.h"
#include "kova_settings.h"
#include "kova_tcp_peer.h"
#include "test_process.h"

namespace {

using namespace std::chrono_literals;

// Full path of the built helper program. It is used to find, count and end its processes by
// executable path.
const std::string kHelperPath = std::string(KOVA_BIN_DIR) + "/" + KOVA_PROC_PROGRAM_NAME;

class ProcHelperProgramTest : public kova_test::core_fixture {
protected:
    void SetUp() override {
        // Skips when the helper is not built. It also skips when a helper of that name still runs
        // after this build's own leftovers are ended, since only one helper can run per machine.
        if (!kova_test::file_exists(kHelperPath)) GTEST_SKIP() << kHelperPath << " is not built";
        kova_test::end_programs_at(kHelperPath);  // left by an earlier run of this build (the core never ends its helper)
        if (is_process_running(KOVA_PROC_PROGRAM_NAME)) GTEST_SKIP() << "another kova_server_proc runs on this machine";
        core_fixture::SetUp();
        m_manager = g_context.m_proc_manager;
        // Starting the supervision makes the core launch the real helper and connect to it on the
        // port set below.
        kova_server_core_proc_manager_start_service_proc(m_manager);
    }

    void TearDown() override {
        // A skipped SetUp leaves m_manager empty; the core fixture is then neither torn down nor
        // the helper ended.
        if (!m_manager) return;
        core_fixture::TearDown();
        m_manager.reset();
        // Ends the helper once the core is down, so the next test starts without one.
        kova_test::end_programs_at(kHelperPath);
    }

    bool wait_connected_with_list(std::chrono::milliseconds timeout) {
        return kova_test::wait_until(
            [&] {
                // The received flag and a non-empty list, read under the list lock, together show
                // that the helper's list was stored.
                if (m_manager->m_proc_state != KOVA_PROC_STATE_CONNECTED || !m_manager->m_display_list_received)
                    return false;
                std::lock_guard<std::mutex> lock(m_manager->m_display_list_lock);
                return m_manager->m_display_list.display_info_count > 0;
            },
            timeout);
    }

    // These members are set when the fixture is constructed, before SetUp starts the core. The
    // helper therefore runs on a free port with the virtual backend.
    kova_test::scoped_env m_port{"KOVA_PROC_PORT", std::to_string(kova_test::free_port())};
    kova_test::scoped_env m_platform{"KOVA_PLATFORM", "virtual"};
    kova_proc_manager_ptr m_manager;
};

TEST_F(ProcHelperProgramTest, SupervisionStartsTheHelperAndStoresItsList) {
    ASSERT_TRUE(wait_connected_with_list(20s)) << log_text();
    EXPECT_EQ(kova_test::programs_at(kHelperPath).size(), 1u);
    __KOVA_DISPLAY_LIST list = {};
    ASSERT_EQ(kova_server_core_proc_manager_get_display_list(m_manager, &list), 0);
    ASSERT_GT(+list.display_info_count, 0);
    std::u16string name = kova_read_text16(list.display_info[0].display_name, KOVA_DISPLAY_NAME_UNITS);
    __KOVA_DISPLAY_INFO info = {};
    EXPECT_EQ(kova_server_core_proc_manager_get_display_info(m_manager, name, &info), 0);
    EXPECT_EQ(+info.width, +list.display_info[0].width);
    // An unknown display name gives 9 instead of 0, and the change of settings to 1024x768 on a
    // known name gives 0.
    EXPECT_EQ(kova_server_core_proc_manager_get_display_info(m_manager, u"no_such_display", &info), 9);
    EXPECT_EQ(kova_server_core_proc_manager_change_display_settings_sync(m_manager, name, 1024, 768), 0);
}

TEST_F(ProcHelperProgramTest, KilledHelperIsRestartedAndReconnected) {
    ASSERT_TRUE(wait_connected_with_list(20s)) << log_text();
    std::vector<pid_t> first = kova_test::programs_at(kHelperPath);
    ASSERT_EQ(first.size(), 1u);
    // The topology request runs on its own thread because it blocks until an answer comes or the
    // helper is lost.
    auto waiting = std::async(std::launch::async,
                              [manager = m_manager] { return kova_server_core_proc_manager_set_topology_mode(manager, 1); });
    // The request waits for its (never coming) answer.
    ASSERT_TRUE(kova_test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(m_manager->m_proc_context.m_observer_lock);
            return !m_manager->m_proc_context.m_observers.empty();
        },
        5s));
    ASSERT_EQ(kill(first[0], SIGKILL), 0);

    // Losing the helper ends the waiting request within 5 s with KOVA_PROC_NO_RESPONSE.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), KOVA_PROC_NO_RESPONSE);
    EXPECT_TRUE(wait_log("observer request, message_id: 319"));
    // A new helper runs and the core is connected to it with a fresh list.
    EXPECT_TRUE(kova_test::wait_until(
        [&] {
            std::vector<pid_t> now = kova_test::programs_at(kHelperPath);
            // A new pid, one process only, shows the helper was restarted and not merely still
            // running.
            return now.size() == 1 && now[0] != first[0];
        },
        10s));
    EXPECT_TRUE(wait_connected_with_list(10s)) << log_text();
    // One "proc connect success" line for each helper, the killed one and the new one.
    EXPECT_EQ(log_count("proc connect success"), 2u);
}

// Another user's program named like the helper holds the helper's port
// before the core starts: it is never connected to as the helper, never
// signalled, and named in the log; once it is gone the real helper serves.
class ProcHelperSquatterTest : public ProcHelperProgramTest {
protected:
    void SetUp() override {
        // Root is needed to run the copy as the user 'nobody'.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
        uid_t uid = 0;
        gid_t gid = 0;
        if (!kova_test::nobody_ids(&uid, &gid)) GTEST_SKIP() << "no user 'nobody'";
        // A copy of the probe, named like the helper and runnable by 'nobody', listens on the
        // helper's port.
        std::string squatter = kova_test::copy_for_nobody(std::string(KOVA_BIN_DIR) + "/kova_test_proc_probe",
                                                          m_dir.file("squatter"), KOVA_PROC_PROGRAM_NAME);
        m_squatter = std::make_unique<kova_test::nobody_program>(
            std::vector<std::string>{squatter, "listen", std::to_string(kova_settings::proc_port())});
        // The wait ends as soon as the port has a listener or the squatter has exited; the check
        // below tells the two apart.
        ASSERT_TRUE(kova_test::wait_until(
            [&] { return !kova_tcp_listeners(kova_settings::proc_port()).empty() || !m_squatter->running(); }, 5s));
        ASSERT_TRUE(m_squatter->running()) << "the squatter could not listen";
        // The base SetUp runs only after the port is taken, so the core meets the squatter from
        // its first connect.
        ProcHelperProgramTest::SetUp();
    }
    void TearDown() override {
        if (m_squatter) m_squatter->kill_and_wait();
        ProcHelperProgramTest::TearDown();
    }

    std::unique_ptr<kova_test::nobody_program> m_squatter;
};

TEST_F(ProcHelperSquatterTest, SquatterIsNamedNeverTrustedAndTheHelperServesOnceItIsGone) {
    // The log names the squatter by its pid followed by " (". At least two such lines show that it
    // is named on repeated attempts.
    const std::string named = "pid " + std::to_string(m_squatter->pid()) + " (";
    ASSERT_TRUE(kova_test::wait_until([&] { return log_count(named) >= 2; }, 20s))
        << "the squatter is not named again and again\n" << log_text();
    EXPECT_EQ(log_count("proc connect success"), 0u);
    EXPECT_NE(m_manager->m_proc_state, KOVA_PROC_STATE_CONNECTED);
    EXPECT_EQ(m_manager->m_display_list_received, 0);
    EXPECT_TRUE(m_squatter->running()) << "another user's process was signalled";

    // Once the squatter is gone, the port is free and the real helper is connected with its list.
    m_squatter->kill_and_wait();
    EXPECT_TRUE(wait_connected_with_list(20s)) << log_text();
    EXPECT_EQ(kova_test::programs_at(kHelperPath).size(), 1u);
}

}  // namespace
