// Per-client video records held inside the client context: the encoder's
// libavcodec handles (owned, freed with the client), one picture waiting for
// the encoder (an encode context), and the short queue between the capture
// and the encode thread. No libavcodec header is needed to hold them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "kova_server_core_device_protocol.h"

struct AVCodec;
struct AVCodecContext;
struct AVPacket;

// Frees an encoder context (avcodec_free_context).
struct kova_codec_context_deleter {
    void operator()(AVCodecContext* context) const;
};
// Frees a packet (av_packet_free).
struct kova_packet_deleter {
    void operator()(AVPacket* packet) const;
};
using kova_codec_context_ptr = std::unique_ptr<AVCodecContext, kova_codec_context_deleter>;
using kova_packet_ptr = std::unique_ptr<AVPacket, kova_packet_deleter>;

// One encoder picture. Only the layout of the pixel format it was made for is
// set: planar 4:2:0 (three planes) or NV12 (Y and interleaved UV).
struct __KOVA_ENCODE_CONTEXT {
    __KOVA_DISPLAY_INFO display_info = {};  // the client's display when made; stale once its size differs

    uint8_t* planar_buffer = nullptr;
    uint32_t planar_buffer_size = 0;
    uint8_t* planar_planes[3] = {};
    int32_t planar_linesizes[3] = {};
    uint32_t planar_sizes[3] = {};

    // Which frame of the capture's buffer the planes hold (0: none known):
    // the next conversion needs only what changed since.
    uint64_t frame_sequence = 0;
    // For the pipeline's timing figures: when the stream took the frame (0 for
    // a repeat of an earlier picture) and when the conversion ended (monotonic ns).
    uint64_t frame_time_ns = 0;
    uint64_t converted_ns = 0;

    uint8_t* nv12_buffer = nullptr;
    uint32_t nv12_buffer_size = 0;
    uint8_t* nv12_planes[2] = {};
    int32_t nv12_linesizes[2] = {};
    uint32_t nv12_sizes[2] = {};

    __KOVA_ENCODE_CONTEXT() = default;
    __KOVA_ENCODE_CONTEXT(const __KOVA_ENCODE_CONTEXT&) = delete;
    __KOVA_ENCODE_CONTEXT& operator=(const __KOVA_ENCODE_CONTEXT&) = delete;
    ~__KOVA_ENCODE_CONTEXT();  // frees whichever buffer is set
};
using kova_encode_context_ptr = std::unique_ptr<__KOVA_ENCODE_CONTEXT>;

// Pictures waiting for the encoder, oldest at the front.
struct __KOVA_ENCODE_CONTEXT_QUEUE {
    std::atomic<uint8_t> m_stop{0};
    std::deque<kova_encode_context_ptr> m_queue;
    std::mutex m_lock;
    std::condition_variable m_condition;
};
