/*
 * Observers sit in a map keyed by rising tokens, guarded by m_lock. post copies the callbacks
 * whose name matches, in token order and so in order of adding, then calls them after the lock is
 * released. An observer added or removed during a post counts from the next post on.
 */
#include "kova_notification_center.h"

kova_notification_center& kova_notification_center::default_center() {
    static kova_notification_center center;
    return center;
}

uint64_t kova_notification_center::add_observer(const std::string& name, observer callback) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Tokens start at 1 and only grow, so a removed token is not given out again.
    uint64_t token = m_next_token++;
    m_observers.emplace(token, entry{name, std::move(callback)});
    return token;
}

void kova_notification_center::remove_observer(uint64_t token) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_observers.erase(token);
}

void kova_notification_center::post(const std::string& name, const std::vector<uint8_t>& bytes) {
    // Called outside the lock, so that an observer may change the observers.
    std::vector<observer> callbacks;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& [token, observer_entry] : m_observers)
            if (observer_entry.name == name) callbacks.push_back(observer_entry.callback);
    }
    for (const observer& callback : callbacks) callback(name, bytes);
}
