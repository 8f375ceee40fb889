#include "xvfb_support.h"

#include <sys/stat.h>

#include <stdexcept>
#include <thread>

namespace kova_test {

namespace {

// The first display number with neither a lock file nor a socket.
int free_display_number() {
    for (int number = 90; number < 190; ++number) {
        std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (!file_exists(lock) && !file_exists(socket)) return number;
    }
    throw std::runtime_error("no free X display number");
}

}  // namespace

xvfb_server::xvfb_server(int width, int height) {
    // Two test programs may race for one number: Xvfb then fails to lock it,
    // and the next number is tried.
    for (int attempt = 0; attempt < 5 && !m_server; ++attempt) {
        int number = free_display_number() + attempt;
        std::string display = ":" + std::to_string(number);
        std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
        auto server = std::make_unique<program>(
            std::vector<std::string>{"Xvfb", display, "-noreset", "-nolisten", "tcp", "-screen", "0", geometry},
            m_dir.file("xvfb.log"));
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        bool up = wait_until([&] { return file_exists(socket) || server->wait(std::chrono::milliseconds(0)) != -1; },
                             std::chrono::seconds(10));
        if (up && file_exists(socket)) {
            m_display = display;
            m_server = std::move(server);
        }
    }
    if (!m_server) throw std::runtime_error("Xvfb did not start: " + read_text(m_dir.file("xvfb.log")));
    m_env = std::make_unique<scoped_env>("DISPLAY", m_display);
    m_platform = std::make_unique<scoped_env>("KOVA_PLATFORM", "x11");
    // The socket appears before the server accepts clients: wait for an answer.
    if (!wait_until([&] { return run({"xdpyinfo"}) == 0; }, std::chrono::seconds(10)))
        throw std::runtime_error("Xvfb on " + m_display + " does not answer");
}

xvfb_server::~xvfb_server() {
    m_platform.reset();
    m_env.reset();
    m_server.reset();
}

int xvfb_server::run(const std::vector<std::string>& argv) {
    program command(argv, m_dir.file("command.log"));
    return command.wait(std::chrono::seconds(20));
}

bool xvfb_server::set_monitors(const std::vector<xvfb_monitor>& monitors) {
    bool ok = true;
    for (const auto& name : m_monitor_names) ok = run({"xrandr", "--delmonitor", name}) == 0 && ok;
    m_monitor_names.clear();
    for (const auto& monitor : monitors) {
        // xrandr geometry: W/mmW x H/mmH + X + Y; one millimetre per 4 pixels.
        std::string geometry = std::to_string(monitor.width) + "/" + std::to_string(monitor.width / 4) + "x" +
                               std::to_string(monitor.height) + "/" + std::to_string(monitor.height / 4) + "+" +
                               std::to_string(monitor.x) + "+" + std::to_string(monitor.y);
        std::string name = (monitor.primary ? "*" : "") + monitor.name;
        ok = run({"xrandr", "--setmonitor", name, geometry, "none"}) == 0 && ok;
        m_monitor_names.push_back(monitor.name);
    }
    return ok;
}

}  // namespace kova_test
