/*
 * Keeps the stop state in lock-free atomics that a signal handler may touch. Installing marks the
 * program running and registers one handler for SIGTERM, SIGABRT and SIGINT. The handler records
 * the signal, clears the running flag and calls the optional wake function.
 */
#include "kova_stop_signals.h"

#include <cerrno>
#include <csignal>

#include <atomic>
#include <initializer_list>

namespace {

using wake_function = void (*)();

std::atomic<bool> g_running{false};
std::atomic<int> g_signum{0};
std::atomic<wake_function> g_wake{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<wake_function>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

void signal_handler(int signum) {
    // errno is saved and restored, so anything the wake function does cannot change errno for the
    // code the signal interrupted.
    const int saved = errno;
    g_signum = signum;
    g_running = false;
    if (wake_function wake = g_wake.load()) wake();
    errno = saved;
}

}  // namespace

void kova_stop_signals_install(void (*wake)()) {
    g_wake = wake;
    g_running = true;
    // SIGKILL is never delivered to a handler, so it is not asked for.
    for (int signum : {SIGTERM, SIGABRT, SIGINT}) std::signal(signum, signal_handler);
}

bool kova_stop_signals_running() { return g_running; }

int kova_stop_signals_number() { return g_signum; }
