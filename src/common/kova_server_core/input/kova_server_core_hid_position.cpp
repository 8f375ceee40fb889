// Input position mapping: normalized device positions through the client's
// display scaling, and on to desktop points.
#include <algorithm>
#include <cmath>

#include "kova_logger.h"
#include "kova_server_core_hid_manager.h"

namespace {

constexpr float kFullScale = 32767.0f;
constexpr uint32_t kResolutionSlots = sizeof(__KOVA_DISPLAY_INFO::resolutions) / sizeof(__KOVA_DISPLAY_RESOLUTION);

// The preferred entry, read only within the record's five slots whatever the count says.
__KOVA_DISPLAY_RESOLUTION preferred_resolution(const __KOVA_DISPLAY_INFO& info) {
    const uint32_t listed = info.resolution_count;  // a copy: the record is packed
    const uint32_t count = std::min(listed, kResolutionSlots);
    if (count >= 2)
        for (uint32_t i = 0; i < count; ++i)
            if (info.resolutions[i].current != 0) return info.resolutions[i];
    return info.resolutions[0];
}

// Stores an adapted value; out-of-range results are clamped rather than
// wrapped, so that a position off the image stays on its nearest edge.
void store(float value, uint16_t* target) {
    if (std::isnan(value)) return;
    *target = static_cast<uint16_t>(std::clamp(value, 0.0f, kFullScale));
}

// Both sizes must be known for an adaptation to mean anything.
bool sizes_known(float preferred_width, float preferred_height, float width, float height) {
    return preferred_width > 0 && preferred_height > 0 && width > 0 && height > 0;
}

}  // namespace

uint32_t get_display_preferred_width(const __KOVA_DISPLAY_INFO& info) { return preferred_resolution(info).width; }

uint32_t get_display_preferred_height(const __KOVA_DISPLAY_INFO& info) { return preferred_resolution(info).height; }

void update_input_position_with_mar(const __KOVA_DISPLAY_INFO& info, uint16_t* x, uint16_t* y) {
    if (*x == 0 && *y == 0) return;
    const __KOVA_DISPLAY_RESOLUTION preferred = preferred_resolution(info);
    const float wp = static_cast<float>(preferred.width), hp = static_cast<float>(preferred.height);
    const float aw = static_cast<float>(info.aw), ah = static_cast<float>(info.ah);
    if (!sizes_known(wp, hp, aw, ah)) return;
    if (wp / hp > aw / ah) {
        const float k = (hp / ah) * aw * kFullScale / wp;
        store(std::round(static_cast<float>(*x) * k / kFullScale + (kFullScale - k) * 0.5f), x);
    } else {
        const float k = (wp / aw) * ah * kFullScale / hp;
        store(std::round(static_cast<float>(*y) * k / kFullScale + (kFullScale - k) * 0.5f), y);
    }
}

void update_input_position_with_ci(const __KOVA_DISPLAY_INFO& info, uint16_t* x, uint16_t* y) {
    if (*x == 0 && *y == 0) return;
    const float wp = static_cast<float>(get_display_preferred_width(info));
    const float hp = static_cast<float>(get_display_preferred_height(info));
    const float aw = static_cast<float>(info.aw), ah = static_cast<float>(info.ah);
    if (!sizes_known(wp, hp, aw, ah)) return;
    const float dx = static_cast<float>(*x) * aw / kFullScale - aw * 0.5f;
    const float dy = static_cast<float>(*y) * ah / kFullScale - ah * 0.5f;
    store(std::floor((dx + wp * 0.5f) / wp * kFullScale), x);
    store(std::floor((dy + hp * 0.5f) / hp * kFullScale), y);
}

void update_input_position(const kova_hid_client& client, uint16_t* x, uint16_t* y) {
    const __KOVA_DISPLAY_INFO& info = client->m_display_info;
    if (info.resolution_count >= 2 && info.virtual_display == 1) {
        update_input_position_with_mar(info, x, y);
        return;
    }
    switch (client->display_scaling) {
        case KOVA_DISPLAY_SCALING_NONE: return;
        case KOVA_DISPLAY_SCALING_MAR: update_input_position_with_mar(info, x, y); return;
        case KOVA_DISPLAY_SCALING_CI: update_input_position_with_ci(info, x, y); return;
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "display_scaling: %d, unknown scaling mode; no change",
                     client->display_scaling);
    }
}

void kova_server_core_hid_manager_convert_position(const __KOVA_DISPLAY_INFO& info, uint16_t nx, uint16_t ny,
                                                   float* x, float* y) {
    // The origin y is subtracted: display enumeration records it measured upwards.
    *x = static_cast<float>(static_cast<double>(nx) * info.sw / 32767.0) + static_cast<float>(info.px);
    *y = static_cast<float>(static_cast<double>(ny) * info.sh / 32767.0) - static_cast<float>(info.py);
}
