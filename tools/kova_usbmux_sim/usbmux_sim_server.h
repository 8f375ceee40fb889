// The simulated multiplexing daemon: accepts local connections, answers
// Listen and Connect, relays tunnels and plays the script's events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usbmux_sim_devices.h"
#include "usbmux_sim_script.h"

struct usbmux_sim_config {
    std::string socket_path;
    std::vector<usbmux_sim_device> devices;  // attached from the start
    std::vector<usbmux_sim_event> script;    // ordered by time
    // How long a Connect waits for 127.0.0.1 to accept (then Result 3).
    std::chrono::milliseconds connect_timeout{5000};
    // How long a send to a listen connection may block before that listener
    // is dropped, so that a client that stops reading cannot stall the rest.
    std::chrono::milliseconds listener_send_timeout{5000};
};

class usbmux_sim_server {
public:
    // Receives each log line, without a newline, as "t=MS ..."; calls are
    // serialised, from any of the server's threads. May be empty.
    using log_sink = std::function<void(const std::string& line)>;

    usbmux_sim_server(usbmux_sim_config config, log_sink sink);
    ~usbmux_sim_server();  // stops
    usbmux_sim_server(const usbmux_sim_server&) = delete;
    usbmux_sim_server& operator=(const usbmux_sim_server&) = delete;

    // Listens at the socket path and starts the accept loop and the script
    // clock. Once only. 0, or -1 with the reason in `error`.
    int start(std::string* error);

    // Closes the listener and every connection and tunnel, joins all
    // threads and removes the socket file (when it is still the one created).
    // Idempotent; safe before start.
    void stop();

    // True when the accept loop ended on an error of its own (not stop()).
    bool failed() const;

    // When start() began the script clock.
    std::chrono::steady_clock::time_point start_time() const;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};
