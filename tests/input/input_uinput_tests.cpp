// The uinput pen tablet: its description and event records, byte for byte,
// the values it writes, and the choice to use it or not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "input_test_support.h"
#include "kova_uinput_tablet.h"

namespace {

using bytes = std::vector<uint8_t>;

// Writes the value little-endian, low byte first: 0x1970 becomes 0x70, then 0x19.
void put16(bytes& out, uint16_t value) {
    out.push_back(value & 0xFF);
    out.push_back(value >> 8);
}

// Goes through uint32_t so that a negative value gives its two's complement bytes, low byte first:
// -30 becomes E2 FF FF FF.
void put32(bytes& out, int32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back((static_cast<uint32_t>(value) >> shift) & 0xFF);
}

// Copies every byte of the object, padding included, so a comparison with hand-built bytes checks
// the whole in-memory layout and not only the named fields.
template <typename T>
bytes raw(const T& value) {
    bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// uinput_abs_setup: code, two bytes of padding, then value, minimum, maximum, fuzz, flat, resolution.
bytes abs_setup(uint16_t code, int32_t minimum, int32_t maximum, int32_t resolution) {
    bytes out;
    put16(out, code);
    put16(out, 0);
    // Value, fuzz and flat are written as zero; only minimum, maximum and resolution vary from
    // axis to axis.
    for (int32_t field : {0, minimum, maximum, 0, 0, resolution}) put32(out, field);
    return out;
}

// input_event on a 64-bit machine: 16 bytes of time (left zero), type, code, value.
bytes event(uint16_t type, uint16_t code, int32_t value) {
    bytes out(16, 0);
    put16(out, type);
    put16(out, code);
    put32(out, value);
    return out;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Turns a record list into raw bytes so that it can be compared with sequences built by event().
// They only match when an input_event takes the 24 bytes that event() builds.
bytes records(const std::vector<input_event>& events) {
    bytes out;
    for (const input_event& e : events) {
        bytes one = raw(e);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

}  // namespace

// The bit requests are compared as an ordered list, so a reordered ioctl step fails just as a
// missing bit does.
TEST(UinputTablet, DescriptionIsAPenWithPressureTiltAndDirectInput) {
    kova_uinput_tablet_description description = kova_uinput_tablet_describe();

    std::vector<std::pair<unsigned long, int>> bits;
    for (const kova_uinput_step& step : description.bits) bits.emplace_back(step.request, step.value);
    const std::vector<std::pair<unsigned long, int>> expected_bits = {
        {UI_SET_EVBIT, 0x00},   {UI_SET_EVBIT, 0x01},   {UI_SET_EVBIT, 0x03},   {UI_SET_KEYBIT, 0x140},
        {UI_SET_KEYBIT, 0x14a}, {UI_SET_ABSBIT, 0x00},  {UI_SET_ABSBIT, 0x01},  {UI_SET_ABSBIT, 0x18},
        {UI_SET_ABSBIT, 0x1a},  {UI_SET_ABSBIT, 0x1b},  {UI_SET_PROPBIT, 0x01},
    };
    EXPECT_EQ(bits, expected_bits);

    bytes axes;
    for (const uinput_abs_setup& axis : description.axes) {
        bytes one = raw(axis);
        axes.insert(axes.end(), one.begin(), one.end());
    }
    // Five axis setups, compared in order. The two tilt axes span -90..90, so their negative
    // minimum takes put32's two's complement path.
    EXPECT_EQ(axes, concat({abs_setup(0x00, 0, 65535, 200), abs_setup(0x01, 0, 65535, 200), abs_setup(0x18, 0, 4095, 0),
                            abs_setup(0x1a, -90, 90, 57), abs_setup(0x1b, -90, 90, 57)}));

    bytes setup;
    put16(setup, 0x06);    // BUS_VIRTUAL
    put16(setup, 0x1970);  // vendor
    put16(setup, 0x1971);  // product
    put16(setup, 1);       // version
    const char name[] = "Slatework virtual pen";
    // Leaves out the terminating zero, which sizeof counts.
    setup.insert(setup.end(), name, name + sizeof name - 1);
    // 8 bytes of ids, then the 80-byte name field, zero-filled after the name.
    setup.resize(8 + 80, 0);
    put32(setup, 0);  // ff_effects_max
    // The whole struct is compared, so any byte that differs fails, including the zero fill after
    // the name.
    EXPECT_EQ(raw(description.setup), setup);
}

TEST(UinputTablet, StrokeRecordsCarryPositionPressureAndTilt) {
    // One sample serves every action, so the table shows which fields each action writes, not how
    // the values change.
    kova_pen_sample sample;
    sample.x = 1792;
    sample.y = 384;
    sample.pressure = 2048;
    sample.tilt_x = 45;
    sample.tilt_y = -30;
    struct {
        kova_pen_action action;
        bytes expected;
    } cases[] = {
        {kova_pen_action::enter, concat({event(3, 0, 1792), event(3, 1, 384), event(1, 0x140, 1), event(0, 0, 0)})},
        {kova_pen_action::hover,
         concat({event(3, 0, 1792), event(3, 1, 384), event(3, 0x1a, 45), event(3, 0x1b, -30), event(0, 0, 0)})},
        {kova_pen_action::down, concat({event(3, 0, 1792), event(3, 1, 384), event(3, 0x18, 2048), event(3, 0x1a, 45),
                                        event(3, 0x1b, -30), event(1, 0x14a, 1), event(0, 0, 0)})},
        {kova_pen_action::drag, concat({event(3, 0, 1792), event(3, 1, 384), event(3, 0x18, 2048), event(3, 0x1a, 45),
                                        event(3, 0x1b, -30), event(0, 0, 0)})},
        {kova_pen_action::up,
         concat({event(3, 0, 1792), event(3, 1, 384), event(3, 0x18, 0), event(1, 0x14a, 0), event(0, 0, 0)})},
        {kova_pen_action::leave, concat({event(1, 0x140, 0), event(0, 0, 0)})},
    };
    // In each expected frame the last record is all zeros. Enter writes position and one key, and
    // leave writes only a key. Streaming the action as an int labels a failure with its case.
    for (const auto& c : cases)
        EXPECT_EQ(records(kova_uinput_pen_records(c.action, sample)), c.expected) << static_cast<int>(c.action);
}

// The X server maps an absolute device's value v onto a root of `size` pixels
// as v * size / (maximum + 1).
int x_server_root_pixel(int value, int size) {
    // With a maximum of 65535, as the axis description declares, value 32768 on a 2304-pixel root
    // gives floor(32768 × 2304 / 65536) = 1152.
    return static_cast<int>(std::floor(static_cast<double>(value) * size / (KOVA_UINPUT_AXIS_MAX + 1.0)));
}

TEST(UinputTablet, AxisValuesLandOnTheirRootPixelWhateverTheRootSize) {
    // Sizes run from one pixel to 32767, and every position is checked. The round trip must hold
    // for each pixel, not only near the middle or the edges.
    for (int size : {1, 640, 1600, 2000, 2304, 3840, 7680, 32767}) {
        for (int position = 0; position < size; ++position) {
            const int value = kova_uinput_axis_value(position, size);
            ASSERT_GE(value, 0);
            ASSERT_LE(value, KOVA_UINPUT_AXIS_MAX);
            // Equality means the written value must fall inside that pixel's slice of the axis
            // after the server's floor, not just near it.
            ASSERT_EQ(x_server_root_pixel(value, size), position) << size;
        }
    }
    // Outside the root: its nearest edge.
    EXPECT_EQ(kova_uinput_axis_value(-50, 2304), kova_uinput_axis_value(0, 2304));
    EXPECT_EQ(kova_uinput_axis_value(5000, 2304), kova_uinput_axis_value(2303, 2304));
    // A root of size zero still yields value 0.
    EXPECT_EQ(kova_uinput_axis_value(10, 0), 0);
}

TEST(UinputTablet, ContactPressureStaysAboveLibinputsTipThresholds) {
    const double tip_down = KOVA_UINPUT_PRESSURE_MAX * 0.05;  // libinput: down above 5 % of the range
    struct {
        double pressure;
        int written;
    } cases[] = {
        {0.0, 245},  {0.001, 249}, {0.5, 2170}, {1.0, 4095}, {2.0, 4095},
        {-1.0, 245}, {std::numeric_limits<double>::quiet_NaN(), 245},
    };
    // The table's values fit 245 + p × 3850, rounded. 0.5 gives 2170, and 0.001 gives 248.85,
    // which rounds to 249. Inputs above 1 clamp to 4095, and negative or NaN input falls to the
    // floor 245.
    for (const auto& c : cases) {
        EXPECT_EQ(kova_uinput_contact_pressure(c.pressure), c.written) << c.pressure;
        // Every written value, the floor included, must exceed tip_down, so even the lightest
        // contact is read as the tip touching.
        EXPECT_GT(kova_uinput_contact_pressure(c.pressure), tip_down) << c.pressure;
    }
    int previous = 0;
    // Walks 4096 evenly spaced inputs across [0, 1]. Written values may repeat but never drop.
    for (int step = 0; step <= 4095; ++step) {
        const int written = kova_uinput_contact_pressure(step / 4095.0);
        EXPECT_GE(written, previous);  // pressure keeps its order
        previous = written;
    }
}

namespace {

// A pen device whose only effect is to set the flag it is given when destroyed. Its writes always
// report success.
struct fake_pen : kova_pen_device {
    explicit fake_pen(bool* destroyed) : m_destroyed(destroyed) {}
    ~fake_pen() override { *m_destroyed = true; }
    bool write(const std::vector<input_event>&) override { return true; }
    bool* m_destroyed;
};

}  // namespace

TEST(UinputTablet, TabletIsKeptOnlyWhenTheXServerListsIt) {
    struct {
        const char* name;
        bool created;
        int listed_at_call;  // 0: never
        bool kept;
        const char* log;
    } cases[] = {
        {"no /dev/uinput", false, 1, false, nullptr},
        {"listed at once", true, 1, true, "lists \"Slatework virtual pen\""},
        {"listed after a few polls", true, 4, true, "lists \"Slatework virtual pen\""},
        {"never listed", true, 0, false, "does not list \"Slatework virtual pen\" within 100 ms"},
    };
    for (const auto& c : cases) {
        kova_input_test::log_capture log;
        bool destroyed = false;
        int calls = 0;
        kova_pen_tablet_seams seams;
        // A null result stands for a device that could not be created. Otherwise the fake's
        // destruction sets the case's flag.
        seams.create = [&]() -> std::unique_ptr<kova_pen_device> {
            if (!c.created) return nullptr;
            return std::make_unique<fake_pen>(&destroyed);
        };
        seams.x_lists = [&](Display* display, const std::string& name) {
            EXPECT_EQ(display, nullptr);
            EXPECT_EQ(name, "Slatework virtual pen");
            // Returns true only on the call whose number equals listed_at_call. With 0, the count
            // is incremented before the comparison and never matches, so the tablet is never
            // listed.
            return ++calls == c.listed_at_call;
        };
        // A 100 ms wait polled every 5 ms. The never-listed case gives up after it, and its log
        // line names that wait.
        seams.wait = std::chrono::milliseconds(100);
        seams.poll = std::chrono::milliseconds(5);
        std::unique_ptr<kova_pen_device> tablet = kova_pen_tablet_for_x(nullptr, seams);
        EXPECT_EQ(tablet != nullptr, c.kept) << c.name;
        // A device that was created but not kept must already be destroyed when the call returns.
        // A kept one stays alive in tablet.
        EXPECT_EQ(destroyed, c.created && !c.kept) << c.name;
        if (!c.created) {
            // Without a device there is nothing to look for, so the listing is never queried.
            EXPECT_EQ(calls, 0) << c.name;
        }
        if (c.listed_at_call > 0 && c.created) {
            // Polling stops at the first listing, so the fourth-poll case must query exactly four
            // times.
            EXPECT_EQ(calls, c.listed_at_call) << c.name;
        }
        if (c.log) {
            // Exactly one matching log line per attempt.
            EXPECT_EQ(log.lines_containing(c.log).size(), 1u) << c.name;
        }
    }
}

// Where /dev/uinput is missing or refused (as on this machine without the
// udev rule), the tablet is not made and one line says why and which rule
// grants it, however often input starts. Nothing else in this program opens
// the real device, so the line is this test's.
TEST(UinputTablet, WithoutUinputTheLogNamesTheUdevRuleOnce) {
    // If the device opens on this machine, the failure path cannot be reached and the test is
    // skipped.
    const int probe = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        GTEST_SKIP() << "/dev/uinput can be opened here";
    }
    kova_input_test::log_capture log;
    EXPECT_EQ(kova_uinput_tablet::open(), nullptr);
    EXPECT_EQ(kova_uinput_tablet::open(), nullptr);
    const std::vector<std::string> lines = log.lines_containing(
        "; pressure and tilt are unavailable, the pen drives the pointer (the udev rule 60-slatework-uinput.rules "
        "gives the desktop's user /dev/uinput)");
    ASSERT_EQ(lines.size(), 1u);
    // The same line also carries the open error, after this prefix.
    EXPECT_NE(lines[0].find("open /dev/uinput failed: "), std::string::npos) << lines[0];
}

// The install puts the rule where udev reads rules below the prefix (an
// install into /usr: /usr/lib/udev/rules.d): /dev/uinput tagged for the
// seat's user, also as the static node that exists before the module loads.
TEST(UinputTablet, InstallPutsTheUdevRuleIntoUdevsFolder) {
    kova_test::temp_dir prefix;
    // Runs the install script in CMake's script mode with only the install prefix set.
    const std::string command = std::string("'") + KOVA_CMAKE_COMMAND + "' -DCMAKE_INSTALL_PREFIX='" +
                                prefix.file("usr") + "' -P '" + KOVA_INPUT_INSTALL_SCRIPT + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The rule file must land in usr/lib/udev/rules.d below the prefix.
    std::ifstream file(prefix.file("usr/lib/udev/rules.d/") + KOVA_UINPUT_UDEV_RULE);
    ASSERT_TRUE(file);
    std::vector<std::string> rules;
    // Blank lines and lines starting with '#' are skipped, so only rule lines count, and there
    // must be exactly one.
    for (std::string line; std::getline(file, line);)
        if (!line.empty() && line[0] != '#') rules.push_back(line);
    ASSERT_EQ(rules.size(), 1u);
    // Each fragment may appear anywhere in that line, so the order of the rule's keys is free.
    for (const char* part : {"KERNEL==\"uinput\"", "SUBSYSTEM==\"misc\"", "OPTIONS+=\"static_node=uinput\"",
                             "TAG+=\"uaccess\""})
        EXPECT_NE(rules[0].find(part), std::string::npos) << part;
}
