// kova_server_daemon: hosts the server core library until a termination
// signal arrives. Only one runs at a time.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kova_logger.h"
#include "kova_server_core.h"
#include "kova_settings.h"
#include "kova_stop_signals.h"

namespace {

// The handler's wake-up for the main loop, so that a signal is acted on at
// once rather than after the rest of a one-second step.
int g_wake_pipe[2] = {-1, -1};

void wake_main_loop() {
    if (g_wake_pipe[1] < 0) return;
    const char byte = 1;
    ssize_t ignored = write(g_wake_pipe[1], &byte, 1);
    (void)ignored;
}

// Sleeps one step of the main loop, or less when a signal arrives.
void sleep_one_step() {
    if (g_wake_pipe[0] < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return;
    }
    pollfd wake = {g_wake_pipe[0], POLLIN, 0};
    poll(&wake, 1, 1000);
}

// Each session's threads allocate pictures and encoder planes of a few MB
// from arenas of their own. With glibc's sliding threshold (raised after the
// first such buffer is freed) they stay in those arenas after the session
// and the daemon keeps growing; mapped apart, they go back when freed.
constexpr int kMmapThresholdBytes = 128 * 1024;

void give_freed_buffers_back() {
    if (mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes) != 1)
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "mallopt(M_MMAP_THRESHOLD, %d) refused",
                 kMmapThresholdBytes);
}

}  // namespace

int main() {
    KOVA_LOG_ENTER();
    give_freed_buffers_back();
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "data folder: %s", kova_settings::data_dir().c_str());
    if (is_process_running("kova_server_daemon")) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "other process is running. closing current one");
        KOVA_LOG_LEAVE();
        return -1;
    }
    // The handlers go in before the library starts: a termination signal
    // during its start-up is then remembered, and the library is cleaned up
    // once its start returns, instead of the process dying half started.
    if (pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_wake_pipe[0] = g_wake_pipe[1] = -1;
    kova_stop_signals_install(wake_main_loop);

    // A library that failed to start has cleaned up after itself; the daemon
    // stays up so that the agent still finds a (idle) server.
    kova_server_core_init(-1);

    while (kova_stop_signals_running()) sleep_one_step();

    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "signum: %d", kova_stop_signals_number());
    kova_server_core_cleanup(-1);
    KOVA_LOG_LEAVE();
    return 0;
}
