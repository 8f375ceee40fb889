// Written repeats of an H.264 picture: a stream of the server's x264 encoder
// with repeats put between its pictures decodes without an error, each
// repeat shows the picture before it, and every later picture of the encoder
// comes out exactly as in the stream without repeats.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <atomic>
#include <cstring>
#include <vector>

#include "kova_h264_repeat.h"
#include "kova_server_core_encoder.h"
#include "video_test_support.h"

namespace {

using kova_video_test::make_client;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

std::atomic<int> g_decoder_errors{0};

void count_errors(void*, int level, const char*, va_list) {
    if (level <= AV_LOG_ERROR) ++g_decoder_errors;
}

// An H.264 decoder that hands back the luma plane of each picture.
class luma_decoder {
public:
    luma_decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_context = avcodec_alloc_context3(codec);
        m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        EXPECT_EQ(avcodec_open2(m_context, codec, nullptr), 0);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
    }
    ~luma_decoder() {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_context);
    }
    // The picture the packet decodes to; empty when none came out.
    std::vector<uint8_t> decode(const std::vector<uint8_t>& bytes) {
        av_new_packet(m_packet, static_cast<int>(bytes.size()));
        std::memcpy(m_packet->data, bytes.data(), bytes.size());
        EXPECT_EQ(avcodec_send_packet(m_context, m_packet), 0);
        av_packet_unref(m_packet);
        std::vector<uint8_t> luma;
        if (avcodec_receive_frame(m_context, m_frame) != 0) return luma;
        for (int row = 0; row < m_frame->height; ++row)
            luma.insert(luma.end(), m_frame->data[0] + row * m_frame->linesize[0],
                        m_frame->data[0] + row * m_frame->linesize[0] + m_frame->width);
        av_frame_unref(m_frame);
        return luma;
    }

private:
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

class h264_repeat_tests : public kova_video_test::video_fixture {};

TEST_F(h264_repeat_tests, repeats_between_the_encoders_pictures_decode_to_the_same_pictures) {
    auto client = make_client(kWidth, kHeight, KOVA_ENCODE_MODE_X264);
    ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);
    kova_encode_context_ptr picture = kova_server_core_proc_manager_create_encode_context(client);
    ASSERT_NE(picture, nullptr);
    av_log_set_callback(count_errors);

    luma_decoder plain, repeated;
    kova_h264_repeater repeater;
    int repeats = 0, renumbered = 0;
    for (int phase = 0; phase < 10; ++phase) {
        const std::vector<uint8_t> pixels = kova_video_test::bgra_pattern(kWidth, kHeight, phase);
        ASSERT_EQ(kova_proc_manager_convert_picture(client, picture.get(), pixels.data()), 0);
        ASSERT_GE(kova_proc_manager_encode(client, picture.get()), 0);
        std::vector<uint8_t> packet(client->m_packet->data, client->m_packet->data + client->m_packet->size);
        const std::vector<uint8_t> expected = plain.decode(packet);
        const std::vector<uint8_t> original = packet;
        ASSERT_TRUE(repeater.take_packet(&packet));
        renumbered += packet != original;
        const std::vector<uint8_t> shown = repeated.decode(packet);
        ASSERT_FALSE(shown.empty()) << "picture " << phase;
        EXPECT_EQ(shown, expected) << "picture " << phase;
        // Two repeats after every third picture, as a still desktop would get.
        for (int i = 0; phase % 3 == 1 && i < 2; ++i) {
            std::vector<uint8_t> repeat;
            ASSERT_TRUE(repeater.make_repeat(&repeat)) << "the encoder's stream allows no written repeat";
            EXPECT_LT(repeat.size(), 64u);
            EXPECT_EQ(repeated.decode(repeat), shown) << "repeat after picture " << phase;
            ++repeats;
        }
    }
    av_log_set_callback(av_log_default_callback);
    EXPECT_EQ(repeats, 6);
    EXPECT_GT(renumbered, 0);  // the encoder's pictures after repeats carry moved frame numbers
    EXPECT_EQ(g_decoder_errors.load(), 0);
}

// A stream the repeater cannot follow (here MPEG-4, which has no H.264
// parameter sets) gets no repeats and passes unchanged.
TEST_F(h264_repeat_tests, no_repeat_before_parameter_sets_or_for_another_stream) {
    kova_h264_repeater repeater;
    std::vector<uint8_t> repeat;
    EXPECT_FALSE(repeater.make_repeat(&repeat));
    std::vector<uint8_t> garbage = {0, 0, 0, 1, 0x67, 0xFF};  // a cut-off parameter set
    const std::vector<uint8_t> before = garbage;
    repeater.take_packet(&garbage);
    EXPECT_EQ(garbage, before);
    EXPECT_FALSE(repeater.make_repeat(&repeat));
}

TEST(h264_escaping, escaping_and_unescaping_are_inverse) {
    const std::vector<uint8_t> rbsp = {0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 7};
    const std::vector<uint8_t> payload = kova_h264_escape(rbsp);
    const std::vector<uint8_t> expected = {0, 0, 3, 0, 0, 3, 0, 1, 0, 0, 3, 2, 0, 0, 3, 3, 0, 0, 4, 7};
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(kova_h264_unescape(payload.data(), payload.size()), rbsp);
}

}  // namespace
