// A whole device session over the stand-in adb's forwards: the enumeration
// finds the device, the control and data ports are forwarded to the device
// simulator, the session reaches connect-complete, and the device's removal
// from the list tells the agent once.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "adb_test_support.h"
#include "device_sim_session.h"
#include "kova_server_core_adb.h"
#include "kova_server_core_adb_server.h"
#include "kova_tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using kova_test::wait_until;

class AdbSession : public kova_test::adb_fixture {
protected:
    void expect_whole_session();
};

void AdbSession::expect_whole_session() {
    set_display_list({{u"DP-1", true}});
    write_devices("EMU-1 device\n");
    set_amds_online();

    device_sim_options options;
    options.control_port = 51112;  // the device app's port, where the forward leads
    options.seconds = 60;          // ended by the server closing the connection
    options.accept_timeout = 20;
    options.quiet = true;
    std::atomic<bool> stop{false};
    device_sim_hooks hooks;
    hooks.stop = &stop;
    hooks.on_listening = [&](uint16_t, uint16_t) {
        kova_server_core_adb_restart_enum_thread(g_context.m_connection_manager);
    };
    device_sim_result result;
    std::atomic<bool> finished{false};
    std::thread device([&] {
        kova_device_sim_run(options, &result, hooks);
        finished = true;
    });

    bool complete = wait_log("agent is not connected (connect_status: 1)", 20s);
    std::vector<kova_client_ptr> clients = adb_clients();
    if (complete && clients.size() == 1) {
        EXPECT_EQ(state(clients[0]), KOVA_CLIENT_STATE_CONNECT_COMPLETE);
        EXPECT_TRUE(wait_log("connect_control_port success, client_type: 2, serial_number: EMU-1"));
        EXPECT_TRUE(wait_log("connect_data_port success, client_type: 2, serial_number: EMU-1"));

        // The device leaves the list: the next enumeration removes its client.
        write_devices("");
        kova_server_core_adb_restart_enum_thread(g_context.m_connection_manager);
        EXPECT_TRUE(wait_log("device removed, serial_number: EMU-1"));
        EXPECT_TRUE(wait_until([&] { return state(clients[0]) == KOVA_CLIENT_STATE_NONE; }, 5s));
    }
    EXPECT_TRUE(wait_until([&] { return finished.load(); }, 10s));
    stop = true;
    device.join();
    EXPECT_EQ(result.stop_reason, "control_closed");

    ASSERT_TRUE(complete);
    ASSERT_EQ(clients.size(), 1u);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(log_count("agent is not connected (connect_status: 2)"), 1u);
    EXPECT_EQ(result.connect_port.status, KOVA_ERROR_NONE);
    EXPECT_TRUE(result.stream.data_connected);
    EXPECT_GE(result.notices.keepalives, 1u);
    // Both ports went through forwards made for this serial.
    bool control_forward = false, data_forward = false;
    for (const kova_test::adb_command& command : commands()) {
        if (command.size() != 5 || command[0] != "-s" || command[1] != "EMU-1" || command[2] != "forward") continue;
        control_forward |= command[4] == "tcp:51112";
        data_forward |= command[4] == "tcp:" + std::to_string(result.data_port);
    }
    EXPECT_TRUE(control_forward);
    EXPECT_TRUE(data_forward);
}

TEST_F(AdbSession, WholeSessionThroughTheForwardsReachesConnectComplete) {
    expect_whole_session();
    EXPECT_EQ(log_count("using our own adb server"), 0u);
}

// Any user may kill the adb server and serve its port. Such a server would
// make the forwards and so receive the frames and send the input: the
// transport never sends it a command, starts its own server on a port of its
// own, and the session runs through that one.
TEST_F(AdbSession, AnotherUsersServerOnTheAdbPortIsNeverUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as nobody";
    ASSERT_TRUE(run_fake({"kill-server"}));
    kova_test::temp_dir hostile;
    kova_test::write_text(hostile.file("devices"), "EMU-1 device\n");
    for (const std::string& path : {hostile.path(), hostile.file("devices")})
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(kova_test::run_as_nobody({kova_test::fake_adb_path(), "start-server"},
                                         {"FAKE_ADB_DIR=" + hostile.path()}));
    ASSERT_TRUE(wait_until([] {
        std::vector<kova_tcp_listener> listeners = kova_tcp_listeners(KOVA_ADB_DEFAULT_SERVER_PORT);
        return listeners.size() == 1 && listeners[0].socket.uid == 65534;
    }, 5s));

    expect_whole_session();
    EXPECT_TRUE(wait_log("adb server port 5037 is held on 127.0.0.1 by pid "));
    EXPECT_EQ(log_count("using our own adb server on port"), 1u);
    for (const std::string& line : kova_test::read_lines(hostile.file("server.log")))
        EXPECT_EQ(line.find("forward"), std::string::npos) << line;
    EXPECT_FALSE(kova_test::file_exists(hostile.file("commands.log")) &&
                 kova_test::read_lines(hostile.file("commands.log")).size() > 1)
        << "only the test's own start-server may be recorded there";
}

}  // namespace
