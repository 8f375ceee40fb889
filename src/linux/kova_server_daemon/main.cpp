// kova_server_daemon: hosts the server core library until a termination
// signal arrives. Only one runs at a time.
#include <csignal>

#include <atomic>
#include <chrono>
#include <thread>

#include "kova_logger.h"
#include "kova_server_core.h"

namespace {

std::atomic<bool> g_thread_running{false};
std::atomic<int> g_signum{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

// Only records the signal: logging, cleanup and joins happen on the main thread.
void signal_handler(int signum) {
    if (signum == SIGINT || signum == SIGABRT || signum == SIGKILL || signum == SIGTERM) {
        g_signum = signum;
        g_thread_running = false;
    }
}

}  // namespace

int main() {
    KOVA_LOG_ENTER();
    if (is_process_running("kova_server_daemon")) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "other process is running. closing current one");
        KOVA_LOG_LEAVE();
        return -1;
    }
    // The handlers go in before the library starts: a termination signal
    // during its start-up is then remembered, and the library is cleaned up
    // once its start returns, instead of the process dying half started.
    g_thread_running = true;
    // SIGKILL is never delivered to a handler; its registration simply fails.
    for (int signum : {SIGTERM, SIGABRT, SIGINT, SIGKILL}) std::signal(signum, signal_handler);

    // A library that failed to start has cleaned up after itself; the daemon
    // stays up so that the agent still finds a (idle) server.
    kova_server_core_init(-1);

    while (g_thread_running) std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "signum: %d", g_signum.load());
    kova_server_core_cleanup(-1);
    KOVA_LOG_LEAVE();
    return 0;
}
