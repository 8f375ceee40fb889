// The per-client video pipeline as the rest of the core drives it: the
// encoder (kova_server_core_encoder.h), the capture and encode threads
// (kova_server_core_capture.h, a layer above), the codec configuration sent to a device and
// the probing of the encoders at start.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kova_server_core_encoder.h"

struct __KOVA_CLIENT_CONTEXT;

// The open encoder's codec configuration (its extradata; empty when the
// encoder keeps its parameter sets in the stream, or when none is open).
std::vector<uint8_t> kova_proc_manager_codec_config(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);

// Library set-up at start: sets libavcodec's log level to information after
// opening each encode mode once; returns the mask of the modes that opened.
uint32_t kova_server_core_proc_manager_probe_encode_modes();
