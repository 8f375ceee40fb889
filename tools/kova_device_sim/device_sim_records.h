// Bodies of the messages the simulator sends, and checked readers of the
// bodies it receives. Readers refuse a body whose size does not match its
// record, so that nothing is read past it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_sim_frames.h"
#include "device_sim_result.h"

std::vector<uint8_t> kova_device_sim_connect_port_body(uint16_t data_port);
std::vector<uint8_t> kova_device_sim_key_exchange_body(uint32_t key, uint16_t app_type);
// Texts must fit their fields (the options check it); empty on failure.
std::vector<uint8_t> kova_device_sim_client_info_body(uint16_t app_type, const std::string& uuid,
                                                      const std::string& name);
// A plausible pen: pressure up to 4095, named after the simulator.
std::vector<uint8_t> kova_device_sim_stylus_info_body();
// `name` as the 512-byte UTF-16 field; empty when it is not valid or too long.
std::vector<uint8_t> kova_device_sim_start_display_body(const std::string& name);
// A body of one unsigned 32-bit value (set-encode-mode).
std::vector<uint8_t> kova_device_sim_u32_body(uint32_t value);
std::vector<uint8_t> kova_device_sim_timing_body(uint32_t timing_1, uint32_t timing_2, uint32_t spt, uint32_t dpt);

// The parts of a display list that the simulator reports and uses.
struct device_sim_display_list {
    uint32_t count = 0;
    std::vector<std::string> names;  // of the valid records, UTF-8
    int selected = -1;               // index of the first record with selected == 1
    std::vector<uint8_t> selected_name_field;  // its 512-byte name field, as sent
};

int kova_device_sim_parse_display_list(const std::vector<uint8_t>& body, device_sim_display_list* list,
                                       std::string* error);
int kova_device_sim_parse_server_env(const std::vector<uint8_t>& body, device_sim_server_env* env,
                                     std::string* error);
int kova_device_sim_parse_analytics(const std::vector<uint8_t>& body, uint16_t* action, std::vector<uint8_t>* data,
                                    std::string* error);
int kova_device_sim_parse_key_exchange(const std::vector<uint8_t>& body, uint32_t* key, std::string* error);
// A body that is exactly one unsigned 32-bit value.
int kova_device_sim_parse_u32(const std::vector<uint8_t>& body, uint32_t* value, std::string* error);
// Start-display answer: u32 n, then the n bytes of codec configuration.
int kova_device_sim_parse_codec_config(const std::vector<uint8_t>& body, uint32_t* size, std::string* error);
// Frame-data body: codec, packet count, packet size, packet. `frame.packet`
// points into `body`.
int kova_device_sim_parse_frame(const std::vector<uint8_t>& body, uint32_t seqnum, device_sim_frame* frame,
                                std::string* error);
// Checks that a body has exactly `size` bytes.
int kova_device_sim_check_size(const std::vector<uint8_t>& body, size_t size, const char* what, std::string* error);
