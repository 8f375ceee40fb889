/*
 * Tests the process lookup, signalling, launching and command helpers, using copies of a probe
 * program. Each test copies the probe under a name made from this pid and the test name, cut to 40
 * characters, so lookups by name match only processes started here. TearDown closes any that are
 * left. probe() runs the copy with a command and the name and returns its output, so a lookup is
 * also checked from inside a process of that very name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "kova_procfs.h"
#include "kova_server_core_proc_commands.h"
#include "kova_server_core_proc_helper.h"
#include "test_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Copies of the probe program under a name no other process has.
class ProcHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_name = "kvp" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_name.resize(std::min<size_t>(m_name.size(), 40));
        m_probe = m_dir.file(m_name);
        std::filesystem::copy_file(std::string(KOVA_BIN_DIR) + "/kova_test_proc_probe", m_probe);
    }
    void TearDown() override { close_process_using_filename(m_name.c_str()); }

    std::string probe(const std::string& command) {
        std::vector<std::string> args{command, m_name};
        std::string output, error;
        EXPECT_TRUE(runProcess(m_probe, &args, &output, &error)) << error;
        return output;
    }
    void start_sleeper() {
        // The launch does not wait for the sleeper; a result of 0 means it was started.
        ASSERT_EQ(launch_command((m_probe + " sleep").c_str(), false), 0);
    }
    bool running() { return is_process_running(m_name.c_str()); }

    kova_test::temp_dir m_dir;
    // The data directory is placed inside the temporary directory, away from any real one.
    kova_test::scoped_env m_data{"KOVA_DATA_DIR", m_dir.file("data")};
    std::string m_name, m_probe;
};

TEST_F(ProcHelperTest, IsProcessRunningSkipsTheCallerAndSeesASecondInstance) {
    // The probe, alone under its name, answers "0" because the lookup skips the calling process;
    // one sleeper makes it "1".
    EXPECT_EQ(probe("running"), "0\n");
    start_sleeper();
    EXPECT_EQ(probe("running"), "1\n");
    EXPECT_TRUE(running());
}

TEST_F(ProcHelperTest, NamesAreComparedWholeAndCaseSensitively) {
    start_sleeper();
    std::string upper = m_name;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_TRUE(is_process_running(m_name.c_str()));
    // A prefix, a longer name, an upper-case copy and the empty name all fail to match.
    EXPECT_FALSE(is_process_running(m_name.substr(0, m_name.size() - 1).c_str()));
    EXPECT_FALSE(is_process_running((m_name + "x").c_str()));
    EXPECT_FALSE(is_process_running(upper.c_str()));
    EXPECT_FALSE(is_process_running(""));
}

TEST_F(ProcHelperTest, CloseSignalsEveryOtherMatchButNeverTheCaller) {
    start_sleeper();
    start_sleeper();
    // The closing probe shares the name; it must survive to print its answer.
    EXPECT_EQ(probe("close"), "1\n");
    EXPECT_TRUE(kova_test::wait_until([&] { return !running(); }, 5s));
    // With no process of the name left, closing has nothing to signal and returns false.
    EXPECT_FALSE(close_process_using_filename(m_name.c_str()));
}

// Anyone may name a program after ours: another user's process of that name
// neither counts as running nor is ever signalled.
TEST_F(ProcHelperTest, AnotherUsersProcessOfTheNameIsNeitherCountedNorSignalled) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    uid_t uid = 0;
    gid_t gid = 0;
    if (!kova_test::nobody_ids(&uid, &gid)) GTEST_SKIP() << "no user 'nobody'";
    std::string copy = kova_test::copy_for_nobody(m_probe, m_dir.file("shared"), m_name);
    kova_test::nobody_program stranger({copy, "sleep"});
    // Waiting until the stranger runs as 'nobody' from the copied path means the checks below meet
    // a process that already has its final identity.
    ASSERT_TRUE(kova_test::wait_until([&] { return kova_procfs_uid(stranger.pid()) == static_cast<long>(uid); }, 5s));
    ASSERT_TRUE(kova_test::wait_until([&] { return kova_procfs_exe_path(stranger.pid()) == copy; }, 5s));
    EXPECT_FALSE(running());
    EXPECT_FALSE(close_process_using_filename(m_name.c_str()));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(stranger.running()) << "another user's process was signalled";
    // One of our own next to it is seen and ended as before.
    start_sleeper();
    EXPECT_TRUE(running());
    EXPECT_TRUE(close_process_using_filename(m_name.c_str()));
    EXPECT_TRUE(kova_test::wait_until([&] { return !running(); }, 5s));
    EXPECT_TRUE(stranger.running());
}

TEST_F(ProcHelperTest, ProcessListHoldsThisProcessAndRefusesAFilledPointer) {
    kova_kinfo_proc* list = nullptr;
    size_t count = 0;
    // The list is allocated by the call, and the test frees it with free().
    ASSERT_EQ(GetBSDProcessList(&list, &count), 0);
    bool self = false;
    for (size_t i = 0; i < count; ++i) self = self || list[i].kp_pid == getpid();
    EXPECT_TRUE(self);
    size_t second_count = 7;
    // A list pointer that is already set is refused with EINVAL.
    EXPECT_EQ(GetBSDProcessList(&list, &second_count), EINVAL);
    free(list);
}

TEST_F(ProcHelperTest, LaunchCommandWaitsForTheExitStatusOrReportsWhetherItRuns) {
    // When waiting, the command's exit status is returned, and 127 for a program that doesn't
    // exist. When not waiting, 0 means the command is still running and -1 means it was empty or
    // had already exited.
    EXPECT_EQ(launch_command("exit 3", true), 3);
    EXPECT_EQ(launch_command("true", true), 0);
    EXPECT_EQ(launch_command("", false), -1);
    EXPECT_EQ(launch_command("exit 0", false), -1);
    EXPECT_EQ(launch_command((m_probe + " sleep").c_str(), false), 0);
    EXPECT_TRUE(running());
    EXPECT_EQ(launch_command(m_dir.file("missing_program").c_str(), true), 127);
}

TEST(Commands, ExecuteCommandKeepsStdoutAndDropsStderrOnSuccess) {
    std::string output = "stale", error = "stale";
    // On success, stdout is kept and the error text is cleared, even though the command wrote to
    // stderr.
    EXPECT_TRUE(execute_command("echo out; echo err >&2", nullptr, &output, &error));
    EXPECT_EQ(output, "out\n");
    EXPECT_EQ(error, "");
}

TEST(Commands, ExecuteCommandReturnsStderrOnFailure) {
    std::string output = "stale", error;
    EXPECT_FALSE(execute_command("echo out; echo err >&2; exit 1", nullptr, &output, &error));
    EXPECT_EQ(output, "");
    EXPECT_EQ(error, "err\n");
}

TEST(Commands, ExecuteCommandReadsLargeOutputOnBothStreams) {
    std::string output, error;
    // Each stream carries 300000 bytes, more than a pipe usually buffers, so both must be drained
    // while the command runs.
    EXPECT_TRUE(execute_command("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero >&2", nullptr,
                                &output, &error));
    EXPECT_EQ(output, std::string(300000, 'a'));
}

TEST(Commands, RunProcessPassesArgumentsThroughUnchanged) {
    kova_test::temp_dir dir;
    // printf reuses "%s|" for each argument. The shell text then comes out as written and no file
    // "pwned" is made; the empty last argument adds the final "|".
    std::vector<std::string> args{"%s|", "two words", "$(touch " + dir.file("pwned") + ")", "`id`; rm -rf x",
                                  "'quoted' \"double\"", ""};
    std::string output, error;
    ASSERT_TRUE(runProcess("/usr/bin/printf", &args, &output, &error)) << error;
    EXPECT_EQ(output, "two words|$(touch " + dir.file("pwned") + ")|`id`; rm -rf x|'quoted' \"double\"||");
    EXPECT_FALSE(kova_test::file_exists(dir.file("pwned")));
}

TEST(Commands, RunProcessTakesAPathWithBlanksAndNoArguments) {
    kova_test::temp_dir dir;
    std::filesystem::create_directory(dir.file("with blank"));
    std::string program = dir.file("with blank/say hi");
    kova_test::write_text(program, "#!/bin/sh\necho \"hi $#\"\n");
    chmod(program.c_str(), 0755);
    std::string output, error;
    // A null argument list runs the program with none, so "$#" prints 0, and the blanks in its
    // path do no harm.
    ASSERT_TRUE(runProcess(program, nullptr, &output, &error)) << error;
    EXPECT_EQ(output, "hi 0\n");
}

TEST(Commands, RunProcessExplainsFailures) {
    std::vector<std::string> args{"-c", "echo bad >&2; exit 4"};
    std::string output, error;
    // On failure, the error holds the program's stderr. When stderr is empty it holds "exit status
    // N", and for a missing program it names the path.
    EXPECT_FALSE(runProcess("/bin/sh", &args, &output, &error));
    EXPECT_EQ(error, "bad\n");
    args = {"-c", "exit 5"};
    EXPECT_FALSE(runProcess("/bin/sh", &args, &output, &error));
    EXPECT_EQ(error, "exit status 5");
    EXPECT_FALSE(runProcess("/nonexistent/program", nullptr, &output, &error));
    EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
}

}  // namespace
