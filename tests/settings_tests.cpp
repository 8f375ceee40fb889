#include <gtest/gtest.h>

#include "kova_settings.h"
#include "test_support.h"

namespace {

TEST(Settings, DefaultsAreTheSystemsFixedPlaces) {
    for (const char* name : {"KOVA_DATA_DIR", "KOVA_USBMUXD_SOCKET", "KOVA_AGENT_PORT", "KOVA_PROC_PORT", "KOVA_PLATFORM"})
        unsetenv(name);
    EXPECT_EQ(kova_settings::data_dir(), "/usr/local/corvane/Slatework");
    EXPECT_EQ(kova_settings::usbmuxd_socket(), "/var/run/usbmuxd");
    EXPECT_EQ(kova_settings::agent_port(), 18819);
    EXPECT_EQ(kova_settings::proc_port(), 18809);
    EXPECT_EQ(kova_settings::platform(), "");
}

TEST(Settings, EnvironmentOverrides) {
    kova_test::scoped_env data("KOVA_DATA_DIR", "/tmp/x");
    kova_test::scoped_env mux("KOVA_USBMUXD_SOCKET", "/tmp/mux");
    kova_test::scoped_env agent("KOVA_AGENT_PORT", "28819");
    kova_test::scoped_env proc("KOVA_PROC_PORT", "28809");
    kova_test::scoped_env platform("KOVA_PLATFORM", "virtual");
    EXPECT_EQ(kova_settings::data_dir(), "/tmp/x");
    EXPECT_EQ(kova_settings::usbmuxd_socket(), "/tmp/mux");
    EXPECT_EQ(kova_settings::agent_port(), 28819);
    EXPECT_EQ(kova_settings::proc_port(), 28809);
    EXPECT_EQ(kova_settings::platform(), "virtual");
}

TEST(Settings, MalformedPortsFallBackToTheDefault) {
    for (const char* text : {"", "0", "65536", "-1", "12ab", " 80", "99999999999999999999"}) {
        kova_test::scoped_env agent("KOVA_AGENT_PORT", text);
        EXPECT_EQ(kova_settings::agent_port(), 18819) << "'" << text << "'";
    }
    uint16_t port = 0;
    EXPECT_TRUE(kova_settings::parse_port("65535", &port));
    EXPECT_EQ(port, 65535);
}

}  // namespace
