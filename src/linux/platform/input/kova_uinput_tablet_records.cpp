// The uinput tablet's description and event records: plain data, no ioctls.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kova_uinput_tablet.h"

namespace {

constexpr uint16_t kVendor = 0x1970;  // the vendor and tablet ids the pen's proximity events carry
constexpr uint16_t kProduct = 0x1971;
// A nominal surface of about 33 cm across; INPUT_PROP_DIRECT maps it onto
// the screen whatever its size.
constexpr int kUnitsPerMm = 200;
constexpr int kTiltUnitsPerRadian = 57;  // degrees

// Zeroing first leaves every absinfo field that is not set here (value, fuzz, flat) at 0.
uinput_abs_setup axis(uint16_t code, int minimum, int maximum, int resolution) {
    uinput_abs_setup setup;
    std::memset(&setup, 0, sizeof setup);
    setup.code = code;
    setup.absinfo.minimum = minimum;
    setup.absinfo.maximum = maximum;
    setup.absinfo.resolution = resolution;
    return setup;
}

// Zeroed, so the record's time field is left at 0.
input_event record(uint16_t type, uint16_t code, int32_t value) {
    input_event event;
    std::memset(&event, 0, sizeof event);
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

void add_position(std::vector<input_event>& records, const kova_pen_sample& sample) {
    records.push_back(record(EV_ABS, ABS_X, sample.x));
    records.push_back(record(EV_ABS, ABS_Y, sample.y));
}

void add_tilt(std::vector<input_event>& records, const kova_pen_sample& sample) {
    records.push_back(record(EV_ABS, ABS_TILT_X, sample.tilt_x));
    records.push_back(record(EV_ABS, ABS_TILT_Y, sample.tilt_y));
}

}  // namespace

kova_uinput_tablet_description kova_uinput_tablet_describe() {
    kova_uinput_tablet_description description;
    description.bits = {
        {UI_SET_EVBIT, EV_SYN},         {UI_SET_EVBIT, EV_KEY},       {UI_SET_EVBIT, EV_ABS},
        {UI_SET_KEYBIT, BTN_TOOL_PEN},  {UI_SET_KEYBIT, BTN_TOUCH},   {UI_SET_ABSBIT, ABS_X},
        {UI_SET_ABSBIT, ABS_Y},         {UI_SET_ABSBIT, ABS_PRESSURE}, {UI_SET_ABSBIT, ABS_TILT_X},
        {UI_SET_ABSBIT, ABS_TILT_Y},    {UI_SET_PROPBIT, INPUT_PROP_DIRECT},
    };
    // Each axis enabled with UI_SET_ABSBIT above has its range here; tilt is symmetric around 0.
    description.axes = {
        axis(ABS_X, 0, KOVA_UINPUT_AXIS_MAX, kUnitsPerMm),
        axis(ABS_Y, 0, KOVA_UINPUT_AXIS_MAX, kUnitsPerMm),
        axis(ABS_PRESSURE, 0, KOVA_UINPUT_PRESSURE_MAX, 0),
        axis(ABS_TILT_X, -KOVA_UINPUT_TILT_MAX, KOVA_UINPUT_TILT_MAX, kTiltUnitsPerRadian),
        axis(ABS_TILT_Y, -KOVA_UINPUT_TILT_MAX, KOVA_UINPUT_TILT_MAX, kTiltUnitsPerRadian),
    };
    // Zeroing the whole setup leaves the name's bytes past the copied text as NULs.
    std::memset(&description.setup, 0, sizeof description.setup);
    description.setup.id.bustype = BUS_VIRTUAL;
    description.setup.id.vendor = kVendor;
    description.setup.id.product = kProduct;
    description.setup.id.version = 1;
    // The copy length comes from sizeof, so the name's full array, terminator included, must fit
    // in setup.name.
    std::memcpy(description.setup.name, KOVA_UINPUT_TABLET_NAME, sizeof KOVA_UINPUT_TABLET_NAME);
    return description;
}

// Returns 0 for an empty size. Otherwise it clamps the pixel into 0..size-1 and scales its centre
// to 0..AXIS_MAX+1. For example, pixel 959 of 1920 gives 959.5/1920 of the range, just under half.
// The last pixel gives (size-0.5)/size of the range, so truncation stays below AXIS_MAX+1. The min
// guards only against floating error.
int kova_uinput_axis_value(int position, int size) {
    if (size <= 0) return 0;
    // The middle of the pixel, so that rounding either way stays on it.
    const double value = (std::clamp(position, 0, size - 1) + 0.5) * (KOVA_UINPUT_AXIS_MAX + 1.0) / size;
    return std::min(static_cast<int>(value), KOVA_UINPUT_AXIS_MAX);
}

// NaN counts as 0, and the fraction is clamped to 0..1. The result therefore runs from
// CONTACT_PRESSURE_MIN to PRESSURE_MAX, and 0.5 gives MIN plus half the span, rounded.
int kova_uinput_contact_pressure(double pressure) {
    const double fraction = std::isnan(pressure) ? 0.0 : std::clamp(pressure, 0.0, 1.0);
    return KOVA_UINPUT_CONTACT_PRESSURE_MIN +
           static_cast<int>(std::lround(fraction * (KOVA_UINPUT_PRESSURE_MAX - KOVA_UINPUT_CONTACT_PRESSURE_MIN)));
}

// Each action becomes one frame. Leave sends no position. Enter brings the tool in without tilt or
// pressure. Down and drag carry pressure and tilt, and down adds the touch key after them. Up
// resets pressure to 0 before it lifts the touch key.
std::vector<input_event> kova_uinput_pen_records(kova_pen_action action, const kova_pen_sample& sample) {
    std::vector<input_event> records;
    switch (action) {
        case kova_pen_action::enter:
            add_position(records, sample);
            records.push_back(record(EV_KEY, BTN_TOOL_PEN, 1));
            break;
        case kova_pen_action::hover:
            add_position(records, sample);
            add_tilt(records, sample);
            break;
        case kova_pen_action::down:
            add_position(records, sample);
            records.push_back(record(EV_ABS, ABS_PRESSURE, sample.pressure));
            add_tilt(records, sample);
            records.push_back(record(EV_KEY, BTN_TOUCH, 1));
            break;
        case kova_pen_action::drag:
            add_position(records, sample);
            records.push_back(record(EV_ABS, ABS_PRESSURE, sample.pressure));
            add_tilt(records, sample);
            break;
        case kova_pen_action::up:
            add_position(records, sample);
            records.push_back(record(EV_ABS, ABS_PRESSURE, 0));
            records.push_back(record(EV_KEY, BTN_TOUCH, 0));
            break;
        case kova_pen_action::leave:
            records.push_back(record(EV_KEY, BTN_TOOL_PEN, 0));
            break;
    }
    // Every frame ends with SYN_REPORT, so readers take the records before it as one report.
    records.push_back(record(EV_SYN, SYN_REPORT, 0));
    return records;
}
