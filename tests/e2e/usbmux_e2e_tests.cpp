// The daemon reaching an iPad through the multiplexer.
#include <thread>

#include "e2e_fixture.h"

namespace {

using namespace std::chrono_literals;

class UsbmuxEndToEndTest : public kova_test::system_fixture {};

TEST_F(UsbmuxEndToEndTest, DeviceReachesStateFourThroughTheMultiplexer) {
    start_system({"7:E2E-SERIAL"});
    boost::property_tree::ptree result = run_device("device", 3.5);
    expect_session(result);
    std::string mux_log = kova_test::read_text(m_dir.file("mux.log"));
    EXPECT_NE(mux_log.find("PortNumber=43207 port=51112"), std::string::npos) << mux_log;
    EXPECT_NE(daemon_log().find("E2E-SERIAL"), std::string::npos);
}

TEST_F(UsbmuxEndToEndTest, AppThatListensAgainIsReconnected) {
    start_system({"7:E2E-SERIAL"});
    expect_session(run_device("first", 2));
    expect_session(run_device("second", 2));  // the server retries until the app listens again
}

TEST_F(UsbmuxEndToEndTest, DetachAndReattachReconnect) {
    start_system({"7:E2E-SERIAL"}, "at 6000 detach 7\nat 7000 attach 7 E2E-SERIAL\n");
    expect_session(run_device("before", 2));
    // The multiplexer's own log says when its script has detached and attached again.
    auto mux_log = [&] { return kova_test::read_text(m_dir.file("mux.log")); };
    auto attached_again = [&] {
        const std::string text = mux_log();
        const size_t detached = text.find(" detach DeviceID=7");
        return detached != std::string::npos && text.find(" attach DeviceID=7", detached) != std::string::npos;
    };
    ASSERT_TRUE(kova_test::wait_until(attached_again, 15s)) << mux_log();
    expect_session(run_device("after", 2));
}

}  // namespace
