// Whole-system runs: the daemon, the multiplexer simulator and the device
// simulator, each a program of its own, as on a desktop with a tablet plugged in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "kova_server_core_proc_helper.h"
#include "test_support.h"

namespace kova_test {

using namespace std::chrono_literals;
using boost::property_tree::ptree;

inline const std::string kBin = KOVA_BIN_DIR;

class system_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(is_process_running("kova_server_daemon")) << "another kova_server_daemon runs on this machine";
        // A helper left by an earlier test of this build would answer for the wrong desktop.
        end_programs_at(kBin + "/kova_server_proc");
    }

    void TearDown() override {
        m_daemon.reset();
        m_mux.reset();
        end_programs_at(kBin + "/kova_server_proc");  // the daemon leaves its display helper running
    }

    // The multiplexer simulator (with `devices`, "ID:SERIAL" each) and the daemon.
    void start_system(const std::vector<std::string>& devices, const std::string& script = "") {
        std::vector<std::string> mux = {kBin + "/kova_usbmux_sim", "--socket", m_dir.file("usbmuxd")};
        for (const std::string& device : devices) mux.insert(mux.end(), {"--device", device});
        if (!script.empty()) {
            write_text(m_dir.file("script"), script);
            mux.insert(mux.end(), {"--script", m_dir.file("script")});
        }
        m_mux = std::make_unique<program>(mux, m_dir.file("mux.log"));
        ASSERT_TRUE(wait_until([&] { return file_exists(m_dir.file("usbmuxd")); }, 5s));
        m_daemon = std::make_unique<program>(std::vector<std::string>{kBin + "/kova_server_daemon"},
                                                        m_dir.file("daemon.out"));
    }

    // One device app session of `seconds` (with `extra` options); its JSON result.
    ptree run_device(const std::string& name, double seconds, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {kBin + "/kova_device_sim", "--control-port", "51112", "--seconds",
                                         std::to_string(seconds), "--accept-timeout", "20", "--json", "--quiet"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        program device(argv, m_dir.file(name + ".log"));
        device.wait(40s);
        std::string output = read_text(m_dir.file(name + ".log"));
        try {
            return parse_json(output);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no JSON from the device simulator: " << output;
            return ptree();
        }
    }

    // Waits until the daemon's display helper is connected, so that devices
    // see the helper's display list rather than the empty one before it.
    bool wait_for_display_helper() {
        return wait_until([&] { return daemon_log().find("proc connect success") != std::string::npos; }, 15s);
    }

    std::string daemon_log() const { return read_text(m_dir.file("data/kova_server_daemon-0.log")); }

    static void expect_session(const ptree& result) {
        EXPECT_EQ(result.get<std::string>("connect_port_status", ""), "0");
        EXPECT_EQ(result.get<std::string>("key_status", ""), "1001");
        EXPECT_NE(result.get<std::string>("key", "null"), "null");
        EXPECT_EQ(result.get<std::string>("data_connected", ""), "true");
        EXPECT_EQ(result.get<std::string>("server_env_count", ""), "1");
        EXPECT_GE(result.get<int>("keepalives", 0), 2);
        EXPECT_LE(result.get<int>("keepalives", 100), 5);
    }

    temp_dir m_dir;
    scoped_env m_data{"KOVA_DATA_DIR", m_dir.file("data")};
    scoped_env m_socket{"KOVA_USBMUXD_SOCKET", m_dir.file("usbmuxd")};
    scoped_env m_agent{"KOVA_AGENT_PORT", std::to_string(free_port())};
    scoped_env m_proc{"KOVA_PROC_PORT", std::to_string(free_port())};
    std::unique_ptr<program> m_mux, m_daemon;
};

}  // namespace kova_test
