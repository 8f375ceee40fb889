#include <gtest/gtest.h>

#include <cstdlib>

#include "kova_platform.h"
#include "kova_virtual_platform.h"
#include "test_support.h"

namespace {

using kova_test::scoped_env;

// The chosen backend is process-wide: each case opens it in a child process
// of its own and exits 0 when the choice was right.
void expect_opened(const char* expected_name) {
    EXPECT_EXIT(
        {
            kova_platform& platform = kova_platform_get();
            bool right = std::string(platform.name()) == expected_name && &platform == &kova_platform_get() &&
                         kova_platform_choice() == expected_name &&
                         (kova_virtual_platform_active() != nullptr) == (std::string(expected_name) == "virtual");
            std::exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

class platform_select : public ::testing::Test {
protected:
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

TEST_F(platform_select, setting_decides_before_display) {
    scoped_env display("DISPLAY", ":9999");
    {
        scoped_env platform("KOVA_PLATFORM", "virtual");
        EXPECT_EQ(kova_platform_choice(), "virtual");
        expect_opened("virtual");
    }
    scoped_env platform("KOVA_PLATFORM", "x11");
    EXPECT_EQ(kova_platform_choice(), "x11");
}

TEST_F(platform_select, x11_asked_for_without_a_server_falls_back_to_virtual) {
    scoped_env display("DISPLAY", ":9999");
    scoped_env platform("KOVA_PLATFORM", "x11");
    expect_opened("virtual");
}

TEST_F(platform_select, without_setting_an_unreachable_display_means_virtual) {
    scoped_env platform("KOVA_PLATFORM", "");
    for (const char* display : {"", ":9999"}) {
        scoped_env variable("DISPLAY", display);
        EXPECT_EQ(kova_platform_choice(), "virtual") << display;
    }
    scoped_env unknown("KOVA_PLATFORM", "wayland");
    scoped_env variable("DISPLAY", ":9999");
    EXPECT_EQ(kova_platform_choice(), "virtual");
}

}  // namespace
