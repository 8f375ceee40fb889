// Waits between attempts to reach a peer that went away: short at first, so
// that a peer back after a moment is found at once, then growing by the first
// wait each time up to a ceiling, so that one that stays away is not asked too
// often. A pause of more than `reset_after` since the last wait (the peer was
// reached meanwhile) starts over at the first wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>

class kova_backoff {
public:
    using duration = std::chrono::milliseconds;

    kova_backoff(duration first, duration ceiling, duration reset_after = std::chrono::seconds(10))
        : m_first(first), m_ceiling(ceiling), m_reset_after(reset_after), m_next(first) {}

    // The wait before the next attempt.
    duration next() {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto now = std::chrono::steady_clock::now();
        if (m_used && now - m_last > m_reset_after) m_next = m_first;
        const duration wait = m_next;
        m_next = std::min(m_next + m_first, m_ceiling);
        m_last = now;
        m_used = true;
        return wait;
    }

    // The peer was reached: the next loss starts with the first wait.
    void reset() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_next = m_first;
        m_used = false;
    }

private:
    std::mutex m_lock;
    const duration m_first, m_ceiling, m_reset_after;
    duration m_next;
    std::chrono::steady_clock::time_point m_last;
    bool m_used = false;
};
