// kova_agent_cli, run as a program against a server core in the test process.
#include <signal.h>

#include <algorithm>
#include <thread>

#include "agent_fixture.h"

namespace {

using namespace std::chrono_literals;

// The agent CLI from the build's binary folder, run as a separate process.
const std::string kCli = std::string(KOVA_BIN_DIR) + "/kova_agent_cli";

struct cli_result {
    int status;
    std::string out;
    std::string err;
};

class AgentCliTest : public kova_test::agent_fixture {
protected:
    // Runs the command line agent to its end; stdout and stderr apart.
    cli_result run(const std::vector<std::string>& arguments) {
        // exec replaces the shell with the CLI, so the status waited for is the CLI's own. Each
        // argument is wrapped in single quotes, and stdout and stderr go to separate files that
        // are read back after the exit.
        std::string command = "exec " + kCli;
        for (const std::string& argument : arguments) command += " '" + argument + "'";
        command += " >" + m_dir.file("cli.out") + " 2>" + m_dir.file("cli.err");
        kova_test::program cli({"/bin/sh", "-c", command}, m_dir.file("cli.sh"));
        int status = cli.wait(30s);
        return {status, kova_test::read_text(m_dir.file("cli.out")), kova_test::read_text(m_dir.file("cli.err"))};
    }

    kova_client_ptr connected_client() {
        // There are two displays, with HDMI-1 as primary. The client has completed its connect, is
        // named Pad and runs at 60 fps; the status and display outputs below show these values.
        set_display_list({{u"DP-1", false}, {u"HDMI-1", true}});
        kova_client_ptr client = client_with_uuid(u"UUID-C", KOVA_CLIENT_STATE_CONNECT_COMPLETE, u"Pad");
        client->m_frame_rate = 60;
        return client;
    }
};

TEST_F(AgentCliTest, StatusWithoutDevice) {
    cli_result text = run({"status"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "connect_status: 0 (no device)\n");
    EXPECT_EQ(text.err, "");
    // --json prints the status as one object. Only its start is checked: rfind at position 0 is a
    // prefix test.
    cli_result json = run({"--json", "status"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out.rfind("{\"connect_status\":0,\"state\":\"no device\",\"device\":\"\"", 0), 0u) << json.out;
    EXPECT_EQ(kova_server_core_agent_manager_get_agent_state(), KOVA_AGENT_STATE_ONLINE);  // it announced itself
}

TEST_F(AgentCliTest, DeviceCommandsNeedAConnectedDevice) {
    const std::vector<std::vector<std::string>> commands = {
        {"displays"}, {"set-display", "0"}, {"set-scaling", "1"}, {"set-frame-rate", "30"}, {"client-info"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        cli_result result = run(command);
        // Status 3 marks a missing device, and the error text is exactly one line.
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.err.rfind("kova_agent_cli: no device connected", 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    }
}

TEST_F(AgentCliTest, CommandsActOnTheConnectedDevice) {
    kova_client_ptr client = connected_client();

    // The JSON status of a connected client adds uuid, app type 1, scaling 0 and the 60 fps set
    // above.
    cli_result status = run({"--json", "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out,
              "{\"connect_status\":1,\"state\":\"connected\",\"device\":\"Pad\",\"uuid\":\"UUID-C\",\"app_type\":1,"
              "\"display_scaling\":0,\"frame_rate\":60}\n");

    cli_result displays = run({"displays"});
    EXPECT_EQ(displays.status, 0) << displays.err;
    // The star marks the selected display. With no choice made yet, the primary HDMI-1 is the one
    // shown as selected.
    EXPECT_EQ(displays.out, "  0 DP-1 1920x1080\n* 1 HDMI-1 1920x1080 primary\n");

    cli_result chosen = run({"set-display", "0"});
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(chosen.out, "display: DP-1\n");
    EXPECT_EQ(kova_read_text16(client->m_display_name, KOVA_DISPLAY_NAME_UNITS), u"DP-1");
    // After set-display 0, the JSON listing marks index 0 as selected.
    cli_result now = run({"--json", "displays"});
    EXPECT_NE(now.out.find("{\"index\":0,\"name\":\"DP-1\",\"width\":1920,\"height\":1080,\"primary\":false,"
                           "\"selected\":true}"),
              std::string::npos)
        << now.out;

    cli_result unknown = run({"set-display", "5"});
    // Status 4 is for an index past the two-entry list.
    EXPECT_EQ(unknown.status, 4);
    EXPECT_EQ(unknown.err, "kova_agent_cli: unknown display 5: the device's list has 2 displays\n");

    cli_result scaling = run({"set-scaling", "2"});
    EXPECT_EQ(scaling.status, 0) << scaling.err;
    // The CLI's request changes the client record that this process holds.
    EXPECT_EQ(client->display_scaling, 2);

    cli_result rate = run({"--json", "set-frame-rate", "30"});
    EXPECT_EQ(rate.status, 0) << rate.err;
    EXPECT_EQ(rate.out, "{\"frame_rate\":30}\n");
    EXPECT_EQ(client->m_frame_rate, 30);
    // The interval is 1000 / 30, truncated to 33 ms.
    EXPECT_EQ(client->m_frame_interval_ms, 33u);

    cli_result info = run({"--json", "client-info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, "{\"app_type\":1,\"uuid\":\"UUID-C\",\"name\":\"Pad\"}\n");
}

TEST_F(AgentCliTest, BadArgumentsGiveStatusOneAndAReason) {
    struct bad_case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    const bad_case cases[] = {
        {{}, "no command given (try --help)"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--verbose", "status"}, "unknown option --verbose"},
        {{"status", "now"}, "status takes no value"},
        {{"set-display"}, "set-display takes one value: a display index from 'displays'"},
        {{"set-frame-rate", "0"}, "bad value '0' for set-frame-rate: expected frames per second, 3 to 240"},
        {{"set-frame-rate", "241"}, "bad value '241' for set-frame-rate: expected frames per second, 3 to 240"},
        {{"set-scaling", "3"}, "bad value '3' for set-scaling: expected 0, 1 or 2"},
        {{"set-scaling", "-1"}, "bad value '-1' for set-scaling: expected 0, 1 or 2"},
    };
    // Each bad case exits with status 1 and a single reason line. None of them reaches the server,
    // so the agent state checked afterwards is still none.
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.reason);
        cli_result result = run(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "kova_agent_cli: " + c.reason + "\n");
    }
    EXPECT_EQ(kova_server_core_agent_manager_get_agent_state(), KOVA_AGENT_STATE_NONE);  // never connected
    cli_result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    // --help exits 0 and lists set-frame-rate with its FPS argument.
    EXPECT_NE(help.out.find("set-frame-rate FPS"), std::string::npos);
}

TEST_F(AgentCliTest, UnreachableServerGivesStatusTwo) {
    // A fresh free port that nobody listens on. The CLI takes its port from KOVA_AGENT_PORT, so it
    // cannot connect and exits with status 2.
    uint16_t nobody_listens = kova_test::free_port();
    kova_test::scoped_env elsewhere("KOVA_AGENT_PORT", std::to_string(nobody_listens));
    cli_result result = run({"status"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "kova_agent_cli: server not reachable on 127.0.0.1:" + std::to_string(nobody_listens) + "\n");
}

TEST_F(AgentCliTest, WatchPrintsNotificationsUntilInterrupted) {
    kova_client_ptr client = connected_client();
    // watch runs in the background. Its output goes to a file that is polled.
    kova_test::program watch({kCli, "--json", "watch"}, m_dir.file("watch.out"));
    auto output = [&] { return kova_test::read_text(m_dir.file("watch.out")); };
    // Its own agent start brings the display list and the connect status.
    ASSERT_TRUE(kova_test::wait_until(
        [&] { return output().find("\"connect_status\":1") != std::string::npos; }, 15s))
        << output();
    EXPECT_EQ(output().rfind("{\"notification\":\"KOVA_AGENT_DISPLAY_CHANGED_NOTIFICATION\",\"body\":{\"displays\":[", 0),
              0u)
        << output();
    // A disconnect notice for the same client must appear as a further JSON line, carrying state
    // disconnected and the device name.
    kova_server_core_agent_send_connect_status_notification(client, KOVA_AGENT_CONNECT_STATUS_DISCONNECTED,
                                                            g_context.m_agent_manager);
    ASSERT_TRUE(kova_test::wait_until(
        [&] { return output().find("\"connect_status\":2,\"state\":\"disconnected\",\"device\":\"Pad\"") !=
                     std::string::npos; },
        5s))
        << output();
    // SIGINT is the expected way to end watch, and it then exits 0.
    kill(watch.pid(), SIGINT);
    EXPECT_EQ(watch.wait(5s), 0);
}

TEST_F(AgentCliTest, WatchEndsWhenTheServerGoesAway) {
    kova_test::program watch({kCli, "watch"}, m_dir.file("watch.out"));
    auto output = [&] { return kova_test::read_text(m_dir.file("watch.out")); };
    ASSERT_TRUE(kova_test::wait_until(
        [&] { return output().find("connect_status: 0 (no device)") != std::string::npos; }, 15s))
        << output();
    // Tearing down the agent manager closes the CLI's connection. watch prints the closed
    // notification and a reason line, then exits 5.
    kova_server_core_agent_manager_cleanup();
    EXPECT_EQ(watch.wait(5s), 5);
    EXPECT_NE(output().find("KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION\n"), std::string::npos);
    EXPECT_NE(output().find("kova_agent_cli: server closed the connection\n"), std::string::npos);
    ASSERT_EQ(kova_server_core_agent_manager_init(), 0);  // for the fixture's cleanup
}

}  // namespace

namespace {

TEST_F(AgentCliTest, SaysTheChannelIsBusyWhileAnotherAgentHoldsIt) {
    // A raw peer takes the single agent channel first. Its receive confirms that the server is
    // serving it, not leaving it in the backlog.
    kova_test::agent_peer other;
    ASSERT_TRUE(other.connect(kova_settings::agent_port()));
    other.send(KOVA_MESSAGE_ID_AGENT_START, KOVA_MESSAGE_TYPE_NOTIFICATION);
    ASSERT_TRUE(other.receive(5s).has_value()) << "the other agent is served";
    auto start = std::chrono::steady_clock::now();
    cli_result result = run({"status"});
    // Status 5 marks a busy channel. It is the same code watch gives when the server closes the
    // connection.
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.err, "kova_agent_cli: the agent channel is busy (another agent is connected)\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "told without waiting for the whole answer time";

    other.close();  // the channel is free again: the next command is served
    cli_result served = run({"status"});
    EXPECT_EQ(served.status, 0) << served.err;
}

}  // namespace
