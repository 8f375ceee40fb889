// The capture and encode threads' rules, in-process with real encoders and
// a real loopback data socket: the repeat rule, the two-deep queue and the
// pool, stale pictures, resets, sequence numbers, codec fields, pacing.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "kova_server_core_capture.h"
#include "kova_server_core_client.h"
#include "kova_server_core_encoder.h"
#include "video_test_support.h"

namespace {

using kova_video_test::make_client;
using boost::asio::ip::tcp;

class pipeline_tests : public kova_video_test::video_fixture {};

// A connected data socket for a client; the device's end is `peer`.
class data_link {
public:
    explicit data_link(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client)
        : m_client(client), m_acceptor(m_io), peer(m_io) {
        m_acceptor.open(tcp::v4());
        m_acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        m_acceptor.listen();
        client->m_target.m_client_socket.m_data_socket = std::make_unique<KOVA_SOCKET>(m_io);
        const int connected = kova_server_core_socket_connect(*client->m_target.m_client_socket.m_data_socket,
                                                              "127.0.0.1", m_acceptor.local_endpoint().port());
        EXPECT_EQ(connected, 0);
        m_acceptor.accept(peer);
    }
    // The client's socket belongs to this link's event loop: it goes first.
    ~data_link() { m_client->m_target.m_client_socket.m_data_socket.reset(); }
    // Reads one frame-data message: header, frame record, packet size.
    void read_frame(__KOVA_MESSAGE_HEADER* header, __KOVA_FRAME_DATA* frame) {
        boost::asio::read(peer, boost::asio::buffer(header, sizeof *header));
        boost::asio::read(peer, boost::asio::buffer(frame, sizeof *frame));
        std::vector<uint8_t> packet(frame->packet_size);
        boost::asio::read(peer, boost::asio::buffer(packet));
    }
    size_t available() { return peer.available(); }
    // Runs the client socket's event loop, which nothing runs otherwise,
    // until `done` (or 5 s).
    bool run_loop_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < until) m_io.run_for(std::chrono::milliseconds(10));
        return done();
    }

private:
    std::shared_ptr<__KOVA_CLIENT_CONTEXT> m_client;
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;

public:
    tcp::socket peer;
};

// A picture for the client's display, converted from the test pattern.
kova_encode_context_ptr picture(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, int phase = 0) {
    kova_encode_context_ptr context = kova_server_core_proc_manager_create_encode_context(client);
    const auto pixels = kova_video_test::bgra_pattern(client->m_display_info.aw, client->m_display_info.ah, phase);
    if (context) kova_proc_manager_convert_picture(client, context.get(), pixels.data());
    return context;
}

TEST(capture_repeat_rule, static_screen_encodes_first_idle_tick_then_every_period) {
    struct rule_case {
        uint16_t frame_rate;
        std::vector<int> encoded_idle_ticks;  // 1-based idle ticks after a fresh image that encode
    };
    const rule_case cases[] = {{60, {1, 21, 41}}, {30, {1, 11, 21, 31, 41}}, {3, {1, 2, 3}}};
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.frame_rate);
        uint32_t repeat = 0;
        EXPECT_TRUE(kova_proc_manager_capture_tick_encodes(0, &repeat, c.frame_rate));  // a fresh image
        std::vector<int> encoded;
        for (int tick = 1; tick <= 45; ++tick)
            if (kova_proc_manager_capture_tick_encodes(101, &repeat, c.frame_rate)) encoded.push_back(tick);
        encoded.resize(std::min(encoded.size(), c.encoded_idle_ticks.size()));
        EXPECT_EQ(encoded, c.encoded_idle_ticks);
    }
    uint32_t repeat = 7;
    EXPECT_FALSE(kova_proc_manager_capture_tick_encodes(106, &repeat, 60));  // errors never encode
}

TEST(encode_pacing, sleeps_the_rest_of_the_devices_time_only_when_it_exceeds_the_interval) {
    struct pacing_case {
        uint32_t spt, dpt, interval_ms;
        int64_t elapsed_us, sleep_us;
    };
    const pacing_case cases[] = {
        {40, 10, 16, 12000, 28000},  // the device needs 40 ms a frame
        {10, 10, 16, 12000, 0},      // faster than the frame interval: no pacing
        {16, 0, 16, 2000, 0},        // equal to the interval: no pacing
        {40, 10, 16, 45000, 0},      // the picture already took longer
    };
    for (const pacing_case& c : cases)
        EXPECT_EQ(kova_proc_manager_encode_pacing_us(c.spt, c.dpt, c.interval_ms, c.elapsed_us), c.sleep_us);
}

TEST_F(pipeline_tests, three_queued_pictures_drop_the_oldest) {
    auto client = make_client(64, 48, KOVA_ENCODE_MODE_MPEG4);
    kova_server_core_proc_manager_encode_context_queue_init(client->m_encode_queue);
    for (int32_t mark = 1; mark <= 3; ++mark) {
        auto context = std::make_unique<__KOVA_ENCODE_CONTEXT>();
        context->display_info.px = mark;
        kova_server_core_proc_manager_encode_context_queue_push(client->m_encode_queue, std::move(context));
    }
    kova_encode_context_ptr next =
        kova_server_core_proc_manager_encode_context_queue_wait_and_pop(client, client->m_encode_queue);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->display_info.px, 2);
    ASSERT_EQ(client->m_reuse_pool.size(), 1u);
    EXPECT_EQ(client->m_reuse_pool.front()->display_info.px, 1);
    EXPECT_EQ(client->m_reuse_count, 2u);  // the pictures waiting when the oldest was recycled
    EXPECT_EQ(log_count("queue size: 3, recycle"), 1u);

    kova_server_core_proc_manager_encode_context_queue_stop(client->m_encode_queue);
    EXPECT_EQ(kova_server_core_proc_manager_encode_context_queue_wait_and_pop(client, client->m_encode_queue), nullptr);
    EXPECT_EQ(log_count("stop signalled"), 1u) << log_text();
    kova_server_core_proc_manager_encode_context_queue_flush(client, client->m_encode_queue);
    EXPECT_EQ(client->m_reuse_pool.size(), 2u);
}

// One picture being converted, two waiting, one being encoded: a fifth in a
// row is never made, and no more than four idle ones are kept.
TEST_F(pipeline_tests, pool_creates_at_most_4_in_a_row_keeps_4_and_replaces_stale_pictures) {
    auto client = make_client(64, 48, KOVA_ENCODE_MODE_MPEG4);
    client->m_pix_fmt = KOVA_PIX_FMT_YUV420P;
    std::vector<kova_encode_context_ptr> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(kova_server_core_proc_manager_reuse_encode_context_get(client));
    for (const auto& context : taken) EXPECT_NE(context, nullptr);
    EXPECT_EQ(kova_server_core_proc_manager_reuse_encode_context_get(client), nullptr);
    EXPECT_EQ(log_count("reuse_encode_context_queue: 4, encode context will not be created"), 1u);
    {
        std::vector<kova_encode_context_ptr> more;
        for (int i = 0; i < 6; ++i) more.push_back(std::make_unique<__KOVA_ENCODE_CONTEXT>());
        for (auto& context : more) kova_server_core_proc_manager_reuse_encode_context_recycle(client, std::move(context));
        EXPECT_EQ(client->m_reuse_pool.size(), 4u);
        kova_server_core_proc_manager_reuse_encode_context_flush(client);
    }

    kova_server_core_proc_manager_reuse_encode_context_recycle(client, std::move(taken[0]));
    EXPECT_EQ(client->m_reuse_count, 0u);
    __KOVA_ENCODE_CONTEXT* pooled = client->m_reuse_pool.front().get();
    kova_encode_context_ptr again = kova_server_core_proc_manager_reuse_encode_context_get(client);
    EXPECT_EQ(again.get(), pooled);  // reused, not made anew

    // After the encoder changed to NV12 the planar picture is no use.
    kova_server_core_proc_manager_reuse_encode_context_recycle(client, std::move(again));
    client->m_pix_fmt = KOVA_PIX_FMT_NV12;
    kova_encode_context_ptr fresh = kova_server_core_proc_manager_reuse_encode_context_get(client);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh->nv12_buffer, nullptr);
    EXPECT_TRUE(client->m_reuse_pool.empty());
    kova_server_core_proc_manager_reuse_encode_context_flush(client);
    EXPECT_EQ(client->m_reuse_count, 0u);
}

TEST_F(pipeline_tests, pictures_of_an_old_display_size_are_dropped) {
    auto client = make_client(320, 240, KOVA_ENCODE_MODE_MPEG4);
    ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);
    kova_server_core_proc_manager_encode_context_queue_push(client->m_encode_queue, picture(client));
    client->m_display_info.width = client->m_display_info.aw = 640;
    client->m_display_info.height = client->m_display_info.ah = 480;
    int resets = 0;
    EXPECT_EQ(kova_proc_manager_encode_step(client, &resets), KOVA_ENCODE_STEP_CONTINUE);
    EXPECT_EQ(log_count("ignore invalid packet, encode_context->display_info.width: 320, "
                        "encode_context->display_info.height: 240"),
              1u);
    EXPECT_EQ(client->m_frame_count, 0);  // nothing went to the encoder
}

// A planar picture for an encoder that takes NV12 (made before the encoder
// changed format): the encoder refuses every one.
kova_encode_context_ptr broken_picture(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
    const int32_t encoder_format = client->m_pix_fmt;
    client->m_pix_fmt = KOVA_PIX_FMT_YUV420P;
    kova_encode_context_ptr context = picture(client);
    client->m_pix_fmt = encoder_format;
    return context;
}

TEST_F(pipeline_tests, fifty_resets_then_the_encode_thread_ends) {
    auto client = make_client(64, 48, KOVA_ENCODE_MODE_X264);
    ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);
    int resets = 0;
    for (int failure = 1; failure <= 50; ++failure) {
        // The step itself opens a fresh encoder after each reset.
        kova_server_core_proc_manager_encode_context_queue_push(client->m_encode_queue, broken_picture(client));
        ASSERT_EQ(kova_proc_manager_encode_step(client, &resets), KOVA_ENCODE_STEP_CONTINUE);
        ASSERT_EQ(resets, failure);
        ASSERT_EQ(client->m_codec_ready.load(), 0);  // destroyed, to be opened afresh
    }
    kova_server_core_proc_manager_encode_context_queue_push(client->m_encode_queue, broken_picture(client));
    EXPECT_EQ(kova_proc_manager_encode_step(client, &resets), KOVA_ENCODE_STEP_FAILED);
    EXPECT_EQ(log_count("codec_reset_count: 50/50 error"), 1u);
    EXPECT_EQ(log_count("codec_reset_count: 50/50 ..."), 1u);
}

TEST_F(pipeline_tests, a_good_picture_after_resets_clears_the_count) {
    auto client = make_client(64, 48, KOVA_ENCODE_MODE_X264);
    data_link link(client);
    ASSERT_EQ(kova_server_core_proc_manager_create_transfer_buffer(client), 0);
    ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);
    int resets = 0;
    kova_server_core_proc_manager_encode_context_queue_push(client->m_encode_queue, broken_picture(client));
    ASSERT_EQ(kova_proc_manager_encode_step(client, &resets), KOVA_ENCODE_STEP_CONTINUE);
    EXPECT_EQ(resets, 1);
    kova_server_core_proc_manager_encode_context_queue_push(client->m_encode_queue, picture(client));
    ASSERT_EQ(kova_proc_manager_encode_step(client, &resets), KOVA_ENCODE_STEP_CONTINUE);  // reopens, encodes
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(log_count("codec_reset_count: 1/50, reset success"), 1u);
}

// Two clients share one increasing sequence; the codec field follows each client's mode.
TEST_F(pipeline_tests, frame_messages_share_one_sequence_and_name_their_codec) {
    auto x264 = make_client(64, 48, KOVA_ENCODE_MODE_X264);
    auto mpeg4 = make_client(64, 48, KOVA_ENCODE_MODE_MPEG4);
    data_link x264_link(x264);
    data_link mpeg4_link(mpeg4);
    for (auto* client : {&x264, &mpeg4}) {
        ASSERT_EQ(kova_server_core_proc_manager_create_transfer_buffer(*client), 0);
        ASSERT_GE(kova_proc_manager_create_codec_context(*client), 0);
    }
    int resets = 0;
    const std::pair<std::shared_ptr<__KOVA_CLIENT_CONTEXT>*, data_link*> order[] = {
        {&x264, &x264_link}, {&mpeg4, &mpeg4_link}, {&x264, &x264_link}};
    uint32_t expected_seq = 0;
    for (const auto& [client, link] : order) {
        kova_server_core_proc_manager_encode_context_queue_push((*client)->m_encode_queue, picture(*client));
        ASSERT_EQ(kova_proc_manager_encode_step(*client, &resets), KOVA_ENCODE_STEP_CONTINUE);
        __KOVA_MESSAGE_HEADER header = {};
        __KOVA_FRAME_DATA frame = {};
        link->read_frame(&header, &frame);
        // Packed records: compare copies, never references into them.
        const uint32_t seqnum = header.message_seqnum, length = header.message_length;
        const uint16_t id = header.message_id, type = header.message_type, codec = frame.codec;
        const uint32_t packet_count = frame.packet_count, packet_size = frame.packet_size;
        if (expected_seq == 0) expected_seq = seqnum;  // earlier tests may have sent frames
        EXPECT_EQ(seqnum, expected_seq++);
        EXPECT_EQ(id, KOVA_MESSAGE_ID_FRAME_DATA);
        EXPECT_EQ(type, KOVA_MESSAGE_TYPE_DATA);
        EXPECT_EQ(length, packet_size + 10);
        EXPECT_EQ(packet_count, 1u);
        EXPECT_EQ(codec, (*client)->m_encode_mode == KOVA_ENCODE_MODE_X264 ? 3 : 2);
    }
}

// In a fresh process (the death-test child re-runs only this test) the first number is 1.
TEST(frame_seqnum, starts_at_one_in_a_fresh_process) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(kova_proc_manager_next_frame_seqnum() == 1 && kova_proc_manager_next_frame_seqnum() == 2 ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST(frame_codec_field, follows_the_encode_mode) {
    const std::pair<uint32_t, uint16_t> cases[] = {{0x01, 1}, {0x02, 2}, {0x04, 3}, {0x08, 3}, {0x10, 3},
                                                   {0x20, 3}, {0x40, 3}, {0x03, 0}};
    for (const auto& [mode, codec] : cases) EXPECT_EQ(kova_proc_manager_video_codec(mode), codec) << mode;
}

TEST_F(pipeline_tests, packet_larger_than_the_transfer_buffer_is_dropped) {
    auto client = make_client(64, 48, KOVA_ENCODE_MODE_MPEG4);
    data_link link(client);
    ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);
    kova_encode_context_ptr context = picture(client);
    ASSERT_GE(kova_proc_manager_encode(client, context.get()), 0);
    client->m_transfer_buffer.reset(new uint8_t[32]);
    client->m_transfer_buffer_size = 32;  // room for the header and record, not the packet
    EXPECT_EQ(kova_proc_manager_transfer_frame_buffer(client), 0);
    EXPECT_EQ(log_count("does not fit the transfer buffer of 32 bytes, dropped"), 1u);
    EXPECT_EQ(link.available(), 0u);
}

// A frame the device does not start to take within its bound is dropped,
// with one warning however many follow; the connection stays, and the next
// frame sent is a key frame, so that the device never gets one that refers
// to a dropped frame.
TEST_F(pipeline_tests, a_frame_not_taken_in_time_is_dropped_and_a_key_frame_follows) {
    auto client = make_client(64, 48, KOVA_ENCODE_MODE_MPEG4);
    kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_CONNECT_COMPLETE);
    data_link link(client);
    KOVA_SOCKET& socket = *client->m_target.m_client_socket.m_data_socket;
    ASSERT_EQ(kova_server_core_proc_manager_create_transfer_buffer(client), 0);
    ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);
    int resets = 0;
    auto step = [&](int phase) {
        kova_server_core_proc_manager_encode_context_queue_push(client->m_encode_queue, picture(client, phase));
        return kova_proc_manager_encode_step(client, &resets);
    };
    ASSERT_EQ(step(0), KOVA_ENCODE_STEP_CONTINUE);
    ASSERT_EQ(step(1), KOVA_ENCODE_STEP_CONTINUE);
    EXPECT_FALSE(client->m_packet->flags & AV_PKT_FLAG_KEY) << "a frame that refers to the one before";

    // A message queued ahead, which only the link's loop writes: the frames' turn does not come.
    const size_t kAhead = 16;
    auto ahead = std::make_unique<uint8_t[]>(kAhead);
    ASSERT_EQ(kova_server_core_socket_async_send(client, socket, ahead, kAhead), 0);
    for (int phase = 2; phase < 4; ++phase) EXPECT_EQ(step(phase), KOVA_ENCODE_STEP_CONTINUE) << "the stream goes on";
    EXPECT_EQ(log_count("frames are dropped until the device reads again"), 1u);
    EXPECT_TRUE(socket.is_open());

    ASSERT_TRUE(link.run_loop_until([&] { return socket.queued_bytes() == 0; }));
    ASSERT_EQ(step(4), KOVA_ENCODE_STEP_CONTINUE);
    EXPECT_TRUE(client->m_packet->flags & AV_PKT_FLAG_KEY) << "the first frame after the dropped ones";
    EXPECT_FALSE(client->m_key_frame_wanted);
    EXPECT_EQ(log_count("reads again, 2 frames were dropped"), 1u);

    // On the wire: the two frames, the message that waited ahead, the key frame.
    __KOVA_MESSAGE_HEADER header;
    __KOVA_FRAME_DATA frame;
    for (int i = 0; i < 2; ++i) link.read_frame(&header, &frame);
    std::vector<uint8_t> skipped(kAhead);
    boost::asio::read(link.peer, boost::asio::buffer(skipped));
    link.read_frame(&header, &frame);
    EXPECT_EQ(header.message_id, KOVA_MESSAGE_ID_FRAME_DATA);
    EXPECT_EQ(link.available(), 0u);
}

TEST_F(pipeline_tests, failed_send_ends_the_step) {
    // A connected device whose send fails has failed; a removed one (state 0)
    // had its socket closed on purpose: the step just stops, without an error.
    const struct {
        int16_t state;
        kova_encode_step_result result;
        size_t error_lines;
    } cases[] = {{KOVA_CLIENT_STATE_CONNECT_COMPLETE, KOVA_ENCODE_STEP_FAILED, 1},
                 {KOVA_CLIENT_STATE_NONE, KOVA_ENCODE_STEP_STOPPED, 0}};
    size_t expected_lines = 0;
    for (const auto& c : cases) {
        auto client = make_client(64, 48, KOVA_ENCODE_MODE_MPEG4);
        kova_server_core_client_exchange_client_state(client->m_target, c.state);
        ASSERT_EQ(kova_server_core_proc_manager_create_transfer_buffer(client), 0);
        ASSERT_GE(kova_proc_manager_create_codec_context(client), 0);  // no data socket at all
        kova_server_core_proc_manager_encode_context_queue_push(client->m_encode_queue, picture(client));
        int resets = 0;
        EXPECT_EQ(kova_proc_manager_encode_step(client, &resets), c.result) << c.state;
        expected_lines += c.error_lines;
        EXPECT_EQ(log_count("kova_proc_manager_transfer_frame_buffer, ret: -1"), expected_lines) << c.state;
    }
}

TEST_F(pipeline_tests, an_encode_thread_that_cannot_open_stops_the_capture_too) {
    auto client = make_client(64, 48, 0x03);
    kova_server_core_proc_manager_start_encode_thread(client);
    EXPECT_TRUE(kova_test::wait_until([&] { return client->m_capture_stop.load() == 1; }, std::chrono::seconds(10)));
    kova_server_core_proc_manager_stop_encode_thread(client);
    EXPECT_EQ(client->m_encode_thread, nullptr);
    EXPECT_EQ(log_count("kova_proc_manager_create_codec_context, ret: -1"), 1u);
}

TEST_F(pipeline_tests, encode_thread_stops_while_waiting_for_a_picture) {
    auto client = make_client(64, 48, KOVA_ENCODE_MODE_MPEG4);
    kova_server_core_proc_manager_start_encode_thread(client);
    EXPECT_TRUE(kova_test::wait_until([&] { return client->m_codec_ready.load() == 1; }, std::chrono::seconds(10)));
    kova_server_core_proc_manager_stop_encode_thread(client);
    EXPECT_EQ(client->m_codec_ready.load(), 0);  // destroyed on the way out
    EXPECT_EQ(client->m_capture_stop.load(), 0);  // an asked-for stop is no failure
}

TEST_F(pipeline_tests, stopping_a_capture_thread_that_does_not_exist_logs_and_returns) {
    auto client = make_client(64, 48, KOVA_ENCODE_MODE_MPEG4);
    kova_server_core_proc_manager_stop_capture_thread(client);
    EXPECT_EQ(log_count("no capture thread found...on serial_number: VIDEO-TEST"), 1u);
}

TEST_F(pipeline_tests, frame_rates_outside_3_to_240_are_refused) {
    for (long rate : {0L, 2L, 241L, 65535L}) EXPECT_FALSE(kova_server_core_frame_rate_acceptable(rate, "test")) << rate;
    for (long rate : {3L, 60L, 240L}) EXPECT_TRUE(kova_server_core_frame_rate_acceptable(rate, "test")) << rate;
    EXPECT_EQ(log_count("frame_rate: 2 refused"), 1u);
}

}  // namespace
