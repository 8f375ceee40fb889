// The recording sink: keeps what was posted for whoever reads it back.
#include "kova_platform_events.h"

void kova_recording_event_sink::post(int tap, const kova_event& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A long run on the virtual backend must not grow without bound.
    if (m_entries.size() >= kMaxEvents) m_entries.erase(m_entries.begin(), m_entries.begin() + kMaxEvents / 2);
    m_entries.push_back(entry{tap, event, std::chrono::steady_clock::now()});
}

void kova_recording_event_sink::release_held() {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_release_held_count;
}

std::vector<kova_recording_event_sink::entry> kova_recording_event_sink::entries() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries;
}

std::vector<kova_event> kova_recording_event_sink::events() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<kova_event> events;
    events.reserve(m_entries.size());
    for (const entry& posted : m_entries) events.push_back(posted.event);
    return events;
}

size_t kova_recording_event_sink::release_held_count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_release_held_count;
}

void kova_recording_event_sink::clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
    m_release_held_count = 0;
}
