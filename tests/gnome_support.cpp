/*
 * Starts a private GNOME desktop for tests as child programs in a fixed order: a session
 * dbus-daemon, then pipewire, wireplumber and a headless mutter, each writing a log into the temp
 * directory. Environment variables are held as scoped_env entries, so the runtime dir, bus
 * address, Wayland display and settings locations stay redirected while the object lives. Programs
 * are stopped mutter first and bus last, both in the destructor and when a start step throws. run
 * and display_config launch one-off commands in that environment, and display_config is also how
 * mutter's readiness is probed.
 */
#include "gnome_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace kova_test {

namespace {

// Yields the text before the first newline, or an empty string while no complete line has been
// written yet, so a partly written address does not count as ready.
std::string first_line(const std::string& text) {
    size_t end = text.find('\n');
    return end == std::string::npos ? "" : text.substr(0, end);
}

}  // namespace

gnome_desktop::gnome_desktop(const std::vector<std::string>& monitor_sizes) {
    try {
        start_programs(monitor_sizes);
    } catch (...) {
        // Stops whatever had started, in the destructor's order, before rethrowing the original
        // exception.
        m_mutter.reset();
        m_wireplumber.reset();
        m_pipewire.reset();
        m_bus.reset();
        throw;
    }
}

void gnome_desktop::start_programs(const std::vector<std::string>& monitor_sizes) {
    std::string runtime = m_dir.file("runtime");
    // Owner-only permissions; pipewire's socket is later looked for inside this directory.
    mkdir(runtime.c_str(), 0700);
    m_env.push_back(std::make_unique<scoped_env>("XDG_RUNTIME_DIR", runtime));
    // A session bus of our own: mutter's sessions and names never meet another test's.
    std::string bus_log = m_dir.file("bus.log");
    m_bus = std::make_unique<program>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, bus_log);
    // The lambda both tests readiness and stores the address in m_bus_address as a side effect, so
    // the member already holds it when the wait succeeds.
    if (!wait_until([&] { return !(m_bus_address = first_line(read_text(bus_log))).empty(); }, std::chrono::seconds(10)))
        throw std::runtime_error("dbus-daemon did not start: " + read_text(bus_log));
    // Set only after the bus answers, so pipewire, wireplumber, mutter and every gdbus call
    // started later see this bus.
    m_env.push_back(std::make_unique<scoped_env>("DBUS_SESSION_BUS_ADDRESS", m_bus_address));
    // DISPLAY gets an empty value rather than the caller's.
    m_env.push_back(std::make_unique<scoped_env>("DISPLAY", ""));
    m_env.push_back(std::make_unique<scoped_env>("WAYLAND_DISPLAY", "wayland-0"));
    m_env.push_back(std::make_unique<scoped_env>("XDG_SESSION_TYPE", "wayland"));
    m_env.push_back(std::make_unique<scoped_env>("KOVA_PLATFORM", "gnome"));
    // GNOME's own settings would otherwise be read from (and written to) the user's home.
    m_env.push_back(std::make_unique<scoped_env>("XDG_CONFIG_HOME", m_dir.file("config")));
    m_env.push_back(std::make_unique<scoped_env>("XDG_STATE_HOME", m_dir.file("state")));
    // The memory backend keeps settings writes inside the processes instead of on disk.
    m_env.push_back(std::make_unique<scoped_env>("GSETTINGS_BACKEND", "memory"));
    // mutter zooms a new window in from half its size; until that ends, a point
    // lands at other surface coordinates than the ones the tests aim at.
    m_env.push_back(std::make_unique<scoped_env>("MUTTER_DEBUG_DISABLE_ANIMATIONS", "1"));

    m_pipewire = std::make_unique<program>(std::vector<std::string>{"pipewire"}, m_dir.file("pipewire.log"));
    // Readiness is judged by the socket file pipewire-0 appearing under the runtime dir.
    if (!wait_until([&] { return access((runtime + "/pipewire-0").c_str(), F_OK) == 0; }, std::chrono::seconds(10)))
        throw std::runtime_error("pipewire did not start: " + read_text(m_dir.file("pipewire.log")));
    // WirePlumber is started without any readiness wait.
    m_wireplumber = std::make_unique<program>(std::vector<std::string>{"wireplumber"}, m_dir.file("wireplumber.log"));

    std::vector<std::string> argv{"mutter", "--headless", "--wayland", "--no-x11", "--wayland-display", "wayland-0"};
    // Each size adds one --virtual-monitor pair; {"1920x1080", "1280x720"} gives mutter two
    // monitors.
    for (const auto& size : monitor_sizes) {
        argv.push_back("--virtual-monitor");
        argv.push_back(size);
    }
    m_mutter = std::make_unique<program>(argv, m_dir.file("mutter.log"));
    // The wait ends early when GetCurrentState succeeds or when mutter has exited (a zero-timeout
    // wait returns something other than -1).
    bool answers = wait_until(
        [&] {
            return display_config("GetCurrentState", {}) == 0 ||
                   m_mutter->wait(std::chrono::milliseconds(0)) != -1;
        },
        std::chrono::seconds(30));
    // GetCurrentState is called once more because the loop also stops when mutter exits; in that
    // case this call fails and the error carries mutter's log.
    if (!answers || display_config("GetCurrentState", {}) != 0)
        throw std::runtime_error("mutter does not answer: " + read_text(m_dir.file("mutter.log")));
}

gnome_desktop::~gnome_desktop() {
    m_mutter.reset();
    m_wireplumber.reset();
    m_pipewire.reset();
    m_bus.reset();
    m_env.clear();
}

// Output defaults to command.log; the status is whatever program::wait returns within at most 20
// seconds.
int gnome_desktop::run(const std::vector<std::string>& argv, const std::string& output_path) {
    program command(argv, output_path.empty() ? m_dir.file("command.log") : output_path);
    return command.wait(std::chrono::seconds(20));
}

int gnome_desktop::display_config(const std::string& method, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                                  "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
                                  "org.gnome.Mutter.DisplayConfig." + method};
    // Arguments go after the method name unchanged, so callers pass them already in gdbus's text
    // syntax; an empty list calls the method with no arguments.
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, m_dir.file("gdbus.log"));
}

}  // namespace kova_test
