// The whole system on an X desktop with two monitors: the display helper
// reports both, and the device app sees them in its display list.
#include "e2e_fixture.h"
#include "xvfb_support.h"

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

}  // namespace
