// The kova_agent program itself: its command line, one per session, the
// session's end by signal, and a desktop without a tray host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// True while some process holds the lock file at `path`.
bool lock_held(const std::string& path) {
    // Opening without O_CREAT means a lock file that does not exist reads as not held, and the
    // probe itself never creates one. Opening can also fail for lack of permission, which reads as
    // not held too.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // A non-blocking exclusive request fails while any other open file holds a shared or an
    // exclusive lock, so the `flock --shared` holder below counts as holding the lock.
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    // Closing the descriptor drops any lock the probe itself got, so the probe never keeps an
    // agent out.
    close(fd);
    return held;
}

// A session bus that runs but refuses the tray's name to everyone, as a
// locked-down bus policy would.
std::unique_ptr<program> start_bus_refusing_the_name(const kova_test::temp_dir& dir) {
    // The bus listens on a socket named "bus" in `dir`. It lets anyone own any name except the
    // tray's one, so the agent's claim is answered with the AccessDenied error that the "refusing"
    // case expects in its log line.
    kova_test::write_text(dir.file("refusing.conf"),
                          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig>\n"
                          "  <type>session</type>\n"
                          "  <listen>unix:path=" + dir.file("bus") + "</listen>\n"
                          "  <auth>EXTERNAL</auth>\n"
                          "  <policy context=\"default\">\n"
                          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          "    <allow eavesdrop=\"true\"/>\n"
                          "    <allow own=\"*\"/>\n"
                          "    <deny own=\"com.corvane.Slatework.Agent\"/>\n"
                          "  </policy>\n"
                          "</busconfig>\n");
    // --nofork keeps the daemon as the very process that `program` started and stops. --nopidfile
    // leaves no pid file behind in the temporary folder.
    auto bus = std::make_unique<program>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + dir.file("refusing.conf"), "--nofork",
                                 "--nopidfile"},
        dir.file("refusing.log"));
    // The socket file appears once the daemon listens. On timeout this returns nullptr, and the
    // caller's ASSERT then prints the daemon's log.
    if (!kova_test::wait_until([&] { return kova_test::file_exists(dir.file("bus")); }, 10s)) return nullptr;
    return bus;
}

run_result run(const kova_test::temp_dir& dir, const std::vector<std::string>& argv) {
    // The counter is shared by every call in the test binary, so each run gets its own output file
    // (run-0.out, run-1.out, ...) and never reads an earlier command's text.
    static int runs = 0;
    std::string path = dir.file("run-" + std::to_string(runs++) + ".out");
    program command(argv, path);
    // Blocks for at most 20 s. As the checks below show, -1 means the command still runs.
    int status = command.wait(20s);
    return {status, read_text(path)};
}

TEST(TrayProgramTest, HelpVersionAndUnknownArguments) {
    kova_test::temp_dir dir;
    run_result help = run(dir, {kTrayBin + "/kova_agent", "--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 matches only at the start, so this checks that the output begins with
    // the usage line and allows more text after it.
    EXPECT_EQ(help.output.rfind("Usage: kova_agent [--help | --version]\n", 0), 0u) << help.output;
    run_result version = run(dir, {kTrayBin + "/kova_agent", "--version"});
    EXPECT_EQ(version.status, 0);
    // The version macro is a string literal joined at compile time, so the output must be exactly
    // one line with nothing after the newline.
    EXPECT_EQ(version.output, "kova_agent " KOVA_AGENT_VERSION "\n");
    run_result unknown = run(dir, {kTrayBin + "/kova_agent", "--bogus"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.output.find("unknown argument '--bogus'"), std::string::npos) << unknown.output;
}

class TrayProgramDesktopTest : public ::testing::Test {
protected:
    // The tests judge start and stop by process name, so a server already running elsewhere would
    // make "running" true and "stopped" false. That is why the test refuses to go on.
    void SetUp() override {
        ASSERT_FALSE(is_process_running("kova_server_daemon")) << "another kova_server_daemon runs on this machine";
        ASSERT_FALSE(is_process_running("kova_server_proc")) << "another kova_server_proc runs on this machine";
    }
    // Runs the agent with no arguments. It sees the environment that is in force at this call,
    // including any scoped_env the test has set, and writes to "<name>.out" in the desktop folder.
    std::unique_ptr<program> start_agent(const std::string& name) {
        return std::make_unique<program>(std::vector<std::string>{kTrayBin + "/kova_agent"},
                                         m_desktop->dir().file(name + ".out"));
    }
    // Asks the bus daemon whether anyone owns the tray's name. A dbus-send that fails prints no
    // "boolean true", so it also counts as not owned.
    bool bus_name_owned() {
        run_result owner = run(m_desktop->dir(), {"dbus-send", "--session", "--print-reply",
                                                  "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.NameHasOwner",
                                                  "string:com.corvane.Slatework.Agent"});
        return owner.output.find("boolean true") != std::string::npos;
    }
    // The agent's messages are matched as English text, so the language is fixed for the whole
    // test.
    kova_test::scoped_env m_language{"LANGUAGE", "en_US"};
    // Each test builds its own desktop, so one test can ask for one without a tray host.
    std::unique_ptr<kova_test::tray_desktop> m_desktop;
};

TEST_F(TrayProgramDesktopTest, OnePerSessionAndSigtermEndsTheDaemonAndTheHelper) {
    m_desktop = std::make_unique<kova_test::tray_desktop>();
    std::unique_ptr<program> first = start_agent("first");
    // A second agent is started only after the first owns the bus name and its helper runs.
    // Otherwise the two could race for the name.
    ASSERT_TRUE(kova_test::wait_until(
        [&] { return bus_name_owned() && is_process_running("kova_server_proc"); }, 30s))
        << read_text(m_desktop->dir().file("first.out"));
    std::unique_ptr<program> second = start_agent("second");
    // The refused second agent is expected to exit with 255 within 20 s.
    EXPECT_EQ(second->wait(20s), 255);
    EXPECT_NE(read_text(m_desktop->dir().file("second.out")).find("kova_agent already runs in this session"),
              std::string::npos);
    // Both agents write to the same log in the desktop's data folder, so the refusal line ending
    // in ", exit" comes from the second one.
    EXPECT_NE(read_text(m_desktop->dir().file("data/kova_agent-0.log")).find("kova_agent already runs in this session, exit"),
              std::string::npos);
    EXPECT_EQ(first->wait(0ms), -1) << "the first one must keep running";

    // SIGTERM must end the agent with status 0 and also take both server processes down within 15
    // s.
    kill(first->pid(), SIGTERM);
    EXPECT_EQ(first->wait(20s), 0);
    EXPECT_TRUE(kova_test::wait_until(
        [] { return !is_process_running("kova_server_daemon") && !is_process_running("kova_server_proc"); }, 15s));
}

// A session bus that cannot be reached or will not give the name says
// nothing about another tray: the lock file decides, and a second tray of
// the same user is still turned away.
TEST_F(TrayProgramDesktopTest, ABrokenSessionBusFallsBackToTheLockFile) {
    struct broken_bus {
        const char* name;
        bool bus_runs;
        const char* logged;  // the log line naming the bus error
    };
    // With "unreachable", nothing listens at the bus address. With "refusing", a bus runs but
    // denies the name. In both cases the log must name the bus error.
    const broken_bus cases[] = {
        {"unreachable", false, "no session bus (org.freedesktop.DBus.Error."},
        {"refusing", true,
         "cannot claim com.corvane.Slatework.Agent on the session bus (org.freedesktop.DBus.Error.AccessDenied: "},
    };
    m_desktop = std::make_unique<kova_test::tray_desktop>();
    // Each case gets a fresh runtime folder and environment. Locals are destroyed in reverse
    // order, so the agents and then the bus stop before the environment is restored and the folder
    // is removed.
    for (const broken_bus& broken : cases) {
        SCOPED_TRACE(broken.name);
        kova_test::temp_dir runtime;
        // The lock file is created under XDG_RUNTIME_DIR, so pointing it at a fresh folder keeps
        // the cases apart.
        kova_test::scoped_env runtime_dir("XDG_RUNTIME_DIR", runtime.path());
        // Nobody listens there unless the refusing bus is started.
        kova_test::scoped_env bus_address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime.file("bus"));
        std::unique_ptr<program> bus;
        if (broken.bus_runs) {
            bus = start_bus_refusing_the_name(runtime);
            ASSERT_TRUE(bus) << read_text(runtime.file("refusing.log"));
        }
        // The user id is part of the name, so uid 1000 gives "kova_agent-1000.lock".
        std::string lock = runtime.file("kova_agent-" + std::to_string(getuid()) + ".lock");
        std::string log = m_desktop->dir().file("data/kova_agent-0.log");

        std::unique_ptr<program> first = start_agent(std::string(broken.name) + "-first");
        // The held lock shows that the first agent took the lock file even though it has no bus
        // name. The running helper shows that it went on past the bus error.
        ASSERT_TRUE(kova_test::wait_until([&] { return lock_held(lock) && is_process_running("kova_server_proc"); },
                                          30s))
            << read_text(m_desktop->dir().file(std::string(broken.name) + "-first.out")) << read_text(log);
        EXPECT_NE(read_text(log).find(broken.logged), std::string::npos) << read_text(log);

        std::unique_ptr<program> second = start_agent(std::string(broken.name) + "-second");
        // With no usable bus, only the lock file can turn the second agent away, and it must still
        // exit with 255.
        EXPECT_EQ(second->wait(20s), 255);
        EXPECT_NE(read_text(m_desktop->dir().file(std::string(broken.name) + "-second.out"))
                      .find("kova_agent already runs in this session"),
                  std::string::npos);
        EXPECT_EQ(first->wait(0ms), -1) << "the first one must keep running";

        kill(first->pid(), SIGTERM);
        EXPECT_EQ(first->wait(20s), 0);
        EXPECT_TRUE(kova_test::wait_until(
            [] { return !is_process_running("kova_server_daemon") && !is_process_running("kova_server_proc"); },
            15s));
    }
}

// In a shared folder another user may make the lock file first and hold its
// lock: the tray does not take that file as a sign of another tray of ours.
TEST_F(TrayProgramDesktopTest, ALockFileOfAnotherUserNeverKeepsTheTrayFromStarting) {
    // Root is needed to hand the lock file to another uid and to run the holder under that uid.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of nobody's";
    m_desktop = std::make_unique<kova_test::tray_desktop>();
    kova_test::temp_dir runtime;
    // Mode 01777 is world-writable with the sticky bit set, so other users may create files here.
    // That makes it the shared folder this test is about.
    ASSERT_EQ(chmod(runtime.path().c_str(), 01777), 0);
    kova_test::scoped_env runtime_dir("XDG_RUNTIME_DIR", runtime.path());
    kova_test::scoped_env bus_address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime.file("bus"));
    // The file gets the name the agent would use for our uid. It is then given to uid 65534 and
    // made read-only for everyone else, so the name matches but the owner does not.
    std::string lock = runtime.file("kova_agent-" + std::to_string(getuid()) + ".lock");
    kova_test::write_text(lock, "");
    ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    // setpriv drops to uid and gid 65534 with no extra groups. flock then holds a shared lock on
    // the file for as long as sleep runs, up to 120 s.
    program holder({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/flock",
                    "--shared", lock, "/bin/sleep", "120"},
                   runtime.file("holder.out"));
    // The agent starts only once the foreign lock is in place, so it really meets a held lock.
    ASSERT_TRUE(kova_test::wait_until([&] { return lock_held(lock); }, 10s));
    std::string log = m_desktop->dir().file("data/kova_agent-0.log");
    std::unique_ptr<program> agent = start_agent("agent");
    // The helper running shows that the agent went past the foreign lock. The log line shows the
    // reason it gave.
    ASSERT_TRUE(kova_test::wait_until([&] { return is_process_running("kova_server_proc"); }, 30s))
        << read_text(m_desktop->dir().file("agent.out")) << read_text(log);
    EXPECT_NE(read_text(log).find("belongs to uid 65534, not to us (or is no regular file): not used, running"),
              std::string::npos)
        << read_text(log);
    EXPECT_EQ(agent->wait(0ms), -1);
    kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(20s), 0);
    // Stopping the holder ends flock and releases the lock after the agent has already shut down.
    holder.terminate();
    EXPECT_TRUE(kova_test::wait_until(
        [] { return !is_process_running("kova_server_daemon") && !is_process_running("kova_server_proc"); }, 15s));
}

TEST_F(TrayProgramDesktopTest, WithoutATrayHostAWindowSaysSo) {
    m_desktop = std::make_unique<kova_test::tray_desktop>(kova_test::tray_desktop_options{.tray_host = false});
    std::unique_ptr<program> agent = start_agent("agent");
    // One output file is reused by every poll. xdotool writes the ids of the windows it finds
    // there.
    std::string found = m_desktop->dir().file("search.out");
    ASSERT_TRUE(kova_test::wait_until(
        [&] {
            // The anchored pattern matches only a visible window with exactly this title. An exit
            // status of 0 plus some output means the window was found.
            program search({"xdotool", "search", "--onlyvisible", "--name", "^Slatework$"}, found);
            return search.wait(10s) == 0 && !read_text(found).empty();
        },
        30s))
        << read_text(m_desktop->dir().file("agent.out"));
    EXPECT_EQ(agent->wait(0ms), -1) << "it keeps running, waiting for a tray";
    EXPECT_NE(read_text(m_desktop->dir().file("data/kova_agent-0.log")).find("no system tray"), std::string::npos);
    // SIGINT must end the agent cleanly with 0, just as SIGTERM does in the other tests.
    kill(agent->pid(), SIGINT);
    EXPECT_EQ(agent->wait(20s), 0);
}

}  // namespace
