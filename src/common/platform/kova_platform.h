// The desktop as the server sees it: screens, display streams, full images,
// and the system's display, power and USB notifications. One interface,
// three backends (X11, GNOME on Wayland, virtual), chosen once per process by
// kova_platform_get().
//
// Rules every backend keeps:
// - Results are integers: KOVA_PLATFORM_OK (0) or a positive error code; no
//   exception leaves this interface.
// - Screen frames are in points with the origin at the bottom left of the
//   primary screen (y grows upwards); the main (primary) screen comes first.
// - A display stream's dirty rectangles are in pixels of the stream's image,
//   origin top left, and are a superset of what changed since the previous
//   update. The first update after start covers the whole display.
// - A stream handler runs on the stream's own serial thread, never two at a
//   time for one stream; after stop() returns, one last call with
//   KOVA_STREAM_STATUS_STOPPED follows (and no frame after it).
// - Notification observers run on the thread that runs run_main_loop().
// - A backend whose desktop goes away says so (desktop_lost()) and ends its
//   run_main_loop(); its streams end as their display would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum : int {
    KOVA_PLATFORM_OK = 0,
    KOVA_PLATFORM_ERROR = 1,          // generic failure, logged by the backend
    KOVA_PLATFORM_NOT_FOUND = 2,      // no display with that id
    KOVA_PLATFORM_UNSUPPORTED = 3,    // the backend cannot do this here
};

// Four-character code of 32-bit B, G, R, A pixels ('BGRA').
constexpr uint32_t KOVA_PIXEL_FORMAT_BGRA = ('B' << 24) | ('G' << 16) | ('R' << 8) | 'A';

// Stream statuses, numbered as the display-stream frame statuses they stand for.
enum kova_stream_status : int {
    KOVA_STREAM_STATUS_FRAME_COMPLETE = 0,
    KOVA_STREAM_STATUS_FRAME_IDLE = 1,   // nothing changed; no surface
    KOVA_STREAM_STATUS_FRAME_BLANK = 2,  // display is off; no surface
    KOVA_STREAM_STATUS_STOPPED = 3,
};

// Display reconfiguration flags (the bit values of the system's callback).
constexpr uint32_t KOVA_DISPLAY_BEGIN_CONFIGURATION_FLAG = 1u << 0;
constexpr uint32_t KOVA_DISPLAY_MOVED_FLAG = 1u << 1;
constexpr uint32_t KOVA_DISPLAY_ADD_FLAG = 1u << 4;
constexpr uint32_t KOVA_DISPLAY_REMOVE_FLAG = 1u << 5;
constexpr uint32_t KOVA_DISPLAY_SET_MODE_FLAG = 1u << 3;

// Power and device message types (the values of the system's interest messages).
constexpr uint32_t KOVA_MESSAGE_DEVICE_WILL_POWER_OFF = 0xE0000210;
constexpr uint32_t KOVA_MESSAGE_DEVICE_HAS_POWERED_ON = 0xE0000230;
constexpr uint32_t KOVA_MESSAGE_SERVICE_IS_TERMINATED = 0xE0000010;

struct kova_rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct kova_screen {
    uint32_t display_id = 0;  // the screen number; also the display id of streams and images
    kova_rect frame;          // points, origin bottom left of the primary screen
    double backing_scale_factor = 1.0;
};

// One captured image as a stream hands it over. Valid only during the
// handler call, between lock() and unlock().
class kova_surface {
public:
    virtual ~kova_surface() = default;
    virtual int lock() = 0;    // read-only lock; KOVA_PLATFORM_OK or an error code
    virtual int unlock() = 0;
    virtual const uint8_t* base_address() const = 0;
    virtual size_t width() const = 0;
    virtual size_t height() const = 0;
    virtual size_t bytes_per_row() const = 0;
    virtual uint32_t pixel_format() const = 0;
};

// What changed with one update: the dirty rectangles (see the rules above).
class kova_stream_update {
public:
    virtual ~kova_stream_update() = default;
    virtual const std::vector<kova_rect>& dirty_rects() const = 0;
};

// status, display time (monotonic ns), surface and update (both null unless
// the status is FRAME_COMPLETE).
using kova_stream_handler =
    std::function<void(int status, uint64_t display_time, kova_surface* surface, const kova_stream_update* update)>;

struct kova_stream_properties {
    bool show_cursor = false;
    double minimum_frame_time = 0;  // seconds between updates at least; 0: as fast as changes come
};

class kova_display_stream {
public:
    virtual ~kova_display_stream() = default;  // stops the stream if it still runs
    virtual int start() = 0;
    virtual int stop() = 0;
};

// A whole-display image: rows top first at bytes_per_row stride.
struct kova_display_image {
    std::vector<uint8_t> data;
    size_t width = 0;
    size_t height = 0;
    size_t bytes_per_row = 0;
    size_t bits_per_pixel = 32;  // B, G, R, A
};

// Subscriptions hand back a token; dropping or resetting it unsubscribes.
using kova_subscription = std::shared_ptr<void>;

using kova_reconfiguration_observer = std::function<void(uint32_t display_id, uint32_t flags)>;
// message_type is KOVA_MESSAGE_DEVICE_WILL_POWER_OFF or _HAS_POWERED_ON;
// has_argument tells whether state_flags came with it.
using kova_power_observer = std::function<void(uint32_t message_type, bool has_argument, uint32_t state_flags)>;
// added: true for an interface that appeared (and, at subscription, for every
// one already present), false once it is terminated.
using kova_usb_observer = std::function<void(bool added, const std::string& registry_name)>;

class kova_platform {
public:
    virtual ~kova_platform() = default;
    virtual const char* name() const = 0;  // "x11", "gnome" or "virtual"

    // The screen list, main screen first.
    virtual int get_screens(std::vector<kova_screen>* screens) = 0;
    virtual bool is_display_active(uint32_t display_id) = 0;
    // Whether the screen is magnified (then only whole-frame copies are exact).
    virtual int is_zoomed(bool* zoomed) = 0;

    // A stream of the display's image scaled to width x height pixels; null
    // (logged) when the display or the format is unknown.
    virtual std::unique_ptr<kova_display_stream> create_display_stream(uint32_t display_id, size_t width, size_t height,
                                                                       uint32_t pixel_format,
                                                                       const kova_stream_properties& properties,
                                                                       kova_stream_handler handler) = 0;
    virtual int create_display_image(uint32_t display_id, kova_display_image* image) = 0;

    virtual kova_subscription subscribe_reconfiguration(kova_reconfiguration_observer observer) = 0;
    virtual kova_subscription subscribe_power(kova_power_observer observer) = 0;
    virtual kova_subscription subscribe_usb(kova_usb_observer observer) = 0;

    // True once the desktop under this backend went away (its X server
    // ended): the backend answers nothing any more and must be opened anew.
    virtual bool desktop_lost() { return false; }

    // Runs the notification loop on the calling thread until stop_main_loop().
    // Returns at once when called again after a stop. stop_main_loop() is
    // async-signal-safe, so a signal handler may call it.
    virtual void run_main_loop() = 0;
    virtual void stop_main_loop() = 0;
};

// The process's platform: KOVA_PLATFORM ("x11", "gnome" or "virtual") when
// set; else GNOME in a Wayland session where mutter answers (or the desktop is
// GNOME), X11 when DISPLAY is set, and virtual only when there is no desktop
// session at all. A desktop that is set but does not answer is logged as an
// error and tried again until it answers (without screens until then), never
// replaced by the virtual screens. Chosen once and logged with the reason.
kova_platform& kova_platform_get();
// Which backend kova_platform_get() picks (or picked), without opening it.
std::string kova_platform_choice();
