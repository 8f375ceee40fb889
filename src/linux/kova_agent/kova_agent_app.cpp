/*
 * Drives the tray application. launch hands this object to kova_agent_launch, and the launch-step
 * methods set up the update manager, preferences, strings, the server daemon, the tray menu and
 * the notification observers, then connect to the server. Notifications from the server connector
 * come through m_notification_center on the poster's thread and are queued onto the GUI thread.
 * There, m_tray turns them into a kova_tray_menu_model that set_tray_menu draws onto the Qt menu
 * and icon. Menu clicks become connector requests, and every ending (exit, session end, lost
 * server, start failure) goes through stop_server and terminate_application, which runs once.
 */
#include "kova_agent_app.h"

#include <cstdio>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QIcon>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "kova_about_window.h"
#include "kova_agent_autostart.h"
#include "kova_agent_connect.h"
#include "kova_color_scheme.h"
#include "kova_desktop_notifier.h"
#include "kova_display_settings.h"
#include "kova_logger.h"
#include "kova_no_tray_window.h"
#include "kova_qt_text.h"
#include "kova_session_events.h"
#include "kova_string_table.h"
#include "kova_update_window.h"
#include "kova_os_release.h"
#include "kova_settings.h"

// Name of the client-info response notification; register_notification adds an observer for it.
const char* const KOVA_AGENT_GET_CLIENT_INFO_RESPONSE = "KOVA_AGENT_GET_CLIENT_INFO_RESPONSE";

namespace {

// Interval in milliseconds at which check_tray_host looks again for a tray host while the fallback
// window is shown.
constexpr int kTrayHostPollMs = 2000;
// The user's choice for "Start at login"; on until turned off.
const char* const kStartAtLoginKey = "start_at_login";

// Each call builds a new QSettings on the same user-scope store, so a value set through one call
// is read by the next.
QSettings user_prefs() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "corvane", "kova_agent"); }

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The icons are resources of a static library: nothing would pull them into
// the program unless named.
static void init_resources() { Q_INIT_RESOURCE(kova_agent); }

// Only stores the folder and the process operations and loads the icons; everything else waits for
// the launch steps.
kova_agent_app::kova_agent_app(const QString& resource_dir, QObject* parent)
    : QObject(parent), m_resource_dir(resource_dir), m_process_ops(kova_agent_system_process_ops()) {
    init_resources();
}

kova_agent_app::~kova_agent_app() {
    // The network thread posts into the centre: stop it before the observers go.
    if (m_server_connector) kova_server_agent_stop_connect_thread(m_server_connector);
    // m_tray_menu and m_about_window_controller are created without a Qt parent, so they are
    // deleted here by hand.
    for (uint64_t token : m_observers) m_notification_center.remove_observer(token);
    delete m_about_window_controller;
    delete m_update_window_controller;
    delete m_no_tray_window;
    delete m_tray_menu;
}

bool kova_agent_app::launch() { return kova_agent_launch(*this); }

// ---- launch steps

void kova_agent_app::init_vars() {
    // Resets the close and update state, then builds the update manager from the OS release, a
    // download folder under the data folder and the default URL. It must run before load_prefs,
    // which reads through m_update_manager.
    on_close_application = false;
    m_update_url.clear();
    m_update_skip = 0;
    kova_update_config config;
    kova_os_release release = kova_read_os_release();
    config.environment.os_id = release.id;
    config.environment.os_version = release.version;
    config.download_folder = kova_settings::data_dir() + "/download";
    config.default_url = KOVA_UPDATE_URL;
    m_update_manager = std::make_unique<kova_update_manager>(config, &m_notification_center);
}

void kova_agent_app::load_prefs() {
    // The update manager reads its own keys; the URL and the skip value are then copied out of it.
    QSettings prefs = user_prefs();
    m_update_manager->load_prefs(prefs);
    m_update_url = m_update_manager->update_url();
    m_update_skip = m_update_manager->update_skip();
}

void kova_agent_app::load_language_table() {
    // The first of the system's UI languages, or an empty string when the list is empty, since
    // value(0) then returns a default.
    m_language = QLocale::system().uiLanguages().value(0);
    auto table = kova_string_table::load_file((m_resource_dir + "/lang.xml").toStdString());
    kova_string_table::set_string_table(table.get());
    kova_string_table::set_language(m_language.toStdString());
    m_str_program_version = QCoreApplication::applicationVersion();
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "program_version: V%s%s", qPrintable(m_str_program_version),
             "R");
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "language: %s", qPrintable(m_language));
}

void kova_agent_app::start_server_daemon() {
    // Either check records m_start_failure when it refuses; the daemon is then not started and the
    // failure stays in m_start_failure.
    if (port_held_by_another() || data_folder_unwritable()) return;
    kova_agent_start_server_daemon(m_process_ops, m_resource_dir.toStdString());
}

// A server that cannot write its data folder keeps no log and saves no
// setting: it is not started, and the user is told which folder it is.
bool kova_agent_app::data_folder_unwritable() {
    std::string reason;
    if (kova_agent_folder_writable(kova_settings::data_dir(), &reason)) return false;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "data folder %s cannot be written: %s",
             kova_settings::data_dir().c_str(), reason.c_str());
    // Passes false for the daemon's state; process_start_failure passes the real check instead.
    // Called from start_server_daemon, this runs before any daemon is started.
    m_start_failure = kova_agent_diagnose_start(kova_settings::agent_port(), kova_settings::data_dir(),
                                                m_resource_dir.toStdString(), false);
    return true;
}

// Another user's process, or another program, on the agent port: starting a
// server beside it would fail, and talking to it would hand this user's
// desktop to someone else's server (or to a program that is no server).
bool kova_agent_app::port_held_by_another() {
    // Once a failure is recorded, the port is not checked again. A later call, such as the one
    // from connect_to_server_core, returns true at once.
    if (m_start_failure) return true;
    m_start_failure = kova_agent_check_port_holder(kova_settings::agent_port(), kova_settings::data_dir(),
                                                   m_resource_dir.toStdString());
    if (!m_start_failure) return false;
    // For another user's process the program is not named; otherwise the holder's program is.
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
             "the agent port %u is held by %s (uid %ld): not starting or reaching a server there",
             kova_settings::agent_port(),
             m_start_failure->cause == kova_start_cause::other_user ? "another user's process"
                                                                   : m_start_failure->program.c_str(),
             m_start_failure->owner_uid);
    return true;
}

void kova_agent_app::init_tray_menu() {
    // Items are created once here with empty text; set_tray_menu later fills in their text, checks
    // and visibility from the model.
    m_tray_menu = new QMenu;
    m_tray_menu->setObjectName("m_tray_menu");
    m_tray_menu_client_info = m_tray_menu->addAction(QString());
    m_tray_menu_client_info->setEnabled(false);
    m_tray_menu->addSeparator();
    m_tray_menu_display = m_tray_menu->addMenu(QString());
    m_tray_menu_display->setObjectName("m_tray_menu_display");
    // Each display item captures its index, which on_tray_btn_sub_display passes on to the model.
    for (size_t i = 0; i < KOVA_TRAY_DISPLAY_ITEMS; ++i) {
        QAction* item = m_tray_menu_display->addAction(QString());
        item->setCheckable(true);
        connect(item, &QAction::triggered, this, [this, i] { on_tray_btn_sub_display(static_cast<int>(i)); });
        m_tray_menu_display_items[i] = item;
    }
    m_tray_menu_scaling = add_setting_menu(kova_tray_setting::scaling, KOVA_TRAY_SCALING_ITEMS, "m_tray_menu_scaling");
    m_tray_menu_frame_rate =
        add_setting_menu(kova_tray_setting::frame_rate, KOVA_TRAY_FRAME_RATES.size(), "m_tray_menu_frame_rate");
    m_tray_menu_display_setting = m_tray_menu->addAction(QString());
    connect(m_tray_menu_display_setting, &QAction::triggered, this, &kova_agent_app::on_tray_btn_sub_display_setting);
    m_tray_menu->addSeparator();
    m_tray_menu_start_at_login = m_tray_menu->addAction(QString());
    m_tray_menu_start_at_login->setCheckable(true);
    connect(m_tray_menu_start_at_login, &QAction::triggered, this, &kova_agent_app::on_tray_btn_start_at_login);
    m_tray_menu_about = m_tray_menu->addAction(QString());
    connect(m_tray_menu_about, &QAction::triggered, this, &kova_agent_app::on_tray_btn_about);
    m_tray_menu_exit = m_tray_menu->addAction(QString());
    connect(m_tray_menu_exit, &QAction::triggered, this, &kova_agent_app::on_tray_btn_exit);

    m_status_item = new QSystemTrayIcon(this);
    connect(m_status_item, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A click on the icon opens the menu, as in a menu bar.
        if (reason == QSystemTrayIcon::Trigger) m_tray_menu->popup(QCursor::pos());
    });
    m_color_scheme = new kova_color_scheme(this);
    m_notifier = new kova_desktop_notifier(m_status_item, this);

    // The order matters. The model's menu is set up before set_tray_state_in_main draws it, and
    // apply_start_at_login needs m_tray_menu_start_at_login to exist already.
    m_tray.init_tray_menu();
    apply_start_at_login();
    set_tray_state_in_main(KOVA_TRAY_STATE_DISCONNECTED);
    m_status_item->show();
    // Runs once now; it keeps polling only when no tray host was found.
    check_tray_host();
}

// Builds a submenu of checkable items, each reporting its setting and index; their texts come
// later from draw_choices.
QMenu* kova_agent_app::add_setting_menu(kova_tray_setting setting, size_t items, const char* name) {
    QMenu* menu = m_tray_menu->addMenu(QString());
    menu->setObjectName(name);
    for (size_t i = 0; i < items; ++i) {
        QAction* item = menu->addAction(QString());
        item->setCheckable(true);
        connect(item, &QAction::triggered, this, [this, setting, i] { on_tray_btn_setting(setting, static_cast<int>(i)); });
    }
    return menu;
}

void kova_agent_app::draw_choices(QMenu* menu, const std::string& title, bool enabled,
                                  const std::vector<kova_tray_choice_item>& choices) {
    menu->setTitle(q(title));
    menu->menuAction()->setEnabled(enabled);
    QList<QAction*> items = menu->actions();
    // Draws only as many items as both the model and the menu hold; any extra menu item keeps its
    // earlier text and check.
    for (size_t i = 0; i < choices.size() && i < static_cast<size_t>(items.size()); ++i) {
        items[static_cast<int>(i)]->setText(q(choices[i].title));
        items[static_cast<int>(i)]->setChecked(choices[i].checked);
    }
}

void kova_agent_app::register_notification() {
    // Wraps a member handler so the observer, run on the thread that posts the notification,
    // copies the bytes into a queued call. The handler then runs on this object's thread.
    auto on_gui_thread = [this](void (kova_agent_app::*handler)(const std::vector<uint8_t>&)) {
        return [this, handler](const std::string&, const std::vector<uint8_t>& bytes) {
            QMetaObject::invokeMethod(this, [this, handler, bytes] { (this->*handler)(bytes); }, Qt::QueuedConnection);
        };
    };
    m_observers.push_back(m_notification_center.add_observer(KOVA_AGENT_DISPLAY_CHANGED_NOTIFICATION,
                                                             on_gui_thread(&kova_agent_app::process_display_changed)));
    m_observers.push_back(m_notification_center.add_observer(KOVA_AGENT_CONNECT_STATUS_NOTIFICATION,
                                                             on_gui_thread(&kova_agent_app::process_connect_status)));
    // Registered as the application always has; the response carries nothing the tray shows.
    m_observers.push_back(m_notification_center.add_observer(KOVA_AGENT_GET_CLIENT_INFO_RESPONSE,
                                                             [](const std::string&, const std::vector<uint8_t>&) {}));
    m_observers.push_back(m_notification_center.add_observer(
        KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION, [this](const std::string&, const std::vector<uint8_t>&) {
            // This notification's bytes are not used; it only queues the close path that shows an
            // alert first.
            QMetaObject::invokeMethod(this, &kova_agent_app::process_close_application_with_notify,
                                      Qt::QueuedConnection);
        }));
    // The update manager registers its own observers before its Qt signals are connected.
    m_update_manager->register_notification();
    connect_update_manager();
    // A colour-scheme change re-applies the current tray state, which redraws the icon in its
    // light or dark variant.
    connect(m_color_scheme, &kova_color_scheme::changed, this, [this] { set_tray_state_in_main(m_tray.menu().tray_state); });
    m_session_events = new kova_session_events(this);
    connect(m_session_events, &kova_session_events::session_ending, this, &kova_agent_app::process_close_application);
    connect(m_session_events, &kova_session_events::preparing_for_shutdown, this,
            &kova_agent_app::process_will_power_off);
}

void kova_agent_app::start_update_check() {
    // When m_update_check is set, it replaces the real check entirely.
    if (m_update_check) {
        m_update_check();
        return;
    }
    m_update_manager->set_language(m_language.toStdString());
    m_update_manager->set_program_version(m_str_program_version.toStdString());
    m_update_manager->start();
}

// The offer opens the Update window (yes installs, no keeps the download),
// the download shows in the tooltip, and a package handed to the installer
// ends the application the normal way.
void kova_agent_app::connect_update_manager() {
    // The update window is reused; UniqueConnection keeps repeated offers from connecting
    // yes_chosen to execute_installer more than once.
    connect(m_update_manager.get(), &kova_update_manager::update_ready, this, [this] {
        kova_update_window* window =
            show_update_window(m_update_manager->download_version(), m_update_manager->download_summaries(),
                               m_update_manager->current_state() == kova_update_manager::state::link_offered);
        connect(window, &kova_update_window::yes_chosen, m_update_manager.get(),
                &kova_update_manager::execute_installer, Qt::UniqueConnection);
    });
    connect(m_update_manager.get(), &kova_update_manager::download_progress, this,
            &kova_agent_app::show_update_progress);
    connect(m_update_manager.get(), &kova_update_manager::state_changed, this, [this](kova_update_manager::state state) {
        // Leaving the downloading state clears the progress text and redraws once; while
        // downloading, or when the text is already empty, nothing happens.
        if (state == kova_update_manager::state::downloading || m_update_progress.isEmpty()) return;
        m_update_progress.clear();
        draw_icon();
    });
    connect(m_update_manager.get(), &kova_update_manager::quit_requested, this,
            &kova_agent_app::process_close_application);
}

void kova_agent_app::show_update_progress(qint64 received, qint64 total) {
    QString version = "V" + m_update_manager->download_version();
    // With a known total, the tooltip shows a percentage: 3,000,000 of 12,000,000 bytes gives 25%.
    // Without a total it shows kilobytes: 512,000 bytes gives 500 KB.
    m_update_progress = total > 0 ? QString("%1 \u2193 %2%").arg(version).arg(received * 100 / total)
                                  : QString("%1 \u2193 %2 KB").arg(version).arg(received / 1024);
    draw_icon();
}

bool kova_agent_app::connect_to_server_core() {
    if (port_held_by_another()) return false;
    // Checked again by the connector itself: the port may change hands between the two.
    m_server_connector = kova_agent_connect_to_server_core(&m_notification_center, &m_connect_refusal);
    return m_server_connector != nullptr;
}

void kova_agent_app::fill_display_menu() { m_display_menu_arr = m_tray_menu_display_items; }

// ---- drawing

void kova_agent_app::set_tray_state(int state) {
    // Callable from any thread: the state change and the redraw are queued onto this object's
    // thread.
    QMetaObject::invokeMethod(this, [this, state] { set_tray_state_in_main(state); }, Qt::QueuedConnection);
}

void kova_agent_app::set_tray_state_in_main(int state) {
    m_tray.set_tray_state(state);
    set_tray_menu();
}

void kova_agent_app::draw_icon() {
    const kova_tray_menu_model& menu = m_tray.menu();
    // The name depends on the model's icon and on whether the scheme is dark; without a scheme
    // object the light variant is used.
    m_icon_name = q(kova_tray_icon_name(menu.icon, m_color_scheme && m_color_scheme->is_dark()));
    m_status_item->setIcon(QIcon(":/icons/" + m_icon_name + ".svg"));
    // Download progress, when there is any, becomes a second line of the tooltip.
    m_status_item->setToolTip(m_update_progress.isEmpty() ? q(menu.tooltip) : q(menu.tooltip) + "\n" + m_update_progress);
}

// Draws the whole model: the items show exactly what the tray's rules say,
// whatever a click did to a check mark meanwhile.
void kova_agent_app::set_tray_menu() {
    const kova_tray_menu_model& menu = m_tray.menu();
    draw_icon();
    m_tray_menu_client_info->setText(q(menu.client_info_title));
    m_tray_menu_client_info->setEnabled(false);
    m_tray_menu_display->setTitle(q(menu.display_title));
    m_tray_menu_display->menuAction()->setEnabled(menu.display_enabled);
    for (size_t i = 0; i < KOVA_TRAY_DISPLAY_ITEMS; ++i) {
        QAction* item = m_tray_menu_display_items[i];
        item->setText(q(menu.displays[i].title));
        item->setChecked(menu.displays[i].checked);
        // Items the model marks invisible are hidden rather than removed, so the fixed set of
        // KOVA_TRAY_DISPLAY_ITEMS entries stays in place.
        item->setVisible(menu.displays[i].visible);
    }
    // The model's arrays are copied into vectors for draw_choices; scaling and frame rate share
    // one enabled flag.
    draw_choices(m_tray_menu_scaling, menu.scaling_title, menu.settings_enabled,
                 {menu.scalings.begin(), menu.scalings.end()});
    draw_choices(m_tray_menu_frame_rate, menu.frame_rate_title, menu.settings_enabled,
                 {menu.frame_rates.begin(), menu.frame_rates.end()});
    m_tray_menu_display_setting->setText(q(menu.display_setting_title));
    m_tray_menu_start_at_login->setText(q(menu.start_at_login_title));
    m_tray_menu_about->setText(q(menu.about_title));
    m_tray_menu_exit->setText(q(menu.exit_title));
    m_status_item->setContextMenu(m_tray_menu);
    // The fallback window, when it exists, mirrors the device line of the menu.
    if (m_no_tray_window) m_no_tray_window->set_device(q(menu.client_info_title));
}

// ---- the server's notifications (GUI thread)

void kova_agent_app::process_display_changed(const std::vector<uint8_t>& bytes) {
    // Redraws only when the model reports that the display data changed.
    if (m_tray.process_display_changed(bytes)) set_tray_menu();
}

void kova_agent_app::process_connect_status(const std::vector<uint8_t>& bytes) {
    // Always redraws; a user notification is shown only when the model returned one.
    std::optional<kova_user_notification> notification = m_tray.process_connect_status(bytes);
    set_tray_menu();
    if (notification) show_user_notification(q(notification->title), q(notification->detail));
}

void kova_agent_app::show_user_notification(const QString& title, const QString& detail) {
    // Shown on the desktop and also emitted as a signal.
    m_notifier->show(title, detail);
    emit user_notification(title, detail);
}

// ---- menu actions

void kova_agent_app::on_tray_btn_sub_display(int index) {
    std::vector<uint8_t> uuid, name;
    // When the model gives no request for this index, nothing is sent, but the menu is still
    // redrawn.
    if (m_tray.set_display_request(static_cast<size_t>(index), &uuid, &name)) {
        int ret = kova_server_agent_send_set_display_request(m_server_connector, uuid.data(), name.data());
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_UI, "set display %d, ret: %d", index, ret);
    }
    // The menu follows the server's answer, not the click.
    set_tray_menu();
}

// Scaling and frame rate go through the connector's requests; the marks
// follow once the request went out, as the server sends no new status.
void kova_agent_app::on_tray_btn_setting(kova_tray_setting setting, int index) {
    std::vector<uint8_t> uuid;
    uint16_t value = 0;
    if (m_tray.setting_request(setting, static_cast<size_t>(index), &uuid, &value)) {
        const bool scaling = setting == kova_tray_setting::scaling;
        int ret = scaling ? kova_server_agent_send_set_display_scaling_request(m_server_connector, uuid.data(), value)
                          : kova_server_agent_send_set_frame_rate_request(m_server_connector, uuid.data(), value);
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_UI, "set %s %u, ret: %d", scaling ? "scaling" : "frame rate",
                 value, ret);
        // The model takes the new value only when the send returned KOVA_AGENT_RESULT_OK. After a
        // failed send, the redraw below puts back the old mark the click had changed.
        if (ret == KOVA_AGENT_RESULT_OK) m_tray.note_setting(setting, value);
    }
    set_tray_menu();
}

void kova_agent_app::on_tray_btn_sub_display_setting() {
    kova_display_settings_program settings;
    // The program is searched along PATH. A program that is found but fails to start also falls
    // through to the alert.
    if (kova_find_display_settings(qEnvironmentVariable("PATH"), &settings) &&
        QProcess::startDetached(settings.program, settings.arguments)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_UI, "display settings: %s", qPrintable(settings.program));
        return;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_UI, "no display settings program found");
    // The alert has no parent and deletes itself when closed.
    auto* alert = new QMessageBox(QMessageBox::Information, kova_text("B00001"), kova_text("B00202"));
    alert->setObjectName("display_settings_alert");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->show();
}

void kova_agent_app::on_tray_btn_about() {
    // Created once and kept; later calls only show it, raise it and give it focus.
    if (!m_about_window_controller) {
        m_about_window_controller = new kova_about_window(m_language, m_str_program_version, m_resource_dir);
        m_about_window_controller->adjustSize();
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            // Centres the window on the primary screen's available area; with no primary screen it
            // stays where Qt puts it.
            m_about_window_controller->move(area.center() - m_about_window_controller->rect().center());
        }
    }
    m_about_window_controller->show();
    m_about_window_controller->raise();
    m_about_window_controller->activateWindow();
}

void kova_agent_app::on_tray_btn_exit() { process_close_application(); }

// Started by the user, the tray comes back at each login unless the user
// turned that off: the entry is the user's own, pointing at this program.
void kova_agent_app::apply_start_at_login() {
    const bool wanted = user_prefs().value(kStartAtLoginKey, true).toBool();
    const std::string entry = kova_autostart_entry_path();
    std::string error;
    // The entry is written or removed only when it disagrees with the preference. The check mark
    // then shows whether the entry exists afterwards, so a failed change shows the state on disk,
    // not the wish.
    if (wanted != kova_autostart_enabled(entry) &&
        !kova_autostart_set(entry, m_resource_dir.toStdString() + "/kova_agent", wanted, &error))
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_UI, "autostart entry %s: %s", entry.c_str(), error.c_str());
    m_tray_menu_start_at_login->setChecked(kova_autostart_enabled(entry));
}

void kova_agent_app::on_tray_btn_start_at_login(bool enabled) {
    // The click's new check state becomes the preference; apply_start_at_login then sets the mark
    // again from the entry.
    user_prefs().setValue(kStartAtLoginKey, enabled);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_UI, "start at login: %d", enabled);
    apply_start_at_login();
}

kova_update_window* kova_agent_app::show_update_window(const QString& version, const QStringList& summaries,
                                                      bool link_only) {
    // One update window is kept and reused for each offer.
    if (!m_update_window_controller) m_update_window_controller = new kova_update_window(m_language);
    m_update_window_controller->show_offer(version, summaries, link_only);
    return m_update_window_controller;
}

// ---- ending

void kova_agent_app::stop_server() { kova_agent_stop_server(m_process_ops); }

// Reached from the Exit item, the session's end, the no-tray window and the update manager's quit
// request.
void kova_agent_app::process_close_application() {
    stop_server();
    terminate_application();
}

void kova_agent_app::process_will_power_off() {
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "NSWorkspaceWillPowerOffNotification");
    // Only the server is stopped; the application itself is not ended here.
    stop_server();
}

void kova_agent_app::process_close_application_with_notify() {
    // Shared with process_start_failure: the first of the two to run shows its alert, and later
    // calls of either return at once.
    if (on_close_application) return;
    on_close_application = true;
    auto* alert = new QMessageBox(QMessageBox::Warning, kova_text("B00001"), kova_text("B00011"));
    alert->setObjectName("close_alert");
    // The connector's refusal reason, when it gave one, is added as the alert's detail.
    if (!m_connect_refusal.empty()) alert->setInformativeText(q(m_connect_refusal));
    show_closing_alert(alert);
}

// OK ends the application; the second button opens the help page first.
void kova_agent_app::show_closing_alert(QMessageBox* alert) {
    // Finishing the alert in any way ends the application; only the HelpRole button opens the help
    // page before that.
    QAbstractButton* first = alert->addButton(kova_text("B00004"), QMessageBox::AcceptRole);
    QAbstractButton* second = alert->addButton(kova_text("B00065"), QMessageBox::HelpRole);
    alert->setDefaultButton(qobject_cast<QPushButton*>(first));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert, &QMessageBox::finished, this, [this, alert, second] {
        if (alert->clickedButton() == second)
            QDesktopServices::openUrl(QUrl(QString("https://%1").arg(kova_text("B00100"))));
        terminate_application();
    });
    // Application-modal without a nested event loop: the connector's
    // notifications keep arriving (and are ignored) while it is open.
    alert->setWindowModality(Qt::ApplicationModal);
    alert->show();
    alert->raise();
    alert->activateWindow();
}

// The server never came up: the cause and the log's place in one box, the
// daemon this tray started is ended, and no lost-connection alert follows.
void kova_agent_app::process_start_failure() {
    if (on_close_application) return;
    on_close_application = true;
    // A failure already recorded by the port or folder checks is shown as it is; otherwise it is
    // diagnosed now, with whether the daemon process is running.
    if (!m_start_failure)
        m_start_failure = kova_agent_diagnose_start(kova_settings::agent_port(), kova_settings::data_dir(),
                                                    m_resource_dir.toStdString(),
                                                    m_process_ops.is_running(KOVA_AGENT_DAEMON_NAME));
    const QString text = q(kova_agent_start_failure_text(*m_start_failure));
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "server not reached: %s",
             qPrintable(QString(text).replace('\n', ' ')));
    // Also where a terminal (or a session's log) sees it: with the data folder
    // unwritable, the log file itself may be what is missing.
    std::fprintf(stderr, "kova_agent: %s\n", qPrintable(QString(text).replace('\n', ' ')));
    // The daemon is stopped before the alert, so it does not keep running while the user reads it.
    stop_server();
    // The first line of the text is the alert's main text and the rest its detail: "A\nB\nC" gives
    // "A" and "B\nC".
    auto* alert = new QMessageBox(QMessageBox::Warning, kova_text("B00001"), text.section('\n', 0, 0));
    alert->setObjectName("start_failure_alert");
    alert->setInformativeText(text.section('\n', 1));
    alert->setTextInteractionFlags(Qt::TextSelectableByMouse);
    show_closing_alert(alert);
}

void kova_agent_app::terminate_application() {
    // Runs once; any later call from another ending path returns at once.
    if (m_terminating) return;
    m_terminating = true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "terminate");
    // terminating is emitted before the event loop is asked to exit.
    emit terminating();
    QCoreApplication::exit(0);
}

// ---- tray host

void kova_agent_app::check_tray_host() {
    // When a host appears after the fallback window was shown, the window is hidden and polling
    // stops. The icon is hidden and shown again so that it appears on the new host. If a host was
    // there from the start, nothing changes.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        if (m_no_tray_window) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_UI, "system tray found");
            m_no_tray_window->hide();
            m_status_item->hide();
            m_status_item->show();
            m_tray_host_timer->stop();
        }
        return;
    }
    // Without a host, the fallback window around the tray menu is created once. The timer then
    // calls this method every kTrayHostPollMs until a host appears.
    if (!m_no_tray_window) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_UI,
                 "no system tray (no StatusNotifierWatcher, no XEmbed tray): the icon cannot be shown");
        m_no_tray_window = new kova_no_tray_window(m_tray_menu);
        m_no_tray_window->set_device(q(m_tray.menu().client_info_title));
        connect(m_no_tray_window, &kova_no_tray_window::quit_requested, this,
                &kova_agent_app::process_close_application);
        m_tray_host_timer = new QTimer(this);
        connect(m_tray_host_timer, &QTimer::timeout, this, &kova_agent_app::check_tray_host);
        m_tray_host_timer->start(kTrayHostPollMs);
        m_no_tray_window->show();
        m_no_tray_window->raise();
    }
}
