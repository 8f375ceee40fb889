// The virtual display backend: screens that exist only in memory, for tests
// and headless machines. The layout comes from KOVA_VIRTUAL_SCREENS (see
// kova_virtual_layout.h). Each screen shows a static gradient with a moving
// box; streams report exactly the rectangles that changed and deliver nothing
// while nothing changes. The control functions below let tests drive
// everything a real desktop would do; any thread may call them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kova_platform.h"
#include "kova_platform_support.h"
#include "kova_virtual_layout.h"

class kova_virtual_screen;

class kova_virtual_platform final : public kova_platform {
public:
    // Layout from KOVA_VIRTUAL_SCREENS.
    kova_virtual_platform();
    // Layout from `screens_setting`, in the form of KOVA_VIRTUAL_SCREENS ('@file' included).
    explicit kova_virtual_platform(const std::string& screens_setting);
    ~kova_virtual_platform() override;

    const char* name() const override { return "virtual"; }
    int get_screens(std::vector<kova_screen>* screens) override;
    bool is_display_active(uint32_t display_id) override;
    int is_zoomed(bool* zoomed) override;
    std::unique_ptr<kova_display_stream> create_display_stream(uint32_t display_id, size_t width, size_t height,
                                                               uint32_t pixel_format,
                                                               const kova_stream_properties& properties,
                                                               kova_stream_handler handler) override;
    int create_display_image(uint32_t display_id, kova_display_image* image) override;
    kova_subscription subscribe_reconfiguration(kova_reconfiguration_observer observer) override;
    kova_subscription subscribe_power(kova_power_observer observer) override;
    kova_subscription subscribe_usb(kova_usb_observer observer) override;
    void run_main_loop() override;
    void stop_main_loop() override;

    // --- Control ---

    // Replaces the layout (list form, no '@'); reconfiguration observers then
    // see flag 1 for each changed display, followed by its add, remove,
    // set-mode or moved flags. KOVA_PLATFORM_ERROR when malformed (layout kept).
    int set_layout(const std::string& text);
    int set_layout(const std::vector<kova_virtual_screen_spec>& layout);
    // Reads the layout file again (what SIGUSR1 does); ERROR without a file or when it is malformed.
    int reload_layout();
    // Moves (true, the default) or freezes the boxes of every screen.
    void set_motion(bool moving);
    // An inactive display reports is_display_active() false, its streams send FRAME_BLANK
    // and create_display_image() fails; NOT_FOUND for an unknown id.
    int set_display_active(uint32_t display_id, bool active);
    void set_zoomed(bool zoomed);
    // Fills a rectangle (pixels of the display's image, origin top left) with 0xAARRGGBB.
    int paint_rect(uint32_t display_id, const kova_rect& rect, uint32_t argb);
    // Hands a power message to the power observers on the loop's thread.
    void post_power_message(uint32_t message_type, bool has_argument, uint32_t state_flags);
    // A USB interface appears or is terminated; ERROR when it already is / is not present.
    int add_usb_interface(const std::string& registry_name);
    int remove_usb_interface(const std::string& registry_name);

private:
    using screen_ptr = std::shared_ptr<kova_virtual_screen>;

    int apply_layout(const std::vector<kova_virtual_screen_spec>& layout);
    screen_ptr find_screen(uint32_t display_id);
    void on_wakeup();

    kova_main_loop m_loop;
    std::string m_layout_file;  // empty unless the setting named a file

    std::mutex m_mutex;
    std::vector<kova_virtual_screen_spec> m_layout;
    std::vector<screen_ptr> m_screens;
    bool m_moving = true;
    bool m_zoomed = false;
    std::set<std::string> m_usb_interfaces;  // as the control functions left them
    std::set<std::string> m_usb_reported;    // as observers learnt them; the loop's thread only

    kova_observer_list<kova_reconfiguration_observer> m_reconfiguration_observers;
    kova_observer_list<kova_power_observer> m_power_observers;
    kova_observer_list<kova_usb_observer> m_usb_observers;
};

// The process's platform when kova_platform_get() chose the virtual backend
// (creating it if not yet done); null when it chose another.
kova_virtual_platform* kova_virtual_platform_active();
