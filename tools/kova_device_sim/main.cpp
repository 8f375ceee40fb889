// kova_device_sim: plays the tablet app over the real wire protocol, for
// tests, benchmarks and trying the server without a tablet.
#include <csignal>
#include <cstdio>

#include "device_sim_options.h"
#include "device_sim_session.h"

namespace {

// Set by SIGINT/SIGTERM so that the run still ends with its JSON line.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

void on_stop_signal(int) { g_stop_requested = true; }

}  // namespace

int main(int argc, char* argv[]) {
    device_sim_options options;
    std::string error;
    const std::string program = argc > 0 ? argv[0] : "kova_device_sim";
    if (kova_device_sim_parse_options(argc, argv, &options, &error) < 0) {
        std::fprintf(stderr, "kova_device_sim: %s\nTry '%s --help'.\n", error.c_str(), program.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(kova_device_sim_usage(program).c_str(), stdout);
        return 0;
    }
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    device_sim_hooks hooks;
    hooks.stop = &g_stop_requested;
    device_sim_result result;
    const int status = kova_device_sim_run(options, &result, hooks);
    if (options.json) {
        std::printf("%s\n", kova_device_sim_result_json(result).c_str());
        std::fflush(stdout);
    }
    if (status != 0) {
        std::fprintf(stderr, "kova_device_sim: failed with %zu error(s), the first: %s\n", result.errors.size(),
                     result.errors.empty() ? "?" : result.errors.front().c_str());
        return 1;
    }
    return 0;
}
