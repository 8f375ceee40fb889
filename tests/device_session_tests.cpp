// A whole device session: the device simulator against the server core.
#include <algorithm>
#include <thread>

#include "core_fixture.h"
#include "device_sim_session.h"
#include "kova_platform_events.h"

namespace {

using namespace std::chrono_literals;

// Runs the whole simulator session against the real server core, with a recording event sink
// standing in for the platform so injected input can be checked afterwards.
class DeviceSessionTest : public kova_test::core_fixture {
protected:
    // The sink is installed before the core fixture starts and cleared only after it has torn
    // down, so recording covers the whole life of the core.
    void SetUp() override {
        kova_event_sink_set(m_events);
        core_fixture::SetUp();
    }
    void TearDown() override {
        core_fixture::TearDown();
        kova_event_sink_set(nullptr);
    }

    // Each test gets its own recorder, shared with the global sink while it is installed.
    std::shared_ptr<kova_recording_event_sink> m_events = std::make_shared<kova_recording_event_sink>();
};

TEST_F(DeviceSessionTest, SimulatorRunsTheWholeSessionAgainstTheServer) {
    // Of the two displays only HDMI-1 is flagged, and the simulator is expected to report it as
    // the selected one.
    set_display_list({{u"DP-1", false}, {u"HDMI-1", true}});
    kova_test::write_text(m_dir.file("input.txt"),
                          "stylus 1 1 16384 16384 2048 0 0\n"
                          "touch 1 0 1 1 100 200\n"
                          "key 2 4 0 0 0 0 0 0\n");
    // Control port 0 lets the simulator choose its port, and the run is bounded by seconds because
    // no frame limit is set.
    device_sim_options options;
    options.control_port = 0;
    options.seconds = 2.5;
    options.quiet = true;
    options.input_path = m_dir.file("input.txt");
    device_sim_result result;
    device_sim_hooks hooks;
    kova_client_ptr client;
    // The hook runs once the simulator is listening: the client is attached to the reported port
    // and the core opens the connection as a USB target.
    hooks.on_listening = [&](uint16_t control_port, uint16_t) {
        client = attach_client(control_port);
        kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    };
    int exit_code = kova_device_sim_run(options, &result, hooks);

    EXPECT_EQ(result.connect_port.status, KOVA_ERROR_NONE);
    EXPECT_EQ(result.key_exchange.status, KOVA_ERROR_KEY_GENERATED);
    ASSERT_TRUE(result.key);
    EXPECT_NE(*result.key, 0u);
    EXPECT_TRUE(result.client_info.answered);
    EXPECT_EQ(result.display_count, 2u);
    EXPECT_EQ(result.selected, std::string("HDMI-1"));
    // No display helper yet: the display record cannot be fetched.
    EXPECT_EQ(result.start_display.status, KOVA_ERROR_DISPLAY_INFO_UNAVAILABLE);
    // Exit code 1 comes from the failed start-display status, even though the rest of the session
    // completed.
    EXPECT_EQ(exit_code, 1);
    EXPECT_TRUE(result.stream.data_connected);
    EXPECT_EQ(result.stream.inputs_sent, 3u);
    // At least two keep-alives are expected rather than an exact count, because the count depends
    // on how long the session lasted.
    EXPECT_GE(result.notices.keepalives, 2u);
    ASSERT_TRUE(result.notices.server_env);
    EXPECT_EQ(result.notices.server_env->version, "V4.6.1R");
    EXPECT_EQ(result.notices.server_env_count, 1u);
    ASSERT_TRUE(client);
    // Connect-complete reached state 4, and the simulator's leaving took the client back down.
    EXPECT_TRUE(wait_log("agent is not connected (connect_status: 1)"));
    EXPECT_TRUE(wait_log("agent is not connected (connect_status: 2)"));
    EXPECT_EQ(client->m_spt, 16u);
    // The simulator's pen and key records were injected (recorded by the virtual sink).
    std::vector<int> types;
    for (const kova_event& event : m_events->events()) types.push_back(event.type);
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());   // a tablet point
    EXPECT_NE(std::find(types.begin(), types.end(), 10), types.end());  // a key down
}

}  // namespace
