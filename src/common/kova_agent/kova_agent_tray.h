// The tray's state without a toolkit: the last display list and connect
// status from the server, and the menu they produce. The toolkit layer draws
// the model after every change; the rules of what changes live here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kova_server_core_agent_protocol.h"

constexpr size_t KOVA_TRAY_DISPLAY_ITEMS = KOVA_DISPLAY_LIST_MAX;  // display items in the submenu
constexpr size_t KOVA_TRAY_DISPLAY_LIST_SIZE = sizeof(__KOVA_DISPLAY_LIST);                  // 12425
constexpr size_t KOVA_TRAY_CONNECT_STATUS_SIZE = sizeof(__KOVA_NOTI_AGENT_CONNECT_STATUS);    // 800

enum : int {
    KOVA_TRAY_STATE_DISCONNECTED = 0,
    KOVA_TRAY_STATE_CONNECTED = 1,
};

// Names of the four status images.
extern const char* const KOVA_TRAY_ICON_CONNECTED;          // "tray_icon_connected"
extern const char* const KOVA_TRAY_ICON_DISCONNECTED;       // "tray_icon_disconnected"

// The device's settings the tray offers: display scaling (none, aspect fit,
// centred) and a few frame rates.
enum class kova_tray_setting { scaling, frame_rate };
constexpr size_t KOVA_TRAY_SCALING_ITEMS = 3;
constexpr std::array<uint16_t, 4> KOVA_TRAY_FRAME_RATES = {15, 30, 60, 120};

struct kova_tray_choice_item {
    uint16_t value = 0;
    bool checked = false;
    std::string title;
};

struct kova_tray_display_item {
    bool visible = true;  // items start as the menu resource has them: shown, untitled
    bool checked = false;
    std::string title;
};

// Everything the tray shows. Titles are final texts (already looked up).
struct kova_tray_menu_model {
    int tray_state = KOVA_TRAY_STATE_DISCONNECTED;
    std::string icon;     // base image name; the dark variant appends "_dark"
    std::string tooltip;
    std::string client_info_title;  // the device item, never enabled
    std::string display_title;
    bool display_enabled = false;
    std::array<kova_tray_display_item, KOVA_TRAY_DISPLAY_ITEMS> displays;
    std::string display_setting_title;
    // The connected device's settings; the submenus are enabled while one is connected.
    std::string scaling_title;
    std::array<kova_tray_choice_item, KOVA_TRAY_SCALING_ITEMS> scalings;
    std::string frame_rate_title;
    std::array<kova_tray_choice_item, KOVA_TRAY_FRAME_RATES.size()> frame_rates;
    bool settings_enabled = false;
    std::string start_at_login_title;
    std::string about_title;
    std::string exit_title;
};

// A desktop notification to raise.
struct kova_user_notification {
    std::string title;
    std::string detail;
};

// The image to draw for a base name: "<name>_dark" when the desktop is dark.
std::string kova_tray_icon_name(const std::string& base, bool dark);

class kova_tray_core {
public:
    kova_tray_core();

    // Titles of the fixed items from the string table, and state 0 drawn.
    void init_tray_menu();
    // Draws state 0 (disconnected) or 1 (connected, the device's name as the
    // device item, the display submenu refreshed).
    void set_tray_state(int state);
    // Shows, hides, checks and titles the display items from the last list,
    // only while the last connect status says connected.
    void update_tray_display_menu();

    // A display list from the server (12425 bytes): stored, logged, the menu
    // refreshed. False (and nothing changes) for a record of the wrong size.
    bool process_display_changed(const std::vector<uint8_t>& bytes);
    // A connect-status record (800 bytes, header included): stored, the tray
    // drawn for 1 and 2; the notification to raise for 0, 1 and 2, none for
    // other values or a record of the wrong size.
    std::optional<kova_user_notification> process_connect_status(const std::vector<uint8_t>& bytes);

    // The fields of a set-display request for display item `index`: the
    // 256-byte uuid of the last connect status and the 512-byte name of the
    // list's entry. False when the item is not a listed display.
    bool set_display_request(size_t index, std::vector<uint8_t>* client_uuid, std::vector<uint8_t>* display_name) const;

    // The 256-byte uuid of the connected device and the value of item `index`
    // of a settings submenu; false while no device is connected.
    bool setting_request(kova_tray_setting setting, size_t index, std::vector<uint8_t>* client_uuid,
                         uint16_t* value) const;
    // The server took the value: the marks follow it (the server sends no
    // new connect status for a setting).
    void note_setting(kova_tray_setting setting, uint16_t value);

    const kova_tray_menu_model& menu() const { return m_menu; }
    int connect_status() const;
    std::string client_name() const;
    size_t display_count() const;

private:
    void update_settings_menu();
    const __KOVA_DISPLAY_LIST& display_list() const;
    const __KOVA_NOTI_AGENT_CONNECT_STATUS& connect_record() const;

    std::vector<uint8_t> m_display_list;    // 12425 bytes, zero until the first list
    std::vector<uint8_t> m_connect_status;  // 800 bytes, zero until the first status
    kova_tray_menu_model m_menu;
};
