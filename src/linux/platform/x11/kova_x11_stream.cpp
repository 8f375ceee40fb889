/*
 * Captures one monitor's rectangle of the X root window into a 32-bit image and reports which
 * rectangles changed since the last frame. open() sets up DAMAGE, XFixes cursor events, XInput 2
 * raw motion and DPMS, then builds the image: shared with the server through MIT-SHM when a
 * segment can be attached, fetched over the socket otherwise. Each capture() rechecks the monitor
 * and DPMS at most once a second, collects damaged and cursor rectangles, reads back only the
 * full-width row bands they touch, blends the cursor in and hands the image to the surface. A
 * failed read makes the next frame whole.
 */
#include "kova_x11_stream.h"

#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/dpms.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "kova_logger.h"
#include "kova_x11_display.h"

namespace {

// How often capture() re-reads the monitor layout and the DPMS state; between checks the last
// values stand.
constexpr auto KOVA_X11_MONITOR_CHECK = std::chrono::seconds(1);

struct pixel_box {
    int x, y, width, height;
};

// Clips a root-window rectangle to the monitor and makes it monitor-relative; false when nothing is left.
bool clip_to_monitor(const kova_x11_monitor& monitor, pixel_box root_box, pixel_box* clipped) {
    // With a monitor at 1920,0 of 1280x1024, the root box 1900,10 100x50 gives left 1920, top 10,
    // right 2000, bottom 60, so the result is 0,10 80x50 relative to the monitor.
    int left = std::max(root_box.x, monitor.x);
    int top = std::max(root_box.y, monitor.y);
    int right = std::min(root_box.x + root_box.width, monitor.x + monitor.width);
    int bottom = std::min(root_box.y + root_box.height, monitor.y + monitor.height);
    // Empty intersections, including zero-width or zero-height boxes, count as off the monitor.
    if (right <= left || bottom <= top) return false;
    *clipped = {left - monitor.x, top - monitor.y, right - left, bottom - top};
    return true;
}

// Owns its Display connection: every X resource below is created and freed through it, and the
// destructor closes it last.
class x11_frame_source final : public kova_frame_source {
public:
    x11_frame_source(Display* display, const kova_x11_monitor& monitor, bool show_cursor)
        : m_display(display), m_root(DefaultRootWindow(display)), m_monitor(monitor), m_show_cursor(show_cursor) {}

    // Image, damage and region are released before the connection closes because each of them
    // needs it.
    ~x11_frame_source() override {
        release_image();
        if (m_damage) XDamageDestroy(m_display, m_damage);
        if (m_region) XFixesDestroyRegion(m_display, m_region);
        kova_x11_close(m_display);
    }

    bool open();
    kova_frame_result capture(bool whole, kova_buffer_surface* surface, kova_rect_update* update) override;
    // The connection's socket brings DAMAGE, pointer motion and cursor events.
    int change_fd() override { return m_damage ? ConnectionNumber(m_display) : -1; }
    bool change_pending() override;

private:
    bool create_image();
    void release_image();
    bool check_monitor(bool* moved);
    bool display_off();
    void collect_damage(std::vector<pixel_box>* boxes);
    bool update_cursor(std::vector<pixel_box>* boxes);
    bool grab();
    bool grab_rows(int top, int bottom);
    bool grab_bands(const std::vector<pixel_box>& boxes);
    void watch_pointer();
    void draw_cursor();
    void make_opaque(const pixel_box& box);

    Display* m_display;
    Window m_root;
    kova_x11_monitor m_monitor;
    bool m_show_cursor;

    // True while the image lives in a shared segment; false means each grab replaces m_image with
    // a fresh XGetImage result.
    bool m_use_shm = false;
    XShmSegmentInfo m_shm{};
    // Set only after XShmAttach succeeds, so release_image detaches only what the server holds.
    bool m_shm_attached = false;
    XImage* m_image = nullptr;
    // Never reset, so read failures are logged once for the source's lifetime.
    bool m_grab_failed_logged = false;
    bool m_grab_failed = false;  // the next frame is whole: what failed was not delivered

    Damage m_damage = 0;
    XserverRegion m_region = 0;
    bool m_has_cursor_image = false;
    bool m_has_dpms = false;
    // DPMS says the display is dimmed or off; refreshed at each monitor check, and while true
    // capture returns blank.
    bool m_off = false;
    std::chrono::steady_clock::time_point m_last_check;

    // The cursor as drawn into the last frame (monitor pixels) and its image.
    bool m_cursor_drawn = false;
    pixel_box m_cursor_box{};
    // XFixes serial of the cursor shape copied into m_cursor_pixels; a different serial means a
    // new shape.
    unsigned long m_cursor_serial = 0;
    std::vector<uint32_t> m_cursor_pixels;
};

bool x11_frame_source::open() {
    int event_base = 0, error_base = 0;
    // DAMAGE reports into an XFixes region, so both must be present; otherwise m_damage stays zero
    // and every frame is whole.
    if (XDamageQueryExtension(m_display, &event_base, &error_base) &&
        XFixesQueryExtension(m_display, &event_base, &error_base)) {
        int major = 0, minor = 0;
        // The version queries come before the extensions' other requests; the numbers they return
        // are not used.
        XDamageQueryVersion(m_display, &major, &minor);
        XFixesQueryVersion(m_display, &major, &minor);
        kova_x11_error_trap trap(m_display);
        m_damage = XDamageCreate(m_display, m_root, XDamageReportNonEmpty);
        m_region = XFixesCreateRegion(m_display, nullptr, 0);
        // An X error during creation drops damage tracking, which falls back to whole frames.
        if (trap.error_code("XDamageCreate") != 0) m_damage = 0;
    }
    if (!m_damage)
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "DAMAGE not available: whole-display updates");
    // Cursor images need only XFixes, so the cursor can be drawn even when DAMAGE is missing.
    m_has_cursor_image = XFixesQueryExtension(m_display, &event_base, &error_base);
    // Cursor and motion events are selected only with damage, since only then change_fd exposes
    // the socket and collect_damage drains the queue.
    if (m_damage && m_show_cursor && m_has_cursor_image) {
        // The cursor moves without damaging the screen: its motion and shape
        // changes must wake the stream as well.
        XFixesSelectCursorInput(m_display, m_root, XFixesDisplayCursorNotifyMask);
        watch_pointer();
    }
    if (m_show_cursor && !m_has_cursor_image)
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "XFIXES not available: frames carry no cursor");
    int dpms_event = 0, dpms_error = 0;
    // DPMS counts only when the extension exists and the server says the display supports it;
    // otherwise display_off is always false.
    m_has_dpms = DPMSQueryExtension(m_display, &dpms_event, &dpms_error) && DPMSCapable(m_display);
    // Starts the check interval, so the first monitor check happens a second after opening.
    m_last_check = std::chrono::steady_clock::now();
    return create_image();
}

void x11_frame_source::watch_pointer() {
    int opcode = 0, event_base = 0, error_base = 0;
    // Asks for XInput 2.0; the server may answer with other numbers, which are not used.
    int major = 2, minor = 0;
    if (!XQueryExtension(m_display, "XInputExtension", &opcode, &event_base, &error_base) ||
        XIQueryVersion(m_display, &major, &minor) != Success) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL,
                 "XInput 2 not available: cursor motion shows with the next screen change");
        return;
    }
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    // Only raw motion is selected; its events just wake the stream and are discarded in
    // collect_damage.
    XISetMask(mask_bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits};
    XISelectEvents(m_display, m_root, &mask, 1);
}

// Damage and motion events wait in Xlib's queue or on the socket; reading
// them here leaves the socket quiet until something new happens.
bool x11_frame_source::change_pending() {
    // QueuedAfterReading reads what the socket holds without flushing, so the flush sends any
    // pending requests first.
    XFlush(m_display);
    return XEventsQueued(m_display, QueuedAfterReading) > 0;
}

bool x11_frame_source::create_image() {
    int screen = DefaultScreen(m_display);
    Visual* visual = DefaultVisual(m_display, screen);
    int depth = DefaultDepth(m_display, screen);
    unsigned width = static_cast<unsigned>(m_monitor.width), height = static_cast<unsigned>(m_monitor.height);
    m_use_shm = XShmQueryExtension(m_display);
    if (m_use_shm) {
        // Created with no data: the segment is sized below from the image's own stride times its
        // height.
        m_image = XShmCreateImage(m_display, visual, depth, ZPixmap, nullptr, &m_shm, width, height);
        if (m_image) {
            m_shm.shmid =
                shmget(IPC_PRIVATE, static_cast<size_t>(m_image->bytes_per_line) * m_image->height, IPC_CREAT | 0600);
            m_shm.shmaddr = m_shm.shmid >= 0 ? static_cast<char*>(shmat(m_shm.shmid, nullptr, 0)) : nullptr;
            // shmat reports failure as (char*)-1, turned into null so the checks below see no
            // address.
            if (m_shm.shmaddr == reinterpret_cast<char*>(-1)) m_shm.shmaddr = nullptr;
            // Marked for removal at once: it goes away with the last detach, also after a crash.
            if (m_shm.shmid >= 0) shmctl(m_shm.shmid, IPC_RMID, nullptr);
            m_image->data = m_shm.shmaddr;
            m_shm.readOnly = False;
            kova_x11_error_trap trap(m_display);
            // Attach is tried only with a mapped segment; a failure releases everything, and
            // m_image then being null selects the XGetImage path.
            m_shm_attached = m_shm.shmaddr && XShmAttach(m_display, &m_shm);
            if (trap.error_code("XShmAttach") != 0) m_shm_attached = false;
            if (!m_shm_attached) release_image();
        }
        if (!m_image) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "MIT-SHM not usable: images go over the socket");
            m_use_shm = false;
        }
    }
    // Without MIT-SHM the first grab creates m_image, which the format check below needs.
    if (!m_use_shm && !grab()) return false;
    // DPMS is read once here so capture knows from the start whether to return blank.
    m_off = display_off();
    // Only 32-bit little-endian xRGB is accepted: bytes lie B, G, R, X in memory, which
    // make_opaque and draw_cursor rely on.
    if (m_image->bits_per_pixel != 32 || m_image->byte_order != LSBFirst || m_image->red_mask != 0xFF0000 ||
        m_image->green_mask != 0xFF00 || m_image->blue_mask != 0xFF) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "visual not supported: depth %d, %d bits per pixel, masks %06lx %06lx %06lx", depth,
                 m_image->bits_per_pixel, m_image->red_mask, m_image->green_mask, m_image->blue_mask);
        return false;
    }
    return true;
}

void x11_frame_source::release_image() {
    if (m_shm_attached) {
        // XSync makes the server finish detaching before the segment is unmapped below.
        XShmDetach(m_display, &m_shm);
        XSync(m_display, False);
        m_shm_attached = false;
    }
    if (m_shm.shmaddr) {
        shmdt(m_shm.shmaddr);
        m_shm.shmaddr = nullptr;
    }
    if (m_image) {
        if (m_use_shm) m_image->data = nullptr;  // the segment is not Xlib's to free
        XDestroyImage(m_image);
        m_image = nullptr;
    }
}

bool x11_frame_source::grab() {
    // With MIT-SHM chosen but no image there is nothing to read into.
    if (!m_image && m_use_shm) return false;
    kova_x11_error_trap trap(m_display);
    bool ok;
    if (m_use_shm) {
        // Reads the monitor's rectangle at its root-window origin; width and height come from the
        // existing image.
        ok = XShmGetImage(m_display, m_root, m_image, m_monitor.x, m_monitor.y, AllPlanes);
    } else {
        XImage* image = XGetImage(m_display, m_root, m_monitor.x, m_monitor.y, static_cast<unsigned>(m_monitor.width),
                                  static_cast<unsigned>(m_monitor.height), AllPlanes, ZPixmap);
        ok = image != nullptr;
        if (ok) {
            // XGetImage allocates a new image each time; the previous one is freed so that only
            // one is kept.
            if (m_image) XDestroyImage(m_image);
            m_image = image;
        }
    }
    int error = trap.error_code("capture");
    if ((!ok || error != 0) && !m_grab_failed_logged) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "monitor %s %dx%d+%d+%d cannot be read",
                 m_monitor.name.c_str(), m_monitor.width, m_monitor.height, m_monitor.x, m_monitor.y);
        m_grab_failed_logged = true;
    }
    return ok && error == 0;
}

// Rows [top, bottom) of the monitor, in place in the SHM image: a band of the
// image's full width has the image's own stride.
bool x11_frame_source::grab_rows(int top, int bottom) {
    // A shallow copy: band keeps the segment info and stride, only its height and start address
    // differ, so the server writes rows top to bottom straight into their place in the full image.
    XImage band = *m_image;
    band.height = bottom - top;
    band.data = m_image->data + static_cast<size_t>(top) * m_image->bytes_per_line;
    kova_x11_error_trap trap(m_display);
    bool ok = XShmGetImage(m_display, m_root, &band, m_monitor.x, m_monitor.y + top, AllPlanes);
    return trap.error_code("capture") == 0 && ok;
}

// Copies out of X only the rows the boxes touch (merged into bands); the
// whole monitor when they cover most of it or without MIT-SHM.
bool x11_frame_source::grab_bands(const std::vector<pixel_box>& boxes) {
    const pixel_box all{0, 0, m_monitor.width, m_monitor.height};
    if (!m_use_shm) {
        if (!grab()) return false;
        make_opaque(all);
        return true;
    }
    // Each box becomes a row interval; its x and width do not matter because bands are full-width.
    std::vector<std::pair<int, int>> rows;
    for (const auto& box : boxes)
        if (box.height > 0) rows.emplace_back(box.y, box.y + box.height);
    std::sort(rows.begin(), rows.end());
    std::vector<std::pair<int, int>> bands;
    int covered = 0;
    for (const auto& row : rows) {
        // Overlapping or touching intervals merge: [10,20), [15,40) and [100,110) give bands
        // [10,40) and [100,110), covering 50 rows.
        if (!bands.empty() && row.first <= bands.back().second) {
            bands.back().second = std::max(bands.back().second, row.second);
            continue;
        }
        bands.push_back(row);
    }
    for (const auto& band : bands) covered += band.second - band.first;
    // Above half the monitor height one whole read is used instead; on 1024 rows, 513 covered rows
    // take the whole path and 512 do not.
    if (covered * 2 > m_monitor.height) {
        if (!grab()) return false;
        make_opaque(all);
        return true;
    }
    for (const auto& band : bands) {
        if (!grab_rows(band.first, band.second)) {
            if (!m_grab_failed_logged) {
                KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "monitor %s rows %d to %d cannot be read",
                         m_monitor.name.c_str(), band.first, band.second);
                m_grab_failed_logged = true;
            }
            // Bands already read stay in the image; the caller marks the frame failed so the next
            // one is whole.
            return false;
        }
        // Only the rows read now are made opaque; the other rows keep what earlier frames left
        // there.
        make_opaque({0, band.first, m_monitor.width, band.second - band.first});
    }
    return true;
}

// The monitor must still exist at the same size; false when it does not.
bool x11_frame_source::check_monitor(bool* moved) {
    *moved = false;
    auto now = std::chrono::steady_clock::now();
    // Between checks the last monitor and DPMS state are kept and nothing is requested from the
    // server.
    if (now - m_last_check < KOVA_X11_MONITOR_CHECK) return true;
    m_last_check = now;
    m_off = display_off();
    const kova_x11_monitor* current = nullptr;
    // The layout is read fresh and the monitor found by its display_id, so a change of position
    // alone does not lose it.
    std::vector<kova_x11_monitor> monitors = kova_x11_read_monitors(m_display);
    current = kova_x11_find_monitor(monitors, m_monitor.display_id);
    // Missing or resized means gone: the image and the surface it feeds are sized to the old
    // dimensions.
    if (!current || current->width != m_monitor.width || current->height != m_monitor.height) return false;
    // A move alone keeps the image; later grabs use the new origin, and moved forces a whole
    // frame.
    if (current->x != m_monitor.x || current->y != m_monitor.y) {
        m_monitor.x = current->x;
        m_monitor.y = current->y;
        *moved = true;
    }
    return true;
}

bool x11_frame_source::display_off() {
    if (!m_has_dpms) return false;
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    // Standby, suspend and off all count as off, but only while DPMS is enabled; a failed query
    // counts as on.
    return DPMSInfo(m_display, &level, &enabled) && enabled && level != DPMSModeOn;
}

void x11_frame_source::collect_damage(std::vector<pixel_box>* boxes) {
    // Damage events only say "something changed"; the region below says what.
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
    }
    // Fetch and clear the damage in one request so that nothing drawn in between is lost.
    XDamageSubtract(m_display, m_damage, None, m_region);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(m_display, m_region, &count);
    for (int i = 0; i < count; ++i) {
        pixel_box clipped;
        // Root-window rectangles are clipped to this monitor, dropping those that lie only on
        // other monitors.
        if (clip_to_monitor(m_monitor, {rects[i].x, rects[i].y, rects[i].width, rects[i].height}, &clipped))
            boxes->push_back(clipped);
    }
    if (rects) XFree(rects);
}

// Reads the cursor; adds its old and new places when it moved or changed. True when it is on the monitor.
bool x11_frame_source::update_cursor(std::vector<pixel_box>* boxes) {
    kova_x11_error_trap trap(m_display);
    XFixesCursorImage* cursor = XFixesGetCursorImage(m_display);
    // On failure the cursor counts as not visible and no boxes are added, so the frame carries no
    // cursor.
    if (trap.error_code("XFixesGetCursorImage") != 0 || !cursor) {
        if (cursor) XFree(cursor);
        return false;
    }
    pixel_box box;
    bool visible = clip_to_monitor(
        m_monitor, {cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width, cursor->height}, &box);
    // Keep the whole cursor image and where its top left lies, even when partly off the monitor.
    pixel_box whole_box{cursor->x - cursor->xhot - m_monitor.x, cursor->y - cursor->yhot - m_monitor.y, cursor->width,
                        cursor->height};
    // The first call, a new shape serial or a new position counts as a change; an unchanged cursor
    // adds no boxes.
    bool changed = cursor->cursor_serial != m_cursor_serial || whole_box.x != m_cursor_box.x ||
                   whole_box.y != m_cursor_box.y || !m_cursor_drawn;
    if (changed) {
        // Its old place is added so that area is read back without the previous cursor drawing.
        if (m_cursor_drawn) {
            pixel_box old_clipped;
            pixel_box monitor_box{m_monitor.x + m_cursor_box.x, m_monitor.y + m_cursor_box.y, m_cursor_box.width,
                                  m_cursor_box.height};
            if (clip_to_monitor(m_monitor, monitor_box, &old_clipped)) boxes->push_back(old_clipped);
        }
        if (visible) boxes->push_back(box);
        m_cursor_serial = cursor->cursor_serial;
        // XFixes gives one unsigned long per pixel; each is narrowed to 32-bit ARGB for blending.
        m_cursor_pixels.resize(static_cast<size_t>(cursor->width) * cursor->height);
        for (size_t i = 0; i < m_cursor_pixels.size(); ++i)
            m_cursor_pixels[i] = static_cast<uint32_t>(cursor->pixels[i]);
    }
    m_cursor_box = whole_box;
    m_cursor_drawn = true;
    XFree(cursor);
    // visible can be true with no change: capture then rereads the cursor's rows and redraws it,
    // but no update box reports it.
    return visible;
}

// Blends the premultiplied ARGB cursor over the grabbed image.
void x11_frame_source::draw_cursor() {
    // Rows and columns of the cursor outside the monitor are skipped, so a partly visible cursor
    // is clipped here.
    for (int row = 0; row < m_cursor_box.height; ++row) {
        int y = m_cursor_box.y + row;
        if (y < 0 || y >= m_monitor.height) continue;
        uint8_t* line = reinterpret_cast<uint8_t*>(m_image->data) + static_cast<size_t>(y) * m_image->bytes_per_line;
        for (int column = 0; column < m_cursor_box.width; ++column) {
            int x = m_cursor_box.x + column;
            if (x < 0 || x >= m_monitor.width) continue;
            // Indexed by the cursor's own width, since m_cursor_pixels holds the whole unclipped
            // image.
            uint32_t source = m_cursor_pixels[static_cast<size_t>(row) * m_cursor_box.width + column];
            uint32_t alpha = source >> 24;
            if (alpha == 0) continue;
            uint8_t* target = line + static_cast<size_t>(x) * 4;
            for (int channel = 0; channel < 3; ++channel) {
                uint32_t over = (source >> (8 * channel)) & 0xFF;
                // Premultiplied over: source plus target times (255 minus alpha) / 255; alpha 128,
                // source 100 and target 200 give 100 + 25400/255 = 100 + 99 = 199.
                target[channel] = static_cast<uint8_t>(over + target[channel] * (255 - alpha) / 255);
            }
            target[3] = 0xFF;
        }
    }
}

// X leaves the fourth byte undefined; consumers read B, G, R, A.
void x11_frame_source::make_opaque(const pixel_box& box) {
    for (int row = box.y; row < box.y + box.height; ++row) {
        // Offsets go through bytes_per_line because the stride can exceed width times 4.
        uint8_t* line = reinterpret_cast<uint8_t*>(m_image->data) + static_cast<size_t>(row) * m_image->bytes_per_line;
        for (int column = box.x; column < box.x + box.width; ++column) line[column * 4 + 3] = 0xFF;
    }
}

kova_frame_result x11_frame_source::capture(bool whole, kova_buffer_surface* surface, kova_rect_update* update) {
    if (kova_x11_connection_lost(m_display)) return kova_frame_result::gone;  // the X server ended
    bool moved = false;
    if (!check_monitor(&moved)) return kova_frame_result::gone;
    if (m_off) return kova_frame_result::blank;
    // A move, missing DAMAGE and a failed previous read all force a whole frame.
    whole = whole || moved || !m_damage || m_grab_failed;
    std::vector<pixel_box> boxes;
    if (m_damage) collect_damage(&boxes);  // after a whole frame too: it starts the next count afresh
    // update_cursor runs only when the cursor is wanted and XFixes exists; it may add the cursor's
    // old and new places.
    bool cursor_visible = m_show_cursor && m_has_cursor_image && update_cursor(&boxes);
    if (whole) {
        // A whole frame reports a single monitor-sized rectangle, replacing the collected boxes.
        boxes.assign(1, {0, 0, m_monitor.width, m_monitor.height});
    }
    // No damage and no cursor change: nothing is read from the server.
    if (boxes.empty()) return kova_frame_result::unchanged;
    std::vector<pixel_box> grabbed = boxes;
    // The cursor is blended into the image: its rows are read afresh so that
    // it is drawn over the screen's pixels, never over its own last drawing.
    if (cursor_visible) grabbed.push_back(m_cursor_box);
    for (auto& box : grabbed) {
        // Each box read widens to full-width rows clamped to the monitor; a cursor partly above
        // the top keeps fewer rows, one fully outside gets height 0, which grab_bands skips.
        int top = std::max(box.y, 0), bottom = std::min(box.y + box.height, m_monitor.height);
        box = {0, top, m_monitor.width, std::max(bottom - top, 0)};
    }
    if (whole) {
        m_grab_failed = !grab();
        if (!m_grab_failed) make_opaque(boxes.front());
    } else {
        m_grab_failed = !grab_bands(grabbed);
    }
    // A failed read reports unchanged; m_grab_failed makes the next call whole, so the missed
    // changes are delivered then.
    if (m_grab_failed) return kova_frame_result::unchanged;
    if (cursor_visible) draw_cursor();
    // The reported rectangles are the exact damage and cursor boxes, not the full-width bands that
    // were read.
    for (const auto& box : boxes) {
        update->rects.push_back({static_cast<double>(box.x), static_cast<double>(box.y), static_cast<double>(box.width),
                                 static_cast<double>(box.height)});
    }
    // The surface gets the image's address, the monitor's size and the image's stride.
    surface->set(reinterpret_cast<const uint8_t*>(m_image->data), static_cast<size_t>(m_monitor.width),
                 static_cast<size_t>(m_monitor.height), static_cast<size_t>(m_image->bytes_per_line));
    return kova_frame_result::changed;
}

}  // namespace

std::unique_ptr<kova_frame_source> kova_x11_open_frame_source(const std::string& display_name,
                                                              const kova_x11_monitor& monitor, bool show_cursor) {
    // Each source opens its own connection, owned by the source from here; when open() fails the
    // destroyed source closes it.
    Display* display = kova_x11_open(display_name.c_str());
    if (!display) return nullptr;
    auto source = std::make_unique<x11_frame_source>(display, monitor, show_cursor);
    if (!source->open()) return nullptr;
    return source;
}
