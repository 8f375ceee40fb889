// The display capture producer: describes the desktop's displays (one record or
// the whole list) and keeps, for every consumer, a frame buffer (the filemap
// buffer) filled with the display's current BGRA image from a display stream
// with dirty rectangles.
//
// It serves in one of two roles, chosen at construction: in the server core
// (the consumer hands in the record and its buffer, the first callbacks are
// copied whole, frames come at most every 1/60 s) or in the display helper
// (the record is looked up, the buffer is allocated here and freed at stop,
// frames of a resized display are dropped).
//
// Filemap buffer layout (KOVA_FILEMAP_BUFFER_SIZE bytes):
//
//   0                 1242  1243   1245          1249
//   +-----------------+-----+------+-------------+-------------------------+
//   | display record  |  0  | u16  | frame bytes | pixels: rows top first,  |
//   | (__KOVA_DISPLAY_|     |  = 0 | u32 = w*h*4 | width*4 bytes per row    |
//   |  INFO)          |     |      |             | (B, G, R, A), no padding |
//   +-----------------+-----+------+-------------+-------------------------+
//
// Locking: the producer's capture-context list and each context's filemap-
// context list have their own mutex; a filemap context's mutex is held while a
// frame is copied into its buffer, so a consumer that reads through
// read_filemap_buffer() never sees a half-written frame nor a buffer that was
// released by stop_capture().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kova_platform.h"
#include "kova_server_core_device_protocol.h"

enum __KOVA_DISPLAY_STATE : int16_t {
    KOVA_DISPLAY_STATE_OFF = 0,
    KOVA_DISPLAY_STATE_ON = 1,
    KOVA_DISPLAY_STATE_DIM = 2,
};

// Results of start_capture, stop_capture and get_display_buffer.
enum : int {
    KOVA_CAPTURE_OK = 0,
    KOVA_CAPTURE_ERROR = 1,
    KOVA_CAPTURE_NO_NEW_FRAME = 101,     // no frame within the last frame interval; previous image kept
    KOVA_CAPTURE_DISPLAY_INACTIVE = 106,
};

#pragma pack(push, 1)
// The first bytes of every filemap buffer; also the start of the helper's
// frame-buffer response body.
struct __KOVA_FILEMAP_HEADER {
    __KOVA_DISPLAY_INFO display_info;
    uint8_t reserved;      // never written
    uint16_t frame_flags;  // 0 with every frame
    uint32_t frame_bytes;  // width x height x pixelbytes of display_info
};
#pragma pack(pop)

constexpr size_t KOVA_FILEMAP_HEADER_SIZE = 1249;
constexpr size_t KOVA_FILEMAP_FRAME_BYTES_OFFSET = 1245;
constexpr size_t KOVA_FILEMAP_PIXEL_AREA_SIZE = size_t(7680) * 4320 * 4;  // the largest display, 8K
constexpr size_t KOVA_FILEMAP_BUFFER_SIZE = KOVA_FILEMAP_PIXEL_AREA_SIZE + 65536;
static_assert(sizeof(__KOVA_FILEMAP_HEADER) == KOVA_FILEMAP_HEADER_SIZE, "filemap header");
static_assert(offsetof(__KOVA_FILEMAP_HEADER, frame_bytes) == KOVA_FILEMAP_FRAME_BYTES_OFFSET, "frame byte count");
static_assert(KOVA_FILEMAP_BUFFER_SIZE == 132775936, "filemap buffer");

class display_capture_producer;

// Whole pixels of a frame, origin top left.
struct kova_pixel_rect {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};

// What one frame changed in a consumer's buffer.
struct kova_frame_damage {
    uint64_t sequence = 0;               // the frame's number in that buffer, from 1
    uint64_t display_time = 0;           // when the stream took it (monotonic ns)
    std::vector<kova_pixel_rect> rects;  // clipped to the buffer's image
};

// Frames whose rectangles a consumer can still ask for.
constexpr size_t KOVA_FRAME_DAMAGE_HISTORY = 16;

// One consumer of a capture: its id and its buffer.
struct __DISPLAY_CAPTURE_FILMAP_CONTEXT {
    uint32_t m_filemap_id = 0;
    uint8_t* m_frame_buffer = nullptr;   // null once the context was removed from its capture
    bool m_owns_frame_buffer = false;    // freed with the context (buffers this producer allocated)
    std::shared_ptr<void> m_shared_handle;  // reserved for a cross-process lock; empty
    std::mutex m_lock;                   // held while a frame is written into or read from the buffer
    // Under m_lock: frames written so far and the rectangles of the last ones
    // (oldest first), so that a reader can tell what changed since a frame it saw.
    uint64_t m_frame_sequence = 0;
    std::deque<kova_frame_damage> m_damage;
    // Called after every frame the stream wrote, outside m_lock (set through
    // display_capture_producer::set_frame_observer).
    std::function<void()> m_frame_observer;

    ~__DISPLAY_CAPTURE_FILMAP_CONTEXT();
};

// One captured display, shared by the producer and its stream's handler.
struct __DISPLAY_CAPTURE_CONTEXT {
    display_capture_producer* m_producer = nullptr;
    std::u16string m_display_name;            // the name it was started under; identifies the context
    __KOVA_DISPLAY_INFO m_display_info = {};  // the captured display's record
    std::unique_ptr<kova_display_stream> m_stream;
    std::mutex m_lock;  // guards m_filemap_contexts
    std::atomic<uint16_t> m_frame_rate{0};
    std::atomic<uint32_t> m_frame_interval_ms{0};
    std::atomic<uint32_t> m_frame_interval_us{0};
    std::atomic<uint8_t> m_stream_finished{0};
    std::atomic<int64_t> m_last_frame_time_us;  // monotonic; INT64_MIN until the first frame
    std::atomic<uint32_t> m_buffer_request_count{0};
    std::atomic<uint32_t> m_full_copy_count{0};  // written by the stream handler only
    std::vector<std::shared_ptr<__DISPLAY_CAPTURE_FILMAP_CONTEXT>> m_filemap_contexts;

    __DISPLAY_CAPTURE_CONTEXT();
};

using display_capture_context_ptr = std::shared_ptr<__DISPLAY_CAPTURE_CONTEXT>;
using display_filemap_context_ptr = std::shared_ptr<__DISPLAY_CAPTURE_FILMAP_CONTEXT>;

enum class kova_producer_role { core, helper };

class display_capture_producer {
public:
    display_capture_producer(kova_platform& platform, kova_producer_role role);
    ~display_capture_producer();  // destroys every capture context
    display_capture_producer(const display_capture_producer&) = delete;
    display_capture_producer& operator=(const display_capture_producer&) = delete;

    // The helper's start: the capture of the named display for consumer
    // filemap_id, its record looked up and a buffer allocated here; a frame
    // rate of 0 means 60. KOVA_CAPTURE_OK or KOVA_CAPTURE_ERROR (unknown
    // display, stream failure).
    int start_capture(const std::u16string& display_name, uint16_t frame_rate, uint32_t filemap_id);
    // Starts or joins the capture of display_info for consumer filemap_id,
    // writing into `buffer` (KOVA_FILEMAP_BUFFER_SIZE bytes; allocated here
    // when null). The buffer must stay valid until stop_capture returns. A
    // frame rate of 0 means 60.
    int start_capture(const std::u16string& display_name, uint16_t frame_rate, const __KOVA_DISPLAY_INFO& display_info,
                      uint32_t filemap_id, uint8_t* buffer);
    // Removes one consumer; the last one stops and destroys the capture. 0, or
    // 1 when the display has no capture or its stream would not stop. After it
    // returns nothing writes into that consumer's buffer any more.
    int stop_capture(const std::u16string& display_name, uint32_t filemap_id);
    // Makes sure the consumer's buffer holds a current image: 0, 101 (no new
    // frame within one frame interval), 106 (display inactive), 1 (failure).
    int get_display_buffer(const std::u16string& display_name, const display_filemap_context_ptr& filemap_context);

    // The consumer's filemap context, or null (logged when the display has no capture).
    display_filemap_context_ptr get_filemap_context(const std::u16string& display_name, uint32_t filemap_id);
    display_filemap_context_ptr get_filemap_context(const display_capture_context_ptr& capture_context,
                                                    uint32_t filemap_id);
    // The capture of the named display, or null.
    display_capture_context_ptr get_capture_context(const std::u16string& display_name);

    // Runs `reader` with the consumer's buffer while no frame is being copied
    // into it. false (reader not called) when the context no longer has a buffer.
    static bool read_filemap_buffer(const display_filemap_context_ptr& filemap_context,
                                    const std::function<void(const uint8_t* buffer)>& reader);
    // The same, also handing over the buffer's frame count and the rectangles
    // of its last frames (as the fields of the context describe).
    static bool read_filemap_frame(
        const display_filemap_context_ptr& filemap_context,
        const std::function<void(const uint8_t* buffer, uint64_t sequence, const std::deque<kova_frame_damage>& damage)>&
            reader);
    // `observer` runs on the stream's thread after each frame copied into the
    // consumer's buffer (empty: none). It must not call into the producer.
    static void set_frame_observer(const display_filemap_context_ptr& filemap_context, std::function<void()> observer);

    // A zeroed KOVA_FILEMAP_BUFFER_SIZE buffer into *buffer when it is null
    // (pages become resident only when written); 0, or 1 when out of memory.
    static int open_filemap_object(uint32_t filemap_id, uint8_t** buffer);
    // Releases a buffer from open_filemap_object; 0.
    static int close_filemap_object(uint32_t filemap_id, uint8_t* buffer);

    // Fills *info for the named display (fields not described stay as given).
    bool get_display_info(const std::u16string& display_name, __KOVA_DISPLAY_INFO* info);
    // Fills *list (handed in zeroed) with the screen list, main screen first; true.
    bool get_display_list(__KOVA_DISPLAY_LIST* list);
    static void dump_display_list(const __KOVA_DISPLAY_LIST& list);

    void set_display_state(int16_t state);
    int16_t get_display_state() const;

    // The record of the display last started (all zero when none).
    __KOVA_DISPLAY_INFO get_current_display_info();
    void set_current_display_info(const __KOVA_DISPLAY_INFO& info);
    void clear_current_display_info();

    void destroy_all_capture_context();

    // The desktop this producer looks at.
    kova_platform& platform() { return m_platform; }
    kova_producer_role role() const { return m_role; }

private:
    // Both starts: `given` is the consumer's record, or null to look it up.
    int start_capture_of(const std::u16string& display_name, uint16_t frame_rate, const __KOVA_DISPLAY_INFO* given,
                         uint32_t filemap_id, uint8_t* buffer);
    display_capture_context_ptr create_capture_context(const std::u16string& display_name,
                                                       const __KOVA_DISPLAY_INFO& display_info);
    void destroy_capture_context(const display_capture_context_ptr& capture_context);
    int create_filemap_context(const display_capture_context_ptr& capture_context, uint32_t filemap_id,
                               uint8_t* buffer);
    void wait_stream_finished(const display_capture_context_ptr& capture_context);
    int get_display_buffer_cgimage(const display_capture_context_ptr& capture_context,
                                   const display_filemap_context_ptr& filemap_context);
    void fill_display_info(const kova_screen& screen, bool primary, __KOVA_DISPLAY_INFO* info);

    kova_platform& m_platform;
    const kova_producer_role m_role;
    std::atomic<int16_t> m_display_state{KOVA_DISPLAY_STATE_ON};
    std::mutex m_current_display_info_lock;
    __KOVA_DISPLAY_INFO m_current_display_info = {};
    std::mutex m_capture_control_lock;   // one start, stop or teardown at a time
    std::mutex m_capture_contexts_lock;  // guards m_capture_contexts
    std::vector<display_capture_context_ptr> m_capture_contexts;
};

// The display's cached name "display_<number>" (also its description).
std::u16string get_display_name(const kova_screen& screen);
// Empties the process-wide name cache (at process exit).
void clear_display_name_table();
// Called by a display stream for every update of a capture.
// display_time: when the stream took the frame (monotonic ns; 0: now).
void display_stream_frame_available_handler(const display_capture_context_ptr& capture_context, int status,
                                            kova_surface* surface, const kova_stream_update* update,
                                            uint64_t display_time = 0);
