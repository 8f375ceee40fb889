// The libavcodec handles a client record owns are freed with it, wherever
// its last holder lets it go.
#include "kova_server_core_encoder_context.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

void kova_codec_context_deleter::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void kova_packet_deleter::operator()(AVPacket* packet) const { av_packet_free(&packet); }

__KOVA_ENCODE_CONTEXT::~__KOVA_ENCODE_CONTEXT() {
    av_free(planar_buffer);
    av_free(nv12_buffer);
}
