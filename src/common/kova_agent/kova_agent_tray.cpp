/*
 * Keeps the tray's state apart from any toolkit. Raw display-list and connect-status records from
 * the server are stored as byte vectors of the protocol's exact sizes and read in place as
 * protocol structs. Every change is turned into the menu model that the toolkit draws.
 * init_tray_menu must run first, because it fills the fixed titles and the choice values. Incoming
 * records go through process_display_changed and process_connect_status, which refresh the model;
 * the request helpers then read the stored records to build set-display and setting messages.
 */
#include "kova_agent_tray.h"

#include <algorithm>
#include <cstring>

#include "kova_logger.h"
#include "kova_server_agent.h"
#include "kova_string_table.h"

const char* const KOVA_TRAY_ICON_CONNECTED = "tray_icon_connected";
const char* const KOVA_TRAY_ICON_DISCONNECTED = "tray_icon_disconnected";

namespace {

// Converts a UTF-16 field of `units` code units to UTF-8. Callers cap `units` first, so a bad
// length in a record cannot read past the field.
std::string utf8(const char16_t* field, size_t units) {
    return kova_server_agent_utf16_to_utf8(kova_read_text16(field, units));
}

}  // namespace

// For example, base "tray_icon_connected" with dark true gives "tray_icon_connected_dark".
std::string kova_tray_icon_name(const std::string& base, bool dark) { return dark ? base + "_dark" : base; }

// Both records start zero-filled at their full sizes. The in-place reads below are therefore valid
// before any record arrives, and until then they show zero displays and a zero status.
kova_tray_core::kova_tray_core()
    : m_display_list(KOVA_TRAY_DISPLAY_LIST_SIZE, 0), m_connect_status(KOVA_TRAY_CONNECT_STATUS_SIZE, 0) {}

// Valid only because every stored list has exactly KOVA_TRAY_DISPLAY_LIST_SIZE bytes: neither the
// constructor nor process_display_changed stores any other size.
const __KOVA_DISPLAY_LIST& kova_tray_core::display_list() const {
    return *reinterpret_cast<const __KOVA_DISPLAY_LIST*>(m_display_list.data());
}

const __KOVA_NOTI_AGENT_CONNECT_STATUS& kova_tray_core::connect_record() const {
    return *reinterpret_cast<const __KOVA_NOTI_AGENT_CONNECT_STATUS*>(m_connect_status.data());
}

int kova_tray_core::connect_status() const { return connect_record().connect_status; }

std::string kova_tray_core::client_name() const {
    const __KOVA_CLIENT_INFO& info = connect_record().client_info;
    // The length comes from the peer; capping it at 256 units keeps a bad length from reading past
    // the name.
    size_t units = std::min<size_t>(info.client_name_length, 256);
    return utf8(info.client_name, units);
}

size_t kova_tray_core::display_count() const {
    // A list claims at most ten records; a larger count would reach past them.
    return std::min<size_t>(display_list().display_info_count, KOVA_TRAY_DISPLAY_ITEMS);
}

void kova_tray_core::init_tray_menu() {
    m_menu.client_info_title = kova_string_table::code("B00016");
    m_menu.display_title = kova_string_table::code("B00017");
    m_menu.about_title = kova_string_table::code("B00020");
    m_menu.exit_title = kova_string_table::code("B00021");
    m_menu.display_setting_title = kova_string_table::code("B00019");
    m_menu.start_at_login_title = kova_string_table::code("B00211");
    m_menu.scaling_title = kova_string_table::code("B00212");
    // Scaling values are the item indexes 0 to 2, and their titles come from codes B00213, B00214
    // and B00215 (i = 0 gives "B0021" + "3").
    for (size_t i = 0; i < KOVA_TRAY_SCALING_ITEMS; ++i) {
        m_menu.scalings[i].value = static_cast<uint16_t>(i);  // none, aspect fit, centred
        m_menu.scalings[i].title = kova_string_table::code("B0021" + std::to_string(3 + i));
    }
    m_menu.frame_rate_title = kova_string_table::code("B00216");
    // Each frame-rate title fills the ([FPS]) placeholder of B00217 with that rate, so the 60 item
    // shows the text with 60 in it.
    for (size_t i = 0; i < KOVA_TRAY_FRAME_RATES.size(); ++i) {
        m_menu.frame_rates[i].value = KOVA_TRAY_FRAME_RATES[i];
        m_menu.frame_rates[i].title =
            kova_string_table::code("B00217", "([FPS])", std::to_string(KOVA_TRAY_FRAME_RATES[i]));
    }
    // Draws the disconnected state, so the icon, device item and tooltip are set before any status
    // arrives.
    set_tray_state(KOVA_TRAY_STATE_DISCONNECTED);
}

void kova_tray_core::set_tray_state(int state) {
    if (state == KOVA_TRAY_STATE_CONNECTED) {
        m_menu.icon = KOVA_TRAY_ICON_CONNECTED;
        m_menu.client_info_title = client_name();
        // Refreshes the display items only if the stored record also says connected; otherwise
        // display_enabled keeps its earlier value.
        update_tray_display_menu();
    } else {
        m_menu.icon = KOVA_TRAY_ICON_DISCONNECTED;
        m_menu.client_info_title = kova_string_table::code("B00016");
        // The display items keep their visible and checked flags; only the submenu is disabled,
        // and the next connected list rewrites them.
        m_menu.display_enabled = false;
    }
    // Runs in both states, so the settings marks match the stored record whichever state is drawn.
    update_settings_menu();
    m_menu.tooltip =
        kova_string_table::code("B00014", KOVA_PLACEHOLDER_PRODUCT_NAME, kova_string_table::code("B00001"));
    m_menu.tray_state = state;
}

void kova_tray_core::update_tray_display_menu() {
    if (connect_status() != KOVA_AGENT_CONNECT_STATUS_CONNECTED) return;
    m_menu.display_enabled = true;
    const size_t count = display_count();
    // Every item is walked, so entries beyond the current count are hidden rather than left over
    // from a longer earlier list. With a count of 2, items 0 and 1 show as DISPLAY1 and DISPLAY2
    // and the rest are hidden.
    for (size_t i = 0; i < KOVA_TRAY_DISPLAY_ITEMS; ++i) {
        kova_tray_display_item& item = m_menu.displays[i];
        item.visible = i < count;
        if (!item.visible) continue;
        item.checked = display_list().display_info[i].selected != 0;
        item.title = "DISPLAY" + std::to_string(i + 1);
    }
}

void kova_tray_core::update_settings_menu() {
    const __KOVA_NOTI_AGENT_CONNECT_STATUS& record = connect_record();
    // A choice is checked only while connected and only when its value equals the record's; with
    // frame_rate 30, only the 30 item is checked.
    m_menu.settings_enabled = record.connect_status == KOVA_AGENT_CONNECT_STATUS_CONNECTED;
    for (kova_tray_choice_item& item : m_menu.scalings)
        item.checked = m_menu.settings_enabled && item.value == record.display_scaling;
    for (kova_tray_choice_item& item : m_menu.frame_rates)
        item.checked = m_menu.settings_enabled && item.value == record.frame_rate;
}

bool kova_tray_core::setting_request(kova_tray_setting setting, size_t index, std::vector<uint8_t>* client_uuid,
                                     uint16_t* value) const {
    const bool scaling = setting == kova_tray_setting::scaling;
    const size_t count = scaling ? m_menu.scalings.size() : m_menu.frame_rates.size();
    // The index is checked against the submenu it belongs to: scaling has 3 items and frame rate
    // has 4.
    if (connect_status() != KOVA_AGENT_CONNECT_STATUS_CONNECTED || index >= count) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_UI, "setting item %zu chosen without a connected device",
                 index);
        return false;
    }
    *value = scaling ? m_menu.scalings[index].value : m_menu.frame_rates[index].value;
    // The whole uuid field is copied as raw bytes, its full sizeof, not as a string.
    const auto* uuid = reinterpret_cast<const uint8_t*>(connect_record().client_info.client_uuid);
    client_uuid->assign(uuid, uuid + sizeof(connect_record().client_info.client_uuid));
    return true;
}

void kova_tray_core::note_setting(kova_tray_setting setting, uint16_t value) {
    // Writes into the stored status, so the marks follow the new value until the next status
    // record replaces the whole record.
    auto* record = reinterpret_cast<__KOVA_NOTI_AGENT_CONNECT_STATUS*>(m_connect_status.data());
    if (setting == kova_tray_setting::scaling)
        record->display_scaling = value;
    else
        record->frame_rate = value;
    update_settings_menu();
}

bool kova_tray_core::process_display_changed(const std::vector<uint8_t>& bytes) {
    // A record of any other size is dropped before storing, so the stored list keeps the exact
    // size that the in-place reads rely on.
    if (bytes.size() != KOVA_TRAY_DISPLAY_LIST_SIZE) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "display list of %zu bytes, expected %zu; dropped",
                 bytes.size(), KOVA_TRAY_DISPLAY_LIST_SIZE);
        return false;
    }
    m_display_list = bytes;
    const __KOVA_DISPLAY_LIST& list = display_list();
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "display_info_count: %d, display_state: %d",
             list.display_info_count, list.display_state);
    // Logging walks only the capped count, and each name is capped at KOVA_DISPLAY_NAME_UNITS, so
    // peer counts and lengths cannot read past the record.
    for (size_t i = 0; i < display_count(); ++i) {
        const __KOVA_DISPLAY_INFO& info = list.display_info[i];
        size_t units = std::min<size_t>(info.display_name_length, KOVA_DISPLAY_NAME_UNITS);
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET,
                 "%d: px: %5d, py: %5d, width: %4d, height: %4d, display_name_length: %2d, display_name: %s, "
                 "primary: %d, rotation: %d, selected: %d",
                 static_cast<int>(i), info.px, info.py, info.width, info.height,
                 static_cast<int>(info.display_name_length), utf8(info.display_name, units).c_str(), info.primary,
                 info.rotation, info.selected);
    }
    update_tray_display_menu();
    return true;
}

std::optional<kova_user_notification> kova_tray_core::process_connect_status(const std::vector<uint8_t>& bytes) {
    if (bytes.size() != KOVA_TRAY_CONNECT_STATUS_SIZE) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "connect status of %zu bytes, expected %zu; dropped",
                 bytes.size(), KOVA_TRAY_CONNECT_STATUS_SIZE);
        return std::nullopt;
    }
    m_connect_status = bytes;
    // Marks are refreshed before the switch, so they follow the record even for status values that
    // raise no notification.
    update_settings_menu();
    const std::string title = kova_string_table::code("B00001");
    switch (connect_status()) {
        case KOVA_AGENT_CONNECT_STATUS_CONNECTED:
            set_tray_state(KOVA_TRAY_STATE_CONNECTED);
            return kova_user_notification{
                title, kova_string_table::code("B00013", KOVA_PLACEHOLDER_DEVICE_NAME, client_name())};
        case KOVA_AGENT_CONNECT_STATUS_DISCONNECTED:
            set_tray_state(KOVA_TRAY_STATE_DISCONNECTED);
            return kova_user_notification{
                title, kova_string_table::code("B00084", KOVA_PLACEHOLDER_DEVICE_NAME, client_name())};
        // This status raises a notification but leaves the drawn state as it was.
        case KOVA_AGENT_CONNECT_STATUS_NONE:
            return kova_user_notification{title, kova_string_table::code("B00016")};
        // Other values are still stored above; only the drawing and the notification are skipped.
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "connect_status: %d ignored", connect_status());
            return std::nullopt;
    }
}

bool kova_tray_core::set_display_request(size_t index, std::vector<uint8_t>* client_uuid,
                                         std::vector<uint8_t>* display_name) const {
    // display_count caps the list's count, so an index the menu never showed is refused.
    if (index >= display_count()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_UI, "display item %zu chosen, the list has %zu", index,
                 display_count());
        return false;
    }
    const auto* uuid = reinterpret_cast<const uint8_t*>(connect_record().client_info.client_uuid);
    client_uuid->assign(uuid, uuid + sizeof(connect_record().client_info.client_uuid));
    // The name is sent as the raw field at its full size, unconverted, exactly as it sits in the
    // stored list's entry.
    const auto* name = reinterpret_cast<const uint8_t*>(display_list().display_info[index].display_name);
    display_name->assign(name, name + sizeof(display_list().display_info[index].display_name));
    return true;
}
