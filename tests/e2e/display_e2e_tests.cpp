// The whole system on an X desktop with two monitors: the display helper
// reports both, the device app sees them in its display list, and its pen
// and keys act on the desktop.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "e2e_fixture.h"
#include "xvfb_support.h"

// After the test framework: Xlib defines macros (None, Bool) that it uses as names.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

class DisplayEndToEndTest : public kova_test::system_fixture {
protected:
    void SetUp() override {
        system_fixture::SetUp();
        ASSERT_FALSE(is_process_running("kova_server_proc")) << "another kova_server_proc runs on this machine";
        m_xvfb = std::make_unique<kova_test::xvfb_server>(2560, 1080);
        ASSERT_TRUE(m_xvfb->set_monitors({{"main", 1920, 1080, 0, 0, true}, {"side", 640, 480, 1920, 0, false}}));
    }

    // The daemon with its helper connected, so that the device sees the helper's list.
    void start_with_helper() {
        start_system({"7:E2E-SERIAL"});
        ASSERT_TRUE(wait_for_display_helper()) << daemon_log();
    }

    std::unique_ptr<kova_test::xvfb_server> m_xvfb;
};

TEST_F(DisplayEndToEndTest, DeviceListsBothMonitorsWithThePrimarySelected) {
    start_with_helper();
    boost::property_tree::ptree result = run_device("device", 2);
    EXPECT_EQ(result.get<std::string>("display_list_status", ""), "0");
    EXPECT_EQ(result.get<int>("display_count", 0), 2);
    std::vector<std::string> names;
    for (const auto& name : result.get_child("display_names", {})) names.push_back(name.second.data());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(names[0].rfind("display_", 0), 0u) << names[0];
    EXPECT_EQ(result.get<std::string>("selected", ""), names[0]);  // the primary comes first
}

TEST_F(DisplayEndToEndTest, StartDisplayOfAnUnknownNameAnswersNotFound) {
    start_with_helper();
    boost::property_tree::ptree result = run_device("unknown", 1, {"--display", "display_999"});
    EXPECT_EQ(result.get<std::string>("start_display_status", ""), "9");
}

// The pen and keys of a device app reach the X desktop, and a device that
// leaves mid-stroke with a key down leaves nothing pressed.
TEST_F(DisplayEndToEndTest, PenAndKeysFromTheDeviceActOnTheDesktop) {
    start_with_helper();
    kova_test::write_text(m_dir.file("input.txt"),
                          "sleep 300\n"
                          "stylus 1 1 16384 16384 2048 0 0\n"  // pen down at the centre of the shown display
                          "key 2 4 0 0 0 0 0 0\n");            // Shift+A, never released
    boost::property_tree::ptree result = run_device("pen", 2, {"--input", m_dir.file("input.txt")});
    EXPECT_EQ(result.get<int>("inputs_sent", 0), 2);
    EXPECT_EQ(result.get<std::string>("selected", ""), result.get<std::string>("start_display_name", "?"));

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // The release follows the device's leaving; give the server a moment.
    unsigned mask = 0;
    int root_x = -1, root_y = -1;
    bool released = kova_test::wait_until(
        [&] {
            Window root, child;
            int x, y;
            XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask);
            char keys[32];
            XQueryKeymap(display, keys);
            return (mask & (Button1Mask | ShiftMask)) == 0 &&
                   std::all_of(keys, keys + 32, [](char bits) { return bits == 0; });
        },
        5s);
    XCloseDisplay(display);
    EXPECT_TRUE(released) << "pointer mask " << mask;
    // The primary monitor (1920x1080 at 0,0) is shown: 16384/32768 is its centre.
    EXPECT_NEAR(root_x, 960, 1);
    EXPECT_NEAR(root_y, 540, 1);
}

// The X server ends while a tablet streams and starts again on the same
// display: the daemon and the helper outlive it, the tablet hears that its
// display went and came back, and its stream starts again by itself.
class XServerLossTest : public kova_test::system_fixture {
protected:
    void SetUp() override {
        system_fixture::SetUp();
        ASSERT_FALSE(is_process_running("kova_server_proc")) << "another kova_server_proc runs on this machine";
        m_xvfb = std::make_unique<kova_test::xvfb_server>(1280, 720);
    }

    std::unique_ptr<kova_test::xvfb_server> m_xvfb;
};

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(XServerLossTest, XServerRestartedWhileStreamingBringsTheStreamBack) {
    start_system({"7:E2E-SERIAL"});
    ASSERT_TRUE(wait_for_display_helper()) << daemon_log();
    std::vector<std::string> argv = {kova_test::kBin + "/kova_device_sim", "--control-port", "51112", "--seconds",
                                     "25", "--accept-timeout", "30", "--json", "--quiet", "--dump-stream",
                                     m_dir.file("device.stream")};
    kova_test::program device(argv, m_dir.file("device.log"));
    ASSERT_TRUE(kova_test::wait_until(
        [&] {
            std::error_code error;
            return std::filesystem::file_size(m_dir.file("device.stream"), error) > 0 && !error;
        },
        30s))
        << daemon_log();
    const std::vector<pid_t> helpers = kova_test::programs_at(kova_test::kBin + "/kova_server_proc");
    ASSERT_EQ(helpers.size(), 1u);

    auto changes = [&] {
        const std::string log = daemon_log();
        size_t count = 0;
        for (size_t at = log.find("display list changed"); at != std::string::npos;
             at = log.find("display list changed", at + 1))
            ++count;
        return count;
    };
    const size_t changes_before = changes();
    m_xvfb->kill();
    // The helper reports the desktop gone (an empty list), or the daemon ends with it.
    ASSERT_TRUE(kova_test::wait_until([&] { return changes() > changes_before || m_daemon->wait(0ms) != -1; }, 15s))
        << daemon_log();
    ASSERT_EQ(m_daemon->wait(0ms), -1) << "the daemon ended with the X server\n" << daemon_log();
    ASSERT_TRUE(m_xvfb->start_again());
    const double x_back = now_ms();

    ASSERT_NE(device.wait(60s), -1);
    const boost::property_tree::ptree result =
        kova_test::parse_json(kova_test::read_text(m_dir.file("device.log")));
    std::vector<double> times;
    for (const auto& entry : result.get_child("frame_times", {})) times.push_back(entry.second.get_value<double>());
    std::sort(times.begin(), times.end());
    auto after = std::lower_bound(times.begin(), times.end(), x_back);
    ASSERT_NE(after, times.end()) << "no frame after the X server came back\n" << daemon_log();
    std::printf("[ figure   ] X server back: first frame after %.0f ms\n", *after - x_back);
    EXPECT_LE(*after - x_back, 5000);
    EXPECT_GE(result.get<int>("display_changed", 0), 2) << daemon_log();  // gone, then back
    // Neither program ended with the X server.
    EXPECT_EQ(m_daemon->wait(0ms), -1);
    EXPECT_EQ(kova_test::programs_at(kova_test::kBin + "/kova_server_proc"), helpers);
}

}  // namespace
