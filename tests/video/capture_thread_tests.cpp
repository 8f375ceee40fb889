// The capture and encode threads end to end inside the core: the producer on
// the virtual display backend, real encoders, a loopback data socket whose
// device end decodes with the device simulator's decoder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio.hpp>

#include "device_sim_decoder.h"
#include "display_capture_producer.h"
#include "kova_server_core_capture.h"
#include "kova_server_core_encoder.h"
#include "kova_server_core_proc_manager.h"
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
    device_end(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, const std::string& snapshot)
        : m_client(client), m_acceptor(m_io), m_peer(m_io), m_decoder(decoder_options(snapshot)) {
        m_acceptor.open(tcp::v4());
        m_acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        m_acceptor.listen();
        client->m_target.m_client_socket.m_data_socket = std::make_unique<KOVA_SOCKET>(m_io);
        EXPECT_EQ(kova_server_core_socket_connect(*client->m_target.m_client_socket.m_data_socket, "127.0.0.1",
                                                  m_acceptor.local_endpoint().port()),
                  0);
        m_acceptor.accept(m_peer);
        m_reader = std::thread([this] { read_frames(); });
    }
    ~device_end() {
        close();
        m_client->m_target.m_client_socket.m_data_socket.reset();
    }
    // Closes the device's end, as an app that goes away.
    void close() {
        boost::system::error_code ignored;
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
        m_producer = std::make_shared<display_capture_producer>(*m_platform);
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
    kova_server_core_proc_manager_stop_capture_thread(client);  // joins the ended thread
    EXPECT_EQ(client->m_capture_thread, nullptr);
    EXPECT_EQ(client->m_codec_ready.load(), 0);
}

}  // namespace
