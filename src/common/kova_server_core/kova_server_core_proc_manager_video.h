// The per-client video pipeline as the control session drives it: open the
// encoder, start and stop the capture thread. Encoders and capture come with
// the video pipeline; until then no encoder opens and no capture runs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct __KOVA_CLIENT_CONTEXT;

// Opens the client's encoder: >= 0 on success, negative on failure (-1: no encoder).
int kova_proc_manager_create_codec_context(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
// The open encoder's codec configuration (its extradata; for H.264 the parameter sets).
std::vector<uint8_t> kova_proc_manager_codec_config(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
void kova_server_core_proc_manager_start_capture_thread(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
void kova_server_core_proc_manager_stop_capture_thread(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);

// Opens each encode mode once at start: the mask of the modes that opened.
uint32_t kova_server_core_proc_manager_probe_encode_modes();
