/*
 * Every video entry point here reports that no pipeline exists. Creating a codec context logs the
 * client's encode mode and fails, the codec configuration comes back empty, starting and stopping
 * capture only log a line naming the client's serial number, and the encode-mode probe reports no
 * modes.
 */
#include "kova_server_core_proc_manager_video.h"

#include "kova_logger.h"
#include "server_header.h"

int kova_proc_manager_create_codec_context(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "no encoder available, encode_mode: %u",
             client->m_encode_mode);
    // Callers take any negative result as failure; -1 is the no-encoder case.
    return -1;
}

std::vector<uint8_t> kova_proc_manager_codec_config(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>&) { return {}; }

void kova_server_core_proc_manager_start_capture_thread(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
    KOVA_LOG_ENTER();
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "no capture pipeline...on serial_number: %s",
             kova_client_serial(*client).c_str());
    KOVA_LOG_LEAVE();
}

void kova_server_core_proc_manager_stop_capture_thread(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
    KOVA_LOG_ENTER();
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "no capture thread found...on serial_number: %s",
             kova_client_serial(*client).c_str());
    KOVA_LOG_LEAVE();
}

// No bit is set in the mask, so no encode mode counts as opened.
uint32_t kova_server_core_proc_manager_probe_encode_modes() { return 0; }
