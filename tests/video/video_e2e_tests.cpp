// The whole system streaming an X desktop: the daemon with its display
// helper, the multiplexer simulator and the device simulator decoding the
// frames. An X client paints a known pattern on the root window; the decoded
// picture must show it, for every encode mode that opens here.
#include "e2e_fixture.h"
#include "video_x11_paint.h"
#include "video_test_support.h"
#include "xvfb_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct mode_case {
    int mode;
    int codec;
    const char* ffprobe_name;
};

class VideoEndToEndTest : public kova_test::system_fixture, public ::testing::WithParamInterface<mode_case> {
protected:
    void SetUp() override {
        system_fixture::SetUp();
        ASSERT_FALSE(is_process_running("kova_server_proc")) << "another kova_server_proc runs on this machine";
        m_xvfb = std::make_unique<kova_test::xvfb_server>(kWidth, kHeight);
        m_pattern = kova_video_test::bgra_pattern(kWidth, kHeight, 3);
        ASSERT_TRUE(paint_root(m_pattern, kWidth, kHeight));
        start_system({"7:VIDEO-E2E"});
        // The helper's display list must be there before the device asks for it.
        ASSERT_TRUE(kova_test::wait_until(
            [&] { return daemon_log().find("display_info_count: 1") != std::string::npos; }, 15s))
            << daemon_log();
    }

    std::string ffprobe(const std::string& dump) {
        kova_test::program probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,width,height", "-of", "csv=p=0", dump},
                                 m_dir.file("ffprobe.txt"));
        if (probe.wait(30s) != 0) return "ffprobe failed";
        std::string text = kova_test::read_text(m_dir.file("ffprobe.txt"));
        while (!text.empty() && (text.back() == '\n' || text.back() == ',')) text.pop_back();
        return text;
    }

    std::unique_ptr<kova_test::xvfb_server> m_xvfb;
    std::vector<uint8_t> m_pattern;
};

TEST_P(VideoEndToEndTest, DeviceDecodesEveryFrameAndSeesThePaintedPattern) {
    const mode_case& param = GetParam();
    const std::string snapshot = m_dir.file("snapshot.png");
    const std::string dump = m_dir.file("stream.bin");
    boost::property_tree::ptree result =
        run_device("device", 3, {"--encode-mode", std::to_string(param.mode), "--decode", "--snapshot", snapshot,
                                 "--dump-stream", dump});
    EXPECT_EQ(result.get<std::string>("start_display_status", ""), "0");
    EXPECT_EQ(result.get<std::string>("ok", ""), "true") << kova_test::read_text(m_dir.file("device.log"));
    const int frames = result.get<int>("frames", 0);
    EXPECT_GT(frames, 0);
    EXPECT_EQ(result.get<int>("first_seq", 0), 1);
    EXPECT_EQ(result.get<int>("codec", 0), param.codec);
    EXPECT_EQ(result.get<int>("decoded", -1), frames);
    EXPECT_EQ(result.get<int>("decode_errors", -1), 0);
    EXPECT_EQ(result.get<int>("width", 0), kWidth);
    EXPECT_EQ(result.get<int>("height", 0), kHeight);
    EXPECT_EQ(static_cast<int>(result.get_child("frame_times").size()), frames);

    std::vector<uint8_t> picture;
    int width = 0, height = 0;
    ASSERT_TRUE(kova_video_test::read_png_rgb(snapshot, &picture, &width, &height));
    EXPECT_GE(kova_video_test::psnr(picture, kova_video_test::rgb_of_bgra(m_pattern)), 30.0);
    EXPECT_EQ(ffprobe(dump), std::string(param.ffprobe_name) + "," + std::to_string(kWidth) + "," +
                                 std::to_string(kHeight));
}

INSTANTIATE_TEST_SUITE_P(OpenModes, VideoEndToEndTest,
                         ::testing::Values(mode_case{0x01, 1, "mpeg2video"}, mode_case{0x02, 2, "mpeg4"},
                                           mode_case{0x08, 3, "h264"}),
                         [](const auto& info) { return std::string(info.param.ffprobe_name); });

// A device that goes away and comes back (new control and data connections)
// gets the stream again, with the sequence going on.
TEST_F(VideoEndToEndTest, AReconnectingDeviceGetsTheStreamAgain) {
    boost::property_tree::ptree first = run_device("first", 2, {"--decode"});
    boost::property_tree::ptree second = run_device("second", 2, {"--decode"});
    EXPECT_GT(first.get<int>("frames", 0), 0);
    EXPECT_GT(second.get<int>("frames", 0), 0);
    EXPECT_GT(second.get<int>("first_seq", 0), first.get<int>("first_seq", 0) + first.get<int>("frames", 0) - 1);
    EXPECT_EQ(second.get<int>("decode_errors", -1), 0);
}

// Stop-display stops the frames; a new start-display brings them back.
TEST_F(VideoEndToEndTest, StopDisplayStopsTheFramesAndStartDisplayResumesThem) {
    boost::property_tree::ptree result = run_device("pause", 4, {"--decode", "--pause-display", "1"});
    EXPECT_EQ(result.get<std::string>("stop_display_status", ""), "0");
    EXPECT_GT(result.get<int>("frames_before_pause", 0), 0);
    EXPECT_EQ(result.get<int>("frames_while_paused", -1), 0);
    EXPECT_GT(result.get<int>("frames_after_resume", 0), 0);
    EXPECT_EQ(result.get<std::string>("start_display_status", ""), "0");
    EXPECT_EQ(result.get<int>("decode_errors", -1), 0);
}

}  // namespace
