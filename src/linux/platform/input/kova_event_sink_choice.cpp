// Which sink the process posts to: decided once, like the display backend.
#include <chrono>
#include <mutex>
#include <string>

#include "kova_logger.h"
#include "kova_platform.h"
#include "kova_platform_events.h"

namespace {

// Guards g_sink and g_lost_sink_try; choose_sink runs under it, so two first callers never build
// two sinks.
std::mutex g_sink_lock;
std::shared_ptr<kova_event_sink> g_sink;
// A sink whose desktop went away is replaced, trying at most this often.
constexpr auto kLostSinkRetry = std::chrono::seconds(3);
// Time of the last replacement attempt, which throttles the next one.
std::chrono::steady_clock::time_point g_lost_sink_try;

// Runs on first use and on each retry. An x11 choice whose display cannot be opened falls back to
// recording, and any platform name not compiled in also lands on recording.
std::shared_ptr<kova_event_sink> choose_sink() {
    const std::string choice = kova_platform_choice();
#ifdef KOVA_WITH_X11
    if (choice == "x11") {
        if (std::shared_ptr<kova_event_sink> sink = kova_event_sink_create_x11(nullptr)) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "event sink: x11");
            return sink;
        }
        // Input then goes nowhere visible, but the server keeps serving.
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_HID, "event sink: x11 unavailable, events are recorded only");
        return std::make_shared<kova_recording_event_sink>();
    }
#endif
#ifdef KOVA_WITH_GNOME
    if (choice == "gnome") {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "event sink: gnome");
        return kova_event_sink_create_gnome();
    }
#endif
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_HID, "event sink: recording (platform %s)", choice.c_str());
    return std::make_shared<kova_recording_event_sink>();
}

}  // namespace

std::shared_ptr<kova_event_sink> kova_event_sink_get() {
    std::lock_guard<std::mutex> lock(g_sink_lock);
    if (!g_sink) g_sink = choose_sink();
    const auto now = std::chrono::steady_clock::now();
    // A lost sink is re-chosen at most every 3 s: after a loss, posts at 0 s, 1 s and 3 s try
    // again at 0 s and 3 s, and the lost sink is returned in between.
    if (g_sink->lost() && now - g_lost_sink_try >= kLostSinkRetry) {
        g_lost_sink_try = now;
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_HID, "event sink: %s desktop gone, choosing again",
                 g_sink->name());
        std::shared_ptr<kova_event_sink> next = choose_sink();
        // A null result, or a recording sink while the platform is x11, keeps the lost sink, so
        // the next check 3 s later tries X again.
        if (next && !(std::string(next->name()) == "recording" && kova_platform_choice() == "x11")) g_sink = next;
    }
    return g_sink;
}

// Unlike kova_event_sink_get, never chooses a sink: null until one was chosen or set.
std::shared_ptr<kova_event_sink> kova_event_sink_peek() {
    std::lock_guard<std::mutex> lock(g_sink_lock);
    return g_sink;
}

// Replaces the sink outright; a later get still chooses again if this one reports lost.
void kova_event_sink_set(std::shared_ptr<kova_event_sink> sink) {
    std::lock_guard<std::mutex> lock(g_sink_lock);
    g_sink = std::move(sink);
}
