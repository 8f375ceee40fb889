// Command-line options of the device simulator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct device_sim_options {
    uint16_t control_port = 51112;  // 0: the kernel chooses
    uint16_t data_port = 0;         // 0: the kernel chooses
    double accept_timeout = 30;     // seconds to wait for the server's control connection
    double response_timeout = 5;    // seconds each request waits for its response
    uint32_t version = 13;          // message_ver of every message sent (the protocol's is 13)
    uint32_t key = 0;               // pairing key presented in the key exchange
    uint16_t app_type = 1;
    std::string uuid = "6b6f7661-5349-4d00-8000-000000000001";
    std::string name = "kova_device_sim";
    std::optional<std::string> display;  // start-display name; default: the selected record
    std::optional<uint32_t> encode_mode;  // set-encode-mode is sent only when given
    std::string input_path;               // input records to send on the data port
    double seconds = 5;                   // length of the run after the session set-up
    std::optional<uint32_t> frames;       // stop after this many frame messages
    std::optional<double> pause_display;  // seconds into the run: stop-display, then start again 1 s later
    bool follow_display = false;          // start the display a display-changed notification selects
    bool decode = false;                  // decode every frame (implied by --snapshot)
    std::string snapshot_path;            // PNG of the last decoded picture
    std::string dump_path;                // the packets as an elementary stream
    bool json = false;
    bool quiet = false;
    bool help = false;
};

// Parses argv[1..argc-1] into `options` (which keeps its defaults for options
// not given). 0 on success; -1 with a one-line reason in `error`.
int kova_device_sim_parse_options(int argc, const char* const argv[], device_sim_options* options, std::string* error);

// The --help text.
std::string kova_device_sim_usage(const std::string& program);
