// The touch gesture recognizer: one finger emulates the mouse, two fingers
// scroll, magnify or rotate, chosen by sampling and voting.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "kova_logger.h"
#include "kova_platform_events.h"
#include "kova_server_core_hid_manager.h"

namespace {

// Detection swallows up to five one-contact reports. On the sixth (sampling count 5 > 4) it
// commits to single mode. Any two-contact report before that switches to multi mode at once.
constexpr int kMaxTouchSamples = 5;
// Multi detection spends its first event storing reference positions (count 1). Each counted vote
// then adds one, so after eight votes the count is 9 and the next event picks the majority.
constexpr int kMaxMultiSamples = 9;
// Compared with != at the moment a vote lands, so a gesture is decided exactly when its count
// reaches 6. With at most eight votes, only one gesture can get there.
constexpr int kDecidingVotes = 6;
// Rotation is voted when the contact angle moved at least 0.8 degrees since the previous detection
// event, not since the first sample.
constexpr float kRotationVoteDegrees = 0.8f;
// The ratio compares halved squared distances, so 1.3 means a distance change of about 14 percent;
// for example 100 to 115 points gives 13225 / 10000 = 1.32.
constexpr float kMagnifyVoteRatio = 1.3f;
// The contacts' midpoint must move more than 25 points from the first sample to count as scroll.
constexpr float kScrollVotePoints = 25.0f;
// A 45-point move yields a scroll of 3. Per-event moves under 7.5 points round to 0, and because
// the reference point is updated every event, they are not accumulated.
constexpr float kScrollPointsPerUnit = 15.0f;
// A distance growth of 25 points between events gives a magnify of 0.1.
constexpr float kMagnifyPointsPerUnit = 250.0f;
// Angle changes under 0.5 degrees per event give 0, and larger ones are scaled; for example -2
// degrees becomes -2.4.
constexpr float kRotationDeadZone = 0.5f;
constexpr float kRotationGain = 1.2f;
// A contact in either of these two states makes a pair invalid, but only kStateLifted marks a
// tracked contact as ended.
constexpr uint8_t kStateLifted = 0;
constexpr uint8_t kStateNotTouching = 6;

using touch_record = __KOVA_DATA_TOUCH_EVENT;

// Reads a contact by value through memcpy. Callers read indices 0 and 1 directly, and
// is_multi_touch_valid is what checks that two contacts were reported.
__KOVA_TOUCH_CONTACT contact(const touch_record* event, int index) {
    __KOVA_TOUCH_CONTACT value;
    std::memcpy(&value, &event->touch.contacts[index], sizeof value);
    return value;
}

// Raw device coordinates of exactly (0,0) are taken as missing data, and the magnify and rotation
// getters then return 0.
bool at_origin(const __KOVA_TOUCH_CONTACT& value) { return value.x == 0 && value.y == 0; }

// atan2 gives radians, which are turned into degrees in (-180, 180]; for example contacts (0,0)
// and (10,10) give 45.
float contact_angle(float x1, float y1, float x2, float y2) {
    const float degrees_times_pi = atan2f(y2 - y1, x2 - x1) * 180.0f;
    return static_cast<float>(static_cast<double>(degrees_times_pi) / 3.141592653589793);
}

float record_angle(const kova_hid_client& client, const touch_record* event) {
    float x1, y1, x2, y2;
    kova_server_core_hid_manager_convert_multi_pos(client, event, &x1, &y1, &x2, &y2);
    return contact_angle(x1, y1, x2, y2);
}

// Squaring the square root leaves dx² + dy² halved, and it is only used in a ratio where the
// halving cancels; for example contacts 30 and 40 apart give 2500 / 2 = 1250.
float halved_square_distance(float x1, float y1, float x2, float y2) {
    const float distance = sqrtf((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
    return distance * distance * 0.5f;
}

// Same value as (a + b) / 2; for example 30 and 10 give 10 + 10 = 20.
float midpoint(float a, float b) { return std::min(a, b) + (std::max(a, b) - std::min(a, b)) * 0.5f; }

// Clears votes, phases and the per-gesture references (scroll point, distance, angle, rotation
// center) so the next gesture starts from zero. Contact ids and ended flags are left to
// set_multi_touch_mode.
void gesture_reset(__KOVA_CLIENT_CONTEXT& client) {
    client.m_scroll_votes = client.m_rotation_votes = client.m_magnify_votes = 0;
    client.m_scroll_phase = client.m_magnify_phase = client.m_rotation_phase = 0;
    client.m_scroll_last_x = client.m_scroll_last_y = 0.0f;
    client.m_last_distance = 0.0f;
    client.m_last_angle = 0.0f;
    client.m_rotation_center_x = client.m_rotation_center_y = 0.0f;
}

// multi_touch_ended follows these ids later, so the gesture ends only when these two contacts
// lift, whatever order the device reports them in.
void store_contact_ids(__KOVA_CLIENT_CONTEXT& client, const touch_record* event) {
    client.m_contact_id_1 = contact(event, 0).id;
    client.m_contact_id_2 = contact(event, 1).id;
}

// ---- one finger

void kova_server_core_hid_manager_process_single_gesture(const kova_hid_client& client, int event_type, float x, float y) {
    kova_hid_process_double_click(event_type, client->m_touch_last_up_time, client->m_touch_moved != 0, x, y);
}

void kova_server_core_hid_manager_record_single_event(const kova_hid_client& client, int event_type, float x, float y) {
    if (event_type == KOVA_EVENT_LEFT_MOUSE_DOWN) {
        client->m_touch_anchor_x = x;
        client->m_touch_anchor_y = y;
    } else if (event_type == KOVA_EVENT_LEFT_MOUSE_UP) {
        client->m_touch_last_up_time = boost::posix_time::microsec_clock::local_time();
    }
}

// Mirrors the stylus state machine without pressure or proximity: the first contact sends a move
// and a press, later ones drag, and a lift releases and hands control back to detection.
void kova_server_core_hid_manager_process_single_mode(const kova_hid_client& client, const touch_record* event) {
    float x, y;
    kova_server_core_hid_manager_convert_single_pos(client, event, &x, &y);
    if (client->m_touch_anchor_x == 0.0f && client->m_touch_anchor_y == 0.0f) {
        client->m_touch_anchor_x = x;
        client->m_touch_anchor_y = y;
    }
    // Any state other than kStateLifted counts as contact here, including kStateNotTouching.
    const bool touching = contact(event, 0).state != kStateLifted;
    int type;
    if (touching) {
        if (client->m_touch_moved == 0) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_HID, "position changed, x_diff: %f, y_diff: %f",
                     x - client->m_touch_anchor_x, y - client->m_touch_anchor_y);
            client->m_touch_moved = 1;
            client->m_touch_anchor_x = x;
            client->m_touch_anchor_y = y;
        }
        if (client->m_touch_pressed == 1) {
            set_touch_input(KOVA_EVENT_LEFT_MOUSE_DRAGGED, 1, x, y);
            type = KOVA_EVENT_LEFT_MOUSE_DRAGGED;
        } else {
            client->m_touch_pressed = 1;
            set_touch_input(KOVA_EVENT_MOUSE_MOVED, 1, x, y);
            set_touch_input(KOVA_EVENT_LEFT_MOUSE_DOWN, 1, x, y);
            type = KOVA_EVENT_LEFT_MOUSE_DOWN;
        }
    } else {
        // A lift with no press sent yet still emits a down first, so one tap yields a full click.
        if (client->m_touch_pressed == 0) set_touch_input(KOVA_EVENT_LEFT_MOUSE_DOWN, 1, x, y);
        set_touch_input(KOVA_EVENT_LEFT_MOUSE_UP, 1, x, y);
        type = KOVA_EVENT_LEFT_MOUSE_UP;
    }
    // Double-click runs before the record call so it compares against the previous release, not
    // the one being stamped.
    kova_server_core_hid_manager_process_single_gesture(client, type, x, y);
    kova_server_core_hid_manager_record_single_event(client, type, x, y);
    client->m_touch_last_x = x;
    client->m_touch_last_y = y;
    // Returning to detect mode leaves m_touch_pressed and the anchor as they are. They are cleared
    // by set_touch_mode the next time single mode is entered.
    if (!touching) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "<== single touch mode");
        kova_server_core_hid_manager_set_touch_mode(client, TOUCH_MODE_DETECT);
    }
}

// ---- two fingers

void kova_server_core_hid_manager_process_multi_scroll(const kova_hid_client& client, const touch_record* event) {
    // Scroll follows contact 0 only. The first valid event sends BEGAN with zero deltas, and each
    // later one sends the move since the previous event divided by 15.
    if (is_multi_touch_valid(event)) {
        float x1, y1;
        kova_server_core_hid_manager_convert_single_pos(client, event, &x1, &y1);
        // The phase fields keep 0 for not started, 2 began, 3 changed and 1 ended.
        if (client->m_scroll_phase != 0) {
            const float dx = (x1 - client->m_scroll_last_x) / kScrollPointsPerUnit;
            const float dy = (y1 - client->m_scroll_last_y) / kScrollPointsPerUnit;
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "x_diff: %f, y_diff: %f", dx, dy);
            client->m_scroll_phase = 3;
            gesture_scroll(KOVA_PHASE_CHANGED, static_cast<int32_t>(roundf(dx)), static_cast<int32_t>(roundf(dy)));
        } else {
            client->m_scroll_phase = 2;
            gesture_scroll(KOVA_PHASE_BEGAN, 0, 0);
        }
        client->m_scroll_last_x = x1;
        client->m_scroll_last_y = y1;
    }
    // The end check runs even when the pair is no longer valid, so lifting the fingers still sends
    // ENDED and drops back to detect mode.
    if (multi_touch_ended(client, event)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "<== multi mode: scroll ended");
        client->m_scroll_phase = 1;
        gesture_scroll(KOVA_PHASE_ENDED, 0, 0);
        kova_server_core_hid_manager_set_multi_touch_mode(client, MULTI_TOUCH_MODE_NONE);
    }
}

void kova_server_core_hid_manager_process_multi_magnify(const kova_hid_client& client, const touch_record* event) {
    // The first call after set_multi_touch_mode(MAGNIFY) returns 0, because m_last_distance was
    // reset, so BEGAN always carries 0.
    const float magnify = kova_server_core_hid_manager_get_magnify(client, event);
    int phase;
    if (client->m_magnify_phase != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "<== multi mode: magnify changed %3.5f", magnify);
        client->m_magnify_phase = 3;
        phase = KOVA_PHASE_CHANGED;
    } else {
        client->m_magnify_phase = 2;
        phase = KOVA_PHASE_BEGAN;
    }
    float x1, y1;
    kova_server_core_hid_manager_convert_single_pos(client, event, &x1, &y1);
    gesture_magnify(phase, magnify, x1, y1);
    client->m_magnify_last_x = x1;
    client->m_magnify_last_y = y1;
    // ENDED repeats the last magnify value and contact-0 position, and the mode then returns to
    // detection.
    if (multi_touch_ended(client, event)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "<== multi mode: magnify ended");
        client->m_magnify_phase = 1;
        gesture_magnify(KOVA_PHASE_ENDED, magnify, x1, y1);
        kova_server_core_hid_manager_set_multi_touch_mode(client, MULTI_TOUCH_MODE_NONE);
    }
}

void kova_server_core_hid_manager_process_multi_rotation(const kova_hid_client& client, const touch_record* event) {
    // Computed before the branch so the first event seeds m_last_angle. That first value is
    // measured against the reset angle 0, which is why BEGAN sends 0.0 instead.
    const float rotation = kova_server_core_hid_manager_get_rotation(client, event);
    if (client->m_rotation_phase != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "<== multi mode: rotation changed");
        client->m_rotation_phase = 3;
        gesture_rotation(KOVA_PHASE_CHANGED, rotation, client->m_rotation_center_x, client->m_rotation_center_y);
    } else {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "<== multi mode: rotation began");
        client->m_rotation_phase = 2;
        float x1, y1, x2, y2;
        kova_server_core_hid_manager_convert_multi_pos(client, event, &x1, &y1, &x2, &y2);
        // The center is fixed once at begin and reused by every later phase; for example x1 = 100
        // and x2 = 300 give 200. Zero means not yet set.
        if (client->m_rotation_center_x == 0.0f) client->m_rotation_center_x = std::min(x1, x2) + fabsf(x2 - x1) * 0.5f;
        if (client->m_rotation_center_y == 0.0f) client->m_rotation_center_y = std::min(y1, y2) + fabsf(y2 - y1) * 0.5f;
        gesture_rotation(KOVA_PHASE_BEGAN, 0.0f, client->m_rotation_center_x, client->m_rotation_center_y);
    }
    if (multi_touch_ended(client, event)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "<== multi mode: rotation ended");
        client->m_rotation_phase = 1;
        gesture_rotation(KOVA_PHASE_ENDED, 0.0f, client->m_rotation_center_x, client->m_rotation_center_y);
        kova_server_core_hid_manager_set_multi_touch_mode(client, MULTI_TOUCH_MODE_NONE);
    }
}

void run_gesture(const kova_hid_client& client, const touch_record* event) {
    switch (client->m_multi_touch_mode) {
        case MULTI_TOUCH_MODE_SCROLL: kova_server_core_hid_manager_process_multi_scroll(client, event); return;
        case MULTI_TOUCH_MODE_MAGNIFY: kova_server_core_hid_manager_process_multi_magnify(client, event); return;
        case MULTI_TOUCH_MODE_ROTATION: kova_server_core_hid_manager_process_multi_rotation(client, event); return;
        default: return;
    }
}

void choose_gesture(const kova_hid_client& client, const touch_record* event, __MULTI_TOUCH_MODE mode) {
    // set_multi_touch_mode clears the contact ids, so they must be stored after it and not before.
    kova_server_core_hid_manager_set_multi_touch_mode(client, mode);
    store_contact_ids(*client, event);
}

// Ties go to scroll, then rotation, then magnify; for example 3 scroll, 3 rotation and 2 magnify
// votes pick scroll.
__MULTI_TOUCH_MODE majority(const __KOVA_CLIENT_CONTEXT& client) {
    const int scroll = client.m_scroll_votes, rotation = client.m_rotation_votes, magnify = client.m_magnify_votes;
    if (scroll >= rotation && scroll >= magnify) return MULTI_TOUCH_MODE_SCROLL;
    if (rotation >= scroll && rotation >= magnify) return MULTI_TOUCH_MODE_ROTATION;
    return MULTI_TOUCH_MODE_MAGNIFY;
}

// Counts one vote; true when it decided the gesture.
bool vote(const kova_hid_client& client, const touch_record* event) {
    __KOVA_CLIENT_CONTEXT& state = *client;
    int32_t* votes = nullptr;
    __MULTI_TOUCH_MODE mode = MULTI_TOUCH_MODE_NONE;
    // Events that match no gesture do not raise the sampling count, so detection can go on for as
    // long as the two contacts stay still.
    switch (get_multi_touch_mode(client, event)) {
        case MULTI_TOUCH_MODE_SCROLL:
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "%d: scroll event", state.m_multi_sampling_count);
            votes = &state.m_scroll_votes;
            mode = MULTI_TOUCH_MODE_SCROLL;
            ++state.m_scroll_votes;
            ++state.m_multi_sampling_count;
            break;
        case MULTI_TOUCH_MODE_MAGNIFY:
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "%d: magnify event", state.m_multi_sampling_count);
            votes = &state.m_magnify_votes;
            mode = MULTI_TOUCH_MODE_MAGNIFY;
            ++state.m_multi_sampling_count;
            ++state.m_magnify_votes;
            break;
        case MULTI_TOUCH_MODE_ROTATION:
            votes = &state.m_rotation_votes;
            mode = MULTI_TOUCH_MODE_ROTATION;
            ++state.m_rotation_votes;
            ++state.m_multi_sampling_count;
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "%d: rotation event", state.m_multi_sampling_count);
            break;
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "%d: not detected, event ignored",
                     state.m_multi_sampling_count);
            return false;
    }
    // When a gesture is chosen, set_multi_touch_mode clears every vote count for the next
    // detection.
    if (*votes != kDecidingVotes) return false;
    choose_gesture(client, event, mode);
    return true;
}

void kova_server_core_hid_manager_detect_multi_touch_mode(const kova_hid_client& client, const touch_record* event) {
    __KOVA_CLIENT_CONTEXT& state = *client;
    // A lifted or missing contact ends detection. Mode NONE also sets the top-level mode back to
    // detect.
    if (!is_multi_touch_valid(event)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "<== multi mode: detect stopped");
        kova_server_core_hid_manager_set_multi_touch_mode(client, MULTI_TOUCH_MODE_NONE);
    } else if (state.m_multi_sampling_count == 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "detecting multi touch mode... max_sampling_count: %d",
                 kMaxMultiSamples);
        state.m_multi_sampling_count = 1;
        kova_server_core_hid_manager_convert_multi_pos(client, event, &state.m_multi_first_x1, &state.m_multi_first_y1,
                                                       &state.m_multi_first_x2, &state.m_multi_first_y2);
    } else if (state.m_multi_sampling_count > kMaxMultiSamples - 1) {
        choose_gesture(client, event, majority(state));
    } else {
        vote(client, event);
    }
    // A gesture decided on this event runs at once, so BEGAN goes out with the deciding event.
    // Otherwise the angle is kept for the next rotation vote.
    if (state.m_multi_touch_mode != MULTI_TOUCH_MODE_NONE)
        run_gesture(client, event);
    else
        state.m_last_angle = record_angle(client, event);
}

void kova_server_core_hid_manager_process_multi_mode(const kova_hid_client& client, const touch_record* event) {
    if (client->m_multi_touch_mode == MULTI_TOUCH_MODE_NONE)
        kova_server_core_hid_manager_detect_multi_touch_mode(client, event);
    else
        run_gesture(client, event);
}

void kova_server_core_hid_manager_detect_touch_mode(const kova_hid_client& client, const touch_record* event) {
    if (client->m_touch_sampling_count == 0)
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "detecting touch mode... max_sampling_count: %d",
                 kMaxTouchSamples);
    // After five one-contact reports, for example counts 0 through 4, the sixth report switches to
    // single mode and is processed below.
    if (client->m_touch_sampling_count > kMaxTouchSamples - 1) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "==> single touch mode");
        kova_server_core_hid_manager_set_touch_mode(client, TOUCH_MODE_SINGLE);
    } else if (event->touch.count < 2) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "%d: single touch", client->m_touch_sampling_count);
        ++client->m_touch_sampling_count;
        return;
    } else {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID, "%d: multi touch", client->m_touch_sampling_count);
        // set_touch_mode clears the sampling count and all multi state before the first
        // two-contact event is handled.
        kova_server_core_hid_manager_set_touch_mode(client, TOUCH_MODE_MULTI);
    }
    // The event that decided the mode is processed right away instead of being dropped.
    if (client->m_touch_mode == TOUCH_MODE_SINGLE)
        kova_server_core_hid_manager_process_single_mode(client, event);
    else if (client->m_touch_mode == TOUCH_MODE_MULTI)
        kova_server_core_hid_manager_process_multi_mode(client, event);
}

}  // namespace

void kova_server_core_hid_manager_convert_single_pos(const kova_hid_client& client, const touch_record* event, float* x,
                                                     float* y) {
    const __KOVA_TOUCH_CONTACT first = contact(event, 0);
    kova_server_core_hid_manager_convert_position(client->m_display_info, first.x, first.y, x, y);
}

void kova_server_core_hid_manager_convert_multi_pos(const kova_hid_client& client, const touch_record* event, float* x1,
                                                    float* y1, float* x2, float* y2) {
    const __KOVA_TOUCH_CONTACT first = contact(event, 0), second = contact(event, 1);
    kova_server_core_hid_manager_convert_position(client->m_display_info, first.x, first.y, x1, y1);
    kova_server_core_hid_manager_convert_position(client->m_display_info, second.x, second.y, x2, y2);
}

// Needs at least two contacts, and neither of the first two may be lifted or not touching.
bool is_multi_touch_valid(const touch_record* event) {
    if (event->touch.count < 2) return false;
    for (int i = 0; i < 2; ++i) {
        const uint8_t state = contact(event, i).state;
        if (state == kStateLifted || state == kStateNotTouching) return false;
    }
    return true;
}

// Checks rotation first, then magnify, then scroll, so a turn that also changes the distance votes
// rotation.
int get_multi_touch_mode(const kova_hid_client& client, const touch_record* event) {
    const __KOVA_CLIENT_CONTEXT& state = *client;
    float x1, y1, x2, y2;
    kova_server_core_hid_manager_convert_multi_pos(client, event, &x1, &y1, &x2, &y2);
    // The angle is not wrapped: crossing the +-180 degree direction counts as a turn.
    if (fabsf(state.m_last_angle - contact_angle(x1, y1, x2, y2)) >= kRotationVoteDegrees)
        return MULTI_TOUCH_MODE_ROTATION;
    const float now = halved_square_distance(x1, y1, x2, y2);
    const float first =
        halved_square_distance(state.m_multi_first_x1, state.m_multi_first_y1, state.m_multi_first_x2,
                               state.m_multi_first_y2);
    // When both distances are zero nothing is voted here. When only one is zero, it counts as
    // magnify and avoids dividing by zero.
    if (now != 0.0f || first != 0.0f) {
        const float low = std::min(now, first), high = std::max(now, first);
        if (low == 0.0f || high / low >= kMagnifyVoteRatio) return MULTI_TOUCH_MODE_MAGNIFY;
    }
    // The midpoint shift from the first sample decides scroll; for example a move from (100,100)
    // to (120,120) is about 28.3 points, which is over 25.
    const double dx = static_cast<double>(midpoint(x1, x2)) - midpoint(state.m_multi_first_x1, state.m_multi_first_x2);
    const double dy = static_cast<double>(midpoint(y1, y2)) - midpoint(state.m_multi_first_y1, state.m_multi_first_y2);
    if (sqrtf(static_cast<float>(dx * dx + dy * dy)) > kScrollVotePoints) return MULTI_TOUCH_MODE_SCROLL;
    return MULTI_TOUCH_MODE_NONE;
}

// Each tracked id is looked up among contacts 0 and 1 and marked ended once it reports lifted. The
// flags stay set until set_multi_touch_mode clears them, so the gesture ends only after both
// fingers lift.
bool multi_touch_ended(const kova_hid_client& client, const touch_record* event) {
    const uint8_t tracked[2] = {client->m_contact_id_1, client->m_contact_id_2};
    uint8_t* ended[2] = {&client->m_contact_ended_1, &client->m_contact_ended_2};
    for (int finger = 0; finger < 2; ++finger) {
        if (*ended[finger] != 0) continue;
        for (int i = 0; i < 2; ++i) {
            const __KOVA_TOUCH_CONTACT candidate = contact(event, i);
            if (candidate.id != tracked[finger]) continue;
            if (candidate.state == kStateLifted) *ended[finger] = 1;
            break;
        }
    }
    return client->m_contact_ended_1 != 0 && client->m_contact_ended_2 != 0;
}

float kova_server_core_hid_manager_get_magnify(const kova_hid_client& client, const touch_record* event) {
    if (at_origin(contact(event, 0)) || at_origin(contact(event, 1))) return 0.0f;
    float x1, y1, x2, y2;
    kova_server_core_hid_manager_convert_multi_pos(client, event, &x1, &y1, &x2, &y2);
    const float distance = sqrtf((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
    float magnify = 0.0f;
    // Returns the distance change since the previous event divided by 250. The first call after a
    // reset only stores the distance.
    if (client->m_last_distance != 0.0f) {
        const float difference = distance - client->m_last_distance;
        magnify = difference / kMagnifyPointsPerUnit;
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_HID,
                 "distance: %3.3f, last_distance: %3.3f, distance_diff: %3.3f, magnify: %3.5f", distance,
                 client->m_last_distance, difference, magnify);
    }
    client->m_last_distance = distance;
    return magnify;
}

float kova_server_core_hid_manager_get_rotation(const kova_hid_client& client, const touch_record* event) {
    if (at_origin(contact(event, 0)) || at_origin(contact(event, 1))) return 0.0f;
    const float angle = record_angle(client, event);
    // m_last_angle is updated even inside the dead zone, so turns slower than 0.5 degrees per
    // event produce no rotation.
    const float difference = client->m_last_angle - angle;
    client->m_last_angle = angle;
    return fabsf(difference) < kRotationDeadZone ? 0.0f : difference * kRotationGain;
}

// Every mode change clears the touch sampling count. Entering single mode also clears press, move
// and anchor state. Entering multi or detect clears multi sampling and gesture state.
void kova_server_core_hid_manager_set_touch_mode(const kova_hid_client& client, __TOUCH_MODE mode) {
    __KOVA_CLIENT_CONTEXT& state = *client;
    state.m_touch_sampling_count = 0;
    switch (mode) {
        case TOUCH_MODE_SINGLE:
            state.m_touch_mode = TOUCH_MODE_SINGLE;
            state.m_touch_pressed = 0;
            state.m_touch_moved = 0;
            state.m_touch_anchor_x = state.m_touch_anchor_y = 0.0f;
            state.m_multi_sampling_count = 0;
            return;
        case TOUCH_MODE_MULTI:
            state.m_touch_mode = TOUCH_MODE_MULTI;
            state.m_multi_touch_mode = MULTI_TOUCH_MODE_NONE;
            state.m_multi_sampling_count = 0;
            state.m_multi_first_x1 = state.m_multi_first_y1 = state.m_multi_first_x2 = state.m_multi_first_y2 = 0.0f;
            gesture_reset(state);
            return;
        case TOUCH_MODE_DETECT:
            state.m_touch_mode = TOUCH_MODE_DETECT;
            state.m_multi_sampling_count = 0;
            gesture_reset(state);
            return;
    }
}

// Clears all sampling, votes, reference positions, contact ids and ended flags before switching.
// NONE sends the top-level mode back to detection, and each gesture resets only its own phase and
// reference values.
void kova_server_core_hid_manager_set_multi_touch_mode(const kova_hid_client& client, __MULTI_TOUCH_MODE mode) {
    __KOVA_CLIENT_CONTEXT& state = *client;
    state.m_multi_sampling_count = 0;
    state.m_scroll_votes = state.m_rotation_votes = state.m_magnify_votes = 0;
    state.m_multi_first_x1 = state.m_multi_first_y1 = state.m_multi_first_x2 = state.m_multi_first_y2 = 0.0f;
    state.m_contact_id_1 = state.m_contact_id_2 = 0;
    state.m_contact_ended_1 = state.m_contact_ended_2 = 0;
    state.m_multi_touch_mode = mode;
    switch (mode) {
        case MULTI_TOUCH_MODE_NONE: state.m_touch_mode = TOUCH_MODE_DETECT; return;
        case MULTI_TOUCH_MODE_SCROLL:
            state.m_touch_mode = TOUCH_MODE_MULTI;
            state.m_scroll_phase = 0;
            state.m_scroll_last_x = state.m_scroll_last_y = 0.0f;
            return;
        case MULTI_TOUCH_MODE_MAGNIFY:
            state.m_touch_mode = TOUCH_MODE_MULTI;
            state.m_magnify_phase = 0;
            state.m_last_distance = 0.0f;
            return;
        case MULTI_TOUCH_MODE_ROTATION:
            state.m_touch_mode = TOUCH_MODE_MULTI;
            state.m_rotation_phase = 0;
            state.m_last_angle = 0.0f;
            state.m_rotation_center_x = state.m_rotation_center_y = 0.0f;
            return;
    }
}

void kova_server_core_hid_manager_set_touch_input(const kova_hid_client& client, const touch_record* event) {
    // Shares m_input_lock with stylus input. The event is copied, then dispatched on the top-level
    // mode.
    std::lock_guard<std::mutex> lock(client->m_input_lock);
    touch_record record;
    std::memcpy(&record, event, sizeof record);
    switch (client->m_touch_mode) {
        case TOUCH_MODE_DETECT: kova_server_core_hid_manager_detect_touch_mode(client, &record); return;
        case TOUCH_MODE_SINGLE: kova_server_core_hid_manager_process_single_mode(client, &record); return;
        case TOUCH_MODE_MULTI: kova_server_core_hid_manager_process_multi_mode(client, &record); return;
        default: return;
    }
}
