// A virtual pen tablet through uinput, so that drawing applications get
// pressure and tilt. The device description and the event records are built
// apart from the ioctls and writes that hand them to the kernel.
#pragma once

#include <linux/uinput.h>

#include <memory>
#include <vector>

// One ioctl of the set-up that takes an integer argument (UI_SET_EVBIT etc.).
struct kova_uinput_step {
    unsigned long request;
    int value;
};

struct kova_uinput_tablet_description {
    std::vector<kova_uinput_step> bits;  // event types, keys, axes and properties, in ioctl order
    std::vector<uinput_abs_setup> axes;  // UI_ABS_SETUP arguments
    uinput_setup setup;                  // UI_DEV_SETUP argument
};

constexpr int KOVA_UINPUT_PRESSURE_MAX = 4095;
constexpr int KOVA_UINPUT_TILT_MAX = 90;  // degrees

// A pen device whose x and y span a width x height desktop (X root pixels):
// pen tool and touch buttons, pressure 0..4095, tilt x and y in degrees, direct input.
kova_uinput_tablet_description kova_uinput_tablet_describe(int width, int height);

enum class kova_pen_action { enter, leave, hover, down, drag, up };

struct kova_pen_sample {
    int x = 0;  // root pixels
    int y = 0;
    int pressure = 0;  // 0..KOVA_UINPUT_PRESSURE_MAX
    int tilt_x = 0;    // degrees
    int tilt_y = 0;
};

// The records of one pen action, ending with a report (EV_SYN); times are zero
// (the kernel stamps them).
std::vector<input_event> kova_uinput_pen_records(kova_pen_action action, const kova_pen_sample& sample);

class kova_uinput_tablet {
public:
    // Creates the device; null when /dev/uinput cannot be opened or the device
    // cannot be created (logged once per process).
    static std::unique_ptr<kova_uinput_tablet> open(int width, int height);
    ~kova_uinput_tablet();
    kova_uinput_tablet(const kova_uinput_tablet&) = delete;
    kova_uinput_tablet& operator=(const kova_uinput_tablet&) = delete;

    // Writes the records; false (logged) when the kernel refused them.
    bool write(const std::vector<input_event>& records);
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    kova_uinput_tablet(int fd, int width, int height) : m_fd(fd), m_width(width), m_height(height) {}
    int m_fd;
    int m_width;
    int m_height;
};
