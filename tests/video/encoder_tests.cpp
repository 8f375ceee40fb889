// The encoder configuration with real libavcodec encoders: the modes that
// open here, each mode's settings, the picture layouts, opening and
// encoding, and the encoder holding a picture back.
#include <gtest/gtest.h>

#include <future>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "kova_server_core_capture.h"
#include "kova_server_core_encoder.h"
#include "video_test_support.h"

namespace {

using kova_video_test::make_client;

// Every TEST_F here runs on the shared video fixture, which supplies log_count for checking what
// the encoder code logged during the test.
class encoder_tests : public kova_video_test::video_fixture {};

std::string private_option(AVCodecContext* context, const char* name) {
    uint8_t* value = nullptr;
    if (av_opt_get(context->priv_data, name, 0, &value) < 0) return "<none>";
    std::string text = reinterpret_cast<char*>(value);
    av_free(value);
    return text;
}

// The mode mask ORs one bit per encoder that opened: 0x01 (MPEG-2), 0x02 (MPEG-4) and 0x08 (x264)
// give 0x0B. The modes whose encoder is not built here stay clear.
TEST_F(encoder_tests, supported_modes_here_are_mpeg2_mpeg4_and_x264) {
    const uint32_t modes = kova_server_core_proc_manager_get_supported_encode_modes();
    EXPECT_EQ(modes, 0x0Bu);
    EXPECT_EQ(modes & KOVA_ENCODE_MODE_AMF, 0u);
    EXPECT_EQ(log_count("encode_mode: 0x00000002, supported"), 1u);
    EXPECT_EQ(log_count("encode_mode: 0x00000004 codec not found"), 1u);
    EXPECT_EQ(log_count("encode_mode: 0x00000040"), 0u);  // never probed
}

// An encoder that hangs while it opens (a hardware one in its driver) holds
// start-up no longer than the probe limit, and the log says it gave up.
TEST_F(encoder_tests, a_probe_that_hangs_gives_up_at_the_limit) {
    // The promise sits in a shared_ptr and the hook captures a shared_future, so the blocked probe
    // keeps a valid future even after the hook is replaced.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    // Only the MPEG-2 probe blocks; every other mode's probe runs normally, so MPEG-4 is still
    // offered.
    kova_server_core_proc_manager_set_probe_hook([released](uint32_t mode) {
        if (mode == KOVA_ENCODE_MODE_MPEG2) released.wait();
    });
    const auto start = std::chrono::steady_clock::now();
    const uint32_t modes = kova_server_core_proc_manager_get_supported_encode_modes();
    const auto took = std::chrono::steady_clock::now() - start;
    // The hook is cleared before the release, so no later probe can start waiting on it.
    kova_server_core_proc_manager_set_probe_hook(nullptr);
    release->set_value();  // the abandoned probe ends on its own
    EXPECT_EQ(modes & KOVA_ENCODE_MODE_MPEG2, 0u);
    EXPECT_NE(modes & KOVA_ENCODE_MODE_MPEG4, 0u);
    // The lower bound shows the probe waited the whole limit. The upper bound leaves 20 s for the
    // other modes' real probes.
    EXPECT_LT(took, KOVA_ENCODE_PROBE_LIMIT + std::chrono::seconds(20));
    EXPECT_GE(took, KOVA_ENCODE_PROBE_LIMIT);
    EXPECT_EQ(log_count("encode_mode: 0x00000001, probe gave up after 3000 ms: the encoder did not open, not offered"),
              1u);
}

// A default-constructed client shows the constructor's defaults: mode 2 (MPEG-4) at 60 frames per
// second.
TEST_F(encoder_tests, default_client_gets_mpeg4_planar_with_five_second_key_frames) {
    auto client = std::make_shared<__KOVA_CLIENT_CONTEXT>();  // the constructor's own mode and frame rate
    // Only the display size is taken from make_client; the mode and frame rate stay the
    // constructor's.
    client->m_display_info = make_client(640, 480, 0)->m_display_info;
    ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);
    const AVCodecContext* context = client->m_codec_context.get();
    EXPECT_EQ(client->m_encode_mode, 2u);
    EXPECT_EQ(context->codec_id, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(client->m_pix_fmt, KOVA_PIX_FMT_YUV420P);
    EXPECT_EQ(context->gop_size, 300);  // 5 s at 60 frames per second
    EXPECT_EQ(context->thread_count, 2);
    EXPECT_EQ(context->max_b_frames, 0);
    EXPECT_EQ(context->width, 640);
    EXPECT_EQ(context->height, 480);
    EXPECT_EQ(client->m_codec_ready.load(), 1);
    EXPECT_EQ(client->m_frame_count, 0);
    // Destroying the context must reset the ready flag and release the codec context.
    kova_proc_manager_destroy_codec_context(client);
    EXPECT_EQ(client->m_codec_ready.load(), 0);
    EXPECT_EQ(client->m_codec_context, nullptr);
}

// One expected row per mode. A negative qmin or qmax means the libavcodec default is kept, and a
// zero bit_rate means the default bit rate is kept.
struct mode_settings {
    uint32_t mode;
    int pix_fmt;
    int thread_count;
    int qmin, qmax;
    int64_t bit_rate, rc_max_rate, rc_min_rate;
    bool qscale;
    int global_quality;
};

// Every mode's common and rate settings, written into a context without encoder.
TEST(encoder_setup, writes_each_modes_table_row) {
    // Only mode 0x01 uses a fixed quantizer (qscale, qmin = qmax = 2). Mode 0x02 caps the rate at
    // 100 MiB/s around a 10 MiB/s target. Mode 0x04 pins all three rates to 20 Mbit/s, and 0x10
    // alone sets global_quality.
    const mode_settings table[] = {
        {0x01, 0, 2, 2, 2, 0, 0, 0, true, 0},
        {0x02, 0, 2, 4, 16, 10485760, 104857600, 0, false, 0},
        {0x04, 0, 1, -1, -1, 20000000, 20000000, 20000000, false, 0},
        {0x08, 23, 1, -1, -1, 0, 0, 0, false, 0},
        {0x10, 23, 1, -1, -1, 0, 0, 0, false, 23},
        {0x20, 23, 1, -1, -1, 0, 0, 0, false, 0},
        {0x40, 0, 1, -1, -1, 0, 0, 0, false, 0},
    };
    for (const mode_settings& row : table) {
        SCOPED_TRACE(row.mode);
        // With a null codec the context carries only generic defaults. Setup gets a null codec
        // too, so just the common and rate fields are written and no private options are touched.
        kova_codec_context_ptr context(avcodec_alloc_context3(nullptr));
        // The defaults are read before setup, so rows marked "keep the default" compare against
        // this allocation's own values.
        const int defaults_qmin = context->qmin, defaults_qmax = context->qmax;
        const int64_t default_rate = context->bit_rate;
        kova_server_core_proc_manager_setup_encode_codec(30, row.mode, nullptr, context.get(), 1366, 768);
        EXPECT_EQ(context->width, 1366);
        EXPECT_EQ(context->height, 768);
        EXPECT_EQ(context->time_base.num, 1);
        EXPECT_EQ(context->time_base.den, 30);
        EXPECT_EQ(context->framerate.num, 30);
        // 150 is five seconds at the 30 frames per second passed in, the same five-second
        // key-frame spacing as 300 at 60.
        EXPECT_EQ(context->gop_size, 150);
        EXPECT_EQ(context->max_b_frames, 0);
        EXPECT_EQ(context->pix_fmt, row.pix_fmt);
        EXPECT_EQ(context->thread_count, row.thread_count);
        EXPECT_EQ(context->qmin, row.qmin < 0 ? defaults_qmin : row.qmin);
        EXPECT_EQ(context->qmax, row.qmax < 0 ? defaults_qmax : row.qmax);
        EXPECT_EQ(context->bit_rate, row.bit_rate ? row.bit_rate : default_rate);
        EXPECT_EQ(context->rc_max_rate, row.rc_max_rate);
        EXPECT_EQ(context->rc_min_rate, row.rc_min_rate);
        EXPECT_EQ((context->flags & AV_CODEC_FLAG_QSCALE) != 0, row.qscale);
        EXPECT_EQ(context->global_quality, row.global_quality);
    }
}

// Needs a real x264 codec: private options live in priv_data, which exists only when the context
// is allocated for that codec.
TEST(encoder_setup, x264_gets_its_private_options) {
    const AVCodec* codec = kova_server_core_proc_manager_get_encode_codec(KOVA_ENCODE_MODE_X264);
    ASSERT_NE(codec, nullptr);
    kova_codec_context_ptr context(avcodec_alloc_context3(codec));
    kova_server_core_proc_manager_setup_encode_codec(60, KOVA_ENCODE_MODE_X264, codec, context.get(), 1024, 768);
    EXPECT_EQ(private_option(context.get(), "preset"), "ultrafast");
    EXPECT_EQ(private_option(context.get(), "tune"), "zerolatency");
    EXPECT_EQ(private_option(context.get(), "profile"), "main");
    // crf comes back as text, possibly with decimals, so it is parsed before comparing with 23.
    EXPECT_EQ(std::stod(private_option(context.get(), "crf")), 23.0);
}

TEST_F(encoder_tests, unknown_modes_have_no_encoder) {
    // 0x00 and 0x80 fall outside the known bits, and 0x03 sets two of them; none of them maps to
    // an encoder.
    for (uint32_t mode : {0x00u, 0x03u, 0x80u}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(kova_server_core_proc_manager_get_encode_codec(mode), nullptr);
        // Opening a client with such a mode fails with -1 before any encoder is allocated.
        EXPECT_EQ(kova_proc_manager_create_codec_context(make_client(320, 240, mode)), -1);
    }
    EXPECT_EQ(log_count("encode_mode: 0x00000003, codec not found"), 1u);
    EXPECT_EQ(log_count("encode_mode : 3, unknown"), 2u);  // the lookup above and the open
}

TEST_F(encoder_tests, nv12_layout_of_a_2880x1800_display) {
    // An x264 client gets NV12 pictures: one full-size luma plane followed by an interleaved
    // chroma plane.
    auto client = make_client(2880, 1800, KOVA_ENCODE_MODE_X264);
    ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);
    ASSERT_EQ(client->m_pix_fmt, KOVA_PIX_FMT_NV12);
    kova_encode_context_ptr context = kova_server_core_proc_manager_create_encode_context(client);
    ASSERT_NE(context, nullptr);
    // Luma is 2880 × 1800 = 5184000 bytes. Chroma is half that, 2592000, because NV12 has one
    // interleaved UV pair for every 2×2 pixels.
    EXPECT_EQ(context->nv12_sizes[0], 5184000u);
    EXPECT_EQ(context->nv12_sizes[1], 2592000u);
    // 5184000 + 2592000 = 7776000, plus 65536 bytes of extra room at the end gives 7841536.
    EXPECT_EQ(context->nv12_buffer_size, 7841536u);
    EXPECT_EQ(context->nv12_planes[0], context->nv12_buffer);
    EXPECT_EQ(context->nv12_planes[1], context->nv12_buffer + 5184000);
    EXPECT_EQ(context->nv12_linesizes[0], 2880);
    // In NV12 the chroma line is as many bytes as the luma line: 1440 UV pairs of 2 bytes make
    // 2880.
    EXPECT_EQ(context->nv12_linesizes[1], 2880);
    // Only the buffer for the client's pixel format is allocated; the planar fields stay null.
    EXPECT_EQ(context->planar_buffer, nullptr);
}

TEST_F(encoder_tests, planar_layout_of_a_1366x768_display) {
    // Mode 0x04 asks for planar pictures; its encoder is not built here, so
    // the pixel format comes from its settings.
    auto client = make_client(1366, 768, KOVA_ENCODE_MODE_OPENH264);
    // Setup with a null codec still writes the mode's pixel format, which stands in for the
    // encoder's choice.
    kova_codec_context_ptr settings(avcodec_alloc_context3(nullptr));
    kova_server_core_proc_manager_setup_encode_codec(60, KOVA_ENCODE_MODE_OPENH264, nullptr, settings.get(), 1366, 768);
    client->m_pix_fmt = settings->pix_fmt;
    kova_encode_context_ptr context = kova_server_core_proc_manager_create_encode_context(client);
    ASSERT_NE(context, nullptr);
    // Luma is 1366 × 768 = 1049088 bytes. Each chroma plane is (1366/2) × (768/2) = 683 × 384 =
    // 262272.
    EXPECT_EQ(context->planar_sizes[0], 1049088u);
    EXPECT_EQ(context->planar_sizes[1], 683u * 384u);
    EXPECT_EQ(context->planar_sizes[2], 262272u);
    // The planar buffer is the three planes back to back, plus the same 65536 bytes of extra room
    // as the NV12 layout.
    EXPECT_EQ(context->planar_buffer_size, 1049088u + 2 * 262272u + 65536u);
    EXPECT_EQ(context->planar_linesizes[0], 1366);
    EXPECT_EQ(context->planar_linesizes[1], 683);
    EXPECT_EQ(context->planar_linesizes[2], 683);
    EXPECT_EQ(context->planar_planes[1], context->planar_buffer + 1049088);
    EXPECT_EQ(context->planar_planes[2], context->planar_buffer + 1049088 + 262272);
    EXPECT_EQ(context->nv12_buffer, nullptr);
}

TEST_F(encoder_tests, pixel_format_without_layout_gives_no_context) {
    auto client = make_client(320, 240, KOVA_ENCODE_MODE_MPEG4);
    // A pixel format with no plane layout makes context creation fail and log, rather than
    // allocate an unusable buffer.
    client->m_pix_fmt = 3;
    EXPECT_EQ(kova_server_core_proc_manager_create_encode_context(client), nullptr);
    EXPECT_EQ(log_count("pix_fmt: 3 not supported"), 1u);
}

TEST_F(encoder_tests, failed_open_is_freed_and_the_next_open_works) {
    // A 0 × 0 size makes avcodec_open2 fail. The negative return is the libavcodec error, and it
    // appears verbatim in the log line.
    auto client = make_client(0, 0, KOVA_ENCODE_MODE_X264);  // no size: the encoder refuses to open
    const int failed = kova_proc_manager_create_codec_context(client);
    EXPECT_LT(failed, 0);
    EXPECT_EQ(client->m_codec_ready.load(), 0);
    EXPECT_EQ(log_count("encode_mode: 0x00000008, open error, ret: " + std::to_string(failed)), 1u);
    // The same client is reopened at a real size after the failure, so a half-built context left
    // behind would show as a leak or a second failure.
    client->m_display_info = make_client(320, 240, 0)->m_display_info;
    EXPECT_GE(kova_proc_manager_create_codec_context(client), 0);  // the sanitizer sees no leak of the first
    EXPECT_EQ(client->m_codec_ready.load(), 1);
}

// Every mode that opens here turns pictures into packets; MPEG-2 hands each
// packet out one picture late (it fetches the held one with the next).
TEST_F(encoder_tests, each_open_mode_encodes_pictures_into_packets) {
    const std::vector<uint8_t> pixels = kova_video_test::bgra_pattern(320, 240);
    // Each pair is a mode and the number of encode calls that return EAGAIN before the first
    // packet comes out.
    const std::pair<uint32_t, int> cases[] = {
        {KOVA_ENCODE_MODE_MPEG2, 1}, {KOVA_ENCODE_MODE_MPEG4, 0}, {KOVA_ENCODE_MODE_X264, 0}};
    for (const auto& [mode, delay] : cases) {
        SCOPED_TRACE(mode);
        auto client = make_client(320, 240, mode);
        ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);
        kova_encode_context_ptr context = kova_server_core_proc_manager_create_encode_context(client);
        ASSERT_NE(context, nullptr);
        // One converted picture is encoded repeatedly. Every encode call sends it again, so after
        // delay + 1 calls the encoder has received delay + 1 pictures.
        ASSERT_EQ(kova_proc_manager_convert_picture(client, context.get(), pixels.data()), 0);
        for (int picture = 0; picture < delay; ++picture)
            EXPECT_EQ(kova_proc_manager_encode(client, context.get()), kova_proc_manager_eagain());
        EXPECT_GE(kova_proc_manager_encode(client, context.get()), 0);
        EXPECT_GT(client->m_packet->size, 0);
        // m_frame_count counts pictures sent to the encoder, including those for which no packet
        // came back yet.
        EXPECT_EQ(client->m_frame_count, delay + 1);
    }
}

// An encoder with look-ahead holds the first pictures back: no packet, no reset.
TEST_F(encoder_tests, eagain_on_receive_gives_no_packet_and_no_reset) {
    auto client = make_client(320, 240, KOVA_ENCODE_MODE_X264);
    ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);
    {
        // Replace the zero-latency encoder by one with x264's default look-ahead.
        const AVCodec* codec = kova_server_core_proc_manager_get_encode_codec(KOVA_ENCODE_MODE_X264);
        // The "medium" preset keeps x264's look-ahead, so the first picture produces no packet.
        kova_codec_context_ptr lookahead(avcodec_alloc_context3(codec));
        lookahead->width = 320;
        lookahead->height = 240;
        lookahead->time_base = AVRational{1, 60};
        lookahead->pix_fmt = AV_PIX_FMT_NV12;
        av_opt_set(lookahead->priv_data, "preset", "medium", 0);
        ASSERT_EQ(avcodec_open2(lookahead.get(), codec, nullptr), 0);
        // Moving into m_codec_context frees the zero-latency encoder the client had opened,
        // leaving only the look-ahead one.
        client->m_codec_context = std::move(lookahead);
    }
    AVCodecContext* encoder = client->m_codec_context.get();
    const std::vector<uint8_t> pixels = kova_video_test::bgra_pattern(320, 240);
    kova_encode_context_ptr context = kova_server_core_proc_manager_create_encode_context(client);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(kova_proc_manager_convert_picture(client, context.get(), pixels.data()), 0);
    // EAGAIN from the encoder is returned as is, and the packet stays empty rather than holding a
    // stale one.
    EXPECT_EQ(kova_proc_manager_encode(client, context.get()), kova_proc_manager_eagain());
    EXPECT_EQ(client->m_packet->size, 0);

    // Through the encode thread's step: the picture is taken, nothing sent, no reset.
    kova_server_core_proc_manager_encode_context_queue_push(client->m_encode_queue, std::move(context));
    int reset_count = 0;
    EXPECT_EQ(kova_proc_manager_encode_step(client, &reset_count), KOVA_ENCODE_STEP_CONTINUE);
    EXPECT_EQ(reset_count, 0);
    // The encoder pointer is the same, which shows the step neither reset nor reopened it for
    // EAGAIN.
    EXPECT_EQ(client->m_codec_context.get(), encoder);
    EXPECT_EQ(client->m_codec_ready.load(), 1);
    EXPECT_EQ(log_count("ret == AVERROR(EAGAIN)"), 1u);
    // Even without a packet the step hands the picture back to the reuse pool, so pictures are not
    // lost while the encoder holds some back.
    EXPECT_EQ(client->m_reuse_pool.size(), 1u);  // the picture went back to the pool
}

}  // namespace

namespace {

// After the display shrank, a picture of the new size must not reach an
// encoder still open at the old size (it would read past the planes).
TEST_F(encoder_tests, picture_of_another_size_than_the_encoder_is_refused) {
    auto client = make_client(320, 240, KOVA_ENCODE_MODE_MPEG4);
    ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);
    // Only the display info changes; the encoder stays open at 320 × 240, and the next picture is
    // built at 160 × 120.
    client->m_display_info = make_client(160, 120, 0)->m_display_info;
    kova_encode_context_ptr context = kova_server_core_proc_manager_create_encode_context(client);
    ASSERT_NE(context, nullptr);
    // The size check comes before anything is sent to the encoder, so encode returns -1 and the
    // encoder never reads the smaller planes.
    EXPECT_EQ(kova_proc_manager_encode(client, context.get()), -1);
    EXPECT_EQ(log_count("picture 160 x 120 does not match the encoder's 320 x 240"), 1u);
}

}  // namespace

namespace {

// A pixel format and display size for one run of the sub-rectangle test.
struct planes_case {
    int32_t pix_fmt;
    int width, height;
};

// The bytes of every plane of a context, for comparison.
std::vector<uint8_t> plane_bytes(const __KOVA_ENCODE_CONTEXT& context, int32_t pix_fmt) {
    // Only the plane bytes are compared. The extra room after the planes is excluded because whole
    // conversion may not write it.
    if (pix_fmt == KOVA_PIX_FMT_NV12)
        return std::vector<uint8_t>(context.nv12_buffer,
                                    context.nv12_buffer + context.nv12_sizes[0] + context.nv12_sizes[1]);
    // The three planar planes are contiguous from planar_buffer, so their summed sizes cover Y, U
    // and V.
    return std::vector<uint8_t>(context.planar_buffer, context.planar_buffer + context.planar_sizes[0] +
                                                           context.planar_sizes[1] + context.planar_sizes[2]);
}

// Combines the fixture's logging with the planes_case parameter, so each instantiation runs the
// whole rectangle table.
class sub_rectangle_conversion : public encoder_tests, public ::testing::WithParamInterface<planes_case> {};

// A picture converted whole, then only a changed rectangle converted again,
// equals the changed picture converted whole, byte for byte.
TEST_P(sub_rectangle_conversion, equals_the_whole_conversion) {
    const planes_case c = GetParam();
    auto client = make_client(c.width, c.height, KOVA_ENCODE_MODE_MPEG4);
    client->m_pix_fmt = c.pix_fmt;
    const std::vector<uint8_t> before = kova_video_test::bgra_pattern(c.width, c.height, 0);
    // Unsigned copies let the table compute edge positions like w - 1 and w - 17 without narrowing
    // warnings.
    const uint32_t w = uint32_t(c.width), h = uint32_t(c.height);
    // The rectangles cover the origin, odd and even offsets and sizes (odd edges share 2×2 chroma
    // samples with unchanged pixels), the single last pixel, full-width and full-height strips,
    // and one reaching past both edges.
    const std::vector<kova_pixel_rect> table = {
        {0, 0, 1, 1},         {1, 1, 1, 1},         {3, 5, 7, 9},          {4, 6, 8, 10},       {w - 1, h - 1, 1, 1},
        {w - 3, 0, 3, h},     {0, h - 2, w, 2},     {5, 0, 16, 1},         {0, 7, 1, h - 7},    {w / 2 + 1, h / 3, 33, 17},
        {w - 17, h - 9, 40, 40},  // reaches past the edges: clipped
    };
    for (const kova_pixel_rect& rect : table) {
        SCOPED_TRACE(testing::Message() << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height);
        // The changed picture: the rectangle gets other pixels, the rest stays.
        std::vector<uint8_t> after = before;
        // The bounds are clipped to the picture the same way the conversion must clip them, so
        // {w-17, h-9, 40, 40} changes only 17 × 9 pixels.
        for (uint32_t y = rect.y; y < std::min(h, rect.y + rect.height); ++y)
            for (uint32_t x = rect.x; x < std::min(w, rect.x + rect.width); ++x)
                for (int channel = 0; channel < 3; ++channel)
                    after[(size_t(y) * w + x) * 4 + channel] = uint8_t(x * 7 + y * 13 + channel * 71);
        // Both contexts are created fresh for every rectangle, so each partial conversion starts
        // from a full conversion of the unchanged picture.
        kova_encode_context_ptr partial = kova_server_core_proc_manager_create_encode_context(client);
        kova_encode_context_ptr whole = kova_server_core_proc_manager_create_encode_context(client);
        ASSERT_TRUE(partial && whole);
        ASSERT_EQ(kova_proc_manager_convert_picture(client, partial.get(), before.data()), 0);
        // Only the given rectangle of the changed picture is converted again on top of the earlier
        // full conversion.
        ASSERT_EQ(kova_proc_manager_convert_picture_rects(client, partial.get(), after.data(), {rect}), 0);
        ASSERT_EQ(kova_proc_manager_convert_picture(client, whole.get(), after.data()), 0);
        EXPECT_TRUE(plane_bytes(*partial, c.pix_fmt) == plane_bytes(*whole, c.pix_fmt));
    }
}

// 202 × 98 has even sides that are not multiples of 4 or 16. 201 × 97 tests odd sides, and only
// with NV12.
INSTANTIATE_TEST_SUITE_P(formats_and_sizes, sub_rectangle_conversion,
                         ::testing::Values(planes_case{KOVA_PIX_FMT_NV12, 320, 240},
                                           planes_case{KOVA_PIX_FMT_YUV420P, 320, 240},
                                           planes_case{KOVA_PIX_FMT_NV12, 202, 98},
                                           planes_case{KOVA_PIX_FMT_YUV420P, 202, 98},
                                           planes_case{KOVA_PIX_FMT_NV12, 201, 97}));

}  // namespace
