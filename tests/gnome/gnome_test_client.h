// Pieces the GNOME tests share: the tests' Wayland client, fullscreen on one
// of mutter's virtual monitors, and the two-monitor layout switched by
// mutter's DisplayConfig.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "gnome_support.h"
#include "test_process.h"
#include "test_support.h"

namespace kova_test {

// The tests' Wayland client; its events are lines of its output.
class painter {
public:
    // `output_x`: where the monitor's left edge lies in mutter's layout.
    // `options`: the client's own, as "--motion", "60".
    painter(const std::string& output_x, const std::string& log, const std::vector<std::string>& options = {})
        : m_log(log), m_program(arguments(output_x, options), log) {}
    bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_until([&] { return has_line(line); }, timeout);
    }
    bool has_line(const std::string& line) {
        for (const auto& seen : read_lines(m_log))
            if (seen == line) return true;
        return false;
    }
    std::string output() {
        return read_text(m_log) + (kill(m_program.pid(), 0) == 0 ? "(client runs)\n" : "(client gone)\n");
    }
    void toggle() { kill(m_program.pid(), SIGUSR1); }

private:
    static std::vector<std::string> arguments(const std::string& output_x, const std::vector<std::string>& options) {
        std::vector<std::string> all{KOVA_BIN_DIR "/kova_wayland_painter", output_x};
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }

    std::string m_log;
    program m_program;
};

// What the client paints, as 0xAARRGGBB.
constexpr uint32_t kPainterBackground = 0xFF203040;
constexpr uint32_t kPainterRed = 0xFFFF0000;
constexpr uint32_t kPainterGreen = 0xFF00FF00;
constexpr uint32_t kPainterBlue = 0xFF0000FF;

// Only the first monitor (1920x1080), or both side by side again with the
// second (1280x800) right of it; mutter keeps either as a temporary
// configuration. The exit status of the call, -1 without a serial.
inline int show_monitors(gnome_desktop& desktop, bool both) {
    std::string left = "(0, 0, 1.0, uint32 0, true, [('Meta-0', '1920x1080@60.000', @a{sv} {})])";
    std::string right = "(1920, 0, 1.0, uint32 0, false, [('Meta-1', '1280x800@60.000', @a{sv} {})])";
    // ApplyMonitorsConfig wants the serial of the state it changes.
    desktop.run({"gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
                 "/org/gnome/Mutter/DisplayConfig", "--method", "org.gnome.Mutter.DisplayConfig.GetCurrentState"},
                desktop.file("state.txt"));
    std::string state = read_text(desktop.file("state.txt"));
    size_t at = state.find("uint32 ");
    if (at == std::string::npos) return -1;
    std::string serial = state.substr(at + 7, state.find(',', at) - at - 7);
    std::string monitors = "[" + left + (both ? ", " + right : "") + "]";
    return desktop.display_config("ApplyMonitorsConfig", {serial, "1", monitors, "@a{sv} {}"});
}

}  // namespace kova_test
