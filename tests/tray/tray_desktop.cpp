#include "tray_desktop.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>

#include <X11/Xlib.h>

namespace kova_test {

namespace {

using namespace std::chrono_literals;

// The XEmbed tray's selection has an owner once trayer runs.
bool tray_selection_owned() {
    // A new connection for each check. A display that cannot be opened counts as not owned, so
    // wait_until just polls again.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    Atom selection = XInternAtom(display, name.c_str(), False);
    // Zero means no window owns the selection yet.
    bool owned = XGetSelectionOwner(display, selection) != 0;
    XCloseDisplay(display);
    return owned;
}

}  // namespace

std::unique_ptr<program> tray_desktop::start_bus(const std::string& name) {
    // --nofork keeps the bus a child of program, and its socket lies in the test's folder.
    auto bus = std::make_unique<program>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + m_dir.file(name)},
        m_dir.file(name + ".log"));
    // The socket file appearing counts as ready; after ten seconds without it, the bus's log goes
    // into the error.
    if (!wait_until([&] { return file_exists(m_dir.file(name)); }, 10s))
        throw std::runtime_error("dbus-daemon did not start: " + read_text(m_dir.file(name + ".log")));
    return bus;
}

// Records "<its own name> <arguments>" and ends at once, as xdg-open does
// once it has handed the file or address on.
static void write_stand_in(const std::string& path, const std::string& record) {
    // The record's path is placed in single quotes in the script.
    write_text(path, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + record + "'\n");
    // Makes the script executable for its owner, replacing all other permission bits.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

tray_desktop::tray_desktop(const tray_desktop_options& options) {
    std::filesystem::create_directories(m_dir.file("stand-ins"));
    for (const char* name : {"xdg-open", "arandr"}) write_stand_in(m_dir.file("stand-ins/") + name, m_dir.file("opened"));
    // 2560 is 1920 plus 640: a primary monitor at the origin and a 640×480 one to its right at
    // x=1920.
    m_xvfb = std::make_unique<xvfb_server>(2560, 1080);
    if (!m_xvfb->set_monitors({{"main", 1920, 1080, 0, 0, true}, {"side", 640, 480, 1920, 0, false}}))
        throw std::runtime_error("xrandr --setmonitor failed");
    m_session_daemon = start_bus("session_bus");
    m_system_daemon = start_bus("system_bus");
    std::vector<std::string> services = {kTrayBin + "/kova_test_notify_server"};
    // Without notifications no --out file is given, so notifications() finds nothing to read.
    if (options.notifications) services.insert(services.end(), {"--out", m_dir.file("notifications.jsonl")});
    if (options.portal) services.push_back("--portal");
    if (options.login1) services.push_back("--login1");
    m_services = std::make_unique<program>(services, m_dir.file("services.log"));
    if (!wait_until([&] { return read_text(m_dir.file("services.log")).find("ready") != std::string::npos; }, 10s))
        throw std::runtime_error("notification service did not start: " + read_text(m_dir.file("services.log")));
    if (options.tray_host) {
        m_trayer = std::make_unique<program>(
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "28", "--transparent", "false", "--tint", "0xd8d8d8"},
            m_dir.file("trayer.log"));
        // trayer counts as up only once it owns the tray selection.
        if (!wait_until(tray_selection_owned, 10s))
            throw std::runtime_error("trayer did not take the tray: " + read_text(m_dir.file("trayer.log")));
    }
    m_mux = std::make_unique<program>(std::vector<std::string>{kTrayBin + "/kova_usbmux_sim", "--socket",
                                                               m_dir.file("usbmuxd"), "--device", "7:TRAY-SERIAL"},
                                      m_dir.file("mux.log"));
    // The simulator's socket is the path that the header's environment gives as the multiplexer
    // socket.
    if (!wait_until([&] { return file_exists(m_dir.file("usbmuxd")); }, 10s))
        throw std::runtime_error("kova_usbmux_sim did not start");
}

tray_desktop::~tray_desktop() {
    // The application under test started these; the tests own their ends.
    end_programs_at(kTrayBin + "/kova_server_daemon");
    // Both are ended by their binary's path, since the application under test started them.
    end_programs_at(kTrayBin + "/kova_server_proc");
    m_mux.reset();
    m_trayer.reset();
    m_services.reset();
    m_system_daemon.reset();
    m_session_daemon.reset();
    m_xvfb.reset();
}

void tray_desktop::signal_services(int number) { kill(m_services->pid(), number); }

std::unique_ptr<program> tray_desktop::start_device(double seconds, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {kTrayBin + "/kova_device_sim", "--control-port", "51112", "--seconds",
                                     std::to_string(seconds), "--accept-timeout", "30", "--json", "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The control port is fixed. Extra arguments come after the defaults, and the output goes to
    // device.log, which device_output reads.
    return std::make_unique<program>(argv, m_dir.file("device.log"));
}

bool tray_desktop::click(int x, int y, int button) {
    // True only when xdotool exits with status 0.
    return m_xvfb->run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
                        std::to_string(button)}) == 0;
}

}  // namespace kova_test
