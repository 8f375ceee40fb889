/*
 * Captures display pixels into frame buffers that consumers read. One capture context per display
 * name owns a platform display stream. For each completed surface, the stream's handler copies the
 * whole image or its dirty rectangles into the buffer of every attached filemap context, under
 * that context's lock, and records a sequence number and damage rectangles. start_capture attaches
 * consumers and starts the stream only for the first one; stop_capture stops it only for the last
 * one, then tears the capture down. get_display_buffer serves a capture's first requests with a
 * one-shot whole-display image, then reports whether a stream frame arrived within one frame
 * interval.
 */
#include "display_capture_producer.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include "kova_logger.h"

namespace {

// Used when start_capture is given a frame rate of 0. It is also the divisor behind
// m_frame_interval_ms and m_frame_interval_us: 60 gives 16 ms and 16000 us.
constexpr uint16_t KOVA_DEFAULT_FRAME_RATE = 60;
// IsDisplayActive polls this many times, 500 ms apart, so an inactive display blocks
// get_display_buffer_cgimage for about 5 seconds before it returns KOVA_CAPTURE_DISPLAY_INACTIVE.
constexpr int KOVA_DISPLAY_ACTIVE_TRIES = 10;
// wait_stream_finished checks m_stream_finished this many times, 10 ms apart: about half a second
// at most before stop_capture goes on regardless.
constexpr int KOVA_STREAM_STOP_CHECKS = 51;
// For each capture context, the first this many get_display_buffer calls take a fresh
// whole-display image instead of relying on the stream.
constexpr uint32_t KOVA_FULL_BUFFER_REQUESTS = 10;
// In the core role, the first this many stream callbacks of each capture context copy the whole
// surface; m_full_copy_count counts them.
constexpr uint32_t KOVA_FULL_COPY_CALLBACKS = 20;
// Sentinel in m_last_frame_time_us meaning no stream frame has been copied yet; get_display_buffer
// treats it as an infinitely old frame.
constexpr int64_t KOVA_NO_FRAME_TIME = INT64_MIN;

// get_display_name and clear_display_name_table both take this lock, since listing displays and
// starting captures may run on different threads.
std::mutex g_display_name_table_lock;
// Maps display id to generated name. An entry stays until clear_display_name_table, so a capture
// looked up by name keeps meaning the same display id.
std::map<uint32_t, std::u16string> g_display_name_table;

// Uses the steady clock rather than wall time, so frame ages in get_display_buffer do not jump
// when the system time is changed.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The clock of stream display times (CLOCK_MONOTONIC).
uint64_t monotonic_ns() {
    // Used as the frame stamp when a stream reports display_time 0, and for whole-image copies
    // made outside the stream.
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Truncation toward zero, kept inside the 32-bit range for any frame a backend reports.
int32_t to_i32(double value) {
    // NaN and infinities become 0, since casting them is undefined. Examples: 1440.7 gives 1440,
    // -3.9 gives -3, 1e12 gives INT32_MAX.
    if (!std::isfinite(value)) return 0;
    return static_cast<int32_t>(std::clamp(std::trunc(value), double(INT32_MIN), double(INT32_MAX)));
}

// Narrow text, used only for log messages.
std::string display_name_text(const std::u16string& name) { return CVDebugTraceW2A(name.c_str()); }

// Renders a pixel format code as four characters, most significant byte first; bytes outside
// printable ASCII appear as '?', so the log text stays printable.
std::string fourcc_text(uint32_t format) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((format >> (24 - 8 * i)) & 0xFF);
        text[i] = (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}

// Height of the first screen whose frame starts at the origin: the reference
// that turns bottom-left y coordinates into the list's top-down py.
double get_primary_screen_height(const std::vector<kova_screen>& screens) {
    // When no screen's frame starts at the origin this is 0, and get_display_list's py becomes
    // simply y plus height.
    for (const kova_screen& screen : screens)
        if (screen.frame.x == 0 && screen.frame.y == 0) return screen.frame.height;
    return 0;
}

// The destination of one frame: the record's size, limited to what the
// buffer's pixel area can hold.
struct frame_layout {
    size_t width = 0;
    // Whole rows of layout.width pixels, at 4 bytes each, that fit in the pixel area; copies never
    // write below this row.
    size_t height = 0;
    // Reported to the consumer in the header. It is computed from pixelbytes rather than a fixed
    // 4, and capped at the pixel area size.
    uint32_t frame_bytes = 0;
};

// Example: 3840x2160 with pixelbytes 4 gives frame_bytes 33177600, and height stays 2160 while the
// pixel area holds 2160 rows of 15360 bytes; otherwise height is cut to the rows that fit. A
// non-positive width or height gives an all-zero layout, so nothing is copied.
frame_layout layout_of(const __KOVA_DISPLAY_INFO& info) {
    frame_layout layout;
    int32_t width = info.width;
    int32_t height = info.height;
    int32_t pixelbytes = info.pixelbytes;
    if (width <= 0 || height <= 0) return layout;
    layout.width = static_cast<size_t>(width);
    layout.height = std::min<size_t>(static_cast<size_t>(height), KOVA_FILEMAP_PIXEL_AREA_SIZE / (layout.width * 4));
    // The 64-bit product cannot overflow before the cap is applied; a negative pixelbytes counts
    // as 0.
    int64_t bytes = int64_t(width) * height * std::max(pixelbytes, 0);
    layout.frame_bytes = static_cast<uint32_t>(std::min<int64_t>(bytes, KOVA_FILEMAP_PIXEL_AREA_SIZE));
    return layout;
}

// The whole record is copied first, so the two later writes replace whatever the record's bytes
// held at those header offsets.
void write_filemap_header(uint8_t* buffer, const __KOVA_DISPLAY_INFO& info, uint32_t frame_bytes) {
    std::memcpy(buffer, &info, sizeof(info));
    const uint16_t frame_flags = 0;
    std::memcpy(buffer + offsetof(__KOVA_FILEMAP_HEADER, frame_flags), &frame_flags, sizeof(frame_flags));
    std::memcpy(buffer + KOVA_FILEMAP_FRAME_BYTES_OFFSET, &frame_bytes, sizeof(frame_bytes));
}

// A source image: rows top first at `stride` bytes, 4 bytes per pixel.
struct source_image {
    // Bytes from the start of one row to the next. Both callers reject a source whose stride is
    // below width times 4.
    const uint8_t* base = nullptr;
    size_t width = 0;
    size_t height = 0;
    size_t stride = 0;
};

// Copies the rectangle [x0, x1) x [y0, y1), clipped to both the source and
// the destination, so a backend that over-reports never makes us write past
// the buffer nor read past the surface.
void copy_rect(uint8_t* pixels, const frame_layout& layout, const source_image& source, size_t x0, size_t y0,
               size_t x1, size_t y1, std::vector<kova_pixel_rect>* copied) {
    // Only the far edges are clipped; a near edge past them is caught by the emptiness check.
    // Example: x1 SIZE_MAX with a layout and source 1920 wide becomes 1920.
    x1 = std::min({x1, layout.width, source.width});
    y1 = std::min({y1, layout.height, source.height});
    if (x0 >= x1 || y0 >= y1) return;
    // Destination rows are packed at layout.width * 4 bytes, while source rows advance by stride,
    // which may include padding.
    size_t row_bytes = (x1 - x0) * 4;
    for (size_t y = y0; y < y1; ++y)
        std::memcpy(pixels + (y * layout.width + x0) * 4, source.base + y * source.stride + x0 * 4, row_bytes);
    // Records the clipped rectangle actually written, not the one requested, so a consumer's
    // damage matches what its buffer holds.
    copied->push_back({uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)});
}

void copy_full(uint8_t* buffer, const frame_layout& layout, const source_image& source,
               std::vector<kova_pixel_rect>* copied) {
    // The SIZE_MAX bounds are cut by copy_rect to the smaller of the layout and source sizes.
    copy_rect(buffer + KOVA_FILEMAP_HEADER_SIZE, layout, source, 0, 0, SIZE_MAX, SIZE_MAX, copied);
}

// Dirty rectangles come in fractional pixels: the covered pixels run from the
// floor of the near edge to the ceiling of the far edge.
void copy_dirty_rects(uint8_t* buffer, const frame_layout& layout, const source_image& source,
                      const std::vector<kova_rect>& rects, std::vector<kova_pixel_rect>* copied) {
    for (size_t index = 0; index < rects.size(); ++index) {
        const kova_rect& rect = rects[index];
        KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_SOCKET,
                 "rc: %zd, index: %ld, x: %04.2f, y: %04.2f, w: %04.2f, h: %04.2f", rects.size(), long(index), rect.x,
                 rect.y, rect.width, rect.height);
        // Non-finite and empty rectangles are skipped rather than copied.
        if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
            !std::isfinite(rect.height) || rect.width <= 0 || rect.height <= 0)
            continue;
        // Clamping before the cast keeps negative edges at 0 and very large ones in range;
        // copy_rect then clips further. Example: x 10.4 with width 5.2 gives columns 10 up to
        // ceil(15.6) = 16, six pixels wide.
        auto edge = [](double value) { return static_cast<size_t>(std::clamp(value, 0.0, double(INT32_MAX))); };
        copy_rect(buffer + KOVA_FILEMAP_HEADER_SIZE, layout, source, edge(std::floor(rect.x)),
                  edge(std::floor(rect.y)), edge(std::ceil(rect.x + rect.width)),
                  edge(std::ceil(rect.y + rect.height)), copied);
    }
}

// Counts the frame just written into the consumer's buffer and keeps its
// rectangles. Caller holds the filemap context's lock.
void record_frame_locked(__DISPLAY_CAPTURE_FILMAP_CONTEXT& filemap_context, std::vector<kova_pixel_rect> rects,
                         uint64_t display_time) {
    // The sequence is pre-incremented, so each recorded frame gets a number one above this
    // consumer's previous frame.
    kova_frame_damage damage;
    damage.sequence = ++filemap_context.m_frame_sequence;
    damage.display_time = display_time;
    damage.rects = std::move(rects);
    // Once more than KOVA_FRAME_DAMAGE_HISTORY entries are held, the oldest are dropped, so only
    // the newest frames' damage stays available.
    filemap_context.m_damage.push_back(std::move(damage));
    while (filemap_context.m_damage.size() > KOVA_FRAME_DAMAGE_HISTORY) filemap_context.m_damage.pop_front();
}

// Unhooks a consumer from its capture: waits for a copy under way, then
// nothing writes into its buffer again. A buffer the producer allocated is
// released here.
void destroy_filemap_context(const display_filemap_context_ptr& filemap_context) {
    KOVA_LOG_ENTER();
    // Taking m_lock waits for any copy running in with_filemap_buffer. Clearing m_frame_buffer
    // makes every later with_filemap_buffer call return false without writing.
    std::lock_guard<std::mutex> lock(filemap_context->m_lock);
    // Only buffers mapped by open_filemap_object are unmapped; a caller's buffer stays the
    // caller's. Clearing the flag keeps the destructor from unmapping it a second time.
    if (filemap_context->m_owns_frame_buffer)
        display_capture_producer::close_filemap_object(filemap_context->m_filemap_id, filemap_context->m_frame_buffer);
    filemap_context->m_frame_buffer = nullptr;
    filemap_context->m_owns_frame_buffer = false;
    KOVA_LOG_LEAVE();
}

// Runs `writer` with the consumer's buffer under its lock; false when the
// consumer was removed meanwhile.
bool with_filemap_buffer(const display_filemap_context_ptr& filemap_context,
                         const std::function<void(uint8_t* buffer)>& writer) {
    // Writers (stream copies and whole-image copies) and readers all pass through this lock, so a
    // reader never sees a frame half written.
    std::lock_guard<std::mutex> lock(filemap_context->m_lock);
    if (!filemap_context->m_frame_buffer) return false;
    writer(filemap_context->m_frame_buffer);
    return true;
}

std::vector<display_filemap_context_ptr> filemap_contexts_of(const display_capture_context_ptr& capture_context) {
    // Returns a copy taken under the lock, so callers can iterate while taking each consumer's own
    // lock without holding m_lock.
    std::lock_guard<std::mutex> lock(capture_context->m_lock);
    return capture_context->m_filemap_contexts;
}

// Blocks the calling thread for up to about 5 seconds.
bool IsDisplayActive(kova_platform& platform, uint32_t display_id) {
    for (int retry = 0; retry < KOVA_DISPLAY_ACTIVE_TRIES; ++retry) {
        if (platform.is_display_active(display_id)) return true;
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET,
                 "CGDisplayIsActive not active, wait and retry, retryCount: %d", retry);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

// A display whose pixel size no longer matches the record would be copied
// with the wrong geometry: its frames are dropped until the capture restarts.
bool is_display_changed(const display_capture_context_ptr& capture_context) {
    std::vector<kova_screen> screens;
    // When the screens cannot be read, or the display is no longer listed, the frame counts as
    // unchanged and is copied.
    if (capture_context->m_producer->platform().get_screens(&screens) != KOVA_PLATFORM_OK) return false;
    const __KOVA_DISPLAY_INFO& info = capture_context->m_display_info;
    uint32_t display_id = info.display_id;
    for (const kova_screen& screen : screens) {
        if (screen.display_id != display_id) continue;
        // Pixel size is computed as in fill_display_info, then compared with aw and ah. Example: a
        // 1440x900 frame at scale 2 gives 2880x1800; a record holding 2880x1800 means unchanged.
        return to_i32(screen.frame.width * screen.backing_scale_factor) != info.aw ||
               to_i32(screen.frame.height * screen.backing_scale_factor) != info.ah;
    }
    return false;
}

// A whole copy is chosen when the zoom state cannot be read or zoom is on, and also during the
// core role's warm-up callbacks.
bool needs_full_copy(const display_capture_context_ptr& capture_context) {
    bool full = false;
    bool zoomed = false;
    int error = capture_context->m_producer->platform().is_zoomed(&zoomed);
    if (error != KOVA_PLATFORM_OK) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "CGSIsZoomed error: %d", error);
        full = true;
    } else if (zoomed) {
        full = true;
    }
    // The core's consumers start from a whole picture even if their first
    // buffer read races the stream's first update.
    if (capture_context->m_producer->role() == kova_producer_role::core &&
        capture_context->m_full_copy_count < KOVA_FULL_COPY_CALLBACKS) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "Need capture full Screen!!!");
        ++capture_context->m_full_copy_count;
        full = true;
    }
    return full;
}

// Per stream frame: check the surface, decide the copy mode once, then write into each consumer's
// buffer in turn.
void copy_display_stream_buffer(const display_capture_context_ptr& capture_context,
                                const kova_stream_update* update, kova_surface* surface, uint64_t display_time) {
    source_image source{surface->base_address(), surface->width(), surface->height(), surface->bytes_per_row()};
    // Only BGRA is copied; any other format leaves every buffer untouched and records no frame.
    if (surface->pixel_format() != KOVA_PIXEL_FORMAT_BGRA) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "pixel_fmt: %s not supported",
                 fourcc_text(surface->pixel_format()).c_str());
        return;
    }
    // A stride shorter than one row would make rows overlap and reads run past the surface.
    if (!source.base || source.stride < source.width * 4) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "surface %zux%zu, bytes_per_row %zu not usable",
                 source.width, source.height, source.stride);
        return;
    }
    // With no update there are no dirty rectangles to use. needs_full_copy runs before the
    // consumer check, so a core warm-up callback is used up even when no consumer is attached.
    bool full = needs_full_copy(capture_context) || !update;
    std::vector<display_filemap_context_ptr> filemap_contexts = filemap_contexts_of(capture_context);
    if (filemap_contexts.empty()) return;
    const __KOVA_DISPLAY_INFO& info = capture_context->m_display_info;
    // The layout comes from the record stored at creation, not from the surface's current size;
    // copy_rect clips to both.
    frame_layout layout = layout_of(info);
    for (const display_filemap_context_ptr& filemap_context : filemap_contexts) {
        // The observer is copied under the consumer's lock and called after it is released, so it
        // may call read_filemap_frame without deadlocking on that same non-recursive mutex.
        std::function<void()> observer;
        bool copied = with_filemap_buffer(filemap_context, [&](uint8_t* buffer) {
            write_filemap_header(buffer, info, layout.frame_bytes);
            std::vector<kova_pixel_rect> rects;
            if (full)
                copy_full(buffer, layout, source, &rects);
            else
                copy_dirty_rects(buffer, layout, source, update->dirty_rects(), &rects);
            record_frame_locked(*filemap_context, std::move(rects), display_time);
            observer = filemap_context->m_frame_observer;
        });
        // Observers run only for frames actually written; a consumer removed in the meantime gets
        // no call.
        if (copied && observer) observer();
    }
}

}  // namespace

// Unmaps a producer-mapped buffer that destroy_filemap_context has not already released; that
// function clears m_owns_frame_buffer when it does.
__DISPLAY_CAPTURE_FILMAP_CONTEXT::~__DISPLAY_CAPTURE_FILMAP_CONTEXT() {
    if (m_owns_frame_buffer) display_capture_producer::close_filemap_object(m_filemap_id, m_frame_buffer);
}

// Starting from the sentinel makes get_display_buffer report KOVA_CAPTURE_NO_NEW_FRAME until the
// first stream frame is copied.
__DISPLAY_CAPTURE_CONTEXT::__DISPLAY_CAPTURE_CONTEXT() : m_last_frame_time_us(KOVA_NO_FRAME_TIME) {}

// Generated names are "display_" plus the id in decimal, for example id 5 gives "display_5". Each
// is computed once and then served from the cache.
std::u16string get_display_name(const kova_screen& screen) {
    std::lock_guard<std::mutex> lock(g_display_name_table_lock);
    auto found = g_display_name_table.find(screen.display_id);
    if (found != g_display_name_table.end()) return found->second;
    char text[32];
    snprintf(text, sizeof(text), "display_%d", int(screen.display_id));
    // Each ASCII byte is widened to one UTF-16 unit.
    std::u16string name(text, text + strlen(text));
    g_display_name_table.emplace(screen.display_id, name);
    return name;
}

// After clearing, the next lookup regenerates each name from the display id in the same format.
void clear_display_name_table() {
    std::lock_guard<std::mutex> lock(g_display_name_table_lock);
    g_display_name_table.clear();
}

void display_stream_frame_available_handler(const display_capture_context_ptr& capture_context, int status,
                                            kova_surface* surface, const kova_stream_update* update,
                                            uint64_t display_time) {
    // Marking the stream finished lets wait_stream_finished in stop_capture return early.
    if (status == KOVA_STREAM_STATUS_STOPPED) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "stream stopped");
        capture_context->m_stream_finished = 1;
        return;
    }
    // Only the helper role drops frames of a display whose size changed; the core copies them,
    // clipped to the stored record's layout.
    if (capture_context->m_producer->role() == kova_producer_role::helper && is_display_changed(capture_context)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "stream changed");
        return;
    }
    // Idle and blank updates carry no surface: the buffers keep the last image.
    if (status != KOVA_STREAM_STATUS_FRAME_COMPLETE || !surface) return;
    // The surface stays locked for the whole copy. A lock or unlock failure marks the stream
    // finished, like a stop.
    int error = surface->lock();
    if (error != KOVA_PLATFORM_OK) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "surface lock error, ioRet: %d", error);
        capture_context->m_stream_finished = 1;
        return;
    }
    // A stream stamp of 0 is replaced by the current monotonic time.
    copy_display_stream_buffer(capture_context, update, surface,
                               display_time ? display_time : monotonic_ns());
    // Set after the copy; get_display_buffer compares its age with the frame interval.
    capture_context->m_last_frame_time_us = now_us();
    error = surface->unlock();
    if (error != KOVA_PLATFORM_OK) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "surface unlock error, ioRet: %d", error);
        capture_context->m_stream_finished = 1;
    }
}

display_capture_producer::display_capture_producer(kova_platform& platform, kova_producer_role role)
    : m_platform(platform), m_role(role) {}

// Tears down every capture: each stream is dropped and each producer-mapped buffer unmapped.
display_capture_producer::~display_capture_producer() {
    KOVA_LOG_ENTER();
    destroy_all_capture_context();
    KOVA_LOG_LEAVE();
}

int display_capture_producer::open_filemap_object(uint32_t filemap_id, uint8_t** buffer) {
    // A non-null *buffer is used as it is: the caller supplied it, and nothing is mapped.
    if (*buffer) return 0;
    // Anonymous pages read as zero and cost memory only once written: an idle
    // 8K-sized buffer holding a small display stays small.
    void* pages = mmap(nullptr, KOVA_FILEMAP_BUFFER_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "filemap_id: %u, mmap of %zu bytes failed: %s",
                 filemap_id, KOVA_FILEMAP_BUFFER_SIZE, strerror(errno));
        // Returns 1 on failure and leaves *buffer null.
        return 1;
    }
    *buffer = static_cast<uint8_t*>(pages);
    return 0;
}

// Unmaps the full KOVA_FILEMAP_BUFFER_SIZE. Callers pass only buffers that open_filemap_object
// mapped, as m_owns_frame_buffer tracks.
int display_capture_producer::close_filemap_object(uint32_t /*filemap_id*/, uint8_t* buffer) {
    if (buffer) munmap(buffer, KOVA_FILEMAP_BUFFER_SIZE);
    return 0;
}

// The reader runs under the consumer's lock. Returns false for a null consumer or one already
// removed.
bool display_capture_producer::read_filemap_buffer(const display_filemap_context_ptr& filemap_context,
                                                   const std::function<void(const uint8_t* buffer)>& reader) {
    if (!filemap_context) return false;
    return with_filemap_buffer(filemap_context, [&](uint8_t* buffer) { reader(buffer); });
}

// The sequence and damage are read under the same lock as the pixels, so they describe exactly the
// frame in the buffer. The reader must not call anything that takes this consumer's m_lock, or it
// deadlocks.
bool display_capture_producer::read_filemap_frame(
    const display_filemap_context_ptr& filemap_context,
    const std::function<void(const uint8_t* buffer, uint64_t sequence, const std::deque<kova_frame_damage>& damage)>&
        reader) {
    if (!filemap_context) return false;
    return with_filemap_buffer(filemap_context, [&](uint8_t* buffer) {
        reader(buffer, filemap_context->m_frame_sequence, filemap_context->m_damage);
    });
}

// Set under the lock and used from the next written frame on; an empty function removes the
// observer.
void display_capture_producer::set_frame_observer(const display_filemap_context_ptr& filemap_context,
                                                  std::function<void()> observer) {
    if (!filemap_context) return;
    std::lock_guard<std::mutex> lock(filemap_context->m_lock);
    filemap_context->m_frame_observer = std::move(observer);
}

// Pixel size is points times scale, for example 1512x982 at 2.0 gives 3024x1964; sw and sh keep
// points, and px and py are the frame origin. aw and ah start equal to width and height, which is
// what is_display_changed compares later.
void display_capture_producer::fill_display_info(const kova_screen& screen, bool primary, __KOVA_DISPLAY_INFO* info) {
    double scale = screen.backing_scale_factor;
    info->px = to_i32(screen.frame.x);
    info->py = to_i32(screen.frame.y);
    info->width = to_i32(screen.frame.width * scale);
    info->height = to_i32(screen.frame.height * scale);
    info->pixelbytes = 4;
    info->aw = info->width;
    info->ah = info->height;
    info->sw = to_i32(screen.frame.width);
    info->sh = to_i32(screen.frame.height);
    info->primary = primary ? 1 : 0;
    std::u16string name = get_display_name(screen);
    info->display_name_length = name.size() > KOVA_DISPLAY_NAME_UNITS ? 255 : uint32_t(name.size());
    // kova_write_text16 clears the field first, which leaves the terminating 0 unit after the name.
    kova_write_text16(info->display_name, KOVA_TEXT16_UNITS(info->display_name), name);
    // The description is filled with the same generated name.
    kova_write_text16(info->display_desc, KOVA_TEXT16_UNITS(info->display_desc), name);
    info->display_id = screen.display_id;
    info->backing_scale_factor = static_cast<float>(scale);
}

// Primary here means first in the platform's screen list.
bool display_capture_producer::get_display_info(const std::u16string& display_name, __KOVA_DISPLAY_INFO* info) {
    std::vector<kova_screen> screens;
    if (m_platform.get_screens(&screens) != KOVA_PLATFORM_OK) return false;
    for (size_t i = 0; i < screens.size(); ++i) {
        // Matching by generated name amounts to matching the display id.
        if (get_display_name(screens[i]) != display_name) continue;
        fill_display_info(screens[i], i == 0, info);
        return true;
    }
    return false;
}

bool display_capture_producer::get_display_list(__KOVA_DISPLAY_LIST* list) {
    std::vector<kova_screen> screens;
    // If the screens cannot be listed, the result is an empty list with a count of 0, and the call
    // still returns true.
    if (m_platform.get_screens(&screens) != KOVA_PLATFORM_OK) screens.clear();
    double primary_height = get_primary_screen_height(screens);
    size_t count = std::min(screens.size(), KOVA_DISPLAY_LIST_MAX);
    for (size_t i = 0; i < count; ++i) {
        const kova_screen& screen = screens[i];
        // Starting from the existing entry keeps fields that fill_display_info does not set, such
        // as rotation and virtual_display.
        __KOVA_DISPLAY_INFO info = list->display_info[i];
        fill_display_info(screen, i == 0, &info);
        // py = y + height - primary height. Example: a screen at y 1080 with height 900 and a
        // primary 1080 high gives py 900.
        info.py = to_i32(screen.frame.y + screen.frame.height - primary_height);
        // The description length is the full name length, unlike display_name_length, which
        // fill_display_info limits.
        info.display_desc_length = static_cast<uint32_t>(get_display_name(screen).size());
        list->display_info[i] = info;
    }
    list->display_state = get_display_state();
    // count never exceeds KOVA_DISPLAY_LIST_MAX.
    list->display_info_count = static_cast<uint8_t>(count);
    dump_display_list(*list);
    return true;
}

void display_capture_producer::dump_display_list(const __KOVA_DISPLAY_LIST& list) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET,
             "display_info_count: %d, display_state: %d, topology_mode: %d, topology_path_count: %d",
             list.display_info_count, list.display_state, list.topology_mode, list.topology_path_count);
    // The clamp means a count larger than the array never indexes past it.
    size_t count = std::min<size_t>(list.display_info_count, KOVA_DISPLAY_LIST_MAX);
    for (size_t i = 0; i < count; ++i) {
        __KOVA_DISPLAY_INFO info = list.display_info[i];
        std::string name = CVDebugTraceW2A(kova_read_text16(info.display_name, KOVA_DISPLAY_NAME_UNITS).c_str());
        std::string desc =
            CVDebugTraceW2A(kova_read_text16(info.display_desc, KOVA_TEXT16_UNITS(info.display_desc)).c_str());
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET,
                 "index: %d, px: %d, py: %d, width: %d, height: %d, pixelbytes: %d, rotation: %d, aw: %d, ah: %d, "
                 "sw: %d, sh: %d, primary: %d, display_name: %s (%d), display_desc: %s (%d), virtual_display: %d",
                 int(i), info.px, info.py, info.width, info.height, info.pixelbytes, info.rotation, info.aw, info.ah,
                 info.sw, info.sh, info.primary, name.c_str(), int(info.display_name_length), desc.c_str(),
                 int(info.display_desc_length), info.virtual_display);
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "display_id: %d, backing_scale_factor: %f",
                 int(info.display_id), double(info.backing_scale_factor));
    }
}

void display_capture_producer::set_display_state(int16_t state) { m_display_state = state; }

int16_t display_capture_producer::get_display_state() const { return m_display_state; }

// Returns a copy taken under the lock.
__KOVA_DISPLAY_INFO display_capture_producer::get_current_display_info() {
    std::lock_guard<std::mutex> lock(m_current_display_info_lock);
    return m_current_display_info;
}

void display_capture_producer::set_current_display_info(const __KOVA_DISPLAY_INFO& info) {
    std::lock_guard<std::mutex> lock(m_current_display_info_lock);
    m_current_display_info = info;
}

// Resets to a value-initialized record.
void display_capture_producer::clear_current_display_info() { set_current_display_info(__KOVA_DISPLAY_INFO{}); }

// Linear search by name under m_capture_contexts_lock; null when no capture uses that name.
display_capture_context_ptr display_capture_producer::get_capture_context(const std::u16string& display_name) {
    std::lock_guard<std::mutex> lock(m_capture_contexts_lock);
    for (const display_capture_context_ptr& capture_context : m_capture_contexts)
        if (capture_context->m_display_name == display_name) return capture_context;
    return nullptr;
}

display_filemap_context_ptr display_capture_producer::get_filemap_context(const std::u16string& display_name,
                                                                          uint32_t filemap_id) {
    display_capture_context_ptr capture_context = get_capture_context(display_name);
    if (!capture_context) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "capture_context not found; display_name: %s",
                 display_name_text(display_name).c_str());
        return nullptr;
    }
    return get_filemap_context(capture_context, filemap_id);
}

// Null when the capture is null or has no consumer with this id; when ids repeat, the first match
// wins.
display_filemap_context_ptr display_capture_producer::get_filemap_context(
    const display_capture_context_ptr& capture_context, uint32_t filemap_id) {
    if (!capture_context) return nullptr;
    std::lock_guard<std::mutex> lock(capture_context->m_lock);
    for (const display_filemap_context_ptr& filemap_context : capture_context->m_filemap_contexts)
        if (filemap_context->m_filemap_id == filemap_id) return filemap_context;
    return nullptr;
}

display_capture_context_ptr display_capture_producer::create_capture_context(const std::u16string& display_name,
                                                                             const __KOVA_DISPLAY_INFO& display_info) {
    // Rejects displays whose 4-byte pixels would not fit the buffer's pixel area, so layout_of
    // never has to cut rows for this capture. Example: 7680x4320 needs 132710400 bytes.
    int32_t width = display_info.width;
    int32_t height = display_info.height;
    if (width <= 0 || height <= 0 || size_t(width) * size_t(height) * 4 > KOVA_FILEMAP_PIXEL_AREA_SIZE) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "display_name: %s, size %dx%d cannot be captured",
                 display_name_text(display_name).c_str(), width, height);
        return nullptr;
    }
    auto capture_context = std::make_shared<__DISPLAY_CAPTURE_CONTEXT>();
    capture_context->m_producer = this;
    capture_context->m_display_name = display_name;
    capture_context->m_display_info = display_info;

    kova_stream_properties properties;
    properties.show_cursor = true;
    // The core limits its stream to about 60 frames per second; the helper keeps the platform's
    // default.
    if (m_role == kova_producer_role::core) properties.minimum_frame_time = double(1.0f / 60.0f);
    // The handler's reference keeps the context alive while its stream may still
    // call; destroy_capture_context() drops the stream and with it that reference.
    capture_context->m_stream = m_platform.create_display_stream(
        display_info.display_id, size_t(width), size_t(height), KOVA_PIXEL_FORMAT_BGRA, properties,
        [capture_context](int status, uint64_t display_time, kova_surface* surface,
                          const kova_stream_update* update) {
            display_stream_frame_available_handler(capture_context, status, surface, update, display_time);
        });
    // If the stream cannot be created, the context is dropped without ever being registered.
    if (!capture_context->m_stream) return nullptr;
    capture_context->m_stream_finished = 0;
    capture_context->m_buffer_request_count = 0;
    // Registering only after the stream exists means get_capture_context never returns a capture
    // without a stream.
    std::lock_guard<std::mutex> lock(m_capture_contexts_lock);
    m_capture_contexts.push_back(capture_context);
    return capture_context;
}

// A null buffer makes the producer map its own and unmap it on destroy; a given buffer is written
// in place and never unmapped here.
int display_capture_producer::create_filemap_context(const display_capture_context_ptr& capture_context,
                                                     uint32_t filemap_id, uint8_t* buffer) {
    auto filemap_context = std::make_shared<__DISPLAY_CAPTURE_FILMAP_CONTEXT>();
    filemap_context->m_filemap_id = filemap_id;
    filemap_context->m_owns_frame_buffer = (buffer == nullptr);
    int error = open_filemap_object(filemap_id, &buffer);
    if (error != 0) {
        filemap_context->m_owns_frame_buffer = false;
        return error;
    }
    filemap_context->m_frame_buffer = buffer;
    std::lock_guard<std::mutex> lock(capture_context->m_lock);
    // Appended under the capture's lock, so a stream callback's snapshot either includes the new
    // consumer or does not, never a half-changed list.
    capture_context->m_filemap_contexts.push_back(filemap_context);
    return 0;
}

int display_capture_producer::start_capture(const std::u16string& display_name, uint16_t frame_rate,
                                            uint32_t filemap_id) {
    return start_capture_of(display_name, frame_rate, nullptr, filemap_id, nullptr);
}

int display_capture_producer::start_capture(const std::u16string& display_name, uint16_t frame_rate,
                                            const __KOVA_DISPLAY_INFO& display_info, uint32_t filemap_id,
                                            uint8_t* buffer) {
    return start_capture_of(display_name, frame_rate, &display_info, filemap_id, buffer);
}

// Serialized with stop_capture and destroy_all_capture_context by m_capture_control_lock. A later
// consumer of the same display reuses the existing capture: the display info passed in is then
// ignored, and its frame rate replaces the earlier one.
int display_capture_producer::start_capture_of(const std::u16string& display_name, uint16_t frame_rate,
                                               const __KOVA_DISPLAY_INFO* given, uint32_t filemap_id,
                                               uint8_t* buffer) {
    std::lock_guard<std::mutex> control(m_capture_control_lock);
    display_capture_context_ptr capture_context = get_capture_context(display_name);
    if (!capture_context) {
        __KOVA_DISPLAY_INFO display_info = {};
        if (given) {
            display_info = *given;
            // Only caller-given info becomes the current display info.
            set_current_display_info(display_info);
        } else if (!get_display_info(display_name, &display_info)) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "get_display_info error, display_name: %s",
                     display_name_text(display_name).c_str());
            return KOVA_CAPTURE_ERROR;
        }
        capture_context = create_capture_context(display_name, display_info);
        if (!capture_context) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "create_capture_context error");
            return KOVA_CAPTURE_ERROR;
        }
    }
    if (frame_rate == 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_SOCKET, "frame_rate 0, using %u", KOVA_DEFAULT_FRAME_RATE);
        frame_rate = KOVA_DEFAULT_FRAME_RATE;
    }
    capture_context->m_frame_rate = frame_rate;
    // Integer division: 60 gives 16 ms and 16000 us, and any rate above 1000 gives an interval of
    // 0.
    capture_context->m_frame_interval_ms = 1000u / frame_rate;
    capture_context->m_frame_interval_us = (1000u / frame_rate) * 1000u;

    int error = create_filemap_context(capture_context, filemap_id, buffer);
    if (error != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "create_filemap_context error, error_code: %d",
                 error);
        // Tears down a capture left with no consumers, such as one just created for this failed
        // request.
        if (filemap_contexts_of(capture_context).empty()) destroy_capture_context(capture_context);
        return KOVA_CAPTURE_ERROR;
    }
    // Only the first consumer starts the stream; later ones join the one already running.
    if (filemap_contexts_of(capture_context).size() == 1) {
        error = capture_context->m_stream->start();
        if (error != KOVA_PLATFORM_OK) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                     "CGDisplayStreamStart error, cgError: %d, display_name: %s", error,
                     display_name_text(display_name).c_str());
            // Nobody else uses a capture whose stream never ran: leave nothing behind.
            destroy_capture_context(capture_context);
            return KOVA_CAPTURE_ERROR;
        }
    }
    return KOVA_CAPTURE_OK;
}

// Gives up after about 510 ms even if the handler never reported a stop.
void display_capture_producer::wait_stream_finished(const display_capture_context_ptr& capture_context) {
    for (int retry_count = 0; retry_count < KOVA_STREAM_STOP_CHECKS; ++retry_count) {
        if (capture_context->m_stream_finished) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "stream finished, retry_count: %d", retry_count);
            return;
        }
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET, "stream not finished, retry_count: %d", retry_count);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int display_capture_producer::stop_capture(const std::u16string& display_name, uint32_t filemap_id) {
    std::lock_guard<std::mutex> control(m_capture_control_lock);
    display_capture_context_ptr capture_context = get_capture_context(display_name);
    if (!capture_context) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "capture_context not found, display_name: %s",
                 display_name_text(display_name).c_str());
        return KOVA_CAPTURE_ERROR;
    }
    display_filemap_context_ptr filemap_context = get_filemap_context(capture_context, filemap_id);
    if (!filemap_context) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "display_name: %s, filemap_id: %u not found",
                 display_name_text(display_name).c_str(), filemap_id);
        return KOVA_CAPTURE_ERROR;
    }
    // Only the last consumer stops the stream. If stopping fails, the consumer stays attached and
    // the error is returned.
    if (filemap_contexts_of(capture_context).size() == 1) {
        int error = capture_context->m_stream->stop();
        if (error != KOVA_PLATFORM_OK) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET,
                     "CGDisplayStreamStop error, cgError: %d, display_name: %s", error,
                     display_name_text(display_name).c_str());
            return KOVA_CAPTURE_ERROR;
        }
        wait_stream_finished(capture_context);
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(capture_context->m_lock);
        auto& contexts = capture_context->m_filemap_contexts;
        // The lookup above found this consumer in the same list, under the same control lock, so
        // find cannot return end.
        contexts.erase(std::find(contexts.begin(), contexts.end(), filemap_context));
        last = contexts.empty();
    }
    // Removed from the list first, so later stream snapshots skip it; destroy then waits for any
    // copy already in flight.
    destroy_filemap_context(filemap_context);
    if (last) destroy_capture_context(capture_context);
    return KOVA_CAPTURE_OK;
}

// Unregisters first so lookups stop finding the capture, then drops the stream, then detaches and
// destroys every consumer.
void display_capture_producer::destroy_capture_context(const display_capture_context_ptr& capture_context) {
    KOVA_LOG_ENTER();
    {
        std::lock_guard<std::mutex> lock(m_capture_contexts_lock);
        m_capture_contexts.erase(std::remove(m_capture_contexts.begin(), m_capture_contexts.end(), capture_context),
                                 m_capture_contexts.end());
    }
    // Outside every lock: dropping the stream waits for its handler thread.
    capture_context->m_stream.reset();
    std::vector<display_filemap_context_ptr> filemap_contexts;
    {
        std::lock_guard<std::mutex> lock(capture_context->m_lock);
        // Swapped out under the capture's lock and destroyed outside it, since
        // destroy_filemap_context takes each consumer's own lock.
        filemap_contexts.swap(capture_context->m_filemap_contexts);
    }
    for (const display_filemap_context_ptr& filemap_context : filemap_contexts)
        destroy_filemap_context(filemap_context);
    KOVA_LOG_LEAVE();
}

void display_capture_producer::destroy_all_capture_context() {
    // Holding the control lock keeps starts and stops from interleaving. The list is copied
    // because destroy_capture_context erases from it under m_capture_contexts_lock.
    std::lock_guard<std::mutex> control(m_capture_control_lock);
    std::vector<display_capture_context_ptr> capture_contexts;
    {
        std::lock_guard<std::mutex> lock(m_capture_contexts_lock);
        capture_contexts = m_capture_contexts;
    }
    for (const display_capture_context_ptr& capture_context : capture_contexts)
        destroy_capture_context(capture_context);
}

// Returns KOVA_CAPTURE_OK when a stream frame was copied within one frame interval,
// KOVA_CAPTURE_NO_NEW_FRAME when not, and during warm-up the result of a whole-image copy.
int display_capture_producer::get_display_buffer(const std::u16string& display_name,
                                                 const display_filemap_context_ptr& filemap_context) {
    display_capture_context_ptr capture_context = get_capture_context(display_name);
    if (!capture_context || !filemap_context) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "capture_context not found, display_name: %s",
                 display_name_text(display_name).c_str());
        return KOVA_CAPTURE_ERROR;
    }
    // The first requests of a capture take whole images: the stream may not
    // have delivered anything yet.
    uint32_t requests = capture_context->m_buffer_request_count;
    while (requests < KOVA_FULL_BUFFER_REQUESTS) {
        // On failure, compare_exchange_weak reloads requests, so concurrent callers each claim a
        // distinct slot and at most KOVA_FULL_BUFFER_REQUESTS whole-image copies happen.
        if (capture_context->m_buffer_request_count.compare_exchange_weak(requests, requests + 1))
            return get_display_buffer_cgimage(capture_context, filemap_context);
    }
    int64_t last_frame_time = capture_context->m_last_frame_time_us;
    // Example with a 16000 us interval: a frame 12000 us old gives OK; one 20000 us old, or none
    // yet, gives NO_NEW_FRAME.
    int64_t diff = last_frame_time == KOVA_NO_FRAME_TIME ? INT64_MAX : now_us() - last_frame_time;
    uint32_t interval = capture_context->m_frame_interval_us;
    if (diff <= int64_t(interval)) return KOVA_CAPTURE_OK;
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_SOCKET, "diff: %lld (us), capture_frame_time : %u (us)",
             static_cast<long long>(diff), interval);
    return KOVA_CAPTURE_NO_NEW_FRAME;
}

// Takes a one-shot image of the display and copies it whole into this one consumer's buffer.
int display_capture_producer::get_display_buffer_cgimage(const display_capture_context_ptr& capture_context,
                                                         const display_filemap_context_ptr& filemap_context) {
    const __KOVA_DISPLAY_INFO& info = capture_context->m_display_info;
    uint32_t display_id = info.display_id;
    std::string name = display_name_text(capture_context->m_display_name);
    if (!IsDisplayActive(m_platform, display_id)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "display is not active");
        return KOVA_CAPTURE_DISPLAY_INACTIVE;
    }
    kova_display_image image;
    if (m_platform.create_display_image(display_id, &image) != KOVA_PLATFORM_OK) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "CGDisplayCreateImage error, display_name: %s",
                 name.c_str());
        return KOVA_CAPTURE_ERROR;
    }
    // Requires 32-bit pixels and enough data for every row at the reported stride; the byte order
    // of those pixels is not checked.
    size_t bytes_per_pixel = image.bits_per_pixel / 8;
    if (image.data.empty() || bytes_per_pixel != 4 || image.bytes_per_row < image.width * 4 ||
        image.data.size() < image.bytes_per_row * image.height) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "CGDataProviderCopyData error, display_name: %s",
                 name.c_str());
        return KOVA_CAPTURE_ERROR;
    }
    source_image source{image.data.data(), image.width, image.height, image.bytes_per_row};
    frame_layout layout = layout_of(info);
    bool copied = with_filemap_buffer(filemap_context, [&](uint8_t* buffer) {
        write_filemap_header(buffer, info, layout.frame_bytes);
        std::vector<kova_pixel_rect> rects;
        copy_full(buffer, layout, source, &rects);
        // Recorded like a stream frame, so this consumer's sequence and damage advance.
        record_frame_locked(*filemap_context, std::move(rects), monotonic_ns());
    });
    // Returns an error when the consumer was removed before the copy.
    return copied ? KOVA_CAPTURE_OK : KOVA_CAPTURE_ERROR;
}
