// The whole tray application on a private desktop: the real daemon, display
// helper and simulators, a real tray host and session bus. The menu is driven
// with real X clicks (XTest) on the tray icon and the menu items.
#include <gtest/gtest.h>
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <thread>

#include "kova_about_window.h"
#include "kova_agent_app.h"
#include "kova_logger.h"
#include "kova_string_table.h"
#include "kova_update_window.h"
#include "kova_server_core_proc_helper.h"
#include "tray_desktop.h"
#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;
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
        m_app = std::make_unique<kova_agent_app>(QString::fromStdString(kTrayBin));
        QObject::connect(m_app.get(), &kova_agent_app::terminating, [this] { m_terminated = true; });
        ASSERT_TRUE(m_app->launch());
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

    // The application's own log, for failure messages.
    std::string log() const {
        return kova_test::read_text(m_desktop->dir().file("data/" + kova_logger_process_name() + "-0.log"));
    }

    bool notified(const std::string& body) {
        return wait_gui([&] { return m_desktop->notifications().find(body) != std::string::npos; }, 30s);
    }

    std::unique_ptr<kova_test::tray_desktop> m_desktop;
    std::unique_ptr<kova_test::scoped_env> m_lang;
    std::unique_ptr<QApplication> m_application;
    std::unique_ptr<kova_agent_app> m_app;
    bool m_terminated = false;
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
}

TEST_F(TrayApplicationTest, DarkColourSchemeSwapsTheIconWithoutTheServer) {
    ASSERT_NO_FATAL_FAILURE((start({.tray_host = true, .portal = true, .login1 = false})));
    EXPECT_EQ(m_app->icon_name(), "tray_icon_disconnected");
    m_desktop->signal_services(SIGUSR1);
    EXPECT_TRUE(wait_gui([&] { return m_app->icon_name() == "tray_icon_disconnected_dark"; }, 10s))
        << m_app->icon_name().toStdString() << "\n" << log();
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

}  // namespace
