// The event record: create, fill, post, release.
#include <new>

#include "kova_platform_events.h"

namespace {

// Overwrites an existing entry for the field, otherwise appends, so each field appears at most
// once: setting field 3 to 5 and then to 7 leaves the single entry {3, 7}.
template <typename T>
void set_field(std::vector<std::pair<int, T>>& fields, int field, T value) {
    for (auto& entry : fields)
        if (entry.first == field) {
            entry.second = value;
            return;
        }
    fields.emplace_back(field, value);
}

// The pointer points into the vector and is valid only until the next set_field on it, which may
// reallocate.
template <typename T>
const std::pair<int, T>* find_field(const std::vector<std::pair<int, T>>& fields, int field) {
    for (const auto& entry : fields)
        if (entry.first == field) return &entry;
    return nullptr;
}

}  // namespace

// An absent field reads as 0, the same as a stored 0; has_integer_field tells them apart.
int64_t kova_event::integer_field(int field) const {
    const auto* entry = find_field(integer_fields, field);
    return entry ? entry->second : 0;
}

double kova_event::double_field(int field) const {
    const auto* entry = find_field(double_fields, field);
    return entry ? entry->second : 0.0;
}

bool kova_event::has_integer_field(int field) const { return find_field(integer_fields, field) != nullptr; }

kova_event* kova_event_create(int type) {
    // With nothrow new, an allocation failure gives null instead of throwing, and the keyboard
    // creator passes that null on.
    kova_event* event = new (std::nothrow) kova_event;
    if (event) event->type = type;
    return event;
}

kova_event* kova_event_create_keyboard(int source_state, uint16_t key_code, bool key_down) {
    kova_event* event = kova_event_create(key_down ? KOVA_EVENT_KEY_DOWN : KOVA_EVENT_KEY_UP);
    if (!event) return nullptr;
    event->source_state = source_state;
    event->key_code = key_code;
    event->key_down = key_down;
    return event;
}

void kova_event_set_hid_usage(kova_event* event, uint16_t usage) { event->hid_usage = usage; }

void kova_event_set_location(kova_event* event, double x, double y) {
    event->has_location = true;
    event->x = x;
    event->y = y;
}

void kova_event_set_integer_value_field(kova_event* event, int field, int64_t value) {
    set_field(event->integer_fields, field, value);
}

void kova_event_set_double_value_field(kova_event* event, int field, double value) {
    set_field(event->double_fields, field, value);
}

void kova_event_set_flags(kova_event* event, uint64_t flags) { event->flags = flags; }

void kova_event_post(int tap, const kova_event* event) {
    if (!event) return;
    // The sink is fetched for each post, so a replacement chosen by kova_event_sink_get takes
    // effect on the next event, and the shared_ptr keeps this sink alive through post even if it
    // is swapped meanwhile.
    std::shared_ptr<kova_event_sink> sink = kova_event_sink_get();
    if (sink) sink->post(tap, *event);
}

// Pairs with kova_event_create; deleting null does nothing.
void kova_event_release(kova_event* event) { delete event; }
