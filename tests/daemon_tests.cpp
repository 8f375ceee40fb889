#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "kova_server_core_proc_helper.h"
#include "test_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kDaemon = std::string(KOVA_BIN_DIR) + "/kova_server_daemon";

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(is_process_running("kova_server_daemon")) << "another kova_server_daemon runs on this machine";
    }
    void TearDown() override {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        kova_test::end_programs_at(std::string(KOVA_BIN_DIR) + "/kova_server_proc");
    }

    std::string log_text() const { return kova_test::read_text(m_dir.file("data/kova_server_daemon-0.log")); }

    // Starts the daemon and waits until the library is up.
    void start() {
        m_pid = kova_spawn({kDaemon}, nullptr);
        ASSERT_GT(m_pid, 0);
        ASSERT_TRUE(kova_test::wait_until([&] { return log_text().find("VDISPIDD disabled") != std::string::npos; }, 10s))
            << log_text();
        std::this_thread::sleep_for(200ms);  // let init finish and the handlers go in
    }

    // Waits for the daemon to exit; its exit status, or -1 after `timeout`.
    int wait_exit(std::chrono::milliseconds timeout) {
        int status = 0;
        bool ended = kova_test::wait_until([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout);
        if (!ended) return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    kova_test::temp_dir m_dir;
    kova_test::scoped_env m_data{"KOVA_DATA_DIR", m_dir.file("data")};
    pid_t m_pid = -1;
};

TEST_F(DaemonTest, SecondInstanceExitsWith255AndTheFirstKeepsRunning) {
    start();
    EXPECT_EQ(launch_command(kDaemon.c_str(), true), 255);
    EXPECT_NE(log_text().find("other process is running. closing current one"), std::string::npos);
    EXPECT_EQ(waitpid(m_pid, nullptr, WNOHANG), 0);
    EXPECT_TRUE(is_process_running("kova_server_daemon"));
}

TEST_F(DaemonTest, TerminationSignalsStopTheLibraryInOrderWithinASecond) {
    for (int signum : {SIGTERM, SIGINT}) {
        start();
        auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(m_pid, signum), 0);
        EXPECT_EQ(wait_exit(3s), 0) << "signal " << signum;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);

        std::vector<std::string> lines = kova_test::read_lines(m_dir.file("data/kova_server_daemon-0.log"));
        auto find = [&](const std::string& needle, size_t from) {
            for (size_t i = from; i < lines.size(); ++i)
                if (lines[i].find(needle) != std::string::npos) return i;
            return lines.size();
        };
        size_t signum_line = find("[main:", 0);
        signum_line = find("] signum: " + std::to_string(signum), signum_line);
        size_t enter = find("[kova_server_core_cleanup:", signum_line);
        size_t leave = find("[kova_server_core_cleanup:", enter + 1);
        size_t daemon_leave = find("[main:", leave);
        ASSERT_LT(signum_line, lines.size()) << log_text();
        ASSERT_LT(enter, lines.size()) << log_text();
        EXPECT_NE(lines[enter].find("] ==>"), std::string::npos);
        ASSERT_LT(leave, lines.size());
        EXPECT_NE(lines[leave].find("] <=="), std::string::npos);
        ASSERT_LT(daemon_leave, lines.size());
        EXPECT_NE(lines[daemon_leave].find("] <=="), std::string::npos);
        std::remove(m_dir.file("data/kova_server_daemon-0.log").c_str());
    }
}

}  // namespace
