// The tray application: the icon and its menu over the tray's rules, the
// windows, the desktop notifications, and the ends of the session. Every
// notification of the agent connector is handed to the GUI thread, so the
// records and the menu are only touched there.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kova_about_window.h"
#include "kova_agent_daemon.h"
#include "kova_agent_launch.h"
#include "kova_agent_start_failure.h"
#include "kova_agent_tray.h"
#include "kova_notification_center.h"
#include "kova_server_agent.h"
#include "kova_update_manager.h"
#include "kova_update_window.h"

class QAction;
class QMessageBox;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;
class kova_color_scheme;
class kova_desktop_notifier;
class kova_no_tray_window;
class kova_session_events;

extern const char* const KOVA_AGENT_GET_CLIENT_INFO_RESPONSE;

class kova_agent_app : public QObject, public kova_agent_launch_steps {
    Q_OBJECT
public:
    // `resource_dir`: the folder of lang.xml, kova_server_daemon and kova_log_grabber.
    explicit kova_agent_app(const QString& resource_dir, QObject* parent = nullptr);
    ~kova_agent_app() override;

    // applicationDidFinishLaunching: the launch sequence.
    bool launch();

    // The update checker's hook: run at launch unless "kova_update_skip" is set.
    void set_update_check(std::function<void()> check) { m_update_check = std::move(check); }
    // Shows the Update window with an offer; yes_chosen/no_chosen of the
    // window follow (install on yes, or open the page of a link-only offer).
    kova_update_window* show_update_window(const QString& version, const QStringList& summaries,
                                           bool link_only = false);

    // Any thread: draws the state on the GUI thread.
    void set_tray_state(int state);

    // For the whole-application tests and the screenshots.
    QSystemTrayIcon* status_item() const { return m_status_item; }
    QMenu* tray_menu() const { return m_tray_menu; }
    QMenu* display_menu() const { return m_tray_menu_display; }
    QAction* client_info_item() const { return m_tray_menu_client_info; }
    QAction* display_item(size_t i) const { return m_display_menu_arr[i]; }
    QAction* about_item() const { return m_tray_menu_about; }
    QAction* exit_item() const { return m_tray_menu_exit; }
    QAction* display_setting_item() const { return m_tray_menu_display_setting; }
    QAction* start_at_login_item() const { return m_tray_menu_start_at_login; }
    QMenu* scaling_menu() const { return m_tray_menu_scaling; }
    QMenu* frame_rate_menu() const { return m_tray_menu_frame_rate; }
    kova_about_window* about_window() const { return m_about_window_controller; }
    kova_no_tray_window* no_tray_window() const { return m_no_tray_window; }
    kova_update_manager* update_manager() const { return m_update_manager.get(); }
    QString icon_name() const { return m_icon_name; }
    const QString& language() const { return m_language; }
    kova_notification_center* notification_center() { return &m_notification_center; }

signals:
    // The application ends (after the quit path or the close alert).
    void terminating();
    // A desktop notification was raised (title, text).
    void user_notification(const QString& title, const QString& detail);

public slots:
    void on_tray_btn_sub_display(int index);
    void on_tray_btn_sub_display_setting();
    void on_tray_btn_start_at_login(bool enabled);
    void on_tray_btn_setting(kova_tray_setting setting, int index);
    void on_tray_btn_about();
    void on_tray_btn_exit();
    void process_close_application();
    void process_close_application_with_notify();
    void process_start_failure() override;
    void process_will_power_off();

    // ---- launch steps
public:
    void init_vars() override;
    void load_prefs() override;
    void load_language_table() override;
    void start_server_daemon() override;
    void init_tray_menu() override;
    void register_notification() override;
    bool update_skipped() const override { return m_update_skip != 0; }
    void start_update_check() override;
    bool connect_to_server_core() override;
    void fill_display_menu() override;

private:
    void show_closing_alert(QMessageBox* alert);
    void set_tray_state_in_main(int state);
    void set_tray_menu();
    void process_display_changed(const std::vector<uint8_t>& bytes);
    void process_connect_status(const std::vector<uint8_t>& bytes);
    void show_user_notification(const QString& title, const QString& detail);
    // stop_server_daemon, then stop_server_proc once the daemon is gone.
    void stop_server();
    void terminate_application();
    void apply_start_at_login();
    QMenu* add_setting_menu(kova_tray_setting setting, size_t items, const char* name);
    static void draw_choices(QMenu* menu, const std::string& title, bool enabled,
                             const std::vector<kova_tray_choice_item>& choices);
    bool port_held_by_another();
    bool data_folder_unwritable();
    void check_tray_host();
    void draw_icon();
    void connect_update_manager();
    void show_update_progress(qint64 received, qint64 total);

    QString m_resource_dir;
    kova_agent_process_ops m_process_ops;
    kova_tray_core m_tray;
    kova_notification_center m_notification_center;
    std::vector<uint64_t> m_observers;
    kova_server_connector_ptr m_server_connector;
    // Why the server was not talked to, when another user's process holds its port.
    std::string m_connect_refusal;

    QPointer<kova_about_window> m_about_window_controller;
    QPointer<kova_update_window> m_update_window_controller;
    QSystemTrayIcon* m_status_item = nullptr;
    std::array<QAction*, KOVA_TRAY_DISPLAY_ITEMS> m_display_menu_arr{};
    bool on_close_application = false;
    // Why no server could be reached, once known (another user's, say).
    std::optional<kova_start_failure> m_start_failure;
    bool m_terminating = false;
    QString m_update_url;
    int m_update_skip = 0;
    std::function<void()> m_update_check;
    std::unique_ptr<kova_update_manager> m_update_manager;
    QString m_update_progress;  // the running download, shown in the tooltip
    QString m_language;
    QString m_str_program_version;
    QString m_icon_name;

    QMenu* m_tray_menu = nullptr;
    QAction* m_tray_menu_client_info = nullptr;
    QMenu* m_tray_menu_display = nullptr;
    std::array<QAction*, KOVA_TRAY_DISPLAY_ITEMS> m_tray_menu_display_items{};
    QAction* m_tray_menu_display_setting = nullptr;
    QAction* m_tray_menu_start_at_login = nullptr;
    QMenu* m_tray_menu_scaling = nullptr;
    QMenu* m_tray_menu_frame_rate = nullptr;
    QAction* m_tray_menu_about = nullptr;
    QAction* m_tray_menu_exit = nullptr;

    kova_color_scheme* m_color_scheme = nullptr;
    kova_desktop_notifier* m_notifier = nullptr;
    kova_session_events* m_session_events = nullptr;
    kova_no_tray_window* m_no_tray_window = nullptr;
    QTimer* m_tray_host_timer = nullptr;
};
