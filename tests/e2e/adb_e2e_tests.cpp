// The daemon reaching an Android tablet through adb port forwards, with the
// stand-in adb's server running as the machine's adb.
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
        ASSERT_TRUE(run_adb({"start-server"}));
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
    start_system({});  // the multiplexer online, no iOS device: the Android enumeration runs
    expect_session(run_device("android", 3.5));
    EXPECT_NE(daemon_log().find("E2E-ANDROID"), std::string::npos);
    std::string commands = kova_test::read_text(m_dir.file("adb/commands.log"));
    EXPECT_NE(commands.find("\"forward\""), std::string::npos) << commands;
    EXPECT_NE(commands.find("\"tcp:51112\""), std::string::npos) << commands;
}

}  // namespace
