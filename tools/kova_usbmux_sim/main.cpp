// kova_usbmux_sim: plays the USB multiplexing daemon on a local socket, for
// tests of the server's multiplexer transport.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "usbmux_sim_options.h"
#include "usbmux_sim_script.h"
#include "usbmux_sim_server.h"

namespace {

// One write per line, so that lines of different threads never interleave.
void write_stderr_line(const std::string& text) {
    const std::string line = "kova_usbmux_sim: " + text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string program = argc > 0 ? argv[0] : "kova_usbmux_sim";
    usbmux_sim_options options;
    std::string error;
    if (kova_usbmux_sim_parse_options(argc, argv, &options, &error) < 0) {
        write_stderr_line(error);
        std::fprintf(stderr, "Try '%s --help'.\n", program.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(kova_usbmux_sim_usage(program).c_str(), stdout);
        return 0;
    }
    usbmux_sim_config config;
    config.socket_path = options.socket_path;
    config.devices = options.devices;
    if (!options.script_path.empty() && kova_usbmux_sim_load_script(options.script_path, &config.script, &error) < 0) {
        write_stderr_line(error);
        return 2;
    }

    // Block the stop signals before any thread exists, so that every thread
    // inherits the mask and only sigtimedwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    usbmux_sim_server server(config, write_stderr_line);
    if (server.start(&error) < 0) {
        write_stderr_line(error);
        return 1;
    }
    // Wake now and then to notice an accept loop that ended on its own.
    const timespec slice{0, 200 * 1000 * 1000};
    int received = -1;
    while (!server.failed()) {
        received = sigtimedwait(&stop_signals, nullptr, &slice);
        if (received > 0) break;
    }
    if (received > 0) write_stderr_line(std::string("signal ") + (received == SIGTERM ? "SIGTERM" : "SIGINT"));
    server.stop();
    return server.failed() ? 1 : 0;
}
