// The daemon with the multiplexer simulator and the device simulator, each a
// program of its own, as on a desktop with an iPad plugged in.
#include <gtest/gtest.h>

#include <thread>

#include "e2e_support.h"
#include "kova_server_core_proc_helper.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using boost::property_tree::ptree;

const std::string kBin = KOVA_BIN_DIR;

class UsbmuxEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(is_process_running("kova_server_daemon")) << "another kova_server_daemon runs on this machine";
    }

    void start_system(const std::string& script = "") {
        std::vector<std::string> mux = {kBin + "/kova_usbmux_sim", "--socket", m_dir.file("usbmuxd"), "--device",
                                        "7:E2E-SERIAL"};
        if (!script.empty()) {
            kova_test::write_text(m_dir.file("script"), script);
            mux.insert(mux.end(), {"--script", m_dir.file("script")});
        }
        m_mux = std::make_unique<kova_test::program>(mux, m_dir.file("mux.log"));
        ASSERT_TRUE(kova_test::wait_until([&] { return kova_test::file_exists(m_dir.file("usbmuxd")); }, 5s));
        m_daemon = std::make_unique<kova_test::program>(std::vector<std::string>{kBin + "/kova_server_daemon"},
                                                        m_dir.file("daemon.out"));
    }

    // One device app session of `seconds`; its JSON result.
    ptree run_device(const std::string& name, double seconds) {
        kova_test::program device({kBin + "/kova_device_sim", "--control-port", "51112", "--seconds",
                                   std::to_string(seconds), "--accept-timeout", "20", "--json", "--quiet"},
                                  m_dir.file(name + ".log"));
        device.wait(40s);
        std::string output = kova_test::read_text(m_dir.file(name + ".log"));
        try {
            return kova_test::parse_json(output);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no JSON from the device simulator: " << output;
            return ptree();
        }
    }

    std::string daemon_log() const { return kova_test::read_text(m_dir.file("data/kova_server_daemon-0.log")); }

    static void expect_session(const ptree& result) {
        EXPECT_EQ(result.get<std::string>("connect_port_status", ""), "0");
        EXPECT_EQ(result.get<std::string>("key_status", ""), "1001");
        EXPECT_NE(result.get<std::string>("key", "null"), "null");
        EXPECT_EQ(result.get<std::string>("data_connected", ""), "true");
        EXPECT_EQ(result.get<std::string>("server_env_count", ""), "1");
        EXPECT_GE(result.get<int>("keepalives", 0), 2);
        EXPECT_LE(result.get<int>("keepalives", 100), 5);
    }

    kova_test::temp_dir m_dir;
    kova_test::scoped_env m_data{"KOVA_DATA_DIR", m_dir.file("data")};
    kova_test::scoped_env m_socket{"KOVA_USBMUXD_SOCKET", m_dir.file("usbmuxd")};
    kova_test::scoped_env m_agent{"KOVA_AGENT_PORT", std::to_string(kova_test::free_port())};
    kova_test::scoped_env m_proc{"KOVA_PROC_PORT", std::to_string(kova_test::free_port())};
    std::unique_ptr<kova_test::program> m_mux, m_daemon;
};

TEST_F(UsbmuxEndToEndTest, DeviceReachesStateFourThroughTheMultiplexer) {
    start_system();
    ptree result = run_device("device", 3.5);
    expect_session(result);
    std::string mux_log = kova_test::read_text(m_dir.file("mux.log"));
    EXPECT_NE(mux_log.find("PortNumber=43207 port=51112"), std::string::npos) << mux_log;
    EXPECT_NE(daemon_log().find("E2E-SERIAL"), std::string::npos);
}

TEST_F(UsbmuxEndToEndTest, AppThatListensAgainIsReconnected) {
    start_system();
    expect_session(run_device("first", 2));
    expect_session(run_device("second", 2));  // the server retries until the app listens again
}

TEST_F(UsbmuxEndToEndTest, DetachAndReattachReconnect) {
    start_system("at 6000 detach 7\nat 7000 attach 7 E2E-SERIAL\n");
    expect_session(run_device("before", 2));
    std::this_thread::sleep_for(5500ms);  // past the re-attach
    expect_session(run_device("after", 2));
    std::string mux_log = kova_test::read_text(m_dir.file("mux.log"));
    EXPECT_NE(mux_log.find("detach"), std::string::npos);
}

}  // namespace
