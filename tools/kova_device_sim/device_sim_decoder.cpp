/*
 * Receives the frames of the data connection. It can append each packet to a dump file, with the
 * last codec configuration first. It can also decode each packet with libavcodec: it counts
 * pictures and errors, watches a marker region for light and dark changes, and keeps the latest
 * picture. finish() drains the decoder, closes the dump and fills the stream statistics. It then
 * writes the latest picture as a PNG snapshot when a path is set, and returns the problems met on
 * the way. open() must run before frames arrive for the dump to be written.
 */
#include "device_sim_decoder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}
#include <libyuv/convert_argb.h>
#include <png.h>

namespace {

// Maps the frame's codec field: 1 MPEG-2, 2 MPEG-4, 3 H.264. Any other value gives no codec, so
// avcodec_find_decoder fails and the problem is reported.
AVCodecID codec_id_of(uint16_t codec) {
    switch (codec) {
    case 1: return AV_CODEC_ID_MPEG2VIDEO;
    case 2: return AV_CODEC_ID_MPEG4;
    case 3: return AV_CODEC_ID_H264;
    default: return AV_CODEC_ID_NONE;
    }
}

std::string av_error_text(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

}  // namespace

device_sim_decoder::device_sim_decoder(const device_sim_decoder_options& options) : m_options(options) {
    // A snapshot needs a decoded picture, so asking for one turns decoding on.
    if (!m_options.snapshot_path.empty()) m_options.decode = true;
}

device_sim_decoder::~device_sim_decoder() {
    if (m_dump) std::fclose(m_dump);
    avcodec_free_context(&m_decoder);
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    av_frame_free(&m_last);
}

bool device_sim_decoder::open(std::string* error) {
    if (m_options.dump_path.empty()) return true;
    m_dump = std::fopen(m_options.dump_path.c_str(), "wb");
    if (!m_dump) {
        *error = "cannot create " + m_options.dump_path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void device_sim_decoder::on_codec_config(const uint8_t* data, size_t size) {
    // The bytes lead the dump if no frame was written yet, and become extradata the next time a
    // decoder opens, i.e. when the codec field changes.
    m_codec_config.assign(data, data + size);
}

bool device_sim_decoder::open_decoder(uint16_t codec) {
    avcodec_free_context(&m_decoder);
    // Set before the attempt, so a codec whose decoder did not open is not tried again for each
    // frame. Each such frame then counts as an error in on_frame().
    m_decoder_codec = codec;
    const AVCodec* decoder = avcodec_find_decoder(codec_id_of(codec));
    if (!decoder) {
        m_problems.push_back("no decoder for codec " + std::to_string(codec));
        return false;
    }
    m_decoder = avcodec_alloc_context3(decoder);
    if (!m_decoder) return false;
    // One thread and low delay: a picture comes out for each packet.
    m_decoder->thread_count = 1;
    m_decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (!m_codec_config.empty()) {
        // libavcodec wants extradata zero-padded at the end and frees it with the context. Hence
        // this separate av_mallocz copy with padding, rather than a pointer into m_codec_config.
        m_decoder->extradata = static_cast<uint8_t*>(av_mallocz(m_codec_config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!m_decoder->extradata) return false;
        std::memcpy(m_decoder->extradata, m_codec_config.data(), m_codec_config.size());
        m_decoder->extradata_size = static_cast<int>(m_codec_config.size());
    }
    const int opened = avcodec_open2(m_decoder, decoder, nullptr);
    if (opened < 0) {
        m_problems.push_back("decoder for codec " + std::to_string(codec) + " did not open: " + av_error_text(opened));
        avcodec_free_context(&m_decoder);
        return false;
    }
    if (!m_packet) m_packet = av_packet_alloc();
    if (!m_frame) m_frame = av_frame_alloc();
    if (!m_last) m_last = av_frame_alloc();
    return m_packet && m_frame && m_last;
}

void device_sim_decoder::receive_frames() {
    for (;;) {
        // Drains every picture the last packet produced. EAGAIN means more input is needed; EOF
        // follows the flush in finish().
        const int received = avcodec_receive_frame(m_decoder, m_frame);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
        if (received < 0) {
            ++m_errors;
            return;
        }
        // A picture flagged as damaged counts as an error but still counts as decoded.
        if (m_frame->decode_error_flags != 0 || (m_frame->flags & AV_FRAME_FLAG_CORRUPT)) ++m_errors;
        ++m_decoded;
        watch_marker(m_frame);
        // The newest picture replaces the kept one by moving its reference, which leaves m_frame
        // empty for the next receive.
        av_frame_unref(m_last);
        av_frame_move_ref(m_last, m_frame);
    }
}

// The benchmark's painter toggles a 64x64 block at the top left between
// black and white: note when the decoded picture shows a change.
void device_sim_decoder::watch_marker(const AVFrame* frame) {
    constexpr int kFrom = 8, kTo = 56;
    // Samples the first plane over rows and columns 8 to 55, a 48x48 square inside the block. The
    // mean of those 2304 samples above 128 counts as light; linesize skips each row's padding.
    // Pictures smaller than 56 on either side are skipped.
    if (frame->width < kTo || frame->height < kTo || !frame->data[0]) return;
    uint64_t sum = 0;
    for (int y = kFrom; y < kTo; ++y)
        for (int x = kFrom; x < kTo; ++x) sum += frame->data[0][size_t(y) * frame->linesize[0] + x];
    const int light = sum / uint64_t((kTo - kFrom) * (kTo - kFrom)) > 128 ? 1 : 0;
    if (light == m_marker_state) return;
    m_marker_state = light;
    const std::chrono::duration<double, std::milli> now = std::chrono::system_clock::now().time_since_epoch();
    // Only changes are recorded, each with wall-clock milliseconds since the epoch and the new
    // state.
    m_marker_changes.emplace_back(now.count(), light);
}

void device_sim_decoder::on_frame(const device_sim_frame& frame) {
    if (m_dump && !m_dump_failed) {
        // The configuration goes first so that the stream can be read alone.
        const bool first = std::ftell(m_dump) == 0;
        // An ftell of 0 means nothing has been written yet, so the configuration known at the
        // first frame leads the file. After any short write the dump is abandoned, and finish()
        // reports it.
        if (first && !m_codec_config.empty() &&
            std::fwrite(m_codec_config.data(), 1, m_codec_config.size(), m_dump) != m_codec_config.size())
            m_dump_failed = true;
        if (std::fwrite(frame.packet, 1, frame.packet_size, m_dump) != frame.packet_size) m_dump_failed = true;
    }
    if (!m_options.decode) return;
    // A decoder per codec field; one that did not open is not retried.
    if (m_decoder_codec != frame.codec) open_decoder(frame.codec);
    if (!m_decoder) {
        ++m_errors;
        return;
    }
    // The decoder reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the data.
    if (av_new_packet(m_packet, static_cast<int>(frame.packet_size)) < 0) {
        ++m_errors;
        return;
    }
    std::memcpy(m_packet->data, frame.packet, frame.packet_size);
    const int sent = avcodec_send_packet(m_decoder, m_packet);
    av_packet_unref(m_packet);
    // EAGAIN is not counted as an error; the packet has already been released either way.
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        ++m_errors;
        return;
    }
    receive_frames();
}

std::vector<std::string> device_sim_decoder::finish(device_sim_stream_stats* stats) {
    if (m_decoder) {
        // A null packet puts the decoder into draining, so receive_frames() collects the pictures
        // it still holds, up to EOF.
        avcodec_send_packet(m_decoder, nullptr);  // drain what the decoder holds back
        receive_frames();
    }
    if (m_dump) {
        if (std::fclose(m_dump) != 0) m_dump_failed = true;
        m_dump = nullptr;
        if (m_dump_failed) m_problems.push_back("writing " + m_options.dump_path + " failed");
    }
    if (m_options.decode) {
        stats->decoded = m_decoded;
        stats->decode_errors = m_errors;
        stats->marker_changes = m_marker_changes;
        // Width and height are set only when a picture was decoded; otherwise the stats keep what
        // they had.
        if (m_last && m_last->width > 0) {
            stats->width = m_last->width;
            stats->height = m_last->height;
        }
    }
    if (!m_options.snapshot_path.empty()) {
        std::vector<uint8_t> rgb;
        std::string error;
        if (!m_last || m_last->width <= 0)
            m_problems.push_back("no picture decoded: snapshot " + m_options.snapshot_path + " not written");
        else if (!kova_device_sim_picture_to_rgb(m_last, &rgb))
            m_problems.push_back("decoded pixel format " + std::to_string(m_last->format) + " has no conversion");
        else if (!kova_device_sim_write_png(m_options.snapshot_path, rgb.data(), m_last->width, m_last->height,
                                            m_last->width * 3, &error))
            m_problems.push_back(error);
    }
    return m_problems;
}

bool kova_device_sim_picture_to_rgb(const AVFrame* frame, std::vector<uint8_t>* rgb) {
    if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) return false;
    // Rows are tightly packed at width*3 bytes, e.g. 1280x720 gives 2,764,800 bytes.
    rgb->assign(size_t(frame->width) * frame->height * 3, 0);
    // libyuv's "RAW" is R, G, B in memory; BT.601 limited range, as encoded.
    libyuv::I420ToRAW(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                      frame->linesize[2], rgb->data(), frame->width * 3, frame->width, frame->height);
    return true;
}

bool kova_device_sim_write_png(const std::string& path, const uint8_t* rgb, int width, int height, int stride,
                               std::string* error) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    // When libpng hits an error it jumps back to this setjmp, which then returns non-zero and
    // lands in the else branch, marking the write failed.
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int row = 0; row < height; ++row) png_write_row(png, const_cast<png_bytep>(rgb + size_t(row) * stride));
        png_write_end(png, nullptr);
    } else {
        ok = false;
    }
    png_destroy_write_struct(&png, &info);
    if (std::fclose(file) != 0) ok = false;
    if (!ok) *error = "writing " + path + " failed";
    return ok;
}
