// The agent channel end to end: the daemon, the multiplexer and device
// simulators, and kova_agent_cli, each a program of its own.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <thread>

#include "e2e_fixture.h"
#include "kova_server_agent.h"
#include "kova_settings.h"

namespace {

using namespace std::chrono_literals;
using kova_test::kBin;
using kova_test::program;
using kova_test::read_text;
using boost::property_tree::ptree;

class AgentSystemTest : public kova_test::system_fixture {
protected:
    // True when a lock is held on the folder (a shared one cannot be had).
    static bool lock_held(const std::string& folder) {
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool held = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0;
        if (fd >= 0) close(fd);
        return held;
    }

    bool wait_until_log(const std::string& text) {
        return kova_test::wait_until([&] { return daemon_log().find(text) != std::string::npos; }, 15s);
    }

    struct cli_result {
        int status;
        std::string out;
    };

    cli_result cli(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {kBin + "/kova_agent_cli"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string output = m_dir.file("cli-" + std::to_string(m_runs++) + ".out");
        program run(argv, output);
        int status = run.wait(30s);
        return {status, read_text(output)};
    }

    // A device app session in the background, `seconds` long.
    std::unique_ptr<program> start_device(double seconds, const std::vector<std::string>& extra = {"--quiet"}) {
        std::vector<std::string> argv = {kBin + "/kova_device_sim", "--control-port", "51112", "--seconds",
                                         std::to_string(seconds), "--accept-timeout", "20", "--json"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<program>(argv, m_dir.file("device.log"));
    }

    ptree device_result(program& device) {
        device.wait(40s);
        std::string output = read_text(m_dir.file("device.log"));
        try {
            return kova_test::parse_json(output);
        } catch (const std::exception&) {
            ADD_FAILURE() << "no JSON from the device simulator: " << output;
            return ptree();
        }
    }

    bool wait_connected() {
        return kova_test::wait_until(
            [&] { return cli({"--json", "status"}).out.find("\"connect_status\":1") != std::string::npos; }, 25s);
    }

    int m_runs = 0;
};

TEST_F(AgentSystemTest, ConnectStatusFollowsTheDeviceUntilItIsDetached) {
    start_system({"7:E2E-SERIAL"}, "at 7000 detach 7\n");
    program watch({kBin + "/kova_agent_cli", "--json", "watch"}, m_dir.file("watch.out"));
    auto output = [&] { return read_text(m_dir.file("watch.out")); };
    ASSERT_TRUE(kova_test::wait_until([&] { return output().find("\"connect_status\":") != std::string::npos; }, 15s))
        << output();
    ptree result = run_device("device", 10);
    EXPECT_EQ(result.get<std::string>("data_connected", ""), "true");
    const std::string connected = "\"connect_status\":1,\"state\":\"connected\",\"device\":\"kova_device_sim\"";
    const std::string detached = "\"connect_status\":2,\"state\":\"disconnected\",\"device\":\"kova_device_sim\"";
    ASSERT_TRUE(kova_test::wait_until([&] { return output().find(detached) != std::string::npos; }, 10s)) << output();
    EXPECT_LT(output().find(connected), output().find(detached)) << output();
    kill(watch.pid(), SIGTERM);
    EXPECT_EQ(watch.wait(5s), 0);
}

// The multiplexer's listen connection ends without a word (no Detached, as
// when the daemon dies): the sessions it announced end, and the agent is told
// so, not left showing a tablet.
TEST_F(AgentSystemTest, ConnectStatusEndsWhenTheMultiplexerGoesWithoutDetaching) {
    start_system({"7:E2E-SERIAL"}, "at 10000 drop-listeners\n");
    program watch({kBin + "/kova_agent_cli", "--json", "watch"}, m_dir.file("watch.out"));
    auto output = [&] { return read_text(m_dir.file("watch.out")); };
    std::unique_ptr<program> device = start_device(60);
    const std::string connected = "\"connect_status\":1,\"state\":\"connected\",\"device\":\"kova_device_sim\"";
    const std::string gone = "\"connect_status\":2,\"state\":\"disconnected\",\"device\":\"kova_device_sim\"";
    ASSERT_TRUE(kova_test::wait_until([&] { return output().find(connected) != std::string::npos; }, 9s)) << output();
    EXPECT_TRUE(kova_test::wait_until([&] { return output().find(gone) != std::string::npos; }, 15s)) << output();
    kill(watch.pid(), SIGTERM);
    EXPECT_EQ(watch.wait(5s), 0);
}

TEST_F(AgentSystemTest, ScalingFrameRateAndAnalyticsReachTheDevice) {
    start_system({"7:E2E-SERIAL"});
    // Ended by the test once the last notice has arrived: its own log says so.
    std::unique_ptr<program> device = start_device(60, {});
    ASSERT_TRUE(wait_connected());

    cli_result scaling = cli({"set-scaling", "2"});
    EXPECT_EQ(scaling.status, 0) << scaling.out;
    cli_result rate = cli({"set-frame-rate", "30"});
    EXPECT_EQ(rate.status, 0) << rate.out;
    cli_result status = cli({"--json", "status"});
    EXPECT_NE(status.out.find("\"display_scaling\":2,\"frame_rate\":30"), std::string::npos) << status.out;

    // The tray's FAQ analytics, relayed by the server to the device. The tray
    // stays connected meanwhile; a connection that ends at once is refused
    // before it is read, as any peer whose socket is gone.
    auto connector = std::make_shared<SERVER_CONNECTOR>();
    ASSERT_EQ(kova_server_agent_start_connect_thread(connector), KOVA_AGENT_RESULT_OK);
    EXPECT_EQ(kova_server_agent_send_faq_clicked_analytics_notification(connector), KOVA_AGENT_RESULT_OK);
    EXPECT_TRUE(kova_test::wait_until(
        [&] { return read_text(m_dir.file("device.log")).find("analytics: action 3,") != std::string::npos; }, 20s))
        << read_text(m_dir.file("device.log"));
    kova_server_agent_stop_connect_thread(connector);
    EXPECT_NE(daemon_log().find("KOVA_MESSAGE_ID_ANALYTICS send success"), std::string::npos);

    device->terminate();  // still reports its counts
    ptree result = kova_test::parse_json(read_text(m_dir.file("device.log")));
    EXPECT_EQ(result.get<int>("analytics_display_scaling", -1), 2);
    EXPECT_EQ(result.get<int>("analytics_frame_rate", -1), 30);
    EXPECT_GE(result.get<int>("analytics", 0), 3);
}

TEST_F(AgentSystemTest, SetDisplaySwitchesTheDevicesDisplay) {
    kova_test::scoped_env platform("KOVA_PLATFORM", "virtual");
    kova_test::scoped_env screens("KOVA_VIRTUAL_SCREENS", "1280x800,1920x1080");
    start_system({"7:E2E-SERIAL"});
    ASSERT_TRUE(wait_for_display_helper()) << daemon_log();
    // The device starts the display it is told about, as the tablet app does.
    std::unique_ptr<program> device = start_device(10, {"--quiet", "--follow-display", "--decode"});
    ASSERT_TRUE(wait_connected());
    cli_result displays = cli({"displays"});
    ASSERT_EQ(displays.status, 0) << displays.out;
    // "* N NAME WxH" marks the shown display; pick another one.
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = displays.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(displays.out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 2u) << displays.out;
    size_t other = lines[0].rfind("* ", 0) == 0 ? 1 : 0;
    std::string name = lines[other].substr(4, lines[other].find(' ', 4) - 4);
    cli_result chosen = cli({"set-display", std::to_string(other)});
    EXPECT_EQ(chosen.status, 0) << chosen.out;
    EXPECT_EQ(chosen.out, "display: " + name + "\n");
    ptree result = device_result(*device);
    EXPECT_EQ(result.get<std::string>("display_changed_selected", ""), name);
    // The frames that follow show the new display: 1920x1080 after 1280x800, or the other way round.
    EXPECT_EQ(result.get<std::string>("start_display_name", ""), name);
    EXPECT_EQ(result.get<int>("decode_errors", -1), 0);
    const bool to_second = name == "display_2";
    EXPECT_EQ(result.get<int>("width", 0), to_second ? 1920 : 1280);
    EXPECT_EQ(result.get<int>("height", 0), to_second ? 1080 : 800);
}

// Any user who can read the data folder could hold a lock on it. The server's
// log lines never wait for such a lock: the agent channel keeps answering and
// the daemon keeps logging while another user's process holds one.
TEST_F(AgentSystemTest, ALockHeldOnTheDataFolderByAnotherUserNeverStopsTheServer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as nobody";
    std::filesystem::create_directories(m_dir.file("data"));
    ASSERT_EQ(chmod(m_dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(m_dir.file("data").c_str(), 0755), 0);  // as a folder made before it was private
    start_system({"7:E2E-SERIAL"});
    ASSERT_TRUE(wait_until_log("listening for the agent on"));
    program holder({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/flock",
                    "--exclusive", m_dir.file("data"), "/bin/sleep", "120"},
                   m_dir.file("holder.out"));
    ASSERT_TRUE(kova_test::wait_until([&] { return lock_held(m_dir.file("data")); }, 10s));
    for (int round = 0; round < 3; ++round) {
        cli_result status = cli({"--json", "status"});
        EXPECT_EQ(status.status, 0) << status.out;
        EXPECT_NE(status.out.find("\"connect_status\":"), std::string::npos) << status.out;
    }
    // The daemon went on writing its log meanwhile, unlocked.
    size_t connected = 0;
    for (size_t at = daemon_log().find("agent is connected"); at != std::string::npos;
         at = daemon_log().find("agent is connected", at + 1))
        ++connected;
    EXPECT_GE(connected, 3u);
    holder.terminate();
}

// A process of another user that took the agent port first is never talked
// to: the command-line agent says who holds the port instead.
TEST_F(AgentSystemTest, AnAgentPortHeldByAnotherUserIsNeverTalkedTo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as nobody";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t squatter = fork();
    if (squatter == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(kova_settings::agent_port());
        char ready = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 8) == 0;
        if (write(report[1], &ready, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char ready = 0;
    ASSERT_EQ(read(report[0], &ready, 1), 1);
    ASSERT_EQ(ready, 1);
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"status"}, {"client-info"}}) {
        cli_result result = cli(arguments);
        EXPECT_EQ(result.status, 2) << result.out;
        EXPECT_NE(result.out.find("is held by another user's process ("), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("uid 65534"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("not talking to it"), std::string::npos) << result.out;
    }
    auto connector = std::make_shared<SERVER_CONNECTOR>();
    EXPECT_EQ(kova_server_agent_start_connect_thread(connector), KOVA_AGENT_RESULT_FOREIGN_SERVER);
    EXPECT_NE(connector->m_foreign_holder.find("uid 65534"), std::string::npos) << connector->m_foreign_holder;
    kova_server_agent_stop_connect_thread(connector);
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
    close(report[0]);
    close(report[1]);
}

}  // namespace
