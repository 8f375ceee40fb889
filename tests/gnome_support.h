// A private GNOME desktop for tests of the GNOME backend: its own session
// bus, PipeWire with WirePlumber, and a headless mutter on Wayland with
// virtual monitors. Tests that use it carry the CTest label "gnome", so they
// can be selected or left out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_process.h"
#include "test_support.h"

namespace kova_test {

class gnome_desktop {
public:
    // Starts the bus, PipeWire, WirePlumber and `mutter --headless` with one
    // virtual monitor per size ("1920x1080"), waits until mutter answers and
    // points the environment at it (KOVA_PLATFORM=gnome, WAYLAND_DISPLAY,
    // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR; DISPLAY unset) while it lives.
    explicit gnome_desktop(const std::vector<std::string>& monitor_sizes);
    ~gnome_desktop();
    gnome_desktop(const gnome_desktop&) = delete;
    gnome_desktop& operator=(const gnome_desktop&) = delete;

    // Runs a command in the desktop's environment; its exit status. Its output goes to `output_path` when given.
    int run(const std::vector<std::string>& argv, const std::string& output_path = "");
    // Calls a method of mutter's DisplayConfig with gdbus; its exit status.
    int display_config(const std::string& method, const std::vector<std::string>& arguments);
    std::string file(const std::string& name) const { return m_dir.file(name); }
    const std::string& bus_address() const { return m_bus_address; }

private:
    void start_programs(const std::vector<std::string>& monitor_sizes);

    temp_dir m_dir;
    std::string m_bus_address;
    std::vector<std::unique_ptr<scoped_env>> m_env;
    std::unique_ptr<program> m_bus;
    std::unique_ptr<program> m_pipewire;
    std::unique_ptr<program> m_wireplumber;
    std::unique_ptr<program> m_mutter;
};

}  // namespace kova_test
