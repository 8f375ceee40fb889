// The kova_agent program itself: its command line, one per session, the
// session's end by signal, and a desktop without a tray host.
#include <gtest/gtest.h>
#include <signal.h>

#include "kova_server_core_proc_helper.h"
#include "tray_desktop.h"

namespace {

using namespace std::chrono_literals;
using kova_test::kTrayBin;
using kova_test::program;
using kova_test::read_text;

struct run_result {
    int status;
    std::string output;
};

run_result run(const kova_test::temp_dir& dir, const std::vector<std::string>& argv) {
    static int runs = 0;
    std::string path = dir.file("run-" + std::to_string(runs++) + ".out");
    program command(argv, path);
    int status = command.wait(20s);
    return {status, read_text(path)};
}

TEST(TrayProgramTest, HelpVersionAndUnknownArguments) {
    kova_test::temp_dir dir;
    run_result help = run(dir, {kTrayBin + "/kova_agent", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("Usage: kova_agent [--help | --version]\n", 0), 0u) << help.output;
    run_result version = run(dir, {kTrayBin + "/kova_agent", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "kova_agent " KOVA_AGENT_VERSION "\n");
    run_result unknown = run(dir, {kTrayBin + "/kova_agent", "--bogus"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.output.find("unknown argument '--bogus'"), std::string::npos) << unknown.output;
}

class TrayProgramDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(is_process_running("kova_server_daemon")) << "another kova_server_daemon runs on this machine";
        ASSERT_FALSE(is_process_running("kova_server_proc")) << "another kova_server_proc runs on this machine";
    }
    std::unique_ptr<program> start_agent(const std::string& name) {
        return std::make_unique<program>(std::vector<std::string>{kTrayBin + "/kova_agent"},
                                         m_desktop->dir().file(name + ".out"));
    }
    bool bus_name_owned() {
        run_result owner = run(m_desktop->dir(), {"dbus-send", "--session", "--print-reply",
                                                  "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.NameHasOwner",
                                                  "string:com.corvane.Slatework.Agent"});
        return owner.output.find("boolean true") != std::string::npos;
    }
    kova_test::scoped_env m_language{"LANGUAGE", "en_US"};
    std::unique_ptr<kova_test::tray_desktop> m_desktop;
};

TEST_F(TrayProgramDesktopTest, OnePerSessionAndSigtermEndsTheDaemonAndTheHelper) {
    m_desktop = std::make_unique<kova_test::tray_desktop>();
    std::unique_ptr<program> first = start_agent("first");
    ASSERT_TRUE(kova_test::wait_until(
        [&] { return bus_name_owned() && is_process_running("kova_server_proc"); }, 30s))
        << read_text(m_desktop->dir().file("first.out"));
    std::unique_ptr<program> second = start_agent("second");
    EXPECT_EQ(second->wait(20s), 255);
    EXPECT_NE(read_text(m_desktop->dir().file("second.out")).find("kova_agent already runs in this session"),
              std::string::npos);
    EXPECT_NE(read_text(m_desktop->dir().file("data/kova_agent-0.log")).find("kova_agent already runs in this session, exit"),
              std::string::npos);
    EXPECT_EQ(first->wait(0ms), -1) << "the first one must keep running";

    kill(first->pid(), SIGTERM);
    EXPECT_EQ(first->wait(20s), 0);
    EXPECT_TRUE(kova_test::wait_until(
        [] { return !is_process_running("kova_server_daemon") && !is_process_running("kova_server_proc"); }, 15s));
}

TEST_F(TrayProgramDesktopTest, WithoutATrayHostAWindowSaysSo) {
    m_desktop = std::make_unique<kova_test::tray_desktop>(kova_test::tray_desktop_options{.tray_host = false});
    std::unique_ptr<program> agent = start_agent("agent");
    std::string found = m_desktop->dir().file("search.out");
    ASSERT_TRUE(kova_test::wait_until(
        [&] {
            program search({"xdotool", "search", "--onlyvisible", "--name", "^Slatework$"}, found);
            return search.wait(10s) == 0 && !read_text(found).empty();
        },
        30s))
        << read_text(m_desktop->dir().file("agent.out"));
    EXPECT_EQ(agent->wait(0ms), -1) << "it keeps running, waiting for a tray";
    EXPECT_NE(read_text(m_desktop->dir().file("data/kova_agent-0.log")).find("no system tray"), std::string::npos);
    kill(agent->pid(), SIGINT);
    EXPECT_EQ(agent->wait(20s), 0);
}

}  // namespace
