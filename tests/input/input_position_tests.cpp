// Position mapping: the scaling modes, the preferred resolution, desktop points.
#include <gtest/gtest.h>

#include "input_test_support.h"

using namespace kova_input_test;

namespace {

// Builds one resolution-list entry. Any non-zero `current` marks it as flagged, as the last
// preferred-resolution case shows with a flag of 7.
__KOVA_DISPLAY_RESOLUTION resolution(uint32_t flag, uint32_t width, uint32_t height) {
    __KOVA_DISPLAY_RESOLUTION entry = {};
    entry.current = flag;
    entry.width = width;
    entry.height = height;
    return entry;
}

// A 1920 x 1080 image whose resolution list is `entries`.
__KOVA_DISPLAY_INFO display(std::vector<__KOVA_DISPLAY_RESOLUTION> entries, uint32_t count, int virtual_display = 0) {
    // The a and s sizes are both set to the same 1920 x 1080 image. `count` is stored separately
    // from the entries, so a case can claim more or fewer resolutions than it fills, but callers
    // fill no more entries than the array holds.
    __KOVA_DISPLAY_INFO info = {};
    info.aw = info.sw = 1920;
    info.ah = info.sh = 1080;
    info.virtual_display = virtual_display;
    info.resolution_count = count;
    for (size_t i = 0; i < entries.size(); ++i) info.resolutions[i] = entries[i];
    return info;
}

// Normalized coordinates in 0..32767, in the form the mapping functions update in place.
struct point {
    uint16_t x, y;
};

// The point is taken by value, so each helper returns the mapped copy and leaves the case's input
// untouched.
point mar(const __KOVA_DISPLAY_INFO& info, point in) {
    update_input_position_with_mar(info, &in.x, &in.y);
    return in;
}

point ci(const __KOVA_DISPLAY_INFO& info, point in) {
    update_input_position_with_ci(info, &in.x, &in.y);
    return in;
}

// Goes through the client's own mode choice (display_scaling and the virtual-display rule) instead
// of calling one mode directly.
point through_client(const kova_hid_client& client, point in) {
    update_input_position(client, &in.x, &in.y);
    return in;
}

}  // namespace

// With a count below 2, only the first entry counts. Otherwise the first entry with a non-zero
// flag wins, falling back to the first entry. With a count of 1000, the search stops at the five
// slots, so the flagged fifth entry still decides.
TEST(InputPosition, PreferredResolutionIsFirstFlaggedEntryOrFirstEntry) {
    struct {
        const char* name;
        std::vector<__KOVA_DISPLAY_RESOLUTION> entries;
        uint32_t count;
        uint32_t width, height;
    } cases[] = {
        {"one entry, unflagged", {resolution(0, 800, 600)}, 1, 800, 600},
        {"count below 2 ignores flags", {resolution(0, 800, 600), resolution(1, 1024, 768)}, 1, 800, 600},
        {"second flagged", {resolution(0, 800, 600), resolution(1, 1024, 768), resolution(1, 640, 480)}, 3, 1024, 768},
        {"none flagged", {resolution(0, 800, 600), resolution(0, 1024, 768)}, 2, 800, 600},
        {"count past the five slots", {resolution(0, 800, 600), resolution(0, 1, 1), resolution(0, 2, 2),
                                       resolution(0, 3, 3), resolution(7, 1280, 720)}, 1000, 1280, 720},
    };
    for (const auto& c : cases) {
        __KOVA_DISPLAY_INFO info = display(c.entries, c.count);
        EXPECT_EQ(get_display_preferred_width(info), c.width) << c.name;
        EXPECT_EQ(get_display_preferred_height(info), c.height) << c.name;
    }
}

TEST(InputPosition, AspectFitCompressesTheLongerAxisIntoACentredBand) {
    // 4:3 preferred on a 16:9 image: y only, K = 24575.25.
    __KOVA_DISPLAY_INFO four_three = display({resolution(0, 1920, 1080), resolution(1, 1024, 768)}, 2);
    // 21:9 preferred on a 16:9 image: x only, K = 1920 x 32767 / 2520 = 24965.33.
    __KOVA_DISPLAY_INFO wide = display({resolution(1, 2520, 1080)}, 1);
    // Only the axis on which the image is relatively longer is squeezed into a centred band. For
    // 4:3 the band is about 24575 wide, so y = 0 lands at (32767 - 24575.25) / 2, about 4096, y =
    // 32767 lands at 28671, and the middle 16383 stays put. For 21:9 the x offset is (32767 -
    // 24965.33) / 2, about 3901. A point at (0, 0) is returned unchanged in both cases.
    struct {
        const __KOVA_DISPLAY_INFO* info;
        point in, out;
    } cases[] = {
        {&four_three, {100, 0}, {100, 4096}},
        {&four_three, {100, 16383}, {100, 16383}},
        {&four_three, {100, 32767}, {100, 28671}},
        {&four_three, {0, 0}, {0, 0}},
        {&wide, {0, 100}, {3901, 100}},
        {&wide, {32767, 100}, {28866, 100}},
        {&wide, {0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        point result = mar(*c.info, c.in);
        EXPECT_EQ(result.x, c.out.x) << c.in.x << "," << c.in.y;
        EXPECT_EQ(result.y, c.out.y) << c.in.x << "," << c.in.y;
    }
}

// The preferred resolution is placed one to one in the middle of the image, and results are
// clamped to 0..32767. For 3840 x 2160 the expected values fit a scale of 0.5 plus 8191.75: 32767
// gives 24575.25, floored to 24575, and 16384 gives 16383.75, floored to 16383. For 960 x 540 the
// scale is 2, so 32767 overshoots and is clamped high, while 1 goes below zero and is clamped to
// 0.
TEST(InputPosition, CentredAdaptationPlacesTheImageOneToOneAndClamps) {
    __KOVA_DISPLAY_INFO same = display({resolution(1, 1920, 1080)}, 1);
    __KOVA_DISPLAY_INFO smaller = display({resolution(1, 960, 540)}, 1);
    __KOVA_DISPLAY_INFO larger = display({resolution(1, 3840, 2160)}, 1);
    struct {
        const char* name;
        const __KOVA_DISPLAY_INFO* info;
        point in, out;
    } cases[] = {
        {"same size keeps the far edge", &same, {32767, 32767}, {32767, 32767}},
        {"same size keeps 0 beside a non-zero axis", &same, {0, 32767}, {0, 32767}},
        {"floor takes 1 to 0", &same, {1, 32767}, {0, 32767}},
        {"(0, 0) is left alone", &smaller, {0, 0}, {0, 0}},
        {"onto a smaller area: clamped high", &smaller, {32767, 32767}, {32767, 32767}},
        {"onto a smaller area: clamped low", &smaller, {1, 1}, {0, 0}},
        {"onto a larger area: centre stays", &larger, {16384, 16384}, {16383, 16383}},
        {"onto a larger area: edge moves inwards", &larger, {32767, 32767}, {24575, 24575}},
    };
    for (const auto& c : cases) {
        point result = ci(*c.info, c.in);
        EXPECT_EQ(result.x, c.out.x) << c.name;
        EXPECT_EQ(result.y, c.out.y) << c.name;
    }
}

// The same input (100, 32767) passes through each mode. None leaves it as is, aspect-fit squeezes
// y to 28671, and centred clamps x to 0. A virtual display listing two resolutions uses aspect-fit
// whatever scaling is asked. A virtual display with one resolution follows display_scaling.
TEST(InputPosition, ModeIsChosenByScalingUnlessAVirtualDisplayHasSeveralResolutions) {
    const __KOVA_DISPLAY_INFO four_three = display({resolution(0, 1920, 1080), resolution(1, 1024, 768)}, 2);
    const __KOVA_DISPLAY_INFO virtual_two = display({resolution(0, 1920, 1080), resolution(1, 1024, 768)}, 2, 1);
    const __KOVA_DISPLAY_INFO virtual_one = display({resolution(1, 1024, 768)}, 1, 1);
    struct {
        const char* name;
        const __KOVA_DISPLAY_INFO* info;
        int16_t scaling;
        point out;
    } cases[] = {
        {"none", &four_three, KOVA_DISPLAY_SCALING_NONE, {100, 32767}},
        {"aspect-fit", &four_three, KOVA_DISPLAY_SCALING_MAR, {100, 28671}},
        {"centred", &four_three, KOVA_DISPLAY_SCALING_CI, {0, 32767}},
        {"virtual with two resolutions, none asked", &virtual_two, KOVA_DISPLAY_SCALING_NONE, {100, 28671}},
        {"virtual with two resolutions, centred asked", &virtual_two, KOVA_DISPLAY_SCALING_CI, {100, 28671}},
        {"virtual with one resolution follows scaling", &virtual_one, KOVA_DISPLAY_SCALING_NONE, {100, 32767}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh client, so no state from an earlier case is carried over.
        kova_hid_client client = make_client();
        client->m_display_info = *c.info;
        client->display_scaling = c.scaling;
        point result = through_client(client, {100, 32767});
        EXPECT_EQ(result.x, c.out.x) << c.name;
        EXPECT_EQ(result.y, c.out.y) << c.name;
    }
}

TEST(InputPosition, UnknownScalingLeavesThePositionAndWarnsPerRecord) {
    // Created before any record is mapped, so the warnings are written into its own folder.
    log_capture log;
    kova_hid_client client = make_client();
    client->m_display_info = display({resolution(0, 1920, 1080), resolution(1, 1024, 768)}, 2);
    client->display_scaling = 5;
    // Two records are sent to show that the warning is repeated per record rather than written
    // once.
    for (int record = 0; record < 2; ++record) {
        point result = through_client(client, {1234, 32767});
        EXPECT_EQ(result.x, 1234);
        EXPECT_EQ(result.y, 32767);
    }
    std::vector<std::string> warnings = log.lines_containing("display_scaling: 5, unknown scaling mode; no change");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("WARN"), std::string::npos) << warnings[0];
}

TEST(InputPosition, DisplayWithoutResolutionsIsNotAdapted) {
    // Real displays carry no resolution list: nothing to adapt to, and no
    // division by a zero size.
    kova_hid_client client = make_client();
    // An empty list with a count of 0 makes both aspect-fit and centred return the input
    // unchanged.
    client->m_display_info = display({}, 0);
    for (int16_t scaling : {KOVA_DISPLAY_SCALING_MAR, KOVA_DISPLAY_SCALING_CI}) {
        client->display_scaling = scaling;
        point result = through_client(client, {1234, 4321});
        EXPECT_EQ(result.x, 1234);
        EXPECT_EQ(result.y, 4321);
    }
}

// Desktop x is nx x sw / 32767 + px, and y is ny x sh / 32767 - py. With py = -48 that adds 48, so
// (32767, 32767) gives 1024 + 1280 = 2304 and 768 + 48 = 816, and (0, 0) gives the origin offsets
// alone.
TEST(InputPosition, DesktopPointsAddTheOriginXAndSubtractTheOriginY) {
    __KOVA_DISPLAY_INFO info = {};
    info.px = 1280;
    info.py = -48;
    info.sw = 1024;
    info.sh = 768;
    struct {
        uint16_t nx, ny;
        float x, y;
    } cases[] = {
        {0, 0, 1280.0f, 48.0f},
        {32767, 32767, 2304.0f, 816.0f},
        {16384, 16384, static_cast<float>(16384.0 * 1024 / 32767.0) + 1280.0f,
         static_cast<float>(16384.0 * 768 / 32767.0) + 48.0f},
    };
    for (const auto& c : cases) {
        float x, y;
        kova_server_core_hid_manager_convert_position(info, c.nx, c.ny, &x, &y);
        EXPECT_FLOAT_EQ(x, c.x);
        EXPECT_FLOAT_EQ(y, c.y);
    }
}

// Pressure is divided by 4095 and tilt by 9000, with the y tilt's sign inverted: tilt_x 4500 gives
// 0.5 while tilt_y 4500 gives -0.5, and 9000 and -9000 swap to -1 and 1 on y.
TEST(InputPosition, PressureAndTiltAreNormalized) {
    kova_hid_client client = make_client();
    struct {
        uint16_t pressure;
        int16_t tilt_x, tilt_y;
        float p, tx, ty;
    } cases[] = {
        {4095, 4500, 4500, 1.0f, 0.5f, -0.5f},
        {0, -9000, 9000, 0.0f, -1.0f, -1.0f},
        {0, 9000, -9000, 0.0f, 1.0f, 1.0f},
        {2048, 0, 0, static_cast<float>(2048 / 4095.0), 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        __KOVA_STYLUS_EVENT event = stylus(1, 100, 100, c.pressure, c.tilt_x, c.tilt_y);
        float x, y, p, tx, ty;
        kova_server_core_hid_manager_convert_stylus_input(client, &event, &x, &y, &p, &tx, &ty);
        EXPECT_FLOAT_EQ(p, c.p);
        EXPECT_FLOAT_EQ(tx, c.tx);
        EXPECT_FLOAT_EQ(ty, c.ty);
    }
}
