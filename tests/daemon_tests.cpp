#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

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
        // The agent listener is the library's last step.
        ASSERT_TRUE(kova_test::wait_until(
            [&] { return log_text().find("listening for the agent on") != std::string::npos; }, 20s))
            << log_text();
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

TEST_F(DaemonTest, TerminationSignalsStopTheLibraryInOrderPromptly) {
    for (int signum : {SIGTERM, SIGINT}) {
        start();
        auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(m_pid, signum), 0);
        EXPECT_EQ(wait_exit(5s), 0) << "signal " << signum;
        // About 0.3 s on an idle machine; the bound only catches a stop that
        // waits out some timeout, and holds on a loaded one.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);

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

// A multiplexer that takes the Listen request and never answers must not keep
// the daemon from ending: SIGTERM ends it within 2 s.
TEST_F(DaemonTest, TerminationEndsTheDaemonWhileTheMultiplexerNeverAnswers) {
    const std::string path = m_dir.file("usbmuxd");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    kova_test::scoped_env socket_env("KOVA_USBMUXD_SOCKET", path);

    start();
    pollfd waiting = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 10000), 1) << log_text();
    int held = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(held, 0);
    char request[16];
    ASSERT_EQ(recv(held, request, sizeof(request), MSG_WAITALL), static_cast<ssize_t>(sizeof(request)));

    auto sent = std::chrono::system_clock::now();
    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(10s), 0) << log_text();
    // The daemon's own stop, up to its last line; the process exit after it
    // (the sanitizers' checks) is not the daemon's doing.
    std::vector<std::string> lines = kova_test::read_lines(m_dir.file("data/kova_server_daemon-0.log"));
    ASSERT_FALSE(lines.empty());
    ASSERT_NE(lines.back().find("[main:"), std::string::npos) << lines.back();
    std::tm stamp = {};
    int millis = 0;
    ASSERT_EQ(std::sscanf(lines.back().c_str(), "[%d-%d-%d %d:%d:%d:%d]", &stamp.tm_year, &stamp.tm_mon, &stamp.tm_mday,
                          &stamp.tm_hour, &stamp.tm_min, &stamp.tm_sec, &millis),
              7);
    stamp.tm_year -= 1900;
    stamp.tm_mon -= 1;
    stamp.tm_isdst = -1;
    auto ended = std::chrono::system_clock::from_time_t(std::mktime(&stamp)) + std::chrono::milliseconds(millis);
    EXPECT_LT(ended - sent, 2s);
    close(held);
    close(listener);
}

// A termination signal that arrives while the library is still starting is
// kept, and the library is cleaned up as soon as its start returns. The start
// is held deterministically: the display backend connects to an X server
// that accepts the connection and never answers until the test lets go.
TEST_F(DaemonTest, TerminationDuringStartUpCleansUpOnceTheStartReturns) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int port = ntohs(address.sin_port);
    ASSERT_GT(port, 6000);  // X display n listens on TCP port 6000 + n
    kova_test::scoped_env platform("KOVA_PLATFORM", "x11");
    kova_test::scoped_env display("DISPLAY", "127.0.0.1:" + std::to_string(port - 6000));

    m_pid = kova_spawn({kDaemon}, nullptr);
    ASSERT_GT(m_pid, 0);
    pollfd waiting = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 20000), 1) << log_text();
    int held = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_EQ(log_text().find("supported_encode_modes"), std::string::npos) << "the start must still be under way";

    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(300ms), -1) << "the signal must not end the daemon half started";
    close(held);  // the X connection fails, the start goes on with the virtual screens
    close(listener);
    EXPECT_EQ(wait_exit(20s), 0) << log_text();
    const std::string text = log_text();
    EXPECT_NE(text.find("] signum: 15"), std::string::npos) << text;
    const size_t cleanup = text.find("[kova_server_core_cleanup:");
    ASSERT_NE(cleanup, std::string::npos) << text;
    EXPECT_NE(text.find("[kova_server_core_cleanup:", cleanup + 1), std::string::npos);
}

// A user's own daemon, started with nothing set as from the applications
// menu: it cannot write the system's data folder, so its log and
// configuration go to the user's state folder.
TEST(DaemonUserTest, WithoutADataFolderSetAUsersDaemonKeepsItsFilesInItsStateFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_TRUE(kova_test::nobody_ids(&uid, &gid));
    kova_test::temp_dir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const std::string home = dir.file("home");
    std::filesystem::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    std::optional<std::string> data_env;
    if (const char* value = std::getenv("KOVA_DATA_DIR")) data_env = value;
    unsetenv("KOVA_DATA_DIR");
    kova_test::scoped_env home_env("HOME", home);
    kova_test::scoped_env state_env("XDG_STATE_HOME", "");
    {
        kova_test::nobody_program daemon({kDaemon});
        const std::string log = home + "/.local/state/slatework/kova_server_daemon-0.log";
        EXPECT_TRUE(kova_test::wait_until(
            [&] { return kova_test::read_text(log).find("listening for the agent on") != std::string::npos; }, 20s))
            << kova_test::read_text(log);
        EXPECT_TRUE(kova_test::file_exists(home + "/.local/state/slatework/configuration.ini"));
    }
    kova_test::end_programs_at(std::string(KOVA_BIN_DIR) + "/kova_server_proc");
    if (data_env) setenv("KOVA_DATA_DIR", data_env->c_str(), 1);
}

}  // namespace
