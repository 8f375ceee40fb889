/*
 * Sets up the libavcodec encoders of each encode mode, opens and frees a client's encoder, probes
 * at start-up which modes open, and turns BGRA screen pixels into encoded packets. Opening the
 * encoder records its input pixel format in m_pix_fmt. An encode context made afterwards allocates
 * planes only for that format and copies the display size it was made for. Conversion fills those
 * planes, whole or by rectangles, and encoding points a frame at them and sends it. Encoding
 * refuses a context whose size or format does not match the open encoder, so the encoder must be
 * opened before its contexts are made.
 */
#include "kova_server_core_encoder.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}
#include <libyuv/convert_from_argb.h>

#include "kova_logger.h"
#include "server_header.h"

// The format chosen by a mode's setup is stored as an int in m_pix_fmt and compared with the KOVA
// constants, so the two numberings must be equal.
static_assert(int(AV_PIX_FMT_YUV420P) == KOVA_PIX_FMT_YUV420P && int(AV_PIX_FMT_NV12) == KOVA_PIX_FMT_NV12,
              "pixel format numbers travel in m_pix_fmt");

int kova_proc_manager_eagain() { return AVERROR(EAGAIN); }

// Each of the five H.264 modes gives the same codec value, so the receiving side sees which codec
// was used but not which encoder made it.
uint16_t kova_proc_manager_video_codec(uint32_t mode) {
    switch (mode) {
    case KOVA_ENCODE_MODE_MPEG2: return KOVA_VIDEO_CODEC_MPEG2;
    case KOVA_ENCODE_MODE_MPEG4: return KOVA_VIDEO_CODEC_MPEG4;
    case KOVA_ENCODE_MODE_OPENH264:
    case KOVA_ENCODE_MODE_X264:
    case KOVA_ENCODE_MODE_QSV:
    case KOVA_ENCODE_MODE_NVENC:
    case KOVA_ENCODE_MODE_AMF: return KOVA_VIDEO_CODEC_H264;
    default: return KOVA_VIDEO_CODEC_NONE;
    }
}

// Null comes back both for an unknown mode (logged) and for a named encoder that this libavcodec
// build does not have (not logged here). AMF is mapped here even though the start-up probe never
// tries it.
const AVCodec* kova_server_core_proc_manager_get_encode_codec(uint32_t mode) {
    switch (mode) {
    case KOVA_ENCODE_MODE_MPEG2: return avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    case KOVA_ENCODE_MODE_MPEG4: return avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    case KOVA_ENCODE_MODE_OPENH264: return avcodec_find_encoder_by_name("libopenh264");
    case KOVA_ENCODE_MODE_X264: return avcodec_find_encoder_by_name("libx264");
    case KOVA_ENCODE_MODE_QSV: return avcodec_find_encoder_by_name("h264_qsv");
    case KOVA_ENCODE_MODE_NVENC: return avcodec_find_encoder_by_name("h264_nvenc");
    case KOVA_ENCODE_MODE_AMF: return avcodec_find_encoder_by_name("h264_amf");
    default:
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "encode_mode : %d, unknown", static_cast<int>(mode));
        return nullptr;
    }
}

namespace {

// Private options go by name; an encoder that does not know one ignores it.
void set_private(AVCodecContext* context, const char* name, const char* value) {
    if (context->priv_data) av_opt_set(context->priv_data, name, value, 0);
}
void set_private(AVCodecContext* context, const char* name, int64_t value) {
    if (context->priv_data) av_opt_set_int(context->priv_data, name, value, 0);
}

// A fixed quantiser: with AV_CODEC_FLAG_QSCALE set and qmin equal to qmax at 2. set_private drops
// the result of av_opt_set, so preset, profile or tune have no effect where the encoder has no
// such option.
void setup_mpeg2(AVCodecContext* context) {
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->qmin = 2;
    context->qmax = 2;
    set_private(context, "preset", "veryfast");
    set_private(context, "profile", "main");
    set_private(context, "tune", "zerolatency");
    context->thread_count = 2;
}

// The rates are 10 x 1024 x 1024 (10485760) and 100 x 1024 x 1024 (104857600) bits per second, and
// the quantiser stays between 4 and 16.
void setup_mpeg4(AVCodecContext* context) {
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->bit_rate = 10485760;
    context->rc_max_rate = 104857600;
    context->qmin = 4;
    context->qmax = 16;
    context->profile = 0;
    context->thread_count = 2;
}

// Minimum, maximum and target rate are all 20 Mb/s, which asks for a constant rate.
void setup_openh264(AVCodecContext* context) {
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->bit_rate = 20000000;
    context->rc_max_rate = 20000000;
    context->rc_min_rate = 20000000;
    set_private(context, "profile", "main");
    set_private(context, "loopfilter", "0");
    context->thread_count = 1;
}

// x264 takes NV12 input, so contexts for this mode lay out a Y plane and one interleaved UV plane.
void setup_x264(AVCodecContext* context) {
    context->pix_fmt = AV_PIX_FMT_NV12;
    set_private(context, "crf", int64_t{23});
    set_private(context, "preset", "ultrafast");
    set_private(context, "profile", "main");
    set_private(context, "tune", "zerolatency");
    context->thread_count = 1;
}

// look_ahead 0 and async_depth 0 ask the encoder not to hold pictures back for analysis or
// queueing.
void setup_qsv(AVCodecContext* context) {
    context->pix_fmt = AV_PIX_FMT_NV12;
    context->global_quality = 23;
    set_private(context, "preset", "veryfast");
    set_private(context, "profile", "main");
    set_private(context, "look_ahead", int64_t{0});
    set_private(context, "async_depth", int64_t{0});
    context->thread_count = 1;
}

// Constant QP 23 in place of a bit rate.
void setup_nvenc(AVCodecContext* context) {
    context->pix_fmt = AV_PIX_FMT_NV12;
    set_private(context, "rc", "constqp");
    set_private(context, "qp", int64_t{23});
    set_private(context, "preset", "ll");
    set_private(context, "profile", "main");
    set_private(context, "zerolatency", int64_t{1});
    context->thread_count = 1;
}

// Only the input format and thread count are set; every other setting stays at the encoder's
// default.
void setup_amf(AVCodecContext* context) {
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->thread_count = 1;
}

}  // namespace

// Settings shared by all modes are written first, then the mode's own. With frame_rate 60 the time
// base is 1/60 and gop_size is 300 frames. The pts of encode goes up by one each picture, so a pts
// unit is one frame interval. An unknown mode leaves pix_fmt unset, but create_codec_context stops
// on the null encoder before it gets here.
void kova_server_core_proc_manager_setup_encode_codec(int frame_rate, uint32_t mode, const AVCodec*,
                                                      AVCodecContext* codec_context, int width, int height) {
    codec_context->width = width;
    codec_context->height = height;
    codec_context->time_base = AVRational{1, frame_rate};
    codec_context->framerate = AVRational{frame_rate, 1};
    codec_context->gop_size = 5 * frame_rate;  // one key frame every five seconds
    codec_context->max_b_frames = 0;
    switch (mode) {
    case KOVA_ENCODE_MODE_MPEG2: return setup_mpeg2(codec_context);
    case KOVA_ENCODE_MODE_MPEG4: return setup_mpeg4(codec_context);
    case KOVA_ENCODE_MODE_OPENH264: return setup_openh264(codec_context);
    case KOVA_ENCODE_MODE_X264: return setup_x264(codec_context);
    case KOVA_ENCODE_MODE_QSV: return setup_qsv(codec_context);
    case KOVA_ENCODE_MODE_NVENC: return setup_nvenc(codec_context);
    case KOVA_ENCODE_MODE_AMF: return setup_amf(codec_context);
    default:
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "encode_mode : %d, not supported",
                 static_cast<int>(mode));
    }
}

namespace {

// Caller holds m_codec_lock and m_encoder_use_lock.
void drain_and_free_locked(__KOVA_CLIENT_CONTEXT& client) {
    if (client.m_codec_context) {
        avcodec_send_frame(client.m_codec_context.get(), nullptr);  // end of stream
        client.m_codec_context.reset();
        client.m_packet.reset();
    }
    client.m_codec_ready = 0;
}

}  // namespace

// Both locks are taken in the same order here and in destroy, so the two cannot deadlock each
// other.
int kova_proc_manager_create_codec_context(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
    std::lock_guard<std::mutex> codec_guard(client->m_codec_lock);
    std::lock_guard<std::mutex> use_guard(client->m_encoder_use_lock);
    const uint32_t mode = client->m_encode_mode;
    // An encoder left from an earlier open (failed or still running) is freed
    // first: keeping it would leak it.
    drain_and_free_locked(*client);
    client->m_codec = kova_server_core_proc_manager_get_encode_codec(mode);
    if (!client->m_codec) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "encode_mode: 0x%08x, codec not found", mode);
        return -1;
    }
    client->m_codec_context.reset(avcodec_alloc_context3(client->m_codec));
    if (!client->m_codec_context) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "encode_mode: 0x%08x, alloc context error", mode);
        return -1;
    }
    kova_server_core_proc_manager_setup_encode_codec(client->m_frame_rate, mode, client->m_codec,
                                                     client->m_codec_context.get(), client->m_display_info.aw,
                                                     client->m_display_info.ah);
    // m_pix_fmt is stored before the open, so it holds the mode's format even when the open below
    // fails.
    client->m_pix_fmt = client->m_codec_context->pix_fmt;
    const int ret = avcodec_open2(client->m_codec_context.get(), client->m_codec, nullptr);
    if (ret < 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "encode_mode: 0x%08x, open error, ret: %d", mode,
                 ret);
        return ret;
    }
    // On this failure the context is freed here; m_codec_ready is still 0 from the drain above.
    client->m_packet.reset(av_packet_alloc());
    if (!client->m_packet) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "encode_mode: 0x%08x, packet alloc error", mode);
        client->m_codec_context.reset();
        return -1;
    }
    // A new encoder starts again from pts 0.
    client->m_frame_count = 0;
    client->m_codec_ready = 1;
    return ret;
}

void kova_proc_manager_destroy_codec_context(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
    std::lock_guard<std::mutex> codec_guard(client->m_codec_lock);
    std::lock_guard<std::mutex> use_guard(client->m_encoder_use_lock);
    drain_and_free_locked(*client);
}

namespace {

// The hook is copied under this lock and called outside it, so a test can replace it while a probe
// thread runs.
std::mutex g_probe_hook_lock;
std::function<void(uint32_t)> g_probe_hook;

// Opens the encoder once, as a client would; the result of avcodec_open2.
int open_probe(uint32_t mode, const AVCodec* codec) {
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard<std::mutex> lock(g_probe_hook_lock);
        hook = g_probe_hook;
    }
    if (hook) hook(mode);
    // The probe owns its context and frees it when open_probe returns, also when the waiting
    // caller gave up long before.
    kova_codec_context_ptr context(avcodec_alloc_context3(codec));
    if (!context) return AVERROR(ENOMEM);
    // Always probed at 1024 x 768 and 60 frames per second, not at any client's display.
    kova_server_core_proc_manager_setup_encode_codec(60, mode, codec, context.get(), 1024, 768);
    return avcodec_open2(context.get(), codec, nullptr);
}

}  // namespace

void kova_server_core_proc_manager_set_probe_hook(std::function<void(uint32_t mode)> hook) {
    std::lock_guard<std::mutex> lock(g_probe_hook_lock);
    g_probe_hook = std::move(hook);
}

bool kova_server_core_proc_manager_check_encode_mode(uint32_t mode) {
    const AVCodec* codec = kova_server_core_proc_manager_get_encode_codec(mode);
    if (!codec) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "encode_mode: 0x%08x codec not found", mode);
        return false;
    }
    // A hardware encoder may hang in its driver: start-up waits for no probe
    // longer than the limit. The probe's thread owns what it opens and is
    // left to end on its own (a new thread: the probes run once, at start).
    auto result = std::make_shared<std::promise<int>>();
    // The promise is held through a shared_ptr that the thread also owns, so set_value stays valid
    // after this function has returned on a timeout.
    std::future<int> answer = result->get_future();
    std::thread([mode, codec, result] { result->set_value(open_probe(mode, codec)); }).detach();
    // With a limit of 3000 ms, an open still running after three seconds counts as unsupported and
    // its later result is never read.
    if (answer.wait_for(KOVA_ENCODE_PROBE_LIMIT) != std::future_status::ready) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "encode_mode: 0x%08x, probe gave up after %lld ms: the encoder did not open, not offered", mode,
                 static_cast<long long>(KOVA_ENCODE_PROBE_LIMIT.count()));
        return false;
    }
    // get is reached only on a ready answer, so it does not block.
    const int ret = answer.get();
    if (ret < 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "encode_mode: 0x%08x, codec not supported, ret: 0x%x",
                 mode, static_cast<unsigned>(ret));
        return false;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "encode_mode: 0x%08x, supported", mode);
    return true;
}

// The six modes are probed one after another, so a start-up with every probe timing out waits 6 x
// 3000 ms, 18 seconds. The result is a mask, e.g. MPEG2 and X264 passing gives 0x09.
uint32_t kova_server_core_proc_manager_get_supported_encode_modes() {
    uint32_t supported = 0;
    for (uint32_t mode : {KOVA_ENCODE_MODE_MPEG2, KOVA_ENCODE_MODE_MPEG4, KOVA_ENCODE_MODE_OPENH264,
                          KOVA_ENCODE_MODE_X264, KOVA_ENCODE_MODE_QSV, KOVA_ENCODE_MODE_NVENC})
        if (kova_server_core_proc_manager_check_encode_mode(mode)) supported |= mode;
    return supported;
}

namespace {

// I420 layout in one allocation: Y, then U, then V, each row packed with no padding. For 1920 x
// 1080: Y is 2073600 bytes, U and V are 518400 each, and 65536 slack bytes bring the buffer to
// 3175936. Chroma sizes use truncating halves.
bool layout_planar(__KOVA_ENCODE_CONTEXT& context, uint32_t w, uint32_t h) {
    context.planar_sizes[0] = w * h;
    context.planar_sizes[1] = (w / 2) * (h / 2);
    context.planar_sizes[2] = (w / 2) * (h / 2);
    context.planar_buffer_size =
        context.planar_sizes[0] + context.planar_sizes[1] + context.planar_sizes[2] + KOVA_ENCODE_BUFFER_SLACK;
    context.planar_buffer = static_cast<uint8_t*>(av_malloc(context.planar_buffer_size));
    if (!context.planar_buffer) return false;
    context.planar_planes[0] = context.planar_buffer;
    context.planar_planes[1] = context.planar_buffer + context.planar_sizes[0];
    context.planar_planes[2] = context.planar_buffer + context.planar_sizes[0] + context.planar_sizes[1];
    context.planar_linesizes[0] = static_cast<int32_t>(w);
    context.planar_linesizes[1] = static_cast<int32_t>(w / 2);
    context.planar_linesizes[2] = static_cast<int32_t>(w / 2);
    return true;
}

// NV12 layout: the UV plane interleaves U and V, so a chroma row of w/2 pairs is w bytes long. For
// 1920 x 1080: Y is 2073600 bytes, UV is 1036800.
bool layout_nv12(__KOVA_ENCODE_CONTEXT& context, uint32_t w, uint32_t h) {
    context.nv12_sizes[0] = w * h;
    context.nv12_sizes[1] = (w / 2) * (h / 2) * 2;
    context.nv12_buffer_size = context.nv12_sizes[0] + context.nv12_sizes[1] + KOVA_ENCODE_BUFFER_SLACK;
    context.nv12_buffer = static_cast<uint8_t*>(av_malloc(context.nv12_buffer_size));
    if (!context.nv12_buffer) return false;
    context.nv12_planes[0] = context.nv12_buffer;
    context.nv12_planes[1] = context.nv12_buffer + context.nv12_sizes[0];
    context.nv12_linesizes[0] = static_cast<int32_t>(w);
    context.nv12_linesizes[1] = static_cast<int32_t>(w);
    return true;
}

}  // namespace

kova_encode_context_ptr kova_server_core_proc_manager_create_encode_context(
    const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
    auto context = std::make_unique<__KOVA_ENCODE_CONTEXT>();
    // The display info is copied, so later conversion uses the size these planes were made for
    // even if the client's display changes.
    context->display_info = client->m_display_info;
    const int32_t aw = context->display_info.aw;
    const int32_t ah = context->display_info.ah;
    // A zero or negative size is rejected before any allocation.
    if (aw <= 0 || ah <= 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "display size %d x %d has no picture", aw, ah);
        return nullptr;
    }
    bool made;
    // Only the layout of the client's current format is allocated; the other buffer stays null,
    // and convert and attach_planes test for that.
    if (client->m_pix_fmt == KOVA_PIX_FMT_YUV420P) {
        made = layout_planar(*context, static_cast<uint32_t>(aw), static_cast<uint32_t>(ah));
    } else if (client->m_pix_fmt == KOVA_PIX_FMT_NV12) {
        made = layout_nv12(*context, static_cast<uint32_t>(aw), static_cast<uint32_t>(ah));
    } else {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "pix_fmt: %d not supported", client->m_pix_fmt);
        return nullptr;
    }
    if (!made) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "picture buffer of %d x %d not allocated", aw, ah);
        return nullptr;
    }
    return context;
}

// av_freep also sets the pointers to null, so a second release does nothing and later conversion
// or encoding sees no planes.
void kova_proc_manager_release_encode_context_frame_buffer(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>&,
                                                           __KOVA_ENCODE_CONTEXT* context) {
    av_freep(&context->planar_buffer);
    av_freep(&context->nv12_buffer);
    context->planar_buffer_size = 0;
    context->nv12_buffer_size = 0;
}

// The context itself is freed when the owning pointer goes out of scope at the end of this
// function.
void kova_server_core_proc_manager_destroy_encode_context(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                          kova_encode_context_ptr context) {
    if (context) kova_proc_manager_release_encode_context_frame_buffer(client, context.get());
}

int kova_proc_manager_convert_picture(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                      __KOVA_ENCODE_CONTEXT* context, const uint8_t* pixels) {
    // The size the planes were made for (the client's display when the
    // context was taken): the conversion never writes past them.
    const __KOVA_DISPLAY_INFO& info = context->display_info;
    // For aw 1920 and 4 bytes a pixel the source stride is 7680 bytes.
    const int stride = info.aw * info.pixelbytes;
    // The format and its buffer are checked together, because a context made under the other
    // format has only the other buffer.
    if (client->m_pix_fmt == KOVA_PIX_FMT_NV12 && context->nv12_buffer) {
        libyuv::ARGBToNV12(pixels, stride, context->nv12_planes[0], context->nv12_linesizes[0], context->nv12_planes[1],
                   context->nv12_linesizes[1], info.aw, info.ah);
        return 0;
    }
    if (client->m_pix_fmt == KOVA_PIX_FMT_YUV420P && context->planar_buffer) {
        libyuv::ARGBToI420(pixels, stride, context->planar_planes[0], context->planar_linesizes[0], context->planar_planes[1],
                   context->planar_linesizes[1], context->planar_planes[2], context->planar_linesizes[2], info.aw,
                   info.ah);
        return 0;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "pix_fmt: %d not supported", client->m_pix_fmt);
    return -1;
}

namespace {

// Converts [x0, x1) x [y0, y1) (even edges, or the picture's edge) in place.
void convert_region(const __KOVA_CLIENT_CONTEXT& client, __KOVA_ENCODE_CONTEXT* context, const uint8_t* pixels,
                    int stride, int x0, int y0, int x1, int y1) {
    // The source start assumes 4 bytes a pixel. In NV12 an interleaved pair takes 2 bytes, so
    // chroma column x0/2 starts at byte x0; in I420 it starts at byte x0/2. For x0 10 and y0 6: Y
    // row 6 col 10, NV12 UV row 3 byte 10, I420 U and V row 3 col 5.
    const uint8_t* source = pixels + size_t(y0) * stride + size_t(x0) * 4;
    const int width = x1 - x0, height = y1 - y0;
    if (client.m_pix_fmt == KOVA_PIX_FMT_NV12) {
        libyuv::ARGBToNV12(source, stride, context->nv12_planes[0] + size_t(y0) * context->nv12_linesizes[0] + x0,
                           context->nv12_linesizes[0],
                           context->nv12_planes[1] + size_t(y0 / 2) * context->nv12_linesizes[1] + x0,
                           context->nv12_linesizes[1], width, height);
        return;
    }
    // Reached only for YUV420P, as the caller has already checked that the format has planes.
    libyuv::ARGBToI420(source, stride, context->planar_planes[0] + size_t(y0) * context->planar_linesizes[0] + x0,
                       context->planar_linesizes[0],
                       context->planar_planes[1] + size_t(y0 / 2) * context->planar_linesizes[1] + x0 / 2,
                       context->planar_linesizes[1],
                       context->planar_planes[2] + size_t(y0 / 2) * context->planar_linesizes[2] + x0 / 2,
                       context->planar_linesizes[2], width, height);
}

}  // namespace

int kova_proc_manager_convert_picture_rects(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                            __KOVA_ENCODE_CONTEXT* context, const uint8_t* pixels,
                                            const std::vector<kova_pixel_rect>& rects) {
    const __KOVA_DISPLAY_INFO& info = context->display_info;
    // The same test convert_picture makes; without planes the whole-picture path logs and returns
    // -1.
    const bool has_planes = (client->m_pix_fmt == KOVA_PIX_FMT_NV12 && context->nv12_buffer) ||
                            (client->m_pix_fmt == KOVA_PIX_FMT_YUV420P && context->planar_buffer);
    // Odd sizes: the chroma of the last column or row depends on how libyuv
    // treats the edge; the whole conversion is the reference there.
    if (!has_planes || info.aw <= 0 || info.ah <= 0 || info.aw % 2 != 0 || info.ah % 2 != 0)
        return kova_proc_manager_convert_picture(client, context, pixels);
    // Overlapping rectangles are counted twice. For 1920 x 1080 (2073600 pixels), a sum above
    // 1555200, three quarters, is converted whole. 64-bit sums cannot overflow for 32-bit sizes.
    const uint64_t picture_area = uint64_t(info.aw) * uint64_t(info.ah);
    uint64_t area = 0;
    for (const kova_pixel_rect& rect : rects) area += uint64_t(rect.width) * rect.height;
    if (area * 4 > picture_area * 3) return kova_proc_manager_convert_picture(client, context, pixels);
    const int stride = info.aw * info.pixelbytes;
    for (const kova_pixel_rect& rect : rects) {
        // Clipped first, then widened to the 2x2 blocks that share chroma.
        const int x0 = int(std::min<uint32_t>(rect.x, uint32_t(info.aw))) & ~1;
        const int y0 = int(std::min<uint32_t>(rect.y, uint32_t(info.ah))) & ~1;
        const int x1 = (int(std::min<uint64_t>(uint64_t(rect.x) + rect.width, uint64_t(info.aw))) + 1) & ~1;
        const int y1 = (int(std::min<uint64_t>(uint64_t(rect.y) + rect.height, uint64_t(info.ah))) + 1) & ~1;
        // Empty rectangles, and those lying wholly outside the picture, are skipped, e.g. x 3000
        // on a 1920-wide picture clips to x0 = x1 = 1920.
        if (x1 <= x0 || y1 <= y0) continue;
        convert_region(*client, context, pixels, stride, x0, y0, x1, y1);
    }
    // An empty list returns 0 and leaves the planes as they were.
    return 0;
}

namespace {

// Points the frame at the context's planes; false when the context has no
// layout for the encoder's format (made before the encoder changed format).
bool attach_planes(AVFrame* frame, __KOVA_ENCODE_CONTEXT* context) {
    // frame->format is the open encoder's format, so a context made for the other format finds its
    // buffer null and fails here.
    if (frame->format == AV_PIX_FMT_YUV420P && context->planar_buffer) {
        for (int i = 0; i < 3; ++i) {
            frame->data[i] = context->planar_planes[i];
            frame->linesize[i] = context->planar_linesizes[i];
        }
        return true;
    }
    if (frame->format == AV_PIX_FMT_NV12 && context->nv12_buffer) {
        for (int i = 0; i < 2; ++i) {
            frame->data[i] = context->nv12_planes[i];
            frame->linesize[i] = context->nv12_linesizes[i];
        }
        return true;
    }
    return false;
}

// The frame's data pointers lead into the context's buffer with no buffer references set, so
// av_frame_free frees only the frame and not the planes.
struct frame_deleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

}  // namespace

int kova_proc_manager_encode(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, __KOVA_ENCODE_CONTEXT* context) {
    AVCodecContext* codec_context = client->m_codec_context.get();
    // -1 when no encoder is open, or after destroy.
    if (!codec_context || !client->m_packet) return -1;
    std::unique_ptr<AVFrame, frame_deleter> frame(av_frame_alloc());
    if (!frame) return AVERROR(ENOMEM);
    frame->format = codec_context->pix_fmt;
    frame->width = codec_context->width;
    frame->height = codec_context->height;
    if (context->display_info.aw != frame->width || context->display_info.ah != frame->height) {
        // The encoder would read a picture of its own size out of smaller planes.
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "picture %d x %d does not match the encoder's %d x %d",
                 context->display_info.aw, context->display_info.ah, frame->width, frame->height);
        return -1;
    }
    if (!attach_planes(frame.get(), context)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "pix_fmt: %d not supported", frame->format);
        return -1;
    }
    // pts is used up even when the send or receive below fails.
    frame->pts = client->m_frame_count++;
    // After a dropped frame: a picture that refers to no earlier one.
    if (client->m_key_frame_wanted) frame->pict_type = AV_PICTURE_TYPE_I;
    int ret = avcodec_send_frame(codec_context, frame.get());
    // On EAGAIN the encoder wants its output read before it takes input; this picture is not
    // taken, but a waiting packet may still be received below.
    if (ret == AVERROR(EAGAIN)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "AVERROR(EAGAIN), proceed receive_packet");
    } else if (ret < 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "avcodec_send_frame error, ret: %d", ret);
        return ret;
    }
    // The packet from the previous call is released before it is reused.
    av_packet_unref(client->m_packet.get());
    ret = avcodec_receive_packet(codec_context, client->m_packet.get());
    // EAGAIN is returned without a log: the encoder has the picture but no packet ready yet.
    if (ret == AVERROR(EAGAIN)) return ret;
    if (ret < 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "avcodec_receive_packet, ret: %d", ret);
        return ret;
    }
    if (client->m_packet->size == 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "packet size is 0, treat it as error");
        return -1;
    }
    // ret is 0 here, and m_packet holds the non-empty packet.
    return ret;
}
