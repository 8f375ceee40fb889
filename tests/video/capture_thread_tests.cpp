// The capture and encode threads end to end inside the core: the producer on
// the virtual display backend, real encoders, a loopback data socket whose
// device end decodes with the device simulator's decoder.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio.hpp>

#include "device_sim_decoder.h"
#include "display_capture_producer.h"
#include "kova_server_core_capture.h"
#include "kova_server_core_client.h"
#include "kova_server_core_encoder.h"
#include "kova_server_core_proc_display.h"
#include "kova_virtual_platform.h"
#include "video_test_support.h"

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// The device end of a client's data socket: reads frame-data messages on a
// thread of its own and decodes them.
class device_end {
public:
    // small_buffers: both ends keep only a few KiB in flight, so a device that
    // stops reading stops the sender soon.
    device_end(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, const std::string& snapshot,
               bool small_buffers = false)
        : m_client(client), m_acceptor(m_io), m_peer(m_io), m_decoder(decoder_options(snapshot)) {
        m_acceptor.open(tcp::v4());
        if (small_buffers) m_acceptor.set_option(tcp::socket::receive_buffer_size(4096));
        m_acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        m_acceptor.listen();
        client->m_target.m_client_socket.m_data_socket = std::make_unique<KOVA_SOCKET>(m_io);
        EXPECT_EQ(kova_server_core_socket_connect(*client->m_target.m_client_socket.m_data_socket, "127.0.0.1",
                                                  m_acceptor.local_endpoint().port()),
                  0);
        if (small_buffers)
            client->m_target.m_client_socket.m_data_socket->m_tcp_socket.set_option(
                tcp::socket::send_buffer_size(4096));
        m_acceptor.accept(m_peer);
        m_reader = std::thread([this] { read_frames(); });
    }
    ~device_end() {
        close();
        m_client->m_target.m_client_socket.m_data_socket.reset();
    }
    // Stops reading, as an app that hangs; the bytes stay in the socket.
    void pause() { m_paused = true; }
    // Reads again, as an app that was only busy.
    void resume() { m_paused = false; }
    // Closes the device's end, as an app that goes away.
    void close() {
        boost::system::error_code ignored;
        m_paused = false;
        m_peer.shutdown(tcp::socket::shutdown_both, ignored);
        if (m_reader.joinable()) m_reader.join();
        m_peer.close(ignored);
    }
    uint64_t frames() const { return m_frames; }
    uint16_t codec() const { return m_codec; }
    uint32_t last_seqnum() const { return m_last_seqnum; }
    bool wait_frames(uint64_t count) {
        return kova_test::wait_until([&] { return m_frames >= count; }, 20s);
    }
    std::vector<std::string> finish(device_sim_stream_stats* stats) {
        close();
        return m_decoder.finish(stats);
    }

private:
    static device_sim_decoder_options decoder_options(const std::string& snapshot) {
        device_sim_decoder_options options;
        options.decode = true;
        options.snapshot_path = snapshot;
        return options;
    }
    void read_frames() {
        for (;;) {
            while (m_paused) std::this_thread::sleep_for(5ms);
            __KOVA_MESSAGE_HEADER header;
            __KOVA_FRAME_DATA record;
            boost::system::error_code error;
            boost::asio::read(m_peer, boost::asio::buffer(&header, sizeof header), error);
            if (!error) boost::asio::read(m_peer, boost::asio::buffer(&record, sizeof record), error);
            if (error) return;
            const uint32_t size = record.packet_size;
            std::vector<uint8_t> packet(size);
            boost::asio::read(m_peer, boost::asio::buffer(packet), error);
            if (error) return;
            device_sim_frame frame;
            frame.seqnum = header.message_seqnum;
            frame.codec = record.codec;
            frame.packet_count = record.packet_count;
            frame.packet = packet.data();
            frame.packet_size = size;
            m_decoder.on_frame(frame);
            m_codec = frame.codec;
            m_last_seqnum = frame.seqnum;
            ++m_frames;
        }
    }

    std::shared_ptr<__KOVA_CLIENT_CONTEXT> m_client;
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    tcp::socket m_peer;
    device_sim_decoder m_decoder;
    std::thread m_reader;
    std::atomic<bool> m_paused{false};
    std::atomic<uint64_t> m_frames{0};
    std::atomic<uint16_t> m_codec{0};
    std::atomic<uint32_t> m_last_seqnum{0};
};

class capture_thread_tests : public kova_video_test::video_fixture {
protected:
    void SetUp() override {
        video_fixture::SetUp();
        m_platform = std::make_unique<kova_virtual_platform>(std::to_string(kWidth) + "x" + std::to_string(kHeight));
        m_platform->set_motion(false);  // a still picture, so the last decoded one is comparable
        ASSERT_EQ(kova_server_core_proc_manager_init(), 0);
        m_producer = std::make_shared<display_capture_producer>(*m_platform, kova_producer_role::core);
        std::atomic_store(&g_context.m_proc_manager->m_producer, m_producer);
    }
    void TearDown() override {
        if (g_context.m_proc_manager) std::atomic_store(&g_context.m_proc_manager->m_producer, {});
        kova_server_core_proc_manager_cleanup();
        m_producer.reset();
        m_platform.reset();
        video_fixture::TearDown();
    }
    std::shared_ptr<__KOVA_CLIENT_CONTEXT> streaming_client(uint32_t mode) {
        auto client = kova_video_test::make_client(kWidth, kHeight, mode);
        const std::u16string name = u"display_1";
        EXPECT_TRUE(m_producer->get_display_info(name, &client->m_display_info));
        std::copy(name.begin(), name.end(), client->m_display_name);
        client->m_target.m_client_state = KOVA_CLIENT_STATE_CONNECT_COMPLETE;
        return client;
    }
    // The virtual display's own image as R, G, B.
    std::vector<uint8_t> display_rgb() {
        kova_display_image image;
        EXPECT_EQ(m_platform->create_display_image(1, &image), KOVA_PLATFORM_OK);
        std::vector<uint8_t> bgra;
        for (size_t row = 0; row < image.height; ++row) {
            const uint8_t* start = image.data.data() + row * image.bytes_per_row;
            bgra.insert(bgra.end(), start, start + image.width * 4);
        }
        return kova_video_test::rgb_of_bgra(bgra);
    }

    std::unique_ptr<kova_virtual_platform> m_platform;
    std::shared_ptr<display_capture_producer> m_producer;
};

class streaming_modes : public capture_thread_tests, public ::testing::WithParamInterface<std::pair<uint32_t, uint16_t>> {};

TEST_P(streaming_modes, device_decodes_the_display_without_errors) {
    const auto [mode, codec] = GetParam();
    auto client = streaming_client(mode);
    device_end device(client, m_dir.file("snapshot.png"));
    kova_server_core_proc_manager_start_capture_thread(client);
    ASSERT_TRUE(device.wait_frames(12)) << device.frames() << " frames";
    kova_server_core_proc_manager_stop_capture_thread(client);
    EXPECT_EQ(client->m_capture_thread, nullptr);
    EXPECT_EQ(client->m_codec_ready.load(), 0);  // the encode thread destroyed it on its way out

    device_sim_stream_stats stats;
    const std::vector<std::string> problems = device.finish(&stats);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(device.codec(), codec);
    EXPECT_EQ(stats.decode_errors, 0u);
    EXPECT_EQ(stats.width, kWidth);
    EXPECT_EQ(stats.height, kHeight);
    std::vector<uint8_t> snapshot;
    int width = 0, height = 0;
    ASSERT_TRUE(kova_video_test::read_png_rgb(m_dir.file("snapshot.png"), &snapshot, &width, &height));
    EXPECT_GE(kova_video_test::psnr(snapshot, display_rgb()), 30.0);
    EXPECT_EQ(log_count("thread stop signalled"), 1u);     // the capture thread
    EXPECT_EQ(log_count("no encode_context, escape"), 1u);  // the encode thread, through the stopped queue
}

INSTANTIATE_TEST_SUITE_P(open_modes, streaming_modes,
                         ::testing::Values(std::make_pair(uint32_t{KOVA_ENCODE_MODE_MPEG2}, uint16_t{1}),
                                           std::make_pair(uint32_t{KOVA_ENCODE_MODE_MPEG4}, uint16_t{2}),
                                           std::make_pair(uint32_t{KOVA_ENCODE_MODE_X264}, uint16_t{3})));

TEST_F(capture_thread_tests, static_screen_repeats_the_last_image) {
    auto client = streaming_client(KOVA_ENCODE_MODE_X264);
    device_end device(client, "");
    kova_server_core_proc_manager_start_capture_thread(client);
    // The first ten buffers are whole images; then nothing changes and the repeat rule encodes.
    EXPECT_TRUE(kova_test::wait_until(
        [&] { return log_count("repeat_count:  1 process encode to update last image") >= 2; }, 20s));
    kova_server_core_proc_manager_stop_capture_thread(client);
}

// Nothing wakes the capture thread on a still desktop but the repeats: every
// tick without a new image is one the repeat rule encodes.
TEST_F(capture_thread_tests, a_still_desktop_wakes_the_capture_thread_only_for_repeats) {
    auto client = streaming_client(KOVA_ENCODE_MODE_MPEG4);
    device_end device(client, "");
    kova_server_core_proc_manager_start_capture_thread(client);
    EXPECT_TRUE(kova_test::wait_until(
        [&] { return log_count("repeat_count:  1 process encode to update last image") >= 3; }, 20s));
    kova_server_core_proc_manager_stop_capture_thread(client);
    EXPECT_EQ(log_count("ec: 0x00000065"), log_count("repeat_count:  1 process encode to update last image"));
    EXPECT_EQ(log_count("repeat_count:  2"), 0u);
}

// A change on the still desktop wakes the thread at once: one new picture.
TEST_F(capture_thread_tests, a_change_on_a_still_desktop_makes_one_new_picture) {
    auto client = streaming_client(KOVA_ENCODE_MODE_MPEG4);
    device_end device(client, "");
    kova_server_core_proc_manager_start_capture_thread(client);
    ASSERT_TRUE(kova_test::wait_until(
        [&] { return log_count("repeat_count:  1 process encode to update last image") >= 2; }, 20s));
    const size_t fresh_before = log_count("ec: 0x00000000");
    ASSERT_EQ(m_platform->paint_rect(1, {10, 10, 20, 20}, 0xFF00FF00), KOVA_PLATFORM_OK);
    EXPECT_TRUE(kova_test::wait_until([&] { return log_count("ec: 0x00000000") > fresh_before; }, 10s));
    EXPECT_TRUE(kova_test::wait_until(
        [&] { return log_count("repeat_count:  1 process encode to update last image") >= 4; }, 20s));
    kova_server_core_proc_manager_stop_capture_thread(client);
    EXPECT_EQ(log_count("ec: 0x00000000"), fresh_before + 1);
}

TEST_F(capture_thread_tests, a_restarted_capture_resumes_the_sequence) {
    auto client = streaming_client(KOVA_ENCODE_MODE_MPEG4);
    device_end device(client, "");
    kova_server_core_proc_manager_start_capture_thread(client);
    ASSERT_TRUE(device.wait_frames(3));
    kova_server_core_proc_manager_stop_capture_thread(client);
    const uint64_t before = device.frames();
    const uint32_t last = device.last_seqnum();
    kova_server_core_proc_manager_start_capture_thread(client);
    ASSERT_TRUE(device.wait_frames(before + 3));
    kova_server_core_proc_manager_stop_capture_thread(client);
    EXPECT_GT(device.last_seqnum(), last);
}

TEST_F(capture_thread_tests, waits_while_the_client_is_not_fully_connected) {
    auto client = streaming_client(KOVA_ENCODE_MODE_MPEG4);
    client->m_target.m_client_state = KOVA_CLIENT_STATE_CONNECTED;
    device_end device(client, "");
    kova_server_core_proc_manager_start_capture_thread(client);
    EXPECT_TRUE(kova_test::wait_until([&] { return log_count("client_state: 3, wait and proceed again") >= 1; }, 10s));
    EXPECT_EQ(device.frames(), 0u);
    {
        std::lock_guard<std::mutex> guard(client->m_target.m_target_lock);
        client->m_target.m_client_state = KOVA_CLIENT_STATE_CONNECT_COMPLETE;
    }
    EXPECT_TRUE(device.wait_frames(3));
    kova_server_core_proc_manager_stop_capture_thread(client);
}

// The device goes away: the send fails, the encode thread ends and takes the
// capture thread with it instead of leaving it idle without an encoder.
TEST_F(capture_thread_tests, failed_send_ends_both_threads) {
    auto client = streaming_client(KOVA_ENCODE_MODE_MPEG4);
    device_end device(client, "");
    kova_server_core_proc_manager_start_capture_thread(client);
    ASSERT_TRUE(device.wait_frames(2));
    device.close();
    EXPECT_TRUE(kova_test::wait_until([&] { return log_count("encode thread failed, capture thread stops") == 1; }, 20s));
    EXPECT_TRUE(kova_test::wait_until([&] { return log_count("thread stop signalled") >= 1; }, 20s));
    // Said as what happened, with the device's serial number: no waiting for the limit took place.
    EXPECT_EQ(log_count("not sent to serial_number: VIDEO-TEST: the data connection failed"), 1u);
    EXPECT_EQ(log_count("within 3000 ms"), 0u);
    kova_server_core_proc_manager_stop_capture_thread(client);  // joins the ended thread
    EXPECT_EQ(client->m_capture_thread, nullptr);
    EXPECT_EQ(client->m_codec_ready.load(), 0);
}

// The data socket's sending side has no room left: the device stopped taking bytes.
bool send_side_full(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
    pollfd writable{client->m_target.m_client_socket.m_data_socket->m_tcp_socket.native_handle(), POLLOUT, 0};
    return poll(&writable, 1, 0) == 0;
}

// A device that stops reading its data port must not hold the encoder: the
// start-display of any device reopens it on the thread that serves them all.
// The stuck frame is given up at its bound with one warning, and a stop
// still ends both threads at once.
TEST_F(capture_thread_tests, a_device_that_stops_reading_holds_neither_the_encoder_nor_the_threads) {
    m_platform->set_motion(true);
    auto client = streaming_client(KOVA_ENCODE_MODE_X264);
    device_end device(client, "", true);
    kova_server_core_proc_manager_start_capture_thread(client);
    ASSERT_TRUE(device.wait_frames(2));
    device.pause();
    ASSERT_TRUE(kova_test::wait_until([&] { return send_side_full(client); }, 20s));

    auto reopened = std::async(std::launch::async, [&] { return kova_proc_manager_create_codec_context(client); });
    const bool in_time = reopened.wait_for(1s) == std::future_status::ready;
    if (!in_time) device.close();  // frees the send so the test can end
    EXPECT_TRUE(in_time) << "reopening the encoder waited for the stuck send";
    EXPECT_GE(reopened.get(), 0);

    const auto start = std::chrono::steady_clock::now();
    kova_server_core_proc_manager_stop_capture_thread(client);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the stop waited for the device";
    EXPECT_EQ(client->m_capture_thread, nullptr);
    EXPECT_EQ(log_count("encode thread did not end"), 0u);
}

// A tablet whose app is busy for five seconds keeps its stream: nothing ends
// while it does not read, the same connection carries frames again once it
// reads, and they decode.
TEST_F(capture_thread_tests, a_device_that_stops_reading_for_five_seconds_keeps_its_stream) {
    m_platform->set_motion(true);
    auto client = streaming_client(KOVA_ENCODE_MODE_X264);
    device_end device(client, "", true);
    kova_server_core_proc_manager_start_capture_thread(client);
    ASSERT_TRUE(device.wait_frames(2));
    device.pause();
    ASSERT_TRUE(kova_test::wait_until([&] { return send_side_full(client); }, 20s));
    std::this_thread::sleep_for(5s);  // the stall the device makes, not a wait for the server
    const uint64_t before = device.frames();
    device.resume();
    // More than the socket buffers held during the stall: the stream goes on.
    EXPECT_TRUE(device.wait_frames(before + 40)) << device.frames() - before << " frames after the stall";
    EXPECT_TRUE(client->m_target.m_client_socket.m_data_socket->is_open());
    EXPECT_EQ(log_count("encode thread failed, capture thread stops"), 0u);
    EXPECT_EQ(log_count("write failed after"), 0u) << "no frame was cut";
    EXPECT_LE(log_count("frames are dropped until the device reads again"), 1u) << "one warning per stall";
    kova_server_core_proc_manager_stop_capture_thread(client);

    device_sim_stream_stats stats;
    const std::vector<std::string> problems = device.finish(&stats);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(stats.decode_errors, 0u);
    EXPECT_GT(stats.decoded.value_or(0), before);
}

// Timing values steer the encode thread's pause between frames. An absurd one
// is held to a second, and a stop ends the pause at once: stop-display runs on
// the thread that serves every device.
TEST_F(capture_thread_tests, a_long_device_time_is_clamped_and_never_delays_a_stop) {
    auto client = streaming_client(KOVA_ENCODE_MODE_MPEG4);
    device_end device(client, "");
    __KOVA_TIMING_INFO timing = {1, 2, 8000, 8000};
    __KOVA_MESSAGE_HEADER header = {};
    header.message_ver = KOVA_MESSAGE_VERSION;
    header.message_id = KOVA_MESSAGE_ID_TIMING_INFO;
    header.message_type = KOVA_MESSAGE_TYPE_NOTIFICATION;
    header.message_length = sizeof(timing);
    kova_server_core_client_process_notification_message(header, reinterpret_cast<uint8_t*>(&timing), client,
                                                         KOVA_CLIENT_TARGET_TYPE_USB);
    EXPECT_EQ(client->m_spt, 1000u);
    EXPECT_EQ(client->m_dpt, 1000u);
    EXPECT_EQ(log_count("spt: 8000 ms from the device, using 1000 ms"), 1u);

    // The encode thread pauses after every frame now; a stop must not wait for
    // the pause. Best of three, so that one scheduling hiccup of a loaded
    // machine does not decide.
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 3; ++round) {
        const uint64_t before = device.frames();
        kova_server_core_proc_manager_start_capture_thread(client);
        ASSERT_TRUE(device.wait_frames(before + 1));
        const auto start = std::chrono::steady_clock::now();
        kova_server_core_proc_manager_stop_capture_thread(client);
        fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LE(fastest, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count() << " ms";
    EXPECT_EQ(log_count("encode thread did not end within 5 s"), 0u);
}

}  // namespace
