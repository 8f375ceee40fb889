// The daemon reaching an Android tablet through adb port forwards, with the
// stand-in adb's server running as the machine's adb.
#include <cstdlib>
#include <filesystem>

#include "e2e_fixture.h"
#include "kova_server_core_proc_commands.h"

namespace {

using namespace std::chrono_literals;

class AdbEndToEndTest : public kova_test::system_fixture {
protected:
    void SetUp() override {
        system_fixture::SetUp();
        std::filesystem::create_directories(m_dir.file("adb"));
        kova_test::write_text(m_dir.file("adb/devices"), "E2E-ANDROID device\n");
    }
    void TearDown() override {
        m_daemon.reset();
        run_adb({"kill-server"});
    }
    bool run_adb(const std::vector<std::string>& arguments) {
        std::string output, error;
        return runProcess(KOVA_FAKE_ADB, &arguments, &output, &error);
    }

    kova_test::scoped_env m_fake{"FAKE_ADB_DIR", m_dir.file("adb")};
};

TEST_F(AdbEndToEndTest, DeviceReachesStateFourThroughAnAdbForward) {
    ASSERT_TRUE(run_adb({"start-server"}));
    start_system({});  // the multiplexer online, no iOS device: the Android enumeration runs
    expect_session(run_device("android", 3.5));
    EXPECT_NE(daemon_log().find("E2E-ANDROID"), std::string::npos);
    std::string commands = kova_test::read_text(m_dir.file("adb/commands.log"));
    EXPECT_NE(commands.find("\"forward\""), std::string::npos) << commands;
    EXPECT_NE(commands.find("\"tcp:51112\""), std::string::npos) << commands;
}

// As after a reboot on a desktop without Apple devices: no adb server runs
// and no multiplexer either. The daemon takes adb from PATH, which starts the
// bridge's server, and finds the tablet all the same.
TEST_F(AdbEndToEndTest, DeviceIsFoundWithoutAnAdbServerAndWithoutTheMultiplexer) {
    ASSERT_TRUE(kova_test::programs_at(KOVA_FAKE_ADB).empty()) << "an adb server of this build still runs";
    const char* path = std::getenv("PATH");
    kova_test::scoped_env search("PATH", std::filesystem::path(KOVA_FAKE_ADB).parent_path().string() + ":" +
                                             (path ? path : "/usr/bin:/bin"));
    m_daemon = std::make_unique<kova_test::program>(std::vector<std::string>{kova_test::kBin + "/kova_server_daemon"},
                                                    m_dir.file("daemon.out"));
    expect_session(run_device("android", 3.5));
    const std::string log = daemon_log();
    EXPECT_NE(log.find("device added, serial_number: E2E-ANDROID"), std::string::npos) << log;
    EXPECT_EQ(log.find("amds connect success"), std::string::npos);
    std::string commands = kova_test::read_text(m_dir.file("adb/commands.log"));
    EXPECT_NE(commands.find("\"devices\""), std::string::npos) << commands;
    EXPECT_NE(commands.find("\"tcp:51112\""), std::string::npos) << commands;
}

}  // namespace
