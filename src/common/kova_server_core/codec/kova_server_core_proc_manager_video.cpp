/*
 * Copies the open encoder's codec configuration out under the client's codec lock, and at start
 * probes which encode modes can open, then logs and returns their bit mask.
 */
#include "kova_server_core_proc_manager_video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "kova_logger.h"
#include "server_header.h"

std::vector<uint8_t> kova_proc_manager_codec_config(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
    std::lock_guard<std::mutex> guard(client->m_codec_lock);
    const AVCodecContext* context = client->m_codec_context.get();
    // Yields an empty vector, not an error, when the encoder is not ready, absent or has no
    // extradata.
    if (!client->m_codec_ready || !context || !context->extradata || context->extradata_size <= 0) return {};
    return std::vector<uint8_t>(context->extradata, context->extradata + context->extradata_size);
}

uint32_t kova_server_core_proc_manager_probe_encode_modes() {
    // libavcodec registers its codecs itself since 4.0: nothing to register here.
    const uint32_t modes = kova_server_core_proc_manager_get_supported_encode_modes();
    // Set only after probing, so probe messages use libavcodec's earlier log level.
    av_log_set_level(AV_LOG_INFO);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "supported encode modes: 0x%08x", modes);
    return modes;
}
