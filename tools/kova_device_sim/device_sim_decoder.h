// The simulator's video decoder: a frame sink that decodes every frame-data
// packet with libavcodec's decoder for the frame's codec field, optionally
// writes the packets as an elementary stream and the last picture as a PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_sim_frames.h"
#include "device_sim_result.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

struct device_sim_decoder_options {
    bool decode = false;
    std::string snapshot_path;  // PNG of the last decoded picture; empty: none
    std::string dump_path;      // the raw packets, codec configuration first; empty: none
};

class device_sim_decoder : public device_sim_frame_sink {
public:
    explicit device_sim_decoder(const device_sim_decoder_options& options);
    ~device_sim_decoder() override;
    device_sim_decoder(const device_sim_decoder&) = delete;
    device_sim_decoder& operator=(const device_sim_decoder&) = delete;

    // Opens the dump file; false with `error` when it cannot be created.
    bool open(std::string* error);
    void on_codec_config(const uint8_t* data, size_t size) override;
    void on_frame(const device_sim_frame& frame) override;
    // After the run: drains the decoder, writes the snapshot, closes the dump
    // and fills the decode fields of `stats`. Returns problems as error lines.
    std::vector<std::string> finish(device_sim_stream_stats* stats);

private:
    bool open_decoder(uint16_t codec);
    void receive_frames();
    void watch_marker(const AVFrame* frame);

    device_sim_decoder_options m_options;
    std::vector<uint8_t> m_codec_config;
    FILE* m_dump = nullptr;
    bool m_dump_failed = false;
    AVCodecContext* m_decoder = nullptr;
    uint16_t m_decoder_codec = 0;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    AVFrame* m_last = nullptr;  // the last decoded picture
    uint64_t m_decoded = 0;
    uint64_t m_errors = 0;
    int m_marker_state = -1;  // -1 until the first picture
    std::vector<std::pair<double, int>> m_marker_changes;
    std::vector<std::string> m_problems;
};

// Writes a picture of 8-bit R, G, B rows as a PNG; false with `error`.
bool kova_device_sim_write_png(const std::string& path, const uint8_t* rgb, int width, int height, int stride,
                               std::string* error);
// Converts a decoded 4:2:0 picture to packed R, G, B; false for other formats.
bool kova_device_sim_picture_to_rgb(const AVFrame* frame, std::vector<uint8_t>* rgb);
