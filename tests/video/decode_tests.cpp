// Encoding with the server's encoders and decoding with the device
// simulator's decoder: the picture survives (PSNR), the snapshot shows it,
// and ffprobe reads the dumped stream with the right codec and size.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "device_sim_decoder.h"
#include "device_sim_options.h"
#include "kova_server_core_proc_manager_video.h"
#include "test_process.h"
#include "video_test_support.h"

namespace {

using kova_video_test::make_client;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Each test encodes this many pictures, and the expected packet count is kFrames minus the case's
// delay: MPEG-2, with a delay of 1, gives 12 - 1 = 11 packets, and the others give 12.
constexpr int kFrames = 12;

// One parametrized case: mode picks the server's encoder, codec is the codec field the simulated
// device reads in frame data, and ffprobe_name is what ffprobe must report for the dumped stream.
struct codec_case {
    uint32_t mode;
    uint16_t codec;
    const char* ffprobe_name;
    int delay;  // pictures the encoder holds back
};

class decode_tests : public kova_video_test::video_fixture, public ::testing::WithParamInterface<codec_case> {};

// Encodes kFrames moving pictures, feeding every packet to the decoder.
void stream_through(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, uint16_t codec, device_sim_decoder& decoder,
                    uint64_t* packets) {
    // Order matters: the codec context must exist before its configuration is read or an encode
    // context is made. A failed ASSERT here returns from this helper only, and the test's later
    // checks then fail on the missing packets.
    ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);
    // What start-display sends the device (empty when the parameters travel in the stream).
    const std::vector<uint8_t> config = kova_proc_manager_codec_config(client);
    // The decoder gets the configuration before any frame, in the same order a device gets
    // start-display and then frame data.
    decoder.on_codec_config(config.data(), config.size());
    kova_encode_context_ptr context = kova_server_core_proc_manager_create_encode_context(client);
    ASSERT_NE(context, nullptr);
    for (int phase = 0; phase < kFrames; ++phase) {
        const std::vector<uint8_t> pixels = kova_video_test::bgra_pattern(kWidth, kHeight, phase);
        // Every phase is converted, even one the encoder then keeps back.
        ASSERT_EQ(kova_proc_manager_convert_picture(client, context.get(), pixels.data()), 0);
        // A negative result leaves no packet to pass on, so neither the decoder nor the packet
        // count sees this phase.
        if (kova_proc_manager_encode(client, context.get()) < 0) continue;
        device_sim_frame frame;
        // Sequence numbers start at 1 and follow the phase.
        frame.seqnum = static_cast<uint32_t>(phase + 1);
        frame.codec = codec;
        frame.packet_count = 1;
        // The frame points into the client's current packet and does not copy it, so it reaches
        // the decoder before the next encode.
        frame.packet = client->m_packet->data;
        frame.packet_size = static_cast<size_t>(client->m_packet->size);
        decoder.on_frame(frame);
        ++*packets;
    }
}

// Runs ffprobe on the dump with its output in a file and returns "codec,width,height". A nonzero
// exit within 30 s returns "ffprobe failed", which then shows as the mismatch in the test's check.
std::string ffprobe_stream(const std::string& dump, const std::string& output) {
    kova_test::program probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,width,height", "-of", "csv=p=0", dump},
                             output);
    if (probe.wait(std::chrono::seconds(30)) != 0) return "ffprobe failed";
    std::string text = kova_test::read_text(output);
    // MPEG-2 streams add an empty side-data column.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ',')) text.pop_back();
    return text;
}

TEST_P(decode_tests, round_trip_keeps_the_picture_and_the_dump_reads_back) {
    const codec_case& param = GetParam();
    device_sim_decoder_options options;
    options.decode = true;
    options.snapshot_path = m_dir.file("last.png");
    options.dump_path = m_dir.file("stream.bin");
    device_sim_decoder decoder(options);
    std::string error;
    ASSERT_TRUE(decoder.open(&error)) << error;
    uint64_t packets = 0;
    stream_through(make_client(kWidth, kHeight, param.mode), param.codec, decoder, &packets);
    device_sim_stream_stats stats;
    const std::vector<std::string> problems = decoder.finish(&stats);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(packets, uint64_t(kFrames - param.delay));
    // Each packet handed to the decoder must come out as a picture.
    EXPECT_EQ(stats.decoded, packets);
    EXPECT_EQ(stats.decode_errors, 0u);
    EXPECT_EQ(stats.width, kWidth);
    EXPECT_EQ(stats.height, kHeight);

    std::vector<uint8_t> snapshot;
    int width = 0, height = 0;
    ASSERT_TRUE(kova_video_test::read_png_rgb(options.snapshot_path, &snapshot, &width, &height));
    ASSERT_EQ(width, kWidth);
    ASSERT_EQ(height, kHeight);
    // The snapshot holds the last decoded picture, which is phase kFrames - 1 - delay: phase 10
    // for MPEG-2 and phase 11 for the others.
    const auto expected = kova_video_test::rgb_of_bgra(kova_video_test::bgra_pattern(kWidth, kHeight, kFrames - 1 - param.delay));
    // A 30 dB floor allows the loss of lossy coding but still requires the picture to match.
    EXPECT_GE(kova_video_test::psnr(snapshot, expected), 30.0);

    // For the H.264 case the expected text is "h264,320,240".
    EXPECT_EQ(ffprobe_stream(options.dump_path, m_dir.file("ffprobe.txt")),
              std::string(param.ffprobe_name) + "," + std::to_string(kWidth) + "," + std::to_string(kHeight));
}

// The name generator labels each instance by its ffprobe name, such as "mpeg2video".
INSTANTIATE_TEST_SUITE_P(open_modes, decode_tests,
                         ::testing::Values(codec_case{KOVA_ENCODE_MODE_MPEG2, 1, "mpeg2video", 1},
                                           codec_case{KOVA_ENCODE_MODE_MPEG4, 2, "mpeg4", 0},
                                           codec_case{KOVA_ENCODE_MODE_X264, 3, "h264", 0}),
                         [](const auto& info) { return std::string(info.param.ffprobe_name); });

// A codec field with no decoder makes the packet one decode error and yields exactly one problem,
// which names the codec.
TEST(device_sim_decoder, counts_undecodable_packets_as_errors) {
    device_sim_decoder_options options;
    options.decode = true;
    device_sim_decoder decoder(options);
    // The array's remaining 58 bytes are zero through aggregate initialization.
    const uint8_t garbage[64] = {0x00, 0x00, 0x01, 0xB3, 0xFF, 0xFF};
    device_sim_frame frame;
    frame.codec = 9;  // no such codec field
    frame.packet = garbage;
    frame.packet_size = sizeof garbage;
    decoder.on_frame(frame);
    device_sim_stream_stats stats;
    const std::vector<std::string> problems = decoder.finish(&stats);
    EXPECT_EQ(stats.decoded, 0u);
    EXPECT_EQ(stats.decode_errors, 1u);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("no decoder for codec 9"), std::string::npos);
}

// With no frame given, finish has no picture for the snapshot: it reports one problem and writes
// no file.
TEST(device_sim_decoder, snapshot_without_a_picture_is_reported) {
    kova_test::temp_dir dir;
    device_sim_decoder_options options;
    options.snapshot_path = dir.file("none.png");
    device_sim_decoder decoder(options);
    device_sim_stream_stats stats;
    const std::vector<std::string> problems = decoder.finish(&stats);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_FALSE(kova_test::file_exists(options.snapshot_path));
}

}  // namespace

namespace {

// Flags take their value either as the next argument or after "=". The same options object is
// reused across the three calls.
TEST(device_sim_decode_options, parse_and_refuse_empty_file_names) {
    const char* good[] = {"sim", "--decode", "--snapshot", "/tmp/a.png", "--dump-stream=/tmp/s.h264"};
    device_sim_options options;
    std::string error;
    // The count of 5 includes the program name in the first slot.
    ASSERT_EQ(kova_device_sim_parse_options(5, good, &options, &error), 0) << error;
    EXPECT_TRUE(options.decode);
    EXPECT_EQ(options.snapshot_path, "/tmp/a.png");
    EXPECT_EQ(options.dump_path, "/tmp/s.h264");

    const char* empty[] = {"sim", "--snapshot="};
    // An empty value after "=" is refused, and the error names the flag.
    EXPECT_EQ(kova_device_sim_parse_options(2, empty, &options, &error), -1);
    EXPECT_NE(error.find("--snapshot"), std::string::npos);
    const char* missing[] = {"sim", "--dump-stream"};
    EXPECT_EQ(kova_device_sim_parse_options(2, missing, &options, &error), -1);
    EXPECT_EQ(error, "--dump-stream needs a value");
}

// Times are written with three decimals, and marker changes as [time, value] pairs.
TEST(device_sim_decode_options, json_carries_the_decode_fields) {
    device_sim_result result;
    result.stream.frame_times = {1000.5, 1016.75};
    result.stream.decoded = 2;
    result.stream.decode_errors = 0;
    result.stream.width = 640;
    result.stream.height = 480;
    result.stream.marker_changes = {{1010.0, 1}};
    const std::string json = kova_device_sim_result_json(result);
    for (const char* field : {"\"width\":640", "\"height\":480", "\"decoded\":2", "\"decode_errors\":0",
                              "\"frame_times\":[1000.500,1016.750]", "\"marker_changes\":[[1010.000,1]]"})
        EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;
    // A default result has no decoded count, and it is written as null.
    const std::string without = kova_device_sim_result_json(device_sim_result());
    EXPECT_NE(without.find("\"decoded\":null"), std::string::npos);
}

}  // namespace
