/*
 * Captures one GNOME monitor through a mutter ScreenCast session and a PipeWire stream. The latest
 * frame is kept in a shared kova_gnome_frame_store, and changed rectangles are passed to the
 * stream handler. start() opens the cast (session, RecordMonitor, Start, wait for the node),
 * connects a PipeWire input stream to that node on its own thread loop, and launches a delivery
 * thread. PipeWire callbacks negotiate the format, copy the newest buffer's damaged rows into the
 * store and queue the rectangles in m_dirty under m_mutex; the delivery thread drains them and
 * calls the handler with the store locked. stop(), a size change, a closed cast or a PipeWire
 * error ends run(), which tears everything down and reports STOPPED.
 */
#include "kova_gnome_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "kova_gnome_screencast.h"
#include "kova_logger.h"
#include "kova_platform_support.h"

namespace {

// mutter announces the PipeWire node right after the session starts.
constexpr auto KOVA_GNOME_NODE_TIMEOUT = std::chrono::seconds(5);
// Bounds the damage metadata asked of mutter: between 1 and 32 regions per buffer. A buffer with
// no usable region falls back to a whole-frame update.
constexpr int KOVA_GNOME_MAX_DAMAGE_RECTS = 32;
// The most frames a second the stream asks mutter for.
constexpr int KOVA_GNOME_MAX_FPS = 60;

// pw_init is process-wide; call_once makes concurrent first starts call it exactly once.
void pipewire_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

struct pixel_box {
    int x, y, width, height;
};

class gnome_stream final : public kova_display_stream {
public:
    gnome_stream(kova_gnome_bus* bus, const kova_gnome_monitor& monitor, const kova_stream_properties& properties,
                 kova_stream_handler handler, std::shared_ptr<kova_gnome_frame_store> store)
        : m_bus(bus),
          m_monitor(monitor),
          m_cursor_mode(properties.show_cursor ? KOVA_GNOME_CURSOR_EMBEDDED : KOVA_GNOME_CURSOR_HIDDEN),
          m_handler(std::move(handler)),
          m_store(std::move(store)) {
        double minimum_frame_time = properties.minimum_frame_time;
        // A non-positive minimum frame time means the default of 1/60 s.
        double seconds = minimum_frame_time > 0 ? minimum_frame_time : 1.0 / 60.0;
        // Never more than 60 a second, what the display stream promises its users.
        m_max_fps = std::clamp(static_cast<int>(std::lround(1.0 / seconds)), 1, KOVA_GNOME_MAX_FPS);
        m_label = "gnome/" + monitor.connector;
    }
    ~gnome_stream() override {
        // stop() only requests the end. The join waits for run() to finish close_all and report
        // STOPPED, so no PipeWire callback or handler call outlives the object.
        stop();
        if (m_thread.joinable()) m_thread.join();
    }

    int start() override;
    int stop() override;

private:
    bool open_cast();
    bool open_pipewire(uint32_t node);
    void close_all();
    void run();

    // PipeWire callbacks, on the PipeWire thread.
    static void on_param_changed(void* data, uint32_t id, const struct spa_pod* param);
    static void on_process(void* data);
    static void on_state_changed(void* data, enum pw_stream_state old_state, enum pw_stream_state state,
                                 const char* error);
    void take_buffers();
    void format_changed(const struct spa_pod* param);
    void end(const char* why);

    kova_gnome_bus* m_bus;
    kova_gnome_monitor m_monitor;
    uint32_t m_cursor_mode;
    kova_stream_handler m_handler;
    std::shared_ptr<kova_gnome_frame_store> m_store;
    int m_max_fps = 60;
    std::string m_label;

    std::unique_ptr<kova_gnome_screencast> m_cast;
    pw_thread_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    pw_stream* m_stream = nullptr;
    // The hook must stay at this address while it is registered; close_all removes it before
    // destroying the stream.
    spa_hook m_stream_listener{};
    // Negotiated format (PipeWire thread).
    uint32_t m_format = 0;
    int m_width = 0, m_height = 0;

    // Between the PipeWire thread and the delivery thread.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop_requested = false;
    // Unlike m_stop_requested, which start() resets, m_gone is never cleared, so once the display
    // or cast has ended, start() refuses with NOT_FOUND.
    bool m_gone = false;
    bool m_pending = false;  // a frame waits to be delivered
    bool m_whole = true;     // the next frame must be whole
    std::vector<pixel_box> m_dirty;
    // Held by the delivery thread across each handler call; stop() takes it briefly to wait out a
    // delivery in flight.
    std::mutex m_deliver_mutex;
    std::thread m_thread;
};

int gnome_stream::start() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_gone) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "stream %s: display is gone", m_label.c_str());
            return KOVA_PLATFORM_NOT_FOUND;
        }
        // A running stream that was not asked to stop is left as it is.
        if (m_thread.joinable() && !m_stop_requested) return KOVA_PLATFORM_OK;
    }
    if (m_thread.joinable()) m_thread.join();  // a stopped run ends by itself after STOPPED
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reset before the new run so its first frame is copied whole and no rectangles from the
        // previous run are delivered.
        m_stop_requested = false;
        m_pending = false;
        m_whole = true;
        m_dirty.clear();
    }
    if (!open_cast()) {
        // open_cast can fail halfway; close_all tolerates any subset of members being null and
        // releases what was opened.
        close_all();
        return KOVA_PLATFORM_ERROR;
    }
    m_thread = std::thread([this] { run(); });
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "stream %s started, at most %d frames per second",
             m_label.c_str(), m_max_fps);
    return KOVA_PLATFORM_OK;
}

bool gnome_stream::open_cast() {
    m_cast = kova_gnome_screencast::create(m_bus, "");
    if (!m_cast) return false;
    // The stream must be recorded before Start; mutter announces its node only after the session
    // starts.
    std::string stream_path = m_cast->record_monitor(m_monitor.connector, m_cursor_mode);
    if (stream_path.empty()) return false;
    // The callback runs on whatever thread delivers the bus signal and only marks the stream
    // ended. It captures `this`, so close_all clears it before dropping the cast.
    m_cast->set_on_closed([this] { end("screen cast closed"); });
    if (m_cast->start() != KOVA_PLATFORM_OK) return false;
    // Node 0 means the announcement did not come within five seconds or mutter closed the session
    // meanwhile.
    uint32_t node = m_cast->wait_node(stream_path, KOVA_GNOME_NODE_TIMEOUT);
    if (node == 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "stream %s: mutter announced no PipeWire node",
                 m_label.c_str());
        return false;
    }
    return open_pipewire(node);
}

bool gnome_stream::open_pipewire(uint32_t node) {
    pipewire_init_once();
    m_loop = pw_thread_loop_new("kova-capture", nullptr);
    if (!m_loop) return false;
    m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
    if (!m_context || pw_thread_loop_start(m_loop) < 0) return false;
    // The loop thread is already running, so creating and connecting the core and stream must hold
    // the loop lock; every return path below releases it.
    pw_thread_loop_lock(m_loop);
    m_core = pw_context_connect(m_context, nullptr, 0);
    if (!m_core) {
        pw_thread_loop_unlock(m_loop);
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "PipeWire not reachable: %s", std::strerror(errno));
        return false;
    }
    m_stream = pw_stream_new(m_core, "kova-capture",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    // One table serves all streams; `this` is passed as the listener's data so each static
    // callback finds its object.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &gnome_stream::on_state_changed;
        e.param_changed = &gnome_stream::on_param_changed;
        e.process = &gnome_stream::on_process;
        return e;
    }();
    bool ok = m_stream != nullptr;
    if (ok) {
        pw_stream_add_listener(m_stream, &m_stream_listener, &events, this);
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_rectangle size = SPA_RECTANGLE(static_cast<uint32_t>(m_monitor.pixel_width),
                                           static_cast<uint32_t>(m_monitor.pixel_height));
        spa_rectangle min_size = SPA_RECTANGLE(1, 1), max_size = SPA_RECTANGLE(16384, 16384);
        // Example with m_max_fps 30: the offer is BGRx by default or BGRA, monitor size by default
        // within 1..16384 per side, framerate 0/1, and maxFramerate defaulting to 30/1 within
        // 0/1..30/1.
        spa_fraction none = SPA_FRACTION(0, 1), max_rate = SPA_FRACTION(static_cast<uint32_t>(m_max_fps), 1);
        const spa_pod* params[1];
        // mutter paces the stream itself, no faster than maxFramerate: the wanted rate.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format, SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                                            SPA_VIDEO_FORMAT_BGRA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &min_size, &max_size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&max_rate, &none, &max_rate)));
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "stream %s: asking mutter for at most %u/%u fps",
                 m_label.c_str(), max_rate.num, max_rate.denom);
        // AUTOCONNECT links to mutter's node directly. MAP_BUFFERS makes PipeWire map fd-backed
        // buffers, so plane.data is readable in take_buffers.
        int r = pw_stream_connect(m_stream, PW_DIRECTION_INPUT, node,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                  params, 1);
        if (r < 0) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "stream %s: PipeWire connect failed: %s",
                     m_label.c_str(), spa_strerror(r));
            ok = false;
        }
    }
    pw_thread_loop_unlock(m_loop);
    return ok;
}

void gnome_stream::close_all() {
    // Teardown goes from the stream down to the loop, each object before the one it was created
    // from.
    if (m_loop) pw_thread_loop_stop(m_loop);  // no callback runs after this
    if (m_stream) {
        spa_hook_remove(&m_stream_listener);
        pw_stream_destroy(m_stream);
        m_stream = nullptr;
    }
    if (m_core) {
        pw_core_disconnect(m_core);
        m_core = nullptr;
    }
    if (m_context) {
        pw_context_destroy(m_context);
        m_context = nullptr;
    }
    if (m_loop) {
        pw_thread_loop_destroy(m_loop);
        m_loop = nullptr;
    }
    // Clearing the callback before the reset keeps a late Closed from calling end() on this
    // stream.
    if (m_cast) m_cast->set_on_closed(nullptr);
    m_cast.reset();  // stops the screen cast, and with it GNOME's sharing indicator
}

int gnome_stream::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // stop() is idempotent: it does nothing when no run exists or one is already stopping.
        if (!m_thread.joinable() || m_stop_requested) return KOVA_PLATFORM_OK;
        m_stop_requested = true;
    }
    m_wake.notify_all();
    // Wait out a frame being handed over, so that none arrives after stop() returns.
    if (std::this_thread::get_id() != m_thread.get_id()) {
        std::lock_guard<std::mutex> wait_for_delivery(m_deliver_mutex);
    }
    return KOVA_PLATFORM_OK;
}

void gnome_stream::end(const char* why) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the first reason is logged. run() treats m_gone like a stop request, and later
        // start() calls fail.
        if (m_gone) return;
        m_gone = true;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "stream %s: %s, stream ends", m_label.c_str(), why);
    m_wake.notify_all();
}

void gnome_stream::on_state_changed(void* data, enum pw_stream_state, enum pw_stream_state state, const char* error) {
    auto* self = static_cast<gnome_stream*>(data);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "stream %s: PipeWire %s%s%s", self->m_label.c_str(),
             pw_stream_state_as_string(state), error ? ", " : "", error ? error : "");
    // Other states are only logged; ERROR and UNCONNECTED both end the stream for good.
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) self->end("PipeWire stream ended");
}

void gnome_stream::on_param_changed(void* data, uint32_t id, const struct spa_pod* param) {
    // A null param means the format was cleared, which is not a new format to act on.
    if (id != SPA_PARAM_Format || !param) return;
    static_cast<gnome_stream*>(data)->format_changed(param);
}

void gnome_stream::format_changed(const struct spa_pod* param) {
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    m_format = info.format;
    m_width = static_cast<int>(info.size.width);
    m_height = static_cast<int>(info.size.height);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "stream %s: format %u, %dx%d, max %u/%u fps",
             m_label.c_str(), m_format, m_width, m_height, info.max_framerate.num, info.max_framerate.denom);
    // Example: on a 1920x1080 monitor a negotiated 1920x1080 continues, while 2560x1440 ends the
    // stream.
    if (m_width != m_monitor.pixel_width || m_height != m_monitor.pixel_height) {
        // The consumers' records carry the old size: they learn of the change and start anew.
        end("display changed size");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // After renegotiation the next frame is copied whole, since earlier damage no longer
        // describes the buffers.
        m_whole = true;
    }
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[3];
    // Only CPU-readable memory (MemPtr or MemFd) is accepted, plus a header meta for the
    // corruption flag and damage meta of 1 to 32 regions, defaulting to 32.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(struct spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(struct spa_meta_region) * KOVA_GNOME_MAX_DAMAGE_RECTS,
                                 sizeof(struct spa_meta_region) * 1,
                                 sizeof(struct spa_meta_region) * KOVA_GNOME_MAX_DAMAGE_RECTS)));
    pw_stream_update_params(m_stream, params, 3);
}

void gnome_stream::on_process(void* data) { static_cast<gnome_stream*>(data)->take_buffers(); }

// Clips a rectangle to the image; false when nothing is left.
bool clip(pixel_box box, int width, int height, pixel_box* clipped) {
    // Example: {-10, 5, 30, 20} on 1920x1080 gives left 0, top 5, right 20, bottom 25, so {0, 5,
    // 20, 20}; a box entirely outside gives false.
    int left = std::max(box.x, 0), top = std::max(box.y, 0);
    int right = std::min(box.x + box.width, width), bottom = std::min(box.y + box.height, height);
    if (right <= left || bottom <= top) return false;
    *clipped = {left, top, right - left, bottom - top};
    return true;
}

// Takes every queued buffer: their damage adds up, the newest one's pixels count.
void gnome_stream::take_buffers() {
    // Older buffers are queued back as soon as a newer one arrives, but their damage is kept.
    // Example: A with damage r1 and then B with r2 copies B's pixels over r1 and r2, since B also
    // shows A's change.
    pw_buffer* newest = nullptr;
    std::vector<pixel_box> damage;
    bool whole = false;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(m_stream)) {
        spa_buffer* spa = buffer->buffer;
        spa_data& plane = spa->datas[0];
        auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)));
        bool corrupted = (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) ||
                         (plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
        // Empty or corrupted buffers go back at once, and their damage is not counted.
        if (!plane.data || plane.chunk->size == 0 || corrupted) {
            pw_stream_queue_buffer(m_stream, buffer);  // no picture in it
            continue;
        }
        spa_meta* meta = spa_buffer_find_meta(spa, SPA_META_VideoDamage);
        size_t regions = 0;
        if (meta) {
            spa_meta_region* region;
            spa_meta_for_each(region, meta) {
                // The region list ends at the first entry spa reports as invalid.
                if (!spa_meta_region_is_valid(region)) break;
                damage.push_back({region->region.position.x, region->region.position.y,
                                  static_cast<int>(region->region.size.width),
                                  static_cast<int>(region->region.size.height)});
                ++regions;
            }
        }
        // No damage metadata (or an empty one) says nothing about what changed.
        if (!meta || regions == 0) whole = true;
        // At most one buffer is held at a time: the previous newest goes back to PipeWire.
        if (newest) pw_stream_queue_buffer(m_stream, newest);
        newest = buffer;
    }
    if (!newest) return;
    spa_data& plane = newest->buffer->datas[0];
    const uint8_t* base = static_cast<const uint8_t*>(plane.data) + plane.chunk->offset;
    // A stride of 0 falls back to tight rows of 4 bytes per pixel.
    int stride = plane.chunk->stride > 0 ? plane.chunk->stride : m_width * 4;
    bool opaque_needed = m_format != SPA_VIDEO_FORMAT_BGRA;  // BGRx leaves the fourth byte undefined
    // The offset is checked first, so the subtraction cannot wrap. Example: maxsize 8294400,
    // offset 0, stride 7680 and height 1080 fit exactly.
    if (plane.chunk->offset > plane.maxsize || stride < m_width * 4 ||
        static_cast<size_t>(stride) * static_cast<size_t>(m_height) > plane.maxsize - plane.chunk->offset) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "stream %s: buffer too small for %dx%d",
                 m_label.c_str(), m_width, m_height);
        pw_stream_queue_buffer(m_stream, newest);
        return;
    }
    {
        // The store mutex is held across the copy and publish, so copy() never sees a half-written
        // frame. m_mutex is taken inside it, never the other way round.
        std::lock_guard<std::mutex> lock(m_store->mutex());
        std::vector<uint8_t>& pixels = m_store->pixels();
        size_t row_bytes = static_cast<size_t>(m_width) * 4;
        // On the first frame or a size change the store is reallocated to zeros, so everything
        // must be copied whole.
        if (m_store->width != static_cast<size_t>(m_width) || m_store->height != static_cast<size_t>(m_height) ||
            pixels.size() != row_bytes * m_height) {
            pixels.assign(row_bytes * m_height, 0);
            m_store->width = static_cast<size_t>(m_width);
            m_store->height = static_cast<size_t>(m_height);
            whole = true;
        }
        {
            std::lock_guard<std::mutex> state(m_mutex);
            whole = whole || m_whole;
        }
        std::vector<pixel_box> boxes;
        if (whole) {
            boxes.push_back({0, 0, m_width, m_height});
        } else {
            for (const auto& box : damage) {
                pixel_box clipped;
                if (clip(box, m_width, m_height, &clipped)) boxes.push_back(clipped);
            }
        }
        for (const auto& box : boxes) {
            for (int row = box.y; row < box.y + box.height; ++row) {
                // Source rows follow PipeWire's stride; store rows are tight at width*4.
                const uint8_t* from = base + static_cast<size_t>(row) * stride + static_cast<size_t>(box.x) * 4;
                uint8_t* to = pixels.data() + static_cast<size_t>(row) * row_bytes + static_cast<size_t>(box.x) * 4;
                std::memcpy(to, from, static_cast<size_t>(box.width) * 4);
                // The fourth byte of BGRx is undefined, so it is set to opaque.
                if (opaque_needed)
                    for (int column = 0; column < box.width; ++column) to[column * 4 + 3] = 0xFF;
            }
        }
        {
            std::lock_guard<std::mutex> state(m_mutex);
            // A whole frame covers any pending rectangles, so they are replaced. Otherwise
            // rectangles accumulate, unmerged, until run() drains them.
            if (whole) m_dirty.clear();
            m_dirty.insert(m_dirty.end(), boxes.begin(), boxes.end());
            m_whole = false;
            // An already pending delivery stays pending even when this frame added no rectangles.
            m_pending = !m_dirty.empty() || m_pending;
        }
        m_store->published();
    }
    pw_stream_queue_buffer(m_stream, newest);
    m_wake.notify_all();
}

void gnome_stream::run() {
    kova_buffer_surface surface;
    kova_rect_update update;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Wakes on a stop request, an ended stream or a pending frame.
            m_wake.wait(lock, [this] { return m_stop_requested || m_gone || m_pending; });
            if (m_stop_requested || m_gone) break;
            // Rectangles are taken under m_mutex, so ones added afterwards go to the next round.
            m_pending = false;
            update.rects.clear();
            for (const auto& box : m_dirty)
                update.rects.push_back({static_cast<double>(box.x), static_cast<double>(box.y),
                                        static_cast<double>(box.width), static_cast<double>(box.height)});
            m_dirty.clear();
        }
        std::lock_guard<std::mutex> delivering(m_deliver_mutex);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Rechecked under m_deliver_mutex: a stop that arrived between the two locks must not
            // see a frame delivered after stop() returned.
            if (m_stop_requested) break;
        }
        // The surface is given the store's own pixel pointer, so holding this lock keeps the
        // PipeWire thread from writing those pixels until the handler returns.
        std::lock_guard<std::mutex> image(m_store->mutex());
        surface.set(m_store->pixels().data(), m_store->width, m_store->height, m_store->width * 4);
        m_handler(KOVA_STREAM_STATUS_FRAME_COMPLETE, kova_platform_monotonic_ns(), &surface, &update);
    }
    // Teardown happens on this thread once the loop ends; STOPPED is the handler's last call for
    // this run.
    close_all();
    m_handler(KOVA_STREAM_STATUS_STOPPED, kova_platform_monotonic_ns(), nullptr, nullptr);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "stream %s stopped", m_label.c_str());
}

}  // namespace

bool kova_gnome_frame_store::copy(kova_display_image* image, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns false with the image untouched if no frame was published within the timeout. Once
    // any frame has been published, later calls return without waiting.
    if (!m_frame.wait_for(lock, timeout, [this] { return m_has_frame; })) return false;
    image->width = width;
    image->height = height;
    image->bytes_per_row = width * 4;
    image->bits_per_pixel = 32;
    image->data = m_pixels;
    return true;
}

void kova_gnome_frame_store::published() {
    m_has_frame = true;  // under mutex(), held by the stream
    m_frame.notify_all();
}

std::unique_ptr<kova_display_stream> kova_gnome_open_stream(kova_gnome_bus* bus, const kova_gnome_monitor& monitor,
                                                            size_t width, size_t height,
                                                            const kova_stream_properties& properties,
                                                            kova_stream_handler handler,
                                                            std::shared_ptr<kova_gnome_frame_store>* store) {
    // Only the monitor's native pixel size is streamed. Example: a 1920x1080 monitor asked for
    // 1280x720 gets null.
    if (width != static_cast<size_t>(monitor.pixel_width) || height != static_cast<size_t>(monitor.pixel_height)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "display %u is %dx%d pixels, stream of %zux%zu not supported", monitor.display_id,
                 monitor.pixel_width, monitor.pixel_height, width, height);
        return nullptr;
    }
    auto frames = std::make_shared<kova_gnome_frame_store>(monitor.display_id);
    // The store is handed out before the stream starts, so images can be copied once its first
    // frame is published.
    if (store) *store = frames;
    return std::make_unique<gnome_stream>(bus, monitor, properties, std::move(handler), frames);
}
