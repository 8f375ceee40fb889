// The whole tray application on a private desktop: the real daemon, display
// helper and simulators, a real tray host and session bus. The menu is driven
// with real X clicks (XTest) on the tray icon and the menu items.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "kova_about_window.h"
#include "kova_agent_app.h"
#include "kova_display_settings.h"
#include "kova_os_release.h"
#include "kova_logger.h"
#include "kova_no_tray_window.h"
#include "kova_settings.h"
#include "kova_string_table.h"
#include "kova_update_window.h"
#include "kova_server_core_proc_helper.h"
#include "tray_desktop.h"
#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kova_test::kTrayBin;

// Runs the GUI's events while waiting, so that the application under test lives.
bool wait_gui(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// A visible window of the application: by object name, or by class when `name` is empty.
QWidget* visible_window(const char* name, const char* class_name = nullptr) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible()) continue;
        if (name && widget->objectName() == name) return widget;
        if (class_name && std::strcmp(widget->metaObject()->className(), class_name) == 0) return widget;
    }
    return nullptr;
}

bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

class TrayApplicationTest : public ::testing::Test {
protected:
    void start(const kova_test::tray_desktop_options& options = {}) { ASSERT_NO_FATAL_FAILURE(start_desktop(options)); }

    void start_desktop(const kova_test::tray_desktop_options& options) {
        ASSERT_FALSE(is_process_running("kova_server_daemon")) << "another kova_server_daemon runs on this machine";
        ASSERT_FALSE(is_process_running("kova_server_proc")) << "another kova_server_proc runs on this machine";
        m_desktop = std::make_unique<kova_test::tray_desktop>(options);
        m_lang = std::make_unique<kova_test::scoped_env>("LANGUAGE", "en_US");
        static int argc = 1;
        static char name[] = "tray_app_tests";
        static char* argv[] = {name, nullptr};
        m_application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setApplicationVersion("1.0.0");
        m_app = std::make_unique<kova_agent_app>(QString::fromStdString(m_resource_dir));
        QObject::connect(m_app.get(), &kova_agent_app::terminating, [this] { m_terminated = true; });
        if (m_before_launch) m_before_launch();
        ASSERT_EQ(m_app->launch(), m_server_expected);
    }

    void TearDown() override {
        m_app.reset();
        m_application.reset();
        m_desktop.reset();
    }

    // The icon's place on the root window, once the tray host embedded it.
    QRect icon_geometry() {
        QRect geometry;
        wait_gui([&] { return !(geometry = m_app->status_item()->geometry()).isEmpty(); }, 10s);
        return geometry;
    }

    // Right-click on the tray icon: the menu opens.
    bool open_menu() {
        QRect icon = icon_geometry();
        if (icon.isEmpty()) return false;
        m_desktop->click(icon.center().x(), icon.center().y(), 3);
        return wait_gui([&] { return m_app->tray_menu()->isVisible(); }, 10s);
    }

    // A real click on a visible menu's item.
    void click_item(QMenu* menu, QAction* action) {
        QPoint point = menu->mapToGlobal(menu->actionGeometry(action).center());
        m_desktop->click(point.x(), point.y(), 1);
    }

    // A real click on a button of a shown window.
    void click_button(QAbstractButton* button) {
        QPoint point = button->mapToGlobal(button->rect().center());
        m_desktop->click(point.x(), point.y(), 1);
    }

    QAbstractButton* button_titled(QMessageBox* box, const QString& title) {
        for (QAbstractButton* button : box->buttons())
            if (button->text() == title) return button;
        return nullptr;
    }

    bool opened(const std::string& line) {
        return wait_gui([&] { return has_line(m_desktop->opened(), line); }, 15s);
    }

    // The application's own log, for failure messages.
    std::string log() const {
        return kova_test::read_text(m_desktop->dir().file("data/" + kova_logger_process_name() + "-0.log"));
    }

    void expect_start_failure(const std::string& cause, const std::string& log_place);

    bool notified(const std::string& body) {
        return wait_gui([&] { return m_desktop->notifications().find(body) != std::string::npos; }, 30s);
    }

    std::unique_ptr<kova_test::tray_desktop> m_desktop;
    std::unique_ptr<kova_test::scoped_env> m_lang;
    std::unique_ptr<QApplication> m_application;
    std::unique_ptr<kova_agent_app> m_app;
    bool m_terminated = false;
    std::function<void()> m_before_launch;  // runs once the application object exists
    std::string m_resource_dir = kTrayBin;  // where the daemon and lang.xml are
    bool m_server_expected = true;          // the launch reaches the server core
};

TEST_F(TrayApplicationTest, FollowsTheTabletAndSwitchesItsDisplay) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(is_process_running("kova_server_daemon"));
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    ASSERT_FALSE(icon_geometry().isEmpty()) << "the tray host never embedded the icon";
    EXPECT_EQ(m_app->icon_name(), "tray_icon_disconnected");
    EXPECT_EQ(m_app->client_info_item()->text(), "No device connected");

    // The device app shows whatever display it is told about, and decodes the frames.
    std::unique_ptr<kova_test::program> device = m_desktop->start_device(14, {"--follow-display", "--decode"});
    ASSERT_TRUE(wait_gui([&] { return m_app->client_info_item()->text() == "kova_device_sim"; }, 30s))
        << m_app->client_info_item()->text().toStdString();
    EXPECT_EQ(m_app->icon_name(), "tray_icon_connected");
    EXPECT_FALSE(m_app->client_info_item()->isEnabled());
    ASSERT_TRUE(notified("\"summary\":\"Slatework\",\"body\":\"kova_device_sim is connected.\""))
        << m_desktop->notifications();
    // Both monitors are listed once the helper's list reached the tray.
    ASSERT_TRUE(wait_gui([&] { return m_app->display_item(1)->isVisible(); }, 15s));

    ASSERT_TRUE(open_menu());
    EXPECT_EQ(m_app->client_info_item()->text(), "kova_device_sim");
    click_item(m_app->tray_menu(), m_app->display_menu()->menuAction());
    ASSERT_TRUE(wait_gui([&] { return m_app->display_menu()->isVisible(); }, 10s));
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(m_app->display_item(i)->isVisible(), i < 2) << i;
        if (i < 2) {
            EXPECT_EQ(m_app->display_item(i)->text().toStdString(), "DISPLAY" + std::to_string(i + 1));
        }
    }
    EXPECT_TRUE(m_app->display_item(0)->isChecked());  // the primary is shown first
    EXPECT_FALSE(m_app->display_item(1)->isChecked());

    // Right after the click has been handled the marks are as before: only
    // the server's new list moves them.
    bool clicked = false, first_checked = false, second_checked = true;
    QObject::connect(m_app->display_item(1), &QAction::triggered, [&] {
        clicked = true;
        first_checked = m_app->display_item(0)->isChecked();
        second_checked = m_app->display_item(1)->isChecked();
    });
    click_item(m_app->display_menu(), m_app->display_item(1));
    ASSERT_TRUE(wait_gui([&] { return clicked; }, 10s));
    EXPECT_TRUE(first_checked);
    EXPECT_FALSE(second_checked);
    ASSERT_TRUE(wait_gui([&] { return m_app->display_item(1)->isChecked(); }, 15s));
    EXPECT_FALSE(m_app->display_item(0)->isChecked());

    // The device's frames now come from the side monitor, and its leaving is announced.
    ASSERT_TRUE(wait_gui([&] { return device->wait(0ms) != -1; }, 40s));
    boost::property_tree::ptree result = kova_test::parse_json(m_desktop->device_output());
    EXPECT_EQ(result.get<int>("decode_errors", -1), 0);
    EXPECT_EQ(result.get<int>("width", 0), 640);
    EXPECT_EQ(result.get<int>("height", 0), 480);
    ASSERT_TRUE(notified("\"body\":\"kova_device_sim was disconnected.\"")) << m_desktop->notifications();
    EXPECT_TRUE(wait_gui([&] { return m_app->client_info_item()->text() == "No device connected"; }, 10s));
    EXPECT_EQ(m_app->icon_name(), "tray_icon_disconnected");
    EXPECT_FALSE(m_app->display_menu()->menuAction()->isEnabled());

    // Quit ends the daemon and the display helper.
    ASSERT_TRUE(wait_gui([] { return is_process_running("kova_server_proc"); }, 10s));
    ASSERT_TRUE(open_menu());
    click_item(m_app->tray_menu(), m_app->exit_item());
    ASSERT_TRUE(wait_gui([&] { return m_terminated; }, 10s));
    EXPECT_TRUE(wait_gui([] { return !is_process_running("kova_server_daemon"); }, 15s));
    EXPECT_TRUE(wait_gui([] { return !is_process_running("kova_server_proc"); }, 15s));
}

// The notification body may hold markup; the device's name is the tablet's
// to choose, so it arrives as text, whatever it holds.
TEST_F(TrayApplicationTest, ADeviceNameWithMarkupIsShownAsText) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::unique_ptr<kova_test::program> device =
        m_desktop->start_device(6, {"--name", "<b>Pad</b> & <a href=\"https://example.invalid\">x</a>"});
    ASSERT_TRUE(notified("\"body\":\"&lt;b&gt;Pad&lt;/b&gt; &amp; &lt;a href=&quot;https://example.invalid&quot;&gt;x&lt;/a&gt; "
                         "is connected.\""))
        << m_desktop->notifications();
    EXPECT_EQ(m_desktop->notifications().find("<b>"), std::string::npos) << m_desktop->notifications();
    ASSERT_TRUE(wait_gui([&] { return device->wait(0ms) != -1; }, 40s));
}

TEST_F(TrayApplicationTest, LostServerShowsTheCloseAlertOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_gui([] { return is_process_running("kova_server_proc"); }, 15s));
    kova_test::end_programs_at(kTrayBin + "/kova_server_daemon");
    auto alerts = [] {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == "close_alert" && widget->isVisible()) ++count;
        return count;
    };
    ASSERT_TRUE(wait_gui([&] { return alerts() == 1; }, 15s));
    // A second lost connection while the alert is open does nothing.
    m_app->notification_center()->post(KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION);
    wait_gui([] { return false; }, 300ms);
    EXPECT_EQ(alerts(), 1);
    QMessageBox* alert = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "close_alert") alert = qobject_cast<QMessageBox*>(widget);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text().toStdString(), kova_string_table::code("B00011"));
    ASSERT_EQ(alert->buttons().size(), 2);
    // The first button quits without opening a page; the helper is left running.
    QAbstractButton* first = nullptr;
    for (QAbstractButton* button : alert->buttons())
        if (button->text() == "OK") first = button;
    ASSERT_NE(first, nullptr);
    QPoint point = first->mapToGlobal(first->rect().center());
    m_desktop->click(point.x(), point.y());
    ASSERT_TRUE(wait_gui([&] { return m_terminated; }, 10s));
    EXPECT_TRUE(is_process_running("kova_server_proc"));
    EXPECT_EQ(alerts(), 0);
    // A page would have been handed to xdg-open before the application ended.
    EXPECT_FALSE(wait_gui([&] { return !m_desktop->opened().empty(); }, 1s)) << m_desktop->opened().front();
}

TEST_F(TrayApplicationTest, SecondCloseAlertButtonOpensTheHelpPage) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_gui([] { return is_process_running("kova_server_proc"); }, 15s));
    kova_test::end_programs_at(kTrayBin + "/kova_server_daemon");
    QWidget* window = nullptr;
    ASSERT_TRUE(wait_gui([&] { return (window = visible_window("close_alert")) != nullptr; }, 15s));
    auto* alert = qobject_cast<QMessageBox*>(window);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText().toStdString(), "") << "the text is said once";
    QAbstractButton* help = button_titled(alert, "Get Help");
    ASSERT_NE(help, nullptr);
    click_button(help);
    ASSERT_TRUE(wait_gui([&] { return m_terminated; }, 10s));
    EXPECT_TRUE(opened("xdg-open https://" + kova_string_table::code("B00100"))) << log();
    EXPECT_TRUE(is_process_running("kova_server_proc")) << "the lost server's helper is left alone";
}

TEST_F(TrayApplicationTest, WithoutANotificationServiceTheTrayBalloonSpeaks) {
    ASSERT_NO_FATAL_FAILURE((start({.tray_host = true, .portal = false, .login1 = false, .notifications = false})));
    ASSERT_FALSE(icon_geometry().isEmpty());
    std::unique_ptr<kova_test::program> device = m_desktop->start_device(14);
    ASSERT_TRUE(wait_gui([&] { return m_app->client_info_item()->text() == "kova_device_sim"; }, 30s))
        << m_app->client_info_item()->text().toStdString();
    QString shown;
    ASSERT_TRUE(wait_gui(
        [&] {
            QWidget* balloon = visible_window(nullptr, "QBalloonTip");
            if (!balloon) return false;
            for (QLabel* label : balloon->findChildren<QLabel*>()) shown += label->text() + "|";
            return shown.contains("kova_device_sim is connected.");
        },
        30s))
        << shown.toStdString() << "\n" << log() << m_desktop->device_output()
        << kova_test::read_text(m_desktop->dir().file("data/kova_server_daemon-0.log"));
    EXPECT_TRUE(shown.contains("Slatework"));
    EXPECT_NE(log().find("using the tray balloon"), std::string::npos);
    EXPECT_TRUE(m_desktop->notifications().empty());
}

TEST_F(TrayApplicationTest, DisplaySettingsOpenTheDesktopsOwnOrSayNoneWasFound) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(open_menu());
    click_item(m_app->tray_menu(), m_app->display_setting_item());
    EXPECT_TRUE(opened("arandr ")) << log();

    // A PATH with nothing but the tool that clicks.
    kova_test::temp_dir bare;
    fs::create_symlink(QStandardPaths::findExecutable("xdotool").toStdString(), bare.file("xdotool"));
    kova_test::scoped_env path("PATH", bare.path());
    ASSERT_TRUE(open_menu());
    click_item(m_app->tray_menu(), m_app->display_setting_item());
    QWidget* window = nullptr;
    ASSERT_TRUE(wait_gui([&] { return (window = visible_window("display_settings_alert")) != nullptr; }, 10s)) << log();
    EXPECT_EQ(qobject_cast<QMessageBox*>(window)->text().toStdString(), kova_string_table::code("B00202"));
    EXPECT_EQ(m_desktop->opened().size(), 1u);
}

TEST(DisplaySettingsSearchTest, FirstInstalledInTheOrderOfPreference) {
    kova_test::temp_dir dir;
    fs::create_directories(dir.file("a"));
    fs::create_directories(dir.file("b"));
    auto make = [&](const std::string& path, bool executable) {
        kova_test::write_text(dir.file(path), "#!/bin/sh\n");
        fs::permissions(dir.file(path), executable ? fs::perms::owner_all : fs::perms::owner_read);
    };
    make("a/arandr", true);
    make("b/gnome-control-center", true);
    make("a/systemsettings", false);  // not executable: not a candidate
    fs::create_directories(dir.file("b/lxrandr"));  // a folder of that name neither
    kova_display_settings_program found;
    const QString path = QString::fromStdString(dir.file("a") + ":" + dir.file("b"));
    ASSERT_TRUE(kova_find_display_settings(path, &found));
    EXPECT_EQ(found.program.toStdString(), dir.file("b/gnome-control-center"));
    EXPECT_EQ(found.arguments, QStringList{"display"});
    fs::remove(dir.file("b/gnome-control-center"));
    ASSERT_TRUE(kova_find_display_settings(path, &found));
    EXPECT_EQ(found.program.toStdString(), dir.file("a/arandr"));
    EXPECT_TRUE(found.arguments.isEmpty());
    fs::remove(dir.file("a/arandr"));
    EXPECT_FALSE(kova_find_display_settings(path, &found));
    EXPECT_FALSE(kova_find_display_settings("", &found));
}

TEST_F(TrayApplicationTest, DarkColourSchemeSwapsTheIconWithoutTheServer) {
    ASSERT_NO_FATAL_FAILURE((start({.tray_host = true, .portal = true, .login1 = false})));
    EXPECT_EQ(m_app->icon_name(), "tray_icon_disconnected");
    m_desktop->signal_services(SIGUSR1);
    EXPECT_TRUE(wait_gui([&] { return m_app->icon_name() == "tray_icon_disconnected_dark"; }, 10s))
        << m_app->icon_name().toStdString() << "\n" << log();
}

// Without a desktop portal the palette's window colour tells a dark desktop.
TEST_F(TrayApplicationTest, WithoutAPortalThePaletteDecidesTheIcon) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(m_app->icon_name(), "tray_icon_disconnected");
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, Qt::white);
    QApplication::setPalette(dark);
    EXPECT_TRUE(wait_gui([&] { return m_app->icon_name() == "tray_icon_disconnected_dark"; }, 10s))
        << m_app->icon_name().toStdString();
    QApplication::setPalette(light);
    EXPECT_TRUE(wait_gui([&] { return m_app->icon_name() == "tray_icon_disconnected"; }, 10s))
        << m_app->icon_name().toStdString();
}

// The one box of a server that never came up: its cause, where the log is,
// never a lost connection; OK ends the application and no daemon is left.
void TrayApplicationTest::expect_start_failure(const std::string& cause, const std::string& log_place) {
    QWidget* window = nullptr;
    ASSERT_TRUE(wait_gui([&] { return (window = visible_window("start_failure_alert")) != nullptr; }, 30s)) << log();
    auto* alert = qobject_cast<QMessageBox*>(window);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text().toStdString(), cause);
    EXPECT_NE(alert->informativeText().toStdString().find(log_place), std::string::npos)
        << alert->informativeText().toStdString();
    EXPECT_EQ(visible_window("close_alert"), nullptr);
    EXPECT_FALSE(is_process_running("kova_server_daemon")) << "the daemon this tray started is ended";
    m_app->notification_center()->post(KOVA_AGENT_SERVER_CONNECTION_CLOSED_NOTIFICATION);
    wait_gui([] { return false; }, 300ms);
    EXPECT_EQ(visible_window("close_alert"), nullptr) << "no lost connection for a server that never came up";
    QAbstractButton* ok = button_titled(alert, "OK");
    ASSERT_NE(ok, nullptr);
    click_button(ok);
    ASSERT_TRUE(wait_gui([&] { return m_terminated; }, 10s));
}

// A daemon that never starts: after its 20 polls and the connector's attempts
// the start failure says so.
TEST_F(TrayApplicationTest, WithoutAServerTheStartFailureSaysWhy) {
    kova_test::temp_dir bundle;  // the texts, but no daemon
    fs::copy_file(kTrayBin + "/lang.xml", bundle.file("lang.xml"));
    m_resource_dir = bundle.path();
    m_server_expected = false;
    ASSERT_NO_FATAL_FAILURE(start());
    std::string text = log();
    EXPECT_NE(text.find("daemon process not found, retry_count: 19, wait and retry ..."), std::string::npos) << text;
    EXPECT_NE(text.find("daemon process not started"), std::string::npos);
    EXPECT_NE(text.find("failed to start connect thread"), std::string::npos);
    expect_start_failure(
        "Slatework could not start its server: kova_server_daemon did not start, or ended at once.",
        m_desktop->dir().file("data/kova_server_daemon-0.log"));
}

// A data folder that cannot be made: the daemon starts but its core cannot,
// and the box names the folder and the reason.
TEST_F(TrayApplicationTest, AnUnwritableDataFolderIsNamed) {
    std::unique_ptr<kova_test::scoped_env> data;
    m_before_launch = [&] {
        kova_test::write_text(m_desktop->dir().file("blocker"), "a file where a folder should be");
        data = std::make_unique<kova_test::scoped_env>("KOVA_DATA_DIR", m_desktop->dir().file("blocker/data"));
    };
    m_server_expected = false;
    ASSERT_NO_FATAL_FAILURE(start());
    expect_start_failure("Slatework could not start its server: it cannot write its data folder " +
                             m_desktop->dir().file("blocker/data") + " (" + m_desktop->dir().file("blocker") +
                             ": Not a directory).",
                         "kova_server_daemon");
}

// Another user's server holds the agent port: this tray starts no daemon,
// never connects to theirs, and says so without a connection error.
TEST_F(TrayApplicationTest, AnotherUsersServerIsNamedAndNeverReached) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::unique_ptr<kova_test::port_listener> theirs;
    m_before_launch = [&] {
        uint16_t port = 0;
        ASSERT_TRUE(kova_settings::parse_port(std::getenv("KOVA_AGENT_PORT"), &port));
        theirs = std::make_unique<kova_test::port_listener>(port, true);
        ASSERT_TRUE(theirs->listening());
    };
    m_server_expected = false;
    ASSERT_NO_FATAL_FAILURE(start());
    expect_start_failure("The tablet server of this computer is in use by another user.",
                         "Only one user at a time can use Slatework");
    EXPECT_EQ(log().find("daemon process started"), std::string::npos) << log();
    EXPECT_EQ(theirs->accepted(), 0);
}

// Started by the user, the tray writes the user's own autostart entry; the
// menu item turns it off, and a later start leaves it off.
TEST_F(TrayApplicationTest, StartAtLoginIsTheUsersOwnEntryAndStaysOffOnceTurnedOff) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string entry = m_desktop->dir().file("config/autostart/kova_agent.desktop");
    ASSERT_TRUE(kova_test::file_exists(entry));
    EXPECT_NE(kova_test::read_text(entry).find("\nExec=" + kTrayBin + "/kova_agent\n"), std::string::npos)
        << kova_test::read_text(entry);
    EXPECT_EQ(m_app->start_at_login_item()->text(), "Start at Login");
    EXPECT_TRUE(m_app->start_at_login_item()->isChecked());
    ASSERT_TRUE(open_menu());
    click_item(m_app->tray_menu(), m_app->start_at_login_item());
    ASSERT_TRUE(wait_gui([&] { return !kova_test::file_exists(entry); }, 10s));
    EXPECT_FALSE(m_app->start_at_login_item()->isChecked());
    // The next start (another application object, the same user) keeps it off.
    kova_agent_app again(QString::fromStdString(kTrayBin));
    again.init_vars();
    again.load_prefs();
    again.load_language_table();
    again.init_tray_menu();
    EXPECT_FALSE(again.start_at_login_item()->isChecked());
    EXPECT_FALSE(kova_test::file_exists(entry));
}

// Scaling and frame rate from the tray reach the device through the server.
TEST_F(TrayApplicationTest, ScalingAndFrameRateFromTheMenuReachTheDevice) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::unique_ptr<kova_test::program> device = m_desktop->start_device(20);
    ASSERT_TRUE(wait_gui([&] { return m_app->client_info_item()->text() == "kova_device_sim"; }, 30s));
    ASSERT_TRUE(m_app->scaling_menu()->menuAction()->isEnabled());
    ASSERT_TRUE(open_menu());
    click_item(m_app->tray_menu(), m_app->scaling_menu()->menuAction());
    ASSERT_TRUE(wait_gui([&] { return m_app->scaling_menu()->isVisible(); }, 10s));
    QAction* centred = m_app->scaling_menu()->actions().at(2);
    EXPECT_EQ(centred->text(), "Centred");
    click_item(m_app->scaling_menu(), centred);
    ASSERT_TRUE(wait_gui([&] { return centred->isChecked(); }, 10s));
    m_app->frame_rate_menu()->actions().at(1)->trigger();  // 30 frames per second
    EXPECT_TRUE(m_app->frame_rate_menu()->actions().at(1)->isChecked());
    const std::string daemon_log = m_desktop->dir().file("data/kova_server_daemon-0.log");
    EXPECT_TRUE(wait_gui([&] { return kova_test::read_text(daemon_log).find("display_scaling: 2") != std::string::npos; },
                         10s));
    // The device's frame rate is kept in its section of the configuration.
    const std::string configuration = m_desktop->dir().file("data/configuration.ini");
    EXPECT_TRUE(wait_gui([&] { return kova_test::read_text(configuration).find("frame_rate=30") != std::string::npos; },
                         10s))
        << kova_test::read_text(configuration);
}

// No tray host (GNOME without the AppIndicator extension): a window names
// the extension and carries the tray's menu; closing it quits, daemon and all.
TEST_F(TrayApplicationTest, WithoutATrayHostTheWindowCarriesTheMenuAndClosingItQuits) {
    ASSERT_NO_FATAL_FAILURE((start({.tray_host = false})));
    kova_no_tray_window* window = m_app->no_tray_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_gui([&] { return window->isVisible(); }, 10s));
    EXPECT_NE(window->message()->text().toStdString().find("gnome-shell-extension-appindicator"), std::string::npos);
    EXPECT_EQ(window->findChild<QLabel*>("no_tray_device")->text(), "No device connected");
    ASSERT_TRUE(wait_gui([] { return is_process_running("kova_server_daemon"); }, 10s));
    click_button(window->menu_button());
    ASSERT_TRUE(wait_gui([&] { return m_app->tray_menu()->isVisible(); }, 10s)) << "the menu opens from the window";
    m_app->tray_menu()->hide();
    window->close();
    ASSERT_TRUE(wait_gui([&] { return m_terminated; }, 10s));
    EXPECT_TRUE(wait_gui([] { return !is_process_running("kova_server_daemon"); }, 15s));
}

TEST_F(TrayApplicationTest, PowerOffStopsTheDaemonAndTheHelperButNotTheTray) {
    ASSERT_NO_FATAL_FAILURE((start({.tray_host = true, .portal = false, .login1 = true})));
    ASSERT_TRUE(wait_gui([] { return is_process_running("kova_server_proc"); }, 15s));
    m_desktop->signal_services(SIGUSR2);
    EXPECT_TRUE(wait_gui(
        [] { return !is_process_running("kova_server_daemon") && !is_process_running("kova_server_proc"); }, 15s))
        << log();
    EXPECT_FALSE(m_terminated);
}

TEST_F(TrayApplicationTest, AboutWindowAndUpdateWindow) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(open_menu());
    click_item(m_app->tray_menu(), m_app->about_item());
    ASSERT_TRUE(wait_gui([&] { return m_app->about_window() && m_app->about_window()->isVisible(); }, 10s));
    EXPECT_EQ(m_app->about_window()->windowTitle(), "About Slatework");
    QPushButton* close = m_app->about_window()->close_button();
    EXPECT_EQ(close->text(), "Close");
    QPoint point = close->mapToGlobal(close->rect().center());
    m_desktop->click(point.x(), point.y());
    ASSERT_TRUE(wait_gui([&] { return !m_app->about_window()->isVisible(); }, 10s));

    kova_update_window* update = m_app->show_update_window("1.2.0", {"Faster pen", "Fixes"});
    bool declined = false;
    QObject::connect(update, &kova_update_window::no_chosen, [&] { declined = true; });
    ASSERT_TRUE(wait_gui([&] { return update->isVisible(); }, 10s));
    EXPECT_EQ(update->details(), "1.2.0\nFaster pen\nFixes\n");
    point = update->no_button()->mapToGlobal(update->no_button()->rect().center());
    m_desktop->click(point.x(), point.y());
    EXPECT_TRUE(wait_gui([&] { return declined && !update->isVisible(); }, 10s));
}

// The About window's address button opens the web site; its log button runs
// kova_log_grabber beside the program and waits for it with the window
// blocked; the alert says how it went.
TEST_F(TrayApplicationTest, AboutWindowOpensTheSiteAndCollectsTheLogsOntoTheDesktop) {
    ASSERT_NO_FATAL_FAILURE(start());
    fs::create_directories(m_desktop->dir().file("home/Desktop"));
    fs::create_directories(m_desktop->dir().file("tmp"));
    kova_test::scoped_env home("HOME", m_desktop->dir().file("home"));
    kova_test::scoped_env tmp("TMPDIR", m_desktop->dir().file("tmp"));
    ASSERT_TRUE(open_menu());
    click_item(m_app->tray_menu(), m_app->about_item());
    ASSERT_TRUE(wait_gui([&] { return m_app->about_window() && m_app->about_window()->isVisible(); }, 10s));

    // The address button opens the web site: the Korean one for Korean users.
    click_button(m_app->about_window()->address_button());
    EXPECT_TRUE(opened("xdg-open https://" + kova_string_table::code("B00091")));
    {
        kova_about_window korean("ko-KR", "1.0.0", QString::fromStdString(kTrayBin));
        korean.show();
        ASSERT_TRUE(wait_gui([&] { return korean.isVisible(); }, 10s));
        click_button(korean.address_button());
        EXPECT_TRUE(opened("xdg-open https://" + kova_string_table::code("B00090")));
    }

    struct collection {
        kova_about_window* window;
        const char* text_code;
        int status;
        bool runs;  // a collector that runs keeps the window blocked until it ends
    };
    // The second window's folder has no collector: it cannot be started.
    kova_test::temp_dir empty;
    kova_about_window without_collector("en-US", "1.0.0", QString::fromStdString(empty.path()));
    const collection cases[] = {{m_app->about_window(), "B00023", 0, true},
                                  {&without_collector, "B00024", -1, false}};
    for (const collection& c : cases) {
        SCOPED_TRACE(c.text_code);
        c.window->show();
        ASSERT_TRUE(wait_gui([&] { return c.window->isVisible(); }, 10s));
        bool clicked = false, enabled_while_running = true;
        int collected = -2;
        QObject::connect(c.window->create_logs_button(), &QPushButton::clicked, [&] {
            clicked = true;
            enabled_while_running = c.window->isEnabled();
        });
        QObject::connect(c.window, &kova_about_window::logs_collected, [&](int status) { collected = status; });
        EXPECT_EQ(c.window->create_logs_button()->text(), "Collect Logs");
        click_button(c.window->create_logs_button());
        ASSERT_TRUE(wait_gui([&] { return clicked; }, 10s));
        if (c.runs) {
            EXPECT_FALSE(enabled_while_running) << "the window is blocked while the collector runs";
        }

        QWidget* window = nullptr;
        ASSERT_TRUE(wait_gui([&] { return (window = visible_window("log_collection_alert")) != nullptr; }, 60s))
            << log();
        auto* alert = qobject_cast<QMessageBox*>(window);
        EXPECT_EQ(alert->text().toStdString(), kova_string_table::code("B00001"));
        std::string expected = kova_string_table::code(c.text_code);
        if (c.status == 0) {
            // The message names the file it wrote.
            std::string archive;
            for (const auto& entry : fs::directory_iterator(m_desktop->dir().file("home/Desktop")))
                archive = entry.path().string();
            expected = kova_string_table::code(c.text_code, "([FILE])", archive);
        }
        EXPECT_EQ(alert->informativeText().toStdString(), expected);
        EXPECT_TRUE(c.window->isEnabled());
        QAbstractButton* ok = button_titled(alert, "OK");
        ASSERT_NE(ok, nullptr);
        click_button(ok);
        ASSERT_TRUE(wait_gui([&] { return collected != -2; }, 10s));
        EXPECT_EQ(collected, c.status);
        c.window->hide();
    }
    // Both alerts lead to the support page.
    EXPECT_TRUE(opened("xdg-open https://" + kova_string_table::code("B00092")));
    EXPECT_TRUE(wait_gui([&] { return m_desktop->opened().size() == 4; }, 10s)) << m_desktop->opened().size();

    // One archive, with the tray's own log in it, and no working folder left.
    std::vector<std::string> archives;
    for (const auto& entry : fs::directory_iterator(m_desktop->dir().file("home/Desktop")))
        archives.push_back(entry.path().filename());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].rfind("Slatework_", 0), 0u) << archives[0];
    kova_test::program listing({"unzip", "-l", m_desktop->dir().file("home/Desktop/" + archives[0])},
                               m_desktop->dir().file("unzip.out"));
    EXPECT_EQ(listing.wait(20s), 0);
    EXPECT_NE(kova_test::read_text(m_desktop->dir().file("unzip.out"))
                  .find("Slatework/" + kova_logger_process_name() + "-0.log"),
              std::string::npos)
        << kova_test::read_text(m_desktop->dir().file("unzip.out"));
    // Only what Qt keeps there for this test process may remain, no working folder.
    for (const auto& entry : fs::directory_iterator(m_desktop->dir().file("tmp")))
        EXPECT_EQ(entry.path().filename().string().rfind("runtime-", 0), 0u) << entry.path();
}

// A loopback HTTPS server with a certificate made by the test, offering
// version 9.0 of the package (with its checksum, or as a link only), and the
// user settings that name it.
class update_offer {
public:
    explicit update_offer(bool with_checksum) {
        std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout '" + m_dir.file("key.pem") + "' -out '" +
                              m_dir.file("cert.pem") + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        fs::create_directories(m_dir.file("www"));
        kova_test::write_text(m_dir.file("www/slatework_9.0_amd64.deb"), package);
        m_server = std::make_unique<kova_test::program>(
            std::vector<std::string>{"/usr/bin/python3", KOVA_TESTS_DIR "/update/https_server.py", "--root",
                                     m_dir.file("www"), "--cert", m_dir.file("cert.pem"), "--key",
                                     m_dir.file("key.pem"), "--requests", m_dir.file("requests"), "--port-file",
                                     m_dir.file("port")},
            m_dir.file("server.log"));
        if (!kova_test::wait_until([&] { return kova_test::file_exists(m_dir.file("port")); }, 20s)) return;
        base = "https://127.0.0.1:" + kova_test::read_text(m_dir.file("port"));
        location = base + "/slatework_9.0_amd64.deb";
        const std::string sha256 = QCryptographicHash::hash(QByteArray::fromStdString(package),
                                                            QCryptographicHash::Sha256).toHex().toStdString();
        kova_test::write_text(
            m_dir.file("www/update.xml"),
            "<?xml version=\"1.0\"?><tandri><tandri_update_info update_info_version=\"1.0.2\"><info os=\"" +
                kova_read_os_release().id + "\"><os_version><package><version>9.0</version><location>" + location +
                "</location>" + (with_checksum ? "<sha256>" + sha256 + "</sha256>" : std::string()) +
                "<update_summary><korean><summary>k1</summary></korean><english><summary>Faster pen</summary>"
                "<summary>Fixes</summary></english></update_summary></package></os_version></info>"
                "</tandri_update_info></tandri>");
    }
    bool ready() const { return !base.empty(); }
    std::string log() const { return kova_test::read_text(m_dir.file("server.log")); }
    // Run by the application under test before its launch: the address goes
    // into the tray's settings in the desktop's configuration folder.
    void trust() const {
        const std::string config = std::string(std::getenv("XDG_CONFIG_HOME")) + "/corvane";
        fs::create_directories(config);
        kova_test::write_text(config + "/kova_agent.conf",
                              "[General]\nkova_update_url=" + base + "/update.xml\nkova_update_skip=0\n");
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(m_dir.file("cert.pem"))));
        QSslConfiguration::setDefaultConfiguration(ssl);
    }

    const std::string package = "package bytes " + std::string(2 << 20, 'p');
    std::string base, location;

private:
    kova_test::temp_dir m_dir;
    std::unique_ptr<kova_test::program> m_server;
};

// At launch the tray finds a newer package on a loopback HTTPS server, shows
// the download in its tooltip, offers it in the Update window, and on yes hands
// the verified file to the package installer and quits the normal way.
TEST_F(TrayApplicationTest, UpdateIsFoundDownloadedVerifiedAndHandedToTheInstaller) {
    update_offer offer(true);
    ASSERT_TRUE(offer.ready()) << offer.log();
    std::vector<std::string> tooltips;
    m_before_launch = [&] { offer.trust(); };
    ASSERT_NO_FATAL_FAILURE(start());
    QObject::connect(m_app->update_manager(), &kova_update_manager::download_progress,
                     [&] { tooltips.push_back(m_app->status_item()->toolTip().toStdString()); });

    QWidget* window = nullptr;
    ASSERT_TRUE(wait_gui([&] { return (window = visible_window("UpdateWindowController")) != nullptr; }, 60s))
        << log();
    auto* update = qobject_cast<kova_update_window*>(window);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->details(), "9.0\nFaster pen\nFixes\n");
    EXPECT_EQ(update->question().toStdString(), kova_string_table::code("B00087"));
    EXPECT_EQ(update->yes_button()->text(), "Install Now");
    EXPECT_EQ(m_app->update_manager()->current_state(), kova_update_manager::state::offered);
    const std::string downloaded = m_desktop->dir().file("data/download/slatework_9.0_amd64.deb");
    EXPECT_EQ(kova_test::read_text(downloaded), offer.package);
    ASSERT_FALSE(tooltips.empty());
    EXPECT_NE(tooltips.back().find("V9.0 \u2193 100%"), std::string::npos) << tooltips.back();
    EXPECT_EQ(m_app->status_item()->toolTip().indexOf(QChar(0x2193)), -1) << "the tooltip is plain again";
    EXPECT_TRUE(m_desktop->opened().empty()) << "nothing is installed before the user agrees";

    ASSERT_TRUE(wait_gui([] { return is_process_running("kova_server_proc"); }, 15s));
    click_button(update->yes_button());
    EXPECT_TRUE(opened("xdg-open " + downloaded)) << log();
    ASSERT_TRUE(wait_gui([&] { return m_terminated; }, 20s)) << log();
    EXPECT_TRUE(wait_gui([] { return !is_process_running("kova_server_daemon"); }, 15s));
    EXPECT_TRUE(wait_gui([] { return !is_process_running("kova_server_proc"); }, 15s));
}

// An offer without a checksum is never downloaded: the Update window asks to
// open its page in the browser, and the application keeps running.
TEST_F(TrayApplicationTest, UpdateWithoutAChecksumIsOfferedAsAPageToOpen) {
    update_offer offer(false);
    ASSERT_TRUE(offer.ready()) << offer.log();
    m_before_launch = [&] { offer.trust(); };
    ASSERT_NO_FATAL_FAILURE(start());
    QWidget* window = nullptr;
    ASSERT_TRUE(wait_gui([&] { return (window = visible_window("UpdateWindowController")) != nullptr; }, 60s))
        << log();
    auto* update = qobject_cast<kova_update_window*>(window);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->details(), "9.0\nFaster pen\nFixes\n");
    EXPECT_EQ(update->question().toStdString(), kova_string_table::code("B00203"));
    EXPECT_EQ(update->yes_button()->text(), "Open in Browser");
    click_button(update->yes_button());
    EXPECT_TRUE(opened("xdg-open " + offer.location)) << log();
    EXPECT_FALSE(wait_gui([&] { return m_terminated; }, 1s));
    EXPECT_FALSE(fs::exists(m_desktop->dir().file("data/download/slatework_9.0_amd64.deb")));
}

}  // namespace
