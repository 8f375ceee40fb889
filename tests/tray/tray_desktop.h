// A private desktop for the tray application: Xvfb split into two monitors,
// trayer as the tray host, a private session bus (and a second one standing
// in for the system bus) with the tests' notification service, and the
// multiplexer simulator with one attached tablet. The daemon and the display
// helper are the real ones, started by the application under test. Stand-ins
// for xdg-open and a display settings program (first in PATH) record what
// the application opened, so that no browser or installer really starts.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_process.h"
#include "test_support.h"
#include "xvfb_support.h"

namespace kova_test {

inline const std::string kTrayBin = KOVA_BIN_DIR;

struct tray_desktop_options {
    bool tray_host = true;  // trayer
    bool portal = false;    // colour scheme through the desktop portal
    bool login1 = false;    // logind on the stand-in system bus
    bool notifications = true;  // the freedesktop notification service
};

class tray_desktop {
public:
    explicit tray_desktop(const tray_desktop_options& options = {});
    ~tray_desktop();

    // Every Notify call so far, one JSON line each.
    std::string notifications() const { return read_text(m_dir.file("notifications.jsonl")); }
    xvfb_server& x() { return *m_xvfb; }
    const temp_dir& dir() const { return m_dir; }
    // Signals the service stand-in: SIGUSR1 dark colour scheme, SIGUSR2 PrepareForShutdown.
    void signal_services(int number);
    // A device app session of `seconds` in the background (output in device.log).
    std::unique_ptr<program> start_device(double seconds, const std::vector<std::string>& extra = {});
    std::string device_output() const { return read_text(m_dir.file("device.log")); }
    // What the stand-ins were asked to open, one "program arguments" line each.
    std::vector<std::string> opened() const { return read_lines(m_dir.file("opened")); }
    // A real click (XTest) at root coordinates.
    bool click(int x, int y, int button = 1);

private:
    std::unique_ptr<program> start_bus(const std::string& name);

    temp_dir m_dir;
    scoped_env m_data{"KOVA_DATA_DIR", m_dir.file("data")};
    scoped_env m_socket{"KOVA_USBMUXD_SOCKET", m_dir.file("usbmuxd")};
    scoped_env m_agent{"KOVA_AGENT_PORT", std::to_string(free_port())};
    scoped_env m_proc{"KOVA_PROC_PORT", std::to_string(free_port())};
    scoped_env m_session_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + m_dir.file("session_bus")};
    scoped_env m_system_bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + m_dir.file("system_bus")};
    scoped_env m_qpa{"QT_QPA_PLATFORM", "xcb"};
    scoped_env m_path{"PATH", m_dir.file("stand-ins") + ":" + std::getenv("PATH")};
    // The tray's settings and the user's autostart entry stay in the test's folder.
    scoped_env m_config{"XDG_CONFIG_HOME", m_dir.file("config")};
    std::unique_ptr<xvfb_server> m_xvfb;
    std::unique_ptr<program> m_session_daemon, m_system_daemon, m_services, m_trayer, m_mux;
};

}  // namespace kova_test
