// A virtual pen tablet through uinput, so that drawing applications get
// pressure and tilt. The device description and the event records are built
// apart from the ioctls and writes that hand them to the kernel, and whether
// the X server takes the device is decided through replaceable checks.
#pragma once

#include <linux/uinput.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

struct kova_uinput_step {
    unsigned long request;  // one set-up ioctl with an integer argument (UI_SET_EVBIT etc.)
    int value;
};

struct kova_uinput_tablet_description {
    std::vector<kova_uinput_step> bits;  // event types, keys, axes and properties, in ioctl order
    std::vector<uinput_abs_setup> axes;  // UI_ABS_SETUP arguments
    uinput_setup setup;                  // UI_DEV_SETUP argument
};

constexpr char KOVA_UINPUT_TABLET_NAME[] = "Slatework virtual pen";
// x and y span the whole X root window whatever its size: the X server scales
// an absolute device's range onto the root at each event, so the range never
// has to follow xrandr, only the values written (kova_uinput_axis_value).
constexpr int KOVA_UINPUT_AXIS_MAX = 65535;
constexpr int KOVA_UINPUT_PRESSURE_MAX = 4095;
// libinput decides tip down and up from pressure alone on a device with a
// pressure axis (down above 5 % of the range, up below 1 %): a contact is
// never written below this, so light taps click and light strokes hold.
constexpr int KOVA_UINPUT_CONTACT_PRESSURE_MIN = KOVA_UINPUT_PRESSURE_MAX * 6 / 100;
constexpr int KOVA_UINPUT_TILT_MAX = 90;  // degrees
// The udev rule that grants the desktop's user /dev/uinput.
constexpr char KOVA_UINPUT_UDEV_RULE[] = "60-slatework-uinput.rules";

// The pen device: pen tool and touch, x and y 0..KOVA_UINPUT_AXIS_MAX across
// the root window, pressure 0..4095, tilt x and y in degrees, direct input.
kova_uinput_tablet_description kova_uinput_tablet_describe();

// The axis value that the X server maps back onto root pixel `position` of
// a root `size` pixels long (it maps value v to v * size / (max + 1)).
int kova_uinput_axis_value(int position, int size);
// A contact's pressure (0.0..1.0) as written: the whole range above the
// tip-down floor, so the pressure applications read stays close to it.
int kova_uinput_contact_pressure(double pressure);

enum class kova_pen_action { enter, leave, hover, down, drag, up };

struct kova_pen_sample {
    int x = 0;  // axis values, 0..KOVA_UINPUT_AXIS_MAX
    int y = 0;
    int pressure = 0;  // 0..KOVA_UINPUT_PRESSURE_MAX
    // Degrees, positive when the pen's top leans right (x) or towards the
    // user (y), the kernel's and libinput's convention for tablets.
    int tilt_x = 0;
    int tilt_y = 0;
};

// The records of one pen action, ending with a report (EV_SYN); times are zero
// (the kernel stamps them).
std::vector<input_event> kova_uinput_pen_records(kova_pen_action action, const kova_pen_sample& sample);

// Where pen records go.
class kova_pen_device {
public:
    virtual ~kova_pen_device() = default;
    // Writes the records; false (logged) when they were refused.
    virtual bool write(const std::vector<input_event>& records) = 0;
    // The device's event node ("/dev/input/event7"), by which a compositor
    // names it; empty when unknown.
    virtual std::string device_node() const { return {}; }
};

class kova_uinput_tablet : public kova_pen_device {
public:
    // Creates the device; null when /dev/uinput cannot be opened or the device
    // cannot be created (logged once per process, naming the udev rule).
    static std::unique_ptr<kova_uinput_tablet> open();
    ~kova_uinput_tablet() override;
    kova_uinput_tablet(const kova_uinput_tablet&) = delete;
    kova_uinput_tablet& operator=(const kova_uinput_tablet&) = delete;

    bool write(const std::vector<input_event>& records) override;
    std::string device_node() const override { return m_node; }

private:
    kova_uinput_tablet(int fd, std::string node) : m_fd(fd), m_node(std::move(node)) {}
    int m_fd;
    std::string m_node;
};

// How the X sink gets its tablet: creating it, and asking the X server
// whether an input device of that name is among its XInput devices.
struct kova_pen_tablet_seams {
    std::function<std::unique_ptr<kova_pen_device>()> create;
    std::function<bool(Display* display, const std::string& name)> x_lists;
    std::chrono::milliseconds wait{2000};
    std::chrono::milliseconds poll{20};
};

// The real ones: a uinput tablet, and XIQueryDevice.
kova_pen_tablet_seams kova_pen_tablet_default_seams();

// True when the server lists an XInput device called `name`, or one whose
// name starts with it and a space (drivers add a device per pen tool).
bool kova_x11_lists_input_device(Display* display, const std::string& name);

// The tablet, once the X server on `display` lists it: the device is created
// on this machine's kernel, so only a local X server that reads evdev devices
// takes it (not Xvfb, Xvnc or a remote display). When the server has not
// listed it within the wait, the device is destroyed and null returned, with
// one log line: the pen then drives the X pointer.
std::unique_ptr<kova_pen_device> kova_pen_tablet_for_x(Display* display, const kova_pen_tablet_seams& seams);
