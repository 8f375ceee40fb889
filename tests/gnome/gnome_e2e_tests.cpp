// The whole system on a private headless GNOME desktop (mutter with two
// virtual monitors): the daemon and its display helper choose the GNOME
// backend themselves, a simulated device picks the second monitor and decodes
// its frames, which show what the tests' Wayland client paints there; a
// monitor that comes or goes reaches the device as a display-changed
// notification, and the device's pen reaches the client.
#include <cstdio>
#include <cstdlib>

#include "e2e_fixture.h"
#include "gnome_support.h"
#include "gnome_test_client.h"
#include "kova_gnome_monitors.h"
#include "kova_platform_events.h"
#include "video_test_support.h"

namespace {

using namespace std::chrono_literals;
using kova_test::gnome_desktop;
using kova_test::painter;

const std::string kLeftName = "display_" + std::to_string(kova_gnome_display_id("Meta-0"));
const std::string kRightName = "display_" + std::to_string(kova_gnome_display_id("Meta-1"));

class GnomeEndToEndTest : public kova_test::system_fixture {
protected:
    static void SetUpTestSuite() {
        s_desktop = new gnome_desktop({"1920x1080", "1280x800"});
        // A desktop has a pointer before any tablet comes: without one, the seat
        // gains it with the device's first event, which its clients then miss.
        s_mouse = kova_event_sink_create_gnome();
        kova_event event;
        event.type = KOVA_EVENT_MOUSE_MOVED;
        event.has_location = true;
        event.x = 100;
        event.y = 100;
        s_mouse->post(KOVA_EVENT_TAP_HID, event);
    }
    static void TearDownTestSuite() {
        s_mouse.reset();
        delete s_desktop;
        s_desktop = nullptr;
    }

    void SetUp() override {
        system_fixture::SetUp();
        ASSERT_FALSE(is_process_running("kova_server_proc")) << "another kova_server_proc runs on this machine";
        ASSERT_NE(s_desktop, nullptr);
        // The programs choose their backend from the session, as on a user's desktop.
        unsetenv("KOVA_PLATFORM");
        m_client = std::make_unique<painter>("1920", m_dir.file("painter.log"));
        ASSERT_TRUE(m_client->wait_for_line("painted 1280 800")) << m_client->output();
        ASSERT_TRUE(m_client->wait_for_line("seat 1")) << m_client->output();
        start_system({"7:GNOME-E2E"});
        // Both monitors in the helper's list before the device asks for it.
        ASSERT_TRUE(kova_test::wait_until(
            [&] { return daemon_log().find("display_info_count: 2") != std::string::npos; }, 20s))
            << daemon_log() << helper_log();
    }

    void TearDown() override {
        system_fixture::TearDown();
        m_client.reset();
        setenv("KOVA_PLATFORM", "gnome", 1);
    }

    size_t count_in_daemon_log(const std::string& needle) const {
        const std::string log = daemon_log();
        size_t count = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
        return count;
    }
    std::string helper_log() const { return kova_test::read_text(m_dir.file("data/kova_server_proc-0.log")); }

    // Runs the device in the background: the test acts on the desktop while it streams.
    std::unique_ptr<kova_test::program> start_device(const std::string& name, double seconds,
                                                     const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {kova_test::kBin + "/kova_device_sim", "--control-port", "51112", "--seconds",
                                         std::to_string(seconds), "--accept-timeout", "20", "--json", "--quiet"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<kova_test::program>(argv, m_dir.file(name + ".log"));
    }
    boost::property_tree::ptree device_result(kova_test::program& device, const std::string& name) {
        device.wait(60s);
        std::string output = kova_test::read_text(m_dir.file(name + ".log"));
        try {
            return kova_test::parse_json(output);
        } catch (const std::exception&) {
            ADD_FAILURE() << "no JSON from the device simulator: " << output;
            return {};
        }
    }
    // Frames flow to the device once the helper's stream of the display has started.
    bool wait_for_stream() {
        return kova_test::wait_until([&] { return daemon_log().find(" started, at most ") != std::string::npos; },
                                     20s);
    }
    // The surface coordinates of the client's first line that starts with `prefix`.
    bool client_point(const std::string& prefix, double* x, double* y) {
        for (const auto& line : kova_test::read_lines(m_dir.file("painter.log")))
            if (line.rfind(prefix, 0) == 0) return std::sscanf(line.c_str() + prefix.size(), "%lf %lf", x, y) == 2;
        return false;
    }

    static gnome_desktop* s_desktop;
    static std::shared_ptr<kova_event_sink> s_mouse;
    std::unique_ptr<painter> m_client;
};

gnome_desktop* GnomeEndToEndTest::s_desktop = nullptr;
std::shared_ptr<kova_event_sink> GnomeEndToEndTest::s_mouse;

// One colour of the decoded picture, as 0xRRGGBB.
uint32_t rgb_at(const std::vector<uint8_t>& rgb, int width, int x, int y) {
    const uint8_t* pixel = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return (uint32_t(pixel[0]) << 16) | (uint32_t(pixel[1]) << 8) | pixel[2];
}

// Lossy coding moves each channel a little.
::testing::AssertionResult near_colour(uint32_t seen, uint32_t wanted) {
    for (int shift : {16, 8, 0}) {
        int a = (seen >> shift) & 0xFF, b = (wanted >> shift) & 0xFF;
        if (std::abs(a - b) > 40)
            return ::testing::AssertionFailure() << std::hex << "0x" << seen << " is not near 0x" << (wanted & 0xFFFFFF);
    }
    return ::testing::AssertionSuccess();
}

TEST_F(GnomeEndToEndTest, DeviceShowsTheSecondMonitorWithThePaintedRectanglesAndTheirChange) {
    const std::string snapshot = m_dir.file("snapshot.png");
    // Long enough for the change to reach the device on a loaded machine: its last picture is compared.
    auto device = start_device("device", 6, {"--display", kRightName, "--decode", "--snapshot", snapshot});
    ASSERT_TRUE(wait_for_stream()) << daemon_log();
    m_client->toggle();  // rectangle A turns blue while the device watches
    ASSERT_TRUE(m_client->wait_for_line("repainted a blue")) << m_client->output();
    boost::property_tree::ptree result = device_result(*device, "device");

    EXPECT_EQ(result.get<std::string>("ok", ""), "true") << kova_test::read_text(m_dir.file("device.log"));
    EXPECT_EQ(result.get<int>("display_count", 0), 2);
    std::vector<std::string> names;
    for (const auto& name : result.get_child("display_names", {})) names.push_back(name.second.data());
    EXPECT_EQ(names, (std::vector<std::string>{kLeftName, kRightName}));  // the primary first
    EXPECT_EQ(result.get<std::string>("selected", ""), kLeftName);
    EXPECT_EQ(result.get<std::string>("start_display_status", ""), "0");
    EXPECT_EQ(result.get<std::string>("start_display_name", ""), kRightName);
    const int frames = result.get<int>("frames", 0);
    EXPECT_GT(frames, 1);
    EXPECT_EQ(result.get<int>("decoded", -1), frames);
    EXPECT_EQ(result.get<int>("decode_errors", -1), 0);
    EXPECT_EQ(result.get<int>("width", 0), 1280);
    EXPECT_EQ(result.get<int>("height", 0), 800);

    std::vector<uint8_t> picture;
    int width = 0, height = 0;
    ASSERT_TRUE(kova_video_test::read_png_rgb(snapshot, &picture, &width, &height));
    ASSERT_EQ(width, 1280);
    ASSERT_EQ(height, 800);
    EXPECT_TRUE(near_colour(rgb_at(picture, width, 20, 20), kova_test::kPainterBackground));
    EXPECT_TRUE(near_colour(rgb_at(picture, width, 200, 175), kova_test::kPainterBlue));  // A, changed
    EXPECT_TRUE(near_colour(rgb_at(picture, width, 550, 400), kova_test::kPainterGreen));  // B
    EXPECT_TRUE(near_colour(rgb_at(picture, width, 310, 260), kova_test::kPainterBackground));
}

// The shown monitor goes away and comes back: its going is a display-changed
// notification, and the device that follows the selection moves to the
// primary and keeps getting frames. The monitor's return leaves the primary
// as it was, so the device showing it hears nothing of it.
TEST_F(GnomeEndToEndTest, RemovingAndAddingAMonitorNotifiesTheDevice) {
    auto notified = [&](size_t count) {
        return kova_test::wait_until([&] { return count_in_daemon_log("DISPLAY_CHANGED send success") >= count; },
                                     20s);
    };
    // Ended by the test once both changes are through: the server waits a few seconds for a
    // shown display that went before it gives up on it.
    auto device = start_device("device", 60, {"--display", kRightName, "--follow-display"});
    ASSERT_TRUE(wait_for_stream()) << daemon_log();
    ASSERT_EQ(kova_test::show_monitors(*s_desktop, false), 0) << kova_test::read_text(s_desktop->file("gdbus.log"));
    EXPECT_TRUE(notified(1)) << daemon_log();
    EXPECT_NE(daemon_log().find("display_info_count: 1"), std::string::npos);
    // Changes in quick succession may reach the device as one: the second waits for the first.
    ASSERT_EQ(kova_test::show_monitors(*s_desktop, true), 0) << kova_test::read_text(s_desktop->file("gdbus.log"));
    // The first list, the one without the monitor, and the one with it again.
    EXPECT_TRUE(kova_test::wait_until([&] { return count_in_daemon_log("display list changed") >= 3; }, 20s))
        << daemon_log();
    // The return is judged 100 ms after the list: a notification would follow well within this.
    EXPECT_FALSE(kova_test::wait_until([&] { return count_in_daemon_log("DISPLAY_CHANGED send success") >= 2; }, 3s))
        << daemon_log();
    device->terminate();
    boost::property_tree::ptree result = device_result(*device, "device");

    EXPECT_EQ(result.get<std::string>("ok", ""), "true") << kova_test::read_text(m_dir.file("device.log"));
    EXPECT_EQ(result.get<int>("display_changed", 0), 1) << daemon_log();
    EXPECT_EQ(count_in_daemon_log("DISPLAY_CHANGED send success"), 1u) << daemon_log();
    // The primary took over from the monitor that went (the device started it), and stays shown.
    EXPECT_EQ(result.get<std::string>("display_changed_selected", ""), kLeftName);
    EXPECT_EQ(result.get<std::string>("start_display_name", ""), kLeftName);
    EXPECT_GT(result.get<int>("frames", 0), 0);
}

// The device's pen on the second monitor reaches the client there, and the
// device's leaving releases it.
TEST_F(GnomeEndToEndTest, PenOfTheDeviceReachesTheClientOnTheShownMonitor) {
    // Down at the centre, a stroke to the right (x 0.625 of the width), lifted there.
    kova_test::write_text(m_dir.file("input.txt"),
                          "sleep 500\n"
                          "stylus 1 1 16384 16384 2048 0 0\n"
                          "stylus 1 1 20480 16384 2048 0 0\n"
                          "stylus 2 0 20480 16384 0 0 0\n");
    auto device = start_device("pen", 3, {"--display", kRightName, "--input", m_dir.file("input.txt")});
    boost::property_tree::ptree result = device_result(*device, "pen");
    EXPECT_EQ(result.get<int>("inputs_sent", 0), 3);
    double x = 0, y = 0;
    ASSERT_TRUE(kova_test::wait_until([&] { return client_point("button 272 released ", &x, &y); }, 10s))
        << m_client->output();
    EXPECT_NEAR(x, 800, 1);
    EXPECT_NEAR(y, 400, 1);
    ASSERT_TRUE(client_point("button 272 pressed ", &x, &y)) << m_client->output();
    EXPECT_NEAR(x, 640, 1);
    EXPECT_NEAR(y, 400, 1);
}

}  // namespace
