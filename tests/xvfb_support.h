// A private X server for tests of the X11 backend: Xvfb on a free display
// number, optionally split into RandR monitors. Tests that use it carry the
// CTest label "xvfb", so they can be selected or left out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_process.h"
#include "test_support.h"

namespace kova_test {

struct xvfb_monitor {
    std::string name;  // e.g. "left"
    int width, height, x, y;
    bool primary;
};

class xvfb_server {
public:
    // Starts Xvfb with one screen of width x height x 24 and -noreset, waits
    // until it answers, and points DISPLAY at it (with KOVA_PLATFORM=x11)
    // while the object lives.
    xvfb_server(int width, int height);
    ~xvfb_server();
    xvfb_server(const xvfb_server&) = delete;
    xvfb_server& operator=(const xvfb_server&) = delete;

    const std::string& display() const { return m_display; }  // ":N"
    // Replaces the RandR monitors with these (xrandr --setmonitor); true when xrandr succeeded.
    bool set_monitors(const std::vector<xvfb_monitor>& monitors);
    // Runs a command with DISPLAY set; its exit status.
    int run(const std::vector<std::string>& argv);
    // Kills the server (SIGKILL, as a crash), leaving DISPLAY as it is.
    void kill();
    // Starts a new server on the same display number; true once it answers.
    bool start_again();

private:
    temp_dir m_dir;
    std::string m_display;
    std::unique_ptr<program> m_server;
    std::unique_ptr<scoped_env> m_env;
    std::unique_ptr<scoped_env> m_platform;
    std::vector<std::string> m_monitor_names;
    std::string m_geometry;
    int m_runs = 1;
};

}  // namespace kova_test
