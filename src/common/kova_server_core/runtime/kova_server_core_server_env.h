// The server environment record that a device receives after connecting:
// operating system, language, server version, processor and memory.
#pragma once

#include <cstdint>
#include <string>

#include "kova_server_core_device_protocol.h"

// The build's product version, comma-separated.
constexpr char KOVA_PRODUCT_VERSION[] = "4,6,1";

struct kova_server_env_facts {
    std::string kernel_release;  // "6.1.0-18-amd64"
    std::string locale;          // "en_US.UTF-8"
    std::string cpu_name;
    std::string model_name;
    uint64_t memory_bytes = 0;
};

// Reads the facts from the running system.
kova_server_env_facts kova_server_env_read_facts();
// "V4.6.1R" from "4,6,1": dots for commas, a fourth part dropped.
std::string kova_server_env_version_text(const std::string& product_version);
// "en-US" from "en_US.UTF-8"; "en-US" when the locale names no language.
std::string kova_server_env_language(const std::string& locale);
// Fills the record; each text byte becomes one unit, cut to its field.
void kova_server_env_build(const kova_server_env_facts& facts, __KOVA_SERVER_ENV_INFO* record);
void kova_server_core_connection_manager_build_server_env_info_linux(__KOVA_SERVER_ENV_INFO* record);
