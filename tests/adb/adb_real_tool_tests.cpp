// Debian's real adb with no device attached: the output it prints is what the
// parsers read. It runs as a copy under another name, on a private server
// port and with its files in the test's folder: a running process named
// "adb" would be taken up by every server core on this machine that looks
// for one (other tests included), and would start its own default server.
#include <cstdlib>
#include <filesystem>

#include "adb_test_support.h"
#include "kova_procfs.h"
#include "kova_server_core_adb.h"
#include "kova_server_core_proc_commands.h"
#include "kova_server_core_proc_helper.h"

namespace {

using namespace std::chrono_literals;

const char* const kRealAdb = "/usr/bin/adb";

bool process_runs(const std::string& path) {
    kova_kinfo_proc* list = nullptr;
    size_t count = 0;
    if (GetBSDProcessList(&list, &count) != 0) return false;
    bool found = false;
    for (size_t i = 0; i < count && !found; ++i) found = kova_procfs_exe_path(list[i].kp_pid) == path;
    free(list);
    return found;
}

class AdbRealTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kova_test::file_exists(kRealAdb)) GTEST_SKIP() << kRealAdb << " is not installed";
        ASSERT_TRUE(kova_test::copy_program(std::filesystem::canonical(kRealAdb).string(), m_copy));
        ASSERT_TRUE(kova_test::run_program(m_copy, {"start-server"}));
    }

    void TearDown() override {
        if (!kova_test::file_exists(m_copy)) return;
        kova_test::run_program(m_copy, {"kill-server"});
        EXPECT_TRUE(kova_test::wait_until([&] { return !process_runs(m_copy); }, 5s));
    }

    std::string run_real(const std::vector<std::string>& arguments) {
        std::string output;
        EXPECT_TRUE(kova_test::run_program(m_copy, arguments, &output)) << arguments[0];
        return output;
    }

    kova_test::temp_dir m_home;
    std::string m_copy = m_home.file("adb-debian");
    kova_test::scoped_env m_home_env{"HOME", m_home.path()};
    kova_test::scoped_env m_tmp_env{"TMPDIR", m_home.path()};
    kova_test::scoped_env m_port_env{"ANDROID_ADB_SERVER_PORT",
                                     std::to_string(kova_server_core_adb_get_unused_tcp_local_port())};
};

TEST_F(AdbRealTool, DeviceListIsReadFromTheRealFormat) {
    std::string devices = run_real({"devices"});
    EXPECT_EQ(devices.rfind("List of devices attached\n", 0), 0u) << devices;
    std::vector<std::string> listed = kova_server_core_adb_parse_device_list(devices);
    for (const std::string& serial : listed) EXPECT_NE(devices.find(serial + "\tdevice\n"), std::string::npos);
    // A device line in the real format after the real title.
    std::vector<std::string> with_device = kova_server_core_adb_parse_device_list(devices + "emulator-5554\tdevice\n");
    EXPECT_EQ(with_device.size(), listed.size() + 1);
    EXPECT_EQ(with_device.back(), "emulator-5554");
}

TEST_F(AdbRealTool, ForwardListIsReadFromTheRealFormat) {
    std::string forwards = run_real({"forward", "--list"});
    EXPECT_TRUE(kova_server_core_adb_parse_forward_list(forwards).empty()) << forwards;
    std::vector<kova_adb_forward_entry> entries =
        kova_server_core_adb_parse_forward_list(forwards + "emulator-5554 tcp:60001 tcp:51112\n");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].serial, "emulator-5554");
    EXPECT_EQ(entries[0].local_port, 60001);
    EXPECT_EQ(entries[0].remote_port, 51112);
}

TEST_F(AdbRealTool, VersionAndForwardErrorsHaveTheExpectedForm) {
    EXPECT_EQ(run_real({"version"}).rfind("Android Debug Bridge version ", 0), 0u);
    std::string output, error;
    std::vector<std::string> arguments{"-s", "NO-SUCH-DEVICE", "forward", "tcp:60001", "tcp:51112"};
    EXPECT_FALSE(runProcess(m_copy, &arguments, &output, &error));
    EXPECT_NE(error.find("device 'NO-SUCH-DEVICE' not found"), std::string::npos) << error;
}

}  // namespace
