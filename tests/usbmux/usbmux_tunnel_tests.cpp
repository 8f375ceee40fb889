// The per-device tunnels, and whole runs against the multiplexer simulator:
// listen, attach, the refused control port retried, a lost listen
// connection, and a device session through the simulator's tunnel.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "device_sim_session.h"
#include "kova_server_core_adb.h"
#include "usbmux_test_support.h"

namespace kova_usbmux_test {
namespace {

class UsbmuxClientTunnelTest : public usbmux_fixture {
protected:
    static bool contains(const std::vector<kova_client_ptr>& list, const kova_client_ptr& client) {
        return std::find(list.begin(), list.end(), client) != list.end();
    }
    // A multiplexer client listed in state 1, as an Attached message leaves it.
    kova_client_ptr usbmux_client(uint32_t device_id, const std::string& serial) {
        kova_client_ptr client = kova_server_core_client_context_create();
        client->m_client_type = KOVA_CLIENT_TYPE_USBMUX;
        client->m_usb_info.device_id = device_id;
        std::strncpy(client->m_usb_info.serial_number, serial.c_str(), sizeof(client->m_usb_info.serial_number) - 1);
        kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_ATTACHED);
        kova_server_core_client_add(client);
        return client;
    }
    kova_client_ptr only_client() const {
        std::vector<kova_client_ptr> listed = clients();
        return listed.size() == 1 ? listed.front() : nullptr;
    }
    bool wait_connects(size_t count, std::chrono::milliseconds timeout = 5s) const {
        return kova_test::wait_until([&] { return m_fake->answered_connects().size() >= count; }, timeout);
    }

    // The tablet app of device 1 ("SIM-1") behind the simulated multiplexer,
    // played by the device simulator for up to a minute; the listen starts
    // once the app listens. Stopped when it goes out of scope.
    class simulated_app {
    public:
        explicit simulated_app(UsbmuxClientTunnelTest& test) {
            test.set_display_list({{u"DP-1", true}});
            test.m_sim = std::make_unique<sim_peer>(test.m_socket_path, std::vector<usbmux_sim_device>{{1, "SIM-1"}});
            m_options.control_port = KOVA_USBMUX_CONTROL_PORT;  // the multiplexer always tunnels to it
            m_options.seconds = 60;
            m_options.quiet = true;
            m_hooks.stop = &m_stop;
            m_hooks.on_listening = [&test](uint16_t, uint16_t) { test.start_listen(); };
            m_thread = std::thread([this] { kova_device_sim_run(m_options, &m_result, m_hooks); });
        }
        ~simulated_app() {
            m_stop = true;
            m_thread.join();
        }

    private:
        device_sim_options m_options;
        device_sim_hooks m_hooks;
        device_sim_result m_result;
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };

    // The multiplexer's Detached for `device_id`, handled on the event
    // thread; returns the client's state right after, before the handlers
    // of its closed sockets run.
    int16_t detach(uint32_t device_id, const kova_client_ptr& client) {
        int16_t after = -1;
        on_event_thread([&] {
            const std::string xml = detached_xml(device_id);
            const __USBMUX_HEADER header = {static_cast<uint32_t>(16 + xml.size()), 1, KOVA_USBMUX_MESSAGE_TYPE_PLIST, 0};
            kova_server_core_muxd_msg_plist_handler(header, reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
            after = state(client);
        });
        return after;
    }
};

// Refusals queued in the simulator, so that tests that are not about the
// device app do not depend on what listens at port 51112.
const char kRefuseConnects[] = "at 0 refuse-connect 3\nat 0 refuse-connect 3\nat 0 refuse-connect 3\n";

const char kRefusedText[] =
    "receive result failed. (connection refused) probably mobile app is not running.";

TEST_F(UsbmuxClientTunnelTest, TunnelsGiveUpAtOnceWhenTheDaemonCannotBeReached) {
    kova_client_ptr client = usbmux_client(1, "S1");
    kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    EXPECT_TRUE(wait_log("connect to usbmux failed. may not possible."));
    EXPECT_TRUE(wait_log("adb socket connect error, error_code: 2 (No such file or directory)"));
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_CONNECTING);  // no retry, and the state stays

    kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_CONNECTED);
    client->m_target.m_client_socket.m_data_port_info.port = 40000;
    kova_server_core_client_create_connect_data_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    EXPECT_TRUE(kova_test::wait_until([&] { return log_count("connect to usbmux failed. may not possible.") == 2; }, 5s));
}

TEST_F(UsbmuxClientTunnelTest, InterruptingTheControlTunnelReturnsTheClientToAttached) {
    start_fake();
    kova_client_ptr client = usbmux_client(2, "S2");
    kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    ASSERT_TRUE(wait_connects(1));
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_CONNECTING);
    kova_server_core_client_context_join_connect_thread(client->m_target);
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_ATTACHED);
    EXPECT_TRUE(wait_log("interrupted occurred"));
    EXPECT_TRUE(wait_log("prev_state: 2"));
}

TEST_F(UsbmuxClientTunnelTest, RefusedDataTunnelIsLoggedClosedAndNotRetried) {
    start_fake();
    kova_client_ptr client = usbmux_client(3, "S3");
    kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_CONNECTED);
    client->m_target.m_client_socket.m_data_port_info.port = 40000;  // 0x9c40
    kova_server_core_client_create_connect_data_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    ASSERT_TRUE(wait_log(std::string("connect_data_port failed: ") + kRefusedText + "."));
    ASSERT_EQ(m_fake->answered_connects().size(), 1u);
    EXPECT_EQ(m_fake->answered_connects().front().integer_value("PortNumber"), 0x409c);
    EXPECT_EQ(m_fake->answered_connects().front().integer_value("DeviceID"), 3);
    EXPECT_TRUE(kova_test::wait_until([&] { return !client->m_target.m_client_socket.m_data_socket->is_open(); }, 2s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(m_fake->answered_connects().size(), 1u);
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_CONNECTED);
}

// A daemon that does not answer the data tunnel's Connect in time is asked
// once more; its answer then opens the data port.
TEST_F(UsbmuxClientTunnelTest, DataTunnelAsksOnceMoreAfterAMissedDeadline) {
    start_fake().hand_over_connects();
    kova_client_ptr client = usbmux_client(4, "S4");
    kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_CONNECTED);
    client->m_target.m_client_socket.m_data_port_info.port = 40000;
    kova_server_core_client_create_connect_data_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    std::unique_ptr<fake_connection> unanswered = m_fake->next_connection(5s);
    ASSERT_TRUE(unanswered);
    EXPECT_EQ(unanswered->first().string_value("MessageType"), "Connect");
    std::unique_ptr<fake_connection> again = m_fake->next_connection(15s);
    ASSERT_TRUE(again) << "not asked again after the deadline";
    EXPECT_EQ(again->first().integer_value("PortNumber"), 0x409c);
    ASSERT_TRUE(again->answer(0));
    EXPECT_TRUE(wait_log("connect_data_port success, device_id: 4"));
    EXPECT_EQ(log_count("connect_data_port: no answer within 5000 ms, asking once more"), 1u);
    EXPECT_TRUE(client->m_target.m_client_socket.m_data_socket->is_open());
}

TEST_F(UsbmuxClientTunnelTest, SimulatedDeviceIsListedAndItsRefusedControlPortRetriedSoonThenLessOften) {
    m_sim = std::make_unique<sim_peer>(m_socket_path, std::vector<usbmux_sim_device>{{1, "SIM-1"}}, kRefuseConnects);
    start_listen();
    ASSERT_TRUE(wait_amds(KOVA_AMDS_STATE_ONLINE));
    ASSERT_TRUE(wait_clients(1));
    kova_client_ptr client = only_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(kova_client_serial(*client), "SIM-1");
    EXPECT_EQ(usb_ids_of(client).device, 1u);
    EXPECT_EQ(usb_ids_of(client).product, KOVA_USBMUX_SIM_DEFAULT_PRODUCT_ID);
    EXPECT_EQ(usb_ids_of(client).location, KOVA_USBMUX_SIM_DEFAULT_LOCATION_ID);

    // The simulator answers 3, as when the app does not listen; the tunnel
    // asks again 250 ms later, then at waits 250 ms longer each time.
    ASSERT_TRUE(m_sim->wait_for(" connect tag=", 3, 10s));
    EXPECT_EQ(m_sim->count(" listen tag=1 "), 1u);
    EXPECT_EQ(m_sim->count(" connect tag=2 DeviceID=1 PortNumber=43207 port=51112"), 1u);
    EXPECT_EQ(m_sim->count(" connect tag=3 DeviceID=1 PortNumber=43207 port=51112"), 1u);
    std::vector<long> times = m_sim->times_of(" connect tag=");
    ASSERT_GE(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], 240);
    EXPECT_LT(times[1] - times[0], 2000);
    EXPECT_GE(times[2] - times[1], 490);
    // The reason is logged once for the whole run of refusals.
    EXPECT_EQ(log_count(std::string("connect_control_port failed: ") + kRefusedText + ". retry connect"), 1u);
    EXPECT_EQ(log_count("Note. if same error occurred on connect_control_port, will not print logs"), 1u);
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_CONNECTING);
}

TEST_F(UsbmuxClientTunnelTest, DroppedListenConnectionRemovesItsClientsAndTheServerListensAgain) {
    m_sim = std::make_unique<sim_peer>(m_socket_path, std::vector<usbmux_sim_device>{{1, "SIM-1"}},
                                       std::string(kRefuseConnects) + "at 1500 drop-listeners\n");
    start_listen();
    ASSERT_TRUE(wait_clients(1));
    kova_client_ptr before = only_client();
    kova_server_core_adb_stop_enum_thread(manager());  // no adb lists the Android client below
    kova_client_ptr android = kova_server_core_client_context_create();
    android->m_client_type = KOVA_CLIENT_TYPE_ADB;
    kova_server_core_client_add(android);
    ASSERT_EQ(clients().size(), 2u) << "the drop came too early";

    // The loss has removed the multiplexer's client; adb reaches the Android
    // one without the multiplexer, and it stays.
    ASSERT_TRUE(wait_log("amds socket cleanup"));
    EXPECT_TRUE(kova_test::wait_until([&] { return before->m_client_type == 0u; }, 5s));
    EXPECT_TRUE(contains(clients(), android));
    EXPECT_EQ(android->m_client_type, KOVA_CLIENT_TYPE_ADB);
    ASSERT_TRUE(m_sim->wait_for(" listen tag=", 2, 10s));
    std::vector<long> dropped = m_sim->times_of("drop-listeners");
    std::vector<long> listens = m_sim->times_of(" listen tag=");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_LT(listens[1] - dropped[0], 1000);  // at once, not after the 5 s retry timer

    // The simulator attaches SIM-1 again on the new listen connection.
    auto sim_client = [&] {
        for (const kova_client_ptr& client : clients())
            if (client->m_client_type == KOVA_CLIENT_TYPE_USBMUX) return client;
        return kova_client_ptr();
    };
    ASSERT_TRUE(kova_test::wait_until([&] { return sim_client() && sim_client() != before; }, 5s));
    sync_event_thread();
    EXPECT_EQ(kova_client_serial(*sim_client()), "SIM-1");
    EXPECT_EQ(state(before), KOVA_CLIENT_STATE_NONE);
    EXPECT_TRUE(wait_amds(KOVA_AMDS_STATE_ONLINE));
}

TEST_F(UsbmuxClientTunnelTest, DeviceSessionThroughTheSimulatorReachesStateFourAndDetachTellsTheAgentOnce) {
    simulated_app app(*this);
    ASSERT_TRUE(wait_clients(1, 10s)) << "is port 51112 free?";
    kova_client_ptr client = only_client();
    ASSERT_TRUE(wait_state(client, KOVA_CLIENT_STATE_CONNECT_COMPLETE, 20s));
    EXPECT_TRUE(wait_log("connect_control_port success, client_type: 1, device_id: 1, serial_number: SIM-1"));
    EXPECT_TRUE(wait_log("connect_data_port success, device_id: 1"));
    EXPECT_EQ(m_sim->count("tunnel open DeviceID=1 port=51112"), 1u);
    EXPECT_TRUE(wait_log("agent is not connected (connect_status: 1)"));
    EXPECT_EQ(log_count("agent is not connected (connect_status: 2)"), 0u);

    const int16_t after_detach = detach(1, client);
    EXPECT_TRUE(clients().empty());
    EXPECT_EQ(after_detach, KOVA_CLIENT_STATE_NONE);
    EXPECT_EQ(log_count("agent is not connected (connect_status: 2)"), 1u);
    // The closed control port's error handler finds the client cleaned up: no second notification.
    EXPECT_TRUE(wait_log("client removed, serial_number: "));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log_count("agent is not connected (connect_status: 2)"), 1u);
}

// A routine detach of a connected device: one line at the default level names
// the device, and its connections end without an error line.
TEST_F(UsbmuxClientTunnelTest, RoutineDetachIsOneLineWithTheSerialAndNoError) {
    simulated_app app(*this);
    ASSERT_TRUE(wait_clients(1, 10s)) << "is port 51112 free?";
    kova_client_ptr client = only_client();
    ASSERT_TRUE(wait_state(client, KOVA_CLIENT_STATE_CONNECT_COMPLETE, 20s));
    ASSERT_TRUE(wait_log("connect_data_port success, device_id: 1"));
    ASSERT_TRUE(wait_log("[kova_server_core_proc_manager_keep_alive_thread:")) << "the keep-alive thread runs";
    // The Android enumeration runs beside it on its own (here without adb, with
    // error lines of its own): ended first, so that only the detach speaks.
    kova_server_core_adb_stop_enum_thread(g_context.m_connection_manager);

    const size_t before = log_text().size();
    detach(1, client);
    // Both ports' ends have been handled and the client's threads stopped.
    ASSERT_TRUE(wait_log("control port closed, client removed, serial_number: SIM-1"));
    ASSERT_TRUE(wait_log("data port closed, client removed, serial_number: SIM-1"));
    ASSERT_TRUE(wait_log(", no reconnection"));
    ASSERT_TRUE(kova_test::wait_until([&] { return client->m_client_type == 0u; }, 5s));

    std::istringstream after(log_text().substr(before));
    std::vector<std::string> naming_the_device, errors;
    for (std::string line; std::getline(after, line);) {
        const bool shown = line.find(":INFO]") != std::string::npos || line.find(":WARN]") != std::string::npos ||
                           line.find(":ERROR]") != std::string::npos || line.find(":CRITICAL]") != std::string::npos;
        if (shown && line.find("SIM-1") != std::string::npos) naming_the_device.push_back(line);
        if (line.find(":ERROR]") != std::string::npos || line.find(":CRITICAL]") != std::string::npos)
            errors.push_back(line);
    }
    ASSERT_EQ(naming_the_device.size(), 1u) << ::testing::PrintToString(naming_the_device);
    EXPECT_NE(naming_the_device[0].find("device detached, serial_number: SIM-1, client_state: 4"), std::string::npos);
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
}

}  // namespace
}  // namespace kova_usbmux_test
