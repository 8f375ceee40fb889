// Encoder configuration: the encode modes and their libavcodec encoders, the
// settings of each mode, opening and destroying a client's encoder, encode
// contexts (one picture each), colour conversion and encoding one picture.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "display_capture_producer.h"
#include "kova_server_core_encoder_context.h"

struct __KOVA_CLIENT_CONTEXT;

// One bit per encoder, so that a set of modes is a mask.
enum __KOVA_ENCODE_MODE : uint32_t {
    KOVA_ENCODE_MODE_MPEG2 = 0x01,
    KOVA_ENCODE_MODE_MPEG4 = 0x02,
    KOVA_ENCODE_MODE_OPENH264 = 0x04,
    KOVA_ENCODE_MODE_X264 = 0x08,
    KOVA_ENCODE_MODE_QSV = 0x10,
    KOVA_ENCODE_MODE_NVENC = 0x20,
    KOVA_ENCODE_MODE_AMF = 0x40,
};

// The codec field of a frame-data message.
enum __KOVA_VIDEO_CODEC : uint16_t {
    KOVA_VIDEO_CODEC_NONE = 0,
    KOVA_VIDEO_CODEC_MPEG2 = 1,
    KOVA_VIDEO_CODEC_MPEG4 = 2,
    KOVA_VIDEO_CODEC_H264 = 3,
};

// Pixel formats of the encoders' input pictures (libavcodec's numbers).
enum : int32_t {
    KOVA_PIX_FMT_YUV420P = 0,
    KOVA_PIX_FMT_NV12 = 23,
};

// Slack at the end of every picture buffer.
constexpr uint32_t KOVA_ENCODE_BUFFER_SLACK = 65536;
// The largest frame-data message the pipeline sends: its packet and header
// fit the transfer buffer, an uncompressed picture of the largest display
// the capture takes (4 bytes a pixel) and the slack. The data port's write
// bound holds it, so that no frame a device is sent costs it the connection.
constexpr size_t KOVA_FRAME_MESSAGE_LIMIT = KOVA_FILEMAP_PIXEL_AREA_SIZE + KOVA_ENCODE_BUFFER_SLACK;

// The codec field for an encode mode; KOVA_VIDEO_CODEC_NONE for a value that is no mode.
uint16_t kova_proc_manager_video_codec(uint32_t mode);

// The libavcodec encoder of a mode, or null (unknown mode or encoder not built in).
const AVCodec* kova_server_core_proc_manager_get_encode_codec(uint32_t mode);
// Writes the mode's settings into an allocated, not yet opened context.
void kova_server_core_proc_manager_setup_encode_codec(int frame_rate, uint32_t mode, const AVCodec* codec,
                                                      AVCodecContext* codec_context, int width, int height);

// Opens the client's encoder for m_encode_mode, m_frame_rate and its display's
// aw x ah, under m_codec_lock: >= 0 success, negative failure (-1: no encoder or context).
int kova_proc_manager_create_codec_context(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
// Drains and frees the client's encoder, under m_codec_lock; m_codec_ready is 0 afterwards.
void kova_proc_manager_destroy_codec_context(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);

// True when the mode's encoder opens at 1024 x 768, 60 frames per second.
// Bounded by KOVA_ENCODE_PROBE_LIMIT: a probe that has not answered by then
// counts as unsupported (logged); its thread is left to finish on its own.
bool kova_server_core_proc_manager_check_encode_mode(uint32_t mode);
constexpr std::chrono::milliseconds KOVA_ENCODE_PROBE_LIMIT{3000};
// For tests: runs on the probe's thread before the encoder opens (null: none).
void kova_server_core_proc_manager_set_probe_hook(std::function<void(uint32_t mode)> hook);
// The mask of the modes 0x01..0x20 that pass the check (0x40 is never probed).
uint32_t kova_server_core_proc_manager_get_supported_encode_modes();

// A new picture for the client's current display and m_pix_fmt, or null (logged).
kova_encode_context_ptr kova_server_core_proc_manager_create_encode_context(
    const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
// Frees the picture buffer of the context (the context stays).
void kova_proc_manager_release_encode_context_frame_buffer(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                           __KOVA_ENCODE_CONTEXT* context);
// Frees the buffer and the context.
void kova_server_core_proc_manager_destroy_encode_context(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                          kova_encode_context_ptr context);

// Converts aw x ah BGRA pixels (stride aw x pixelbytes of the display the
// context was made for) into its planes by m_pix_fmt. 0, or -1 for a format without layout.
// The caller holds m_codec_lock.
int kova_proc_manager_convert_picture(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                      __KOVA_ENCODE_CONTEXT* context, const uint8_t* pixels);
// Converts only the rectangles (pixels of the picture, clipped to it) of
// `pixels` into the context's planes, which must already hold the rest of the
// picture. For 4:2:0 every rectangle is widened to even edges, so that the
// planes come out exactly as a whole conversion would make them. Displays of
// odd width or height, and rectangles covering most of the picture, are
// converted whole. 0, or -1 as kova_proc_manager_convert_picture.
int kova_proc_manager_convert_picture_rects(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                            __KOVA_ENCODE_CONTEXT* context, const uint8_t* pixels,
                                            const std::vector<kova_pixel_rect>& rects);

// Encodes one picture: >= 0 when m_packet holds a non-empty packet, else a
// negative code (AVERROR(EAGAIN): the encoder holds the picture back; -1 for
// a picture whose size or layout does not fit the open encoder). While
// m_key_frame_wanted is set the picture is asked for as a key frame.
int kova_proc_manager_encode(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, __KOVA_ENCODE_CONTEXT* context);

// libavcodec's AVERROR(EAGAIN), for callers without libavcodec headers.
int kova_proc_manager_eagain();
