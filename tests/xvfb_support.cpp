#include "xvfb_support.h"

#include <signal.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

namespace kova_test {

namespace {

// The display number Xvfb wrote on its -displayfd (a line of digits in its
// output), or -1 while it has not written one.
int announced_display(const std::string& output) {
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) break;  // not a whole line yet
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return std::stoi(line);
        start = end + 1;
    }
    return -1;
}

}  // namespace

xvfb_server::xvfb_server(int width, int height) {
    // -displayfd lets Xvfb pick a free display number itself, so test programs
    // running side by side never share one server.
    std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
    m_geometry = geometry;
    std::string log = m_dir.file("xvfb.log");
    m_server = std::make_unique<program>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", geometry},
        log);
    int number = -1;
    bool announced = wait_until(
        [&] { return (number = announced_display(read_text(log))) >= 0 || m_server->wait(std::chrono::milliseconds(0)) != -1; },
        std::chrono::seconds(10));
    if (!announced || number < 0) throw std::runtime_error("Xvfb did not start: " + read_text(log));
    m_display = ":" + std::to_string(number);
    m_env = std::make_unique<scoped_env>("DISPLAY", m_display);
    m_platform = std::make_unique<scoped_env>("KOVA_PLATFORM", "x11");
    // The number is written once the server listens; make sure it answers.
    if (!wait_until([&] { return run({"xdpyinfo"}) == 0; }, std::chrono::seconds(10)))
        throw std::runtime_error("Xvfb on " + m_display + " does not answer");
}

xvfb_server::~xvfb_server() {
    m_platform.reset();
    m_env.reset();
    m_server.reset();
}

void xvfb_server::kill() {
    if (m_server) ::kill(m_server->pid(), SIGKILL);
    m_server.reset();
    m_monitor_names.clear();
}

bool xvfb_server::start_again() {
    // A killed server leaves its lock file; the new one sees its process is gone and takes the number.
    std::string log = m_dir.file("xvfb-" + std::to_string(++m_runs) + ".log");
    m_server = std::make_unique<program>(
        std::vector<std::string>{"Xvfb", m_display, "-noreset", "-nolisten", "tcp", "-screen", "0", m_geometry}, log);
    return wait_until([&] { return run({"xdpyinfo"}) == 0; }, std::chrono::seconds(10));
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
