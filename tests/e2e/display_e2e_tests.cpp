// The whole system on an X desktop with two monitors: the display helper
// reports both, the device app sees them in its display list, and its pen
// and keys act on the desktop.
#include <algorithm>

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

}  // namespace
