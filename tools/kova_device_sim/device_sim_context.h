// What the simulator's threads share: the log on stderr, the list of errors
// and the wake-up of the session thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class device_sim_context {
public:
    explicit device_sim_context(bool quiet);

    // One line on stderr each; info lines are dropped when quiet.
    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void warn(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // Logs and records an error: the run then exits non-zero.
    void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::vector<std::string> errors() const;
    bool failed() const;

    // Wakes the session thread after a change that may end its wait.
    void wake();
    // Read before checking the conditions of a wait, so that a wake-up
    // between the check and the wait is not lost.
    uint64_t generation() const;
    // Waits until `deadline` or a wake-up after `generation`; the caller
    // re-checks its conditions.
    void wait_until(std::chrono::steady_clock::time_point deadline, uint64_t generation);

private:
    void write(const char* level, const std::string& text) const;

    const bool m_quiet;
    const std::chrono::steady_clock::time_point m_start;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_wakeups = 0;
    std::vector<std::string> m_errors;
};
