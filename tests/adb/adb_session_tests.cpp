// A whole device session over the stand-in adb's forwards: the enumeration
// finds the device, the control and data ports are forwarded to the device
// simulator, the session reaches connect-complete, and the device's removal
// from the list tells the agent once.
#include <atomic>
#include <thread>

#include "adb_test_support.h"
#include "device_sim_session.h"
#include "kova_server_core_adb.h"

namespace {

using namespace std::chrono_literals;
using kova_test::wait_until;

class AdbSession : public kova_test::adb_fixture {};

TEST_F(AdbSession, WholeSessionThroughTheForwardsReachesConnectComplete) {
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

}  // namespace
