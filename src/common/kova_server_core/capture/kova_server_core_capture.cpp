#include "kova_server_core_capture.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "display_capture_producer.h"
#include "kova_h264_repeat.h"
#include "kova_logger.h"
#include "kova_server_core_encoder.h"
#include "kova_server_core_proc_manager.h"
#include "server_header.h"

namespace {

using kova_client = std::shared_ptr<__KOVA_CLIENT_CONTEXT>;

// New pictures are made only while the pool is empty, at most this many + 1
// in a row before a recycle resets the counter to the queue length. A stream
// never has use for more than four: one being converted, two waiting (the
// queue keeps the two newest) and one being encoded. More only held memory
// (a 1080p picture is 3.1 MB).
constexpr uint32_t KOVA_REUSE_CREATE_LIMIT = 3;
// Idle pictures kept for reuse; one given back beyond that is freed.
constexpr size_t KOVA_REUSE_POOL_KEEP = 4;
constexpr size_t KOVA_ENCODE_QUEUE_DEPTH = 2;
constexpr auto KOVA_ENCODE_THREAD_JOIN_LIMIT = boost::chrono::seconds(5);
constexpr unsigned KOVA_NOT_CONNECTED_WAIT_MS = 500;
// The producer's first buffer requests of a capture take whole images.
constexpr uint32_t KOVA_WHOLE_IMAGE_REQUESTS = 10;
// The longest a frame may wait for the device to take its first byte; then
// it is dropped and the stream goes on. Below the encode thread's join
// limit, so a stop never gives up on a thread still sending.
constexpr auto KOVA_FRAME_SEND_LIMIT = std::chrono::milliseconds(3000);
// A frame under way is cut only after this (a stop cuts it after the limit
// above): a cut costs the device its connection, and a tablet's app may pause
// its reading for seconds while it is busy.
constexpr auto KOVA_FRAME_FINISH_LIMIT = std::chrono::milliseconds(30000);

// The transfer buffer's first size: packets of a still or slowly changing
// desktop fit; motion grows it to the stream's largest packet.
constexpr uint32_t KOVA_TRANSFER_BUFFER_START = 256 * 1024;

// Process-wide: the encode threads of all clients take numbers from it.
std::atomic<uint32_t> seqnum{0};

uint64_t monotonic_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Where the time of new pictures goes, summed over one encode thread's life
// and logged when it ends: stream to converted picture, converted to encoded
// (queue and encoder), encoded to sent.
struct pipeline_times {
    uint64_t pictures = 0;
    uint64_t to_converted_ns = 0, to_encoded_ns = 0, to_sent_ns = 0;
};
thread_local pipeline_times t_pipeline_times;

void log_pipeline_times() {
    const pipeline_times& t = t_pipeline_times;
    if (t.pictures == 0) return;
    const double n = double(t.pictures) * 1e6;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL,
             "new pictures: %llu, average ms from the stream to converted: %.2f, to encoded: %.2f, to sent: %.2f",
             static_cast<unsigned long long>(t.pictures), double(t.to_converted_ns) / n, double(t.to_encoded_ns) / n,
             double(t.to_sent_ns) / n);
}

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::u16string display_name_of(const __KOVA_CLIENT_CONTEXT& client) {
    return kova_read_text16(client.m_display_name, KOVA_DISPLAY_NAME_UNITS);
}

bool same_size(const __KOVA_DISPLAY_INFO& a, const __KOVA_DISPLAY_INFO& b) {
    return a.width == b.width && a.height == b.height && a.aw == b.aw && a.ah == b.ah;
}

// A pooled picture serves only the display size and pixel format it was made for.
bool fits_client(const __KOVA_CLIENT_CONTEXT& client, const __KOVA_ENCODE_CONTEXT& context) {
    if (!same_size(context.display_info, client.m_display_info)) return false;
    if (client.m_pix_fmt == KOVA_PIX_FMT_YUV420P) return context.planar_buffer != nullptr;
    if (client.m_pix_fmt == KOVA_PIX_FMT_NV12) return context.nv12_buffer != nullptr;
    return false;
}

// The display must fit the filemap buffer: the conversion reads aw x ah pixels from it.
bool display_fits_filemap(const __KOVA_DISPLAY_INFO& info) {
    return info.aw > 0 && info.ah > 0 && info.pixelbytes == 4 &&
           uint64_t(uint32_t(info.aw)) * uint32_t(info.ah) * 4 <= KOVA_FILEMAP_PIXEL_AREA_SIZE;
}

// The rectangles that changed after frame `held` up to frame `current` of
// the capture's buffer; false when the history cannot tell (nothing held,
// frames forgotten, or a buffer that started over).
bool changes_since(uint64_t held, uint64_t current, const std::deque<kova_frame_damage>& damage,
                   std::vector<kova_pixel_rect>* rects) {
    if (held == 0 || current <= held || damage.empty()) return false;
    if (damage.front().sequence > held + 1 || damage.back().sequence != current) return false;
    for (const kova_frame_damage& frame : damage)
        if (frame.sequence > held) rects->insert(rects->end(), frame.rects.begin(), frame.rects.end());
    return true;
}

// The serial number of the device this thread streams to, kept from when it
// started: a device that went away has its own cleared by then.
thread_local std::string t_stream_serial;

std::string stream_serial(const __KOVA_CLIENT_CONTEXT& client) {
    std::string serial = kova_client_serial(client);
    return serial.empty() ? t_stream_serial : serial;
}

// Says why a frame did not go out: the device took nothing for the whole
// limit, the stream was being stopped, or the connection failed at once.
void log_failed_frame_send(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, size_t message_size,
                           std::chrono::steady_clock::duration waited) {
    const std::string serial = stream_serial(*client);
    const long long waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    if (client->m_encode_stop.load())
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL,
                 "frame of %zu bytes for serial_number: %s given up: the stream stops", message_size, serial.c_str());
    else if (waited >= KOVA_FRAME_FINISH_LIMIT)
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL,
                 "frame of %zu bytes to serial_number: %s cut off: not taken whole within %lld ms", message_size,
                 serial.c_str(), static_cast<long long>(KOVA_FRAME_FINISH_LIMIT.count()));
    else
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL,
                 "frame of %zu bytes not sent to serial_number: %s: the data connection failed after %lld ms",
                 message_size, serial.c_str(), waited_ms);
}

}  // namespace

bool kova_server_core_frame_rate_acceptable(long frame_rate, const char* function) {
    if (frame_rate >= KOVA_FRAME_RATE_MIN && frame_rate <= KOVA_FRAME_RATE_MAX) return true;
    CVDebugPrint(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, function, __LINE__,
                 "frame_rate: %ld refused, it must be %u to %u", frame_rate, KOVA_FRAME_RATE_MIN, KOVA_FRAME_RATE_MAX);
    return false;
}

// ---- encode-context pool ----

namespace {

// Under m_reuse_lock.
void keep_in_pool(const kova_client& client, kova_encode_context_ptr context) {
    if (client->m_reuse_pool.size() >= KOVA_REUSE_POOL_KEEP) {
        kova_server_core_proc_manager_destroy_encode_context(client, std::move(context));
        return;
    }
    client->m_reuse_pool.push_back(std::move(context));
}

}  // namespace

kova_encode_context_ptr kova_server_core_proc_manager_reuse_encode_context_get(const kova_client& client) {
    std::lock_guard<std::mutex> guard(client->m_reuse_lock);
    while (!client->m_reuse_pool.empty()) {
        // The last one given back holds the newest picture: least to convert.
        kova_encode_context_ptr context = std::move(client->m_reuse_pool.back());
        client->m_reuse_pool.pop_back();
        if (fits_client(*client, *context)) return context;
        // Made for an earlier display size or pixel format: its layout would not match.
        kova_server_core_proc_manager_destroy_encode_context(client, std::move(context));
    }
    if (client->m_reuse_count > KOVA_REUSE_CREATE_LIMIT) {
        // Once per run of refusals (a recycle starts the count anew): while the
        // device does not read, this comes at every tick.
        const bool first = client->m_reuse_count == KOVA_REUSE_CREATE_LIMIT + 1;
        KOVA_LOG(first ? KOVA_DEBUG_LEVEL_WARN : KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL,
                 "reuse_encode_context_queue: %d, encode context will not be created", client->m_reuse_count);
        if (first) ++client->m_reuse_count;
        return nullptr;
    }
    kova_encode_context_ptr context = kova_server_core_proc_manager_create_encode_context(client);
    if (!context) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "create encode context error");
        return nullptr;
    }
    ++client->m_reuse_count;
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "reuse_encode_context count: %d", client->m_reuse_count);
    return context;
}

void kova_server_core_proc_manager_reuse_encode_context_recycle(const kova_client& client,
                                                                kova_encode_context_ptr context) {
    if (!context) return;
    size_t waiting;
    {
        std::lock_guard<std::mutex> queue_guard(client->m_encode_queue.m_lock);
        waiting = client->m_encode_queue.m_queue.size();
    }
    std::lock_guard<std::mutex> guard(client->m_reuse_lock);
    keep_in_pool(client, std::move(context));
    client->m_reuse_count = static_cast<uint32_t>(waiting);
}

namespace {

// Recycle for callers that already hold the queue lock.
void recycle_locked_queue(const kova_client& client, kova_encode_context_ptr context, size_t waiting) {
    std::lock_guard<std::mutex> guard(client->m_reuse_lock);
    keep_in_pool(client, std::move(context));
    client->m_reuse_count = static_cast<uint32_t>(waiting);
}

}  // namespace

void kova_server_core_proc_manager_reuse_encode_context_flush(const kova_client& client) {
    std::lock_guard<std::mutex> guard(client->m_reuse_lock);
    for (kova_encode_context_ptr& context : client->m_reuse_pool)
        kova_server_core_proc_manager_destroy_encode_context(client, std::move(context));
    client->m_reuse_pool.clear();
    client->m_reuse_count = 0;
}

// ---- encode queue ----

void kova_server_core_proc_manager_encode_context_queue_init(__KOVA_ENCODE_CONTEXT_QUEUE& queue) {
    std::lock_guard<std::mutex> guard(queue.m_lock);
    queue.m_stop.exchange(0);
}

void kova_server_core_proc_manager_encode_context_queue_push(__KOVA_ENCODE_CONTEXT_QUEUE& queue,
                                                             kova_encode_context_ptr context) {
    {
        std::lock_guard<std::mutex> guard(queue.m_lock);
        queue.m_queue.push_back(std::move(context));
    }
    queue.m_condition.notify_one();
}

kova_encode_context_ptr kova_server_core_proc_manager_encode_context_queue_wait_and_pop(
    const kova_client& client, __KOVA_ENCODE_CONTEXT_QUEUE& queue) {
    std::unique_lock<std::mutex> lock(queue.m_lock);
    queue.m_condition.wait(lock, [&] { return !queue.m_queue.empty() || queue.m_stop.load(); });
    if (queue.m_stop.load()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "stop signalled");
        return nullptr;
    }
    while (queue.m_queue.size() > KOVA_ENCODE_QUEUE_DEPTH) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "queue size: %d, recycle",
                 static_cast<int>(queue.m_queue.size()));
        kova_encode_context_ptr oldest = std::move(queue.m_queue.front());
        queue.m_queue.pop_front();
        recycle_locked_queue(client, std::move(oldest), queue.m_queue.size());
    }
    kova_encode_context_ptr front = std::move(queue.m_queue.front());
    queue.m_queue.pop_front();
    return front;
}

void kova_server_core_proc_manager_encode_context_queue_stop(__KOVA_ENCODE_CONTEXT_QUEUE& queue) {
    {
        std::lock_guard<std::mutex> guard(queue.m_lock);
        queue.m_stop.exchange(1);
    }
    queue.m_condition.notify_one();
}

void kova_server_core_proc_manager_encode_context_queue_flush(const kova_client& client,
                                                              __KOVA_ENCODE_CONTEXT_QUEUE& queue) {
    std::lock_guard<std::mutex> guard(queue.m_lock);
    while (!queue.m_queue.empty()) {
        kova_encode_context_ptr context = std::move(queue.m_queue.front());
        queue.m_queue.pop_front();
        recycle_locked_queue(client, std::move(context), queue.m_queue.size());
    }
}

// ---- frame-data messages ----

int kova_server_core_proc_manager_create_transfer_buffer(const kova_client& client) {
    const __KOVA_DISPLAY_INFO& info = client->m_display_info;
    const uint64_t limit = uint64_t(uint32_t(info.aw)) * uint32_t(info.ah) * uint32_t(info.pixelbytes) + 65536;
    if (info.aw <= 0 || info.ah <= 0 || info.pixelbytes <= 0 || limit > UINT32_MAX) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "transfer buffer for %d x %d x %d refused", info.aw,
                 info.ah, info.pixelbytes);
        return -1;
    }
    const uint64_t size = std::min<uint64_t>(limit, KOVA_TRANSFER_BUFFER_START);
    client->m_transfer_buffer.reset(new (std::nothrow) uint8_t[size]);
    client->m_transfer_buffer_size = client->m_transfer_buffer ? static_cast<uint32_t>(size) : 0;
    client->m_transfer_buffer_limit = static_cast<uint32_t>(limit);
    return client->m_transfer_buffer ? 0 : -1;
}

void kova_server_core_proc_manager_destroy_transfer_buffer(const kova_client& client) {
    client->m_transfer_buffer.reset();
    client->m_transfer_buffer_size = 0;
    client->m_transfer_buffer_limit = 0;
}

namespace {

// Makes room for a message of `size` bytes within the limit; false when it
// is beyond it (or memory ran out). Grows by doubling, so a stream settles
// after a few of its largest packets.
bool fit_transfer_buffer(__KOVA_CLIENT_CONTEXT& client, size_t size) {
    if (client.m_transfer_buffer && size <= client.m_transfer_buffer_size) return true;
    if (size > client.m_transfer_buffer_limit) return false;
    const size_t grown = std::min<size_t>(client.m_transfer_buffer_limit,
                                          std::max<size_t>(size, size_t(client.m_transfer_buffer_size) * 2));
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[grown]);
    if (!buffer) return false;
    client.m_transfer_buffer = std::move(buffer);
    client.m_transfer_buffer_size = static_cast<uint32_t>(grown);
    return true;
}

}  // namespace

uint32_t kova_proc_manager_next_frame_seqnum() {
    uint32_t current = seqnum.load();
    while (!seqnum.compare_exchange_weak(current, kova_next_frame_seqnum(current))) {
    }
    return kova_next_frame_seqnum(current);
}

size_t kova_proc_manager_build_frame_message(const kova_client& client) {
    const AVPacket& packet = *client->m_packet;
    return kova_proc_manager_build_frame_message_of(client, packet.data, static_cast<size_t>(packet.size));
}

size_t kova_proc_manager_build_frame_message_of(const kova_client& client, const uint8_t* packet_data,
                                               size_t packet_size) {
    const size_t message_size = kova_frame_data_message_size(packet_size);
    if (message_size > KOVA_FRAME_MESSAGE_LIMIT || !fit_transfer_buffer(*client, message_size)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "packet of %zu bytes does not fit the transfer buffer of %u bytes, dropped", packet_size,
                 std::max(client->m_transfer_buffer_size, client->m_transfer_buffer_limit));
        return 0;
    }
    __KOVA_MESSAGE_HEADER header = {};
    header.message_ver = KOVA_MESSAGE_VERSION;
    header.message_id = KOVA_MESSAGE_ID_FRAME_DATA;
    header.message_type = KOVA_MESSAGE_TYPE_DATA;
    header.message_seqnum = kova_proc_manager_next_frame_seqnum();
    header.message_length = static_cast<uint32_t>(sizeof(__KOVA_FRAME_DATA) + packet_size);
    __KOVA_FRAME_DATA frame = {};
    frame.codec = kova_proc_manager_video_codec(client->m_encode_mode);
    frame.packet_count = 1;
    frame.packet_size = static_cast<uint32_t>(packet_size);
    uint8_t* out = client->m_transfer_buffer.get();
    std::memcpy(out, &header, sizeof(header));
    std::memcpy(out + KOVA_MESSAGE_HEADER_SIZE, &frame, sizeof(frame));
    std::memcpy(out + KOVA_MESSAGE_HEADER_SIZE + sizeof(frame), packet_data, packet_size);
    return message_size;
}

int kova_proc_manager_send_frame_message(const kova_client& client, size_t message_size) {
    if (message_size == 0) return 0;
    KOVA_SOCKET* socket = client->m_target.m_client_socket.m_data_socket.get();
    int ret = -1;
    if (socket && socket->is_open()) {
        // Bounded, and given up when the thread is being stopped: a device that
        // stops reading must not hold this thread, nor whoever waits for it.
        const auto started = std::chrono::steady_clock::now();
        ret = socket->send_within(client->m_transfer_buffer.get(), message_size, KOVA_FRAME_SEND_LIMIT,
                                  KOVA_FRAME_FINISH_LIMIT, [&client] { return client->m_encode_stop.load() != 0; });
        if (ret < 0 && ret != KOVA_SOCKET_SEND_NOT_TAKEN)
            log_failed_frame_send(client, message_size, std::chrono::steady_clock::now() - started);
    }
    if (ret == KOVA_SOCKET_SEND_NOT_TAKEN) return ret;  // the connection is whole: the caller drops the frame
    if (ret < 0)
        KOVA_LOG(kova_client_removed(*client) ? KOVA_DEBUG_LEVEL_TRACE : KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "write packet header error, ret: %d", ret);
    return ret;
}

int kova_proc_manager_transfer_frame_buffer(const kova_client& client) {
    return kova_proc_manager_send_frame_message(client, kova_proc_manager_build_frame_message(client));
}

// ---- capture side ----

bool kova_server_core_proc_manager_generate_encode_context(const kova_client& client, const uint8_t* filemap_buffer) {
    return kova_proc_manager_generate_encode_context_since(client, filemap_buffer, 0, {});
}

bool kova_proc_manager_generate_encode_context_since(const kova_client& client, const uint8_t* filemap_buffer,
                                                     uint64_t sequence, const std::deque<kova_frame_damage>& damage,
                                                     bool fresh) {
    std::lock_guard<std::mutex> guard(client->m_codec_lock);
    if (!client->m_codec_ready) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "codec not ready, do not create encode context");
        return false;
    }
    const int64_t t0 = now_us();
    kova_encode_context_ptr context = kova_server_core_proc_manager_reuse_encode_context_get(client);
    if (!context) return false;
    const int64_t t1 = now_us();
    const uint8_t* pixels = filemap_buffer + KOVA_FILEMAP_HEADER_SIZE;
    int converted = -1;
    if (display_fits_filemap(context->display_info)) {
        std::vector<kova_pixel_rect> rects;
        if (sequence != 0 && context->frame_sequence == sequence)
            converted = 0;  // a repeat of the picture it holds already
        else if (changes_since(context->frame_sequence, sequence, damage, &rects))
            converted = kova_proc_manager_convert_picture_rects(client, context.get(), pixels, rects);
        else
            converted = kova_proc_manager_convert_picture(client, context.get(), pixels);
    }
    if (converted < 0) {
        context->frame_sequence = 0;
        kova_server_core_proc_manager_reuse_encode_context_recycle(client, std::move(context));
        return false;
    }
    context->frame_sequence = sequence;
    context->frame_time_ns = fresh && !damage.empty() && damage.back().sequence == sequence ? damage.back().display_time : 0;
    context->converted_ns = monotonic_ns();
    const int64_t t2 = now_us();
    kova_server_core_proc_manager_encode_context_queue_push(client->m_encode_queue, std::move(context));
    const int64_t t3 = now_us();
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "create: %5lld, copy: %5lld, queue_push: %5lld",
             static_cast<long long>(t1 - t0), static_cast<long long>(t2 - t1), static_cast<long long>(t3 - t2));
    return true;
}

bool kova_proc_manager_capture_tick_encodes(int result, uint32_t* repeat_count, uint16_t frame_rate) {
    if (result == KOVA_CAPTURE_OK) {
        *repeat_count = 0;
        return true;
    }
    if (result != KOVA_CAPTURE_NO_NEW_FRAME) return false;
    // Rates below 3 are refused where they enter; the floor keeps the modulo defined.
    const uint32_t period = std::max<uint32_t>(1, frame_rate / 3);
    *repeat_count = (*repeat_count % period) + 1;
    return *repeat_count == 1;
}

int kova_server_core_proc_manager_start_capture(display_capture_producer* producer, const std::u16string& display_name,
                                                uint16_t frame_rate, const __KOVA_DISPLAY_INFO& display_info,
                                                uint32_t filemap_id, uint8_t* buffer) {
    if (!producer) return KOVA_CAPTURE_ERROR;
    return producer->start_capture(display_name, frame_rate, display_info, filemap_id, buffer);
}

int kova_server_core_proc_manager_stop_capture(display_capture_producer* producer, const std::u16string& display_name,
                                               uint32_t filemap_id) {
    if (!producer) return 1;
    return producer->stop_capture(display_name, filemap_id);
}

namespace {

// Held by the capture thread for its whole run, so the producer outlives its captures.
std::shared_ptr<display_capture_producer> core_producer(const std::shared_ptr<__PROC_MANAGER>& proc_manager) {
    return proc_manager ? std::atomic_load(&proc_manager->m_producer) : nullptr;
}

// Waits on the capture thread's wake-up until `until` (or a stop); true when
// a frame was announced after `seen` frames.
bool wait_capture_wake(const kova_client& client, std::chrono::steady_clock::time_point until, uint64_t seen,
                       bool wake_on_frame) {
    std::unique_lock<std::mutex> lock(client->m_capture_wake_lock);
    client->m_capture_wake.wait_until(lock, until, [&] {
        return client->m_capture_stop.load() != 0 || (wake_on_frame && client->m_capture_frames != seen);
    });
    return client->m_capture_frames != seen;
}

struct capture_schedule {
    uint32_t repeat_count = 0;
    uint64_t seen_frames = 0;                         // announced frames already turned into a picture
    std::chrono::steady_clock::time_point last_tick;  // the last fresh picture or repeat
};

// One tick: fetch the image, convert it when it is new or the repeat rule
// says so. false when the buffer could not be had (the loop ends).
bool capture_tick(const kova_client& client, display_capture_producer& producer, const std::u16string& name,
                  uint32_t filemap_id, bool announced, capture_schedule* schedule) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "==>");
    const int64_t t0 = now_us();
    display_filemap_context_ptr filemap = producer.get_filemap_context(name, filemap_id);
    display_capture_context_ptr capture = producer.get_capture_context(name);
    // The first requests of a capture take whole images: each is a fresh picture.
    const bool whole_image = capture && capture->m_buffer_request_count < KOVA_WHOLE_IMAGE_REQUESTS;
    int result = filemap ? producer.get_display_buffer(name, filemap) : KOVA_CAPTURE_NO_NEW_FRAME;
    if (result != KOVA_CAPTURE_OK && result != KOVA_CAPTURE_NO_NEW_FRAME) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "get_display_buffer error, error_code: %d", result);
        return false;
    }
    // Announced frames decide what is new, not the clock: a picture is never
    // missed nor made twice when this thread runs late.
    result = (announced || (whole_image && result == KOVA_CAPTURE_OK)) ? KOVA_CAPTURE_OK : KOVA_CAPTURE_NO_NEW_FRAME;
    const int64_t t1 = now_us();
    if (filemap && kova_proc_manager_capture_tick_encodes(result, &schedule->repeat_count, client->m_frame_rate)) {
        if (result == KOVA_CAPTURE_NO_NEW_FRAME)
            KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL,
                     "repeat_count: %2d process encode to update last image", schedule->repeat_count);
        // Under the filemap context's lock: no frame is copied in while it is read.
        display_capture_producer::read_filemap_frame(
            filemap, [&](const uint8_t* buffer, uint64_t sequence, const std::deque<kova_frame_damage>& damage) {
                kova_proc_manager_generate_encode_context_since(client, buffer, sequence, damage,
                                                                result == KOVA_CAPTURE_OK);
            });
    }
    const int64_t t2 = now_us();
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "ec: 0x%08x, get: %5d, trans: %5d, tot: %5d, rem: %5d",
             result, int(t1 - t0), int(t2 - t1), int(t2 - t0), int(int64_t(client->m_frame_interval_us) - (t2 - t0)));
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "<==");
    return true;
}

// Waits for what the next tick is for: one frame interval after the last
// picture at the soonest, then a new frame or the next repeat of the repeat
// rule, whichever comes first. Nothing wakes the thread in between. Returns
// whether a frame was announced.
bool wait_next_tick(const kova_client& client, display_capture_producer& producer, const std::u16string& name,
                    capture_schedule* schedule) {
    const auto interval = std::chrono::microseconds(client->m_frame_interval_us);
    wait_capture_wake(client, schedule->last_tick + interval, schedule->seen_frames, false);
    display_capture_context_ptr capture = producer.get_capture_context(name);
    if (capture && capture->m_buffer_request_count < KOVA_WHOLE_IMAGE_REQUESTS) {
        schedule->last_tick = std::chrono::steady_clock::now();
        return false;  // whole images, one per tick
    }
    // Idle ticks until the repeat rule encodes again; the ones before it are
    // counted without waking.
    uint32_t ticks = 1;
    for (uint32_t probe = schedule->repeat_count;
         !kova_proc_manager_capture_tick_encodes(KOVA_CAPTURE_NO_NEW_FRAME, &probe, client->m_frame_rate);)
        ++ticks;
    const auto deadline = schedule->last_tick + ticks * interval;
    const bool announced = wait_capture_wake(client, deadline, schedule->seen_frames, true);
    if (!announced) {
        for (uint32_t tick = 1; tick < ticks; ++tick)
            kova_proc_manager_capture_tick_encodes(KOVA_CAPTURE_NO_NEW_FRAME, &schedule->repeat_count,
                                                   client->m_frame_rate);
    }
    std::lock_guard<std::mutex> lock(client->m_capture_wake_lock);
    schedule->seen_frames = client->m_capture_frames;
    schedule->last_tick = announced ? std::chrono::steady_clock::now() : deadline;
    return announced;
}

void capture_loop(const kova_client& client, display_capture_producer& producer, const std::u16string& name,
                  uint32_t filemap_id) {
    capture_schedule schedule;
    schedule.last_tick = std::chrono::steady_clock::now() - std::chrono::microseconds(client->m_frame_interval_us);
    try {
        for (;;) {
            if (client->m_capture_stop.load()) {
                KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "thread stop signalled");
                return;
            }
            const int16_t state = kova_server_core_client_get_client_state(client->m_target);
            if (state != KOVA_CLIENT_STATE_CONNECT_COMPLETE) {
                KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "client_state: %d, wait and proceed again",
                         state);
                wait_capture_wake(client,
                                  std::chrono::steady_clock::now() + std::chrono::milliseconds(KOVA_NOT_CONNECTED_WAIT_MS),
                                  0, false);
                continue;
            }
            const bool announced = wait_next_tick(client, producer, name, &schedule);
            if (client->m_capture_stop.load()) continue;
            if (!capture_tick(client, producer, name, filemap_id, announced, &schedule)) return;
        }
    } catch (const boost::thread_interrupted&) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "thread interrupted");
    }
}

// The producer announces every frame it wrote into this thread's buffer.
void announce_frames_to(const kova_client& client, display_capture_producer& producer, const std::u16string& name,
                        uint32_t filemap_id) {
    std::weak_ptr<__KOVA_CLIENT_CONTEXT> weak = client;
    display_capture_producer::set_frame_observer(producer.get_filemap_context(name, filemap_id), [weak] {
        kova_client target = weak.lock();
        if (!target) return;
        {
            std::lock_guard<std::mutex> lock(target->m_capture_wake_lock);
            ++target->m_capture_frames;
        }
        target->m_capture_wake.notify_all();
    });
}

// Ends the waits of the capture thread after its stop flag was set.
void wake_capture_thread(const kova_client& client) {
    { std::lock_guard<std::mutex> lock(client->m_capture_wake_lock); }
    client->m_capture_wake.notify_all();
}

void capture_thread(kova_client client) {
    KOVA_LOG_ENTER();
    std::shared_ptr<__PROC_MANAGER> proc_manager = g_context.m_proc_manager;
    const std::shared_ptr<display_capture_producer> producer = core_producer(proc_manager);
    const __KOVA_DISPLAY_INFO info = client->m_display_info;
    if (!producer || !display_fits_filemap(info)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "no capture: producer %s, display %d x %d x %d", producer ? "present" : "missing", info.aw, info.ah,
                 info.pixelbytes);
        KOVA_LOG_LEAVE();
        return;
    }
    const uint32_t filemap_id = proc_manager->m_filemap_id.fetch_add(1);
    uint8_t* filemap_buffer = nullptr;
    int error = display_capture_producer::open_filemap_object(filemap_id, &filemap_buffer);
    if (error != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "kova_server_core_proc_manager_create_filemap_object, error_code: %d", error);
        KOVA_LOG_LEAVE();
        return;
    }
    const std::u16string name = display_name_of(*client);
    if (kova_server_core_proc_manager_create_transfer_buffer(client) == 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL,
                 "capture_frame_rate: %d, filemap_id: %d, display_name: %s, width: %d, height: %d",
                 client->m_frame_rate, filemap_id, CVDebugTraceW2A(name.c_str()).c_str(), info.width, info.height);
        error = kova_server_core_proc_manager_start_capture(producer.get(), name, client->m_frame_rate, info,
                                                            filemap_id, filemap_buffer);
        if (error != 0) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                     "kova_server_core_proc_manager_start_capture, error_code: %d", error);
            // The helper is asked again from scratch: it re-sends the display list.
            kova_server_core_proc_manager_close_socket(proc_manager);
        } else {
            kova_server_core_proc_manager_start_encode_thread(client);
            announce_frames_to(client, *producer, name, filemap_id);
            capture_loop(client, *producer, name, filemap_id);
            error = kova_server_core_proc_manager_stop_capture(producer.get(), name, filemap_id);
            if (error != 0)
                KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                         "kova_server_core_proc_manager_stop_capture, error_code: %d", error);
            kova_server_core_proc_manager_clear_all_request_observer(proc_manager);
            kova_server_core_proc_manager_stop_encode_thread(client);
        }
    }
    display_capture_producer::close_filemap_object(filemap_id, filemap_buffer);
    kova_server_core_proc_manager_reuse_encode_context_flush(client);
    kova_server_core_proc_manager_destroy_transfer_buffer(client);
    // What the stream's threads freed in their arenas goes back to the system
    // now, not when some later allocation happens to trim them.
    malloc_trim(0);
    KOVA_LOG_LEAVE();
}

// ---- encode side ----

struct step_times {
    int64_t t0, t1, t2, t3, t4;
    uint64_t encoded_ns;
};

// What the encode thread knows of its stream: the frame of the last picture
// sent, and the H.264 stream it makes, so that an unchanged picture is
// written as a repeat instead of being encoded again.
struct stream_state {
    uint64_t last_sequence = 0;
    kova_h264_repeater repeater;
    std::vector<uint8_t> packet;  // the packet being sent, when it is not the encoder's
};
thread_local stream_state t_stream;

// A picture of the frame sent last, on a stream that allows written repeats:
// t_stream.packet then holds the repeat.
bool written_repeat(const kova_client& client, const __KOVA_ENCODE_CONTEXT& context) {
    if (client->m_encode_mode != KOVA_ENCODE_MODE_X264) return false;
    if (context.frame_sequence == 0 || context.frame_sequence != t_stream.last_sequence) return false;
    return t_stream.repeater.make_repeat(&t_stream.packet);
}

// The frame message of the packet the encoder just made (m_encoder_use_lock
// held); for H.264 through the repeater, which renumbers it after repeats.
size_t build_encoded_message(const kova_client& client, const __KOVA_ENCODE_CONTEXT& context) {
    t_stream.last_sequence = context.frame_sequence;
    if (client->m_encode_mode != KOVA_ENCODE_MODE_X264) return kova_proc_manager_build_frame_message(client);
    const AVPacket& packet = *client->m_packet;
    t_stream.packet.assign(packet.data, packet.data + packet.size);
    if (!t_stream.repeater.take_packet(&t_stream.packet)) return kova_proc_manager_build_frame_message(client);
    return kova_proc_manager_build_frame_message_of(client, t_stream.packet.data(), t_stream.packet.size());
}

void log_step_and_pace(const kova_client& client, const step_times& t, int packet_size) {
    const uint32_t spt = client->m_spt;
    const uint32_t dpt = client->m_dpt;
    const int64_t elapsed = t.t4 - t.t0;
    const int64_t sleep_us = kova_proc_manager_encode_pacing_us(spt, dpt, client->m_frame_interval_ms, elapsed);
    const int64_t diff = int64_t(std::max(spt, dpt)) * 1000 - elapsed;
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL,
             "len: %6d, fet: %5lld, enc: %5lld, tx: %5lld, destroy: %5lld, tot: %5lld, spt: %5d, dpt: %5d, diff: %6d",
             packet_size, static_cast<long long>(t.t1 - t.t0), static_cast<long long>(t.t2 - t.t1),
             static_cast<long long>(t.t3 - t.t2), static_cast<long long>(t.t4 - t.t3), static_cast<long long>(elapsed),
             int(spt * 1000), int(dpt * 1000), int(diff));
    if (sleep_us > 0) {
        // On the queue's condition: a stop ends the pause at once.
        __KOVA_ENCODE_CONTEXT_QUEUE& queue = client->m_encode_queue;
        std::unique_lock<std::mutex> lock(queue.m_lock);
        queue.m_condition.wait_for(lock, std::chrono::microseconds(sleep_us), [&] { return queue.m_stop.load() != 0; });
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "<==");
}

// A frame the device did not start to take in time is dropped; the stream
// goes on with a key frame. One warning per stall, not per frame.
void frame_not_taken(const kova_client& client, size_t message_size) {
    client->m_key_frame_wanted = true;
    if (client->m_frames_not_taken++ == 0)
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL,
                 "frame of %zu bytes not taken by serial_number: %s within %lld ms; frames are dropped until the "
                 "device reads again, then a key frame follows",
                 message_size, kova_client_serial(*client).c_str(),
                 static_cast<long long>(KOVA_FRAME_SEND_LIMIT.count()));
}

// A frame went out: a key frame ends the wait for one, and a stall is over.
void frame_taken(const kova_client& client) {
    client->m_key_frame_wanted = false;
    if (client->m_frames_not_taken == 0) return;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "serial_number: %s reads again, %u frames were dropped",
             kova_client_serial(*client).c_str(), client->m_frames_not_taken);
    client->m_frames_not_taken = 0;
}

kova_encode_step_result on_encode_error(const kova_client& client, int ret, int* reset_count) {
    if (ret == kova_proc_manager_eagain()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "ret == AVERROR(EAGAIN)");
        return KOVA_ENCODE_STEP_CONTINUE;
    }
    if (*reset_count >= KOVA_CODEC_RESET_LIMIT) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "kova_proc_manager_encode, ret: %d, codec_reset_count: %d/%d error", ret, *reset_count,
                 KOVA_CODEC_RESET_LIMIT);
        return KOVA_ENCODE_STEP_FAILED;
    }
    ++*reset_count;
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
             "kova_proc_manager_encode, ret: %d, codec_reset_count: %d/%d ...", ret, *reset_count,
             KOVA_CODEC_RESET_LIMIT);
    kova_proc_manager_destroy_codec_context(client);
    return KOVA_ENCODE_STEP_CONTINUE;
}

}  // namespace

namespace {

kova_encode_step_result send_step_message(const kova_client& client, kova_encode_context_ptr context,
                                          size_t message_size, step_times* step) {
    step_times& t = *step;
    const int packet_size = message_size ? int(message_size - kova_frame_data_message_size(0)) : 0;
    const int sent = kova_proc_manager_send_frame_message(client, message_size);
    if (sent == KOVA_SOCKET_SEND_NOT_TAKEN && !client->m_encode_stop.load() && !kova_client_removed(*client)) {
        frame_not_taken(client, message_size);
        kova_server_core_proc_manager_reuse_encode_context_recycle(client, std::move(context));
        return KOVA_ENCODE_STEP_CONTINUE;
    }
    if (sent < 0 && (client->m_encode_stop.load() || kova_client_removed(*client))) {
        // Given up because the thread is being stopped or the device was
        // removed (its socket closed on purpose), not because the device failed.
        kova_server_core_proc_manager_reuse_encode_context_recycle(client, std::move(context));
        return KOVA_ENCODE_STEP_STOPPED;
    }
    if (sent < 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "kova_proc_manager_transfer_frame_buffer, ret: %d",
                 sent);
        kova_server_core_proc_manager_reuse_encode_context_recycle(client, std::move(context));
        return KOVA_ENCODE_STEP_FAILED;
    }
    if (message_size > 0) frame_taken(client);
    t.t3 = now_us();
    if (context->frame_time_ns != 0) {
        const uint64_t sent_ns = monotonic_ns();
        pipeline_times& times = t_pipeline_times;
        ++times.pictures;
        times.to_converted_ns += context->converted_ns - context->frame_time_ns;
        times.to_encoded_ns += t.encoded_ns - context->converted_ns;
        times.to_sent_ns += sent_ns - t.encoded_ns;
    }
    kova_server_core_proc_manager_reuse_encode_context_recycle(client, std::move(context));
    t.t4 = now_us();
    log_step_and_pace(client, t, packet_size);
    return KOVA_ENCODE_STEP_CONTINUE;
}

}  // namespace

int64_t kova_proc_manager_encode_pacing_us(uint32_t spt, uint32_t dpt, uint32_t frame_interval_ms, int64_t elapsed_us) {
    const uint32_t m = std::max(spt, dpt);
    const int64_t diff = int64_t(m) * 1000 - elapsed_us;
    return diff > 0 && m > frame_interval_ms ? diff : 0;
}

kova_encode_step_result kova_proc_manager_encode_step(const kova_client& client, int* reset_count) {
    if (!client->m_codec_ready) {
        const int ret = kova_proc_manager_create_codec_context(client);
        if (ret < 0) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "kova_proc_manager_create_codec_context, ret: %d",
                     ret);
            return KOVA_ENCODE_STEP_FAILED;
        }
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "==>");
    step_times t = {};
    t.t0 = now_us();
    kova_encode_context_ptr context =
        kova_server_core_proc_manager_encode_context_queue_wait_and_pop(client, client->m_encode_queue);
    if (!context) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "no encode_context, escape");
        return KOVA_ENCODE_STEP_STOPPED;
    }
    if (!same_size(context->display_info, client->m_display_info)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL,
                 "ignore invalid packet, encode_context->display_info.width: %d, encode_context->display_info.height: %d",
                 context->display_info.width, context->display_info.height);
        kova_server_core_proc_manager_reuse_encode_context_recycle(client, std::move(context));
        return KOVA_ENCODE_STEP_CONTINUE;
    }
    t.t1 = now_us();
    // A repeat refers to the last frame sent: after a dropped one only a key frame will do.
    if (!client->m_key_frame_wanted && written_repeat(client, *context)) {
        t.t2 = now_us();
        t.encoded_ns = monotonic_ns();
        return send_step_message(client, std::move(context), kova_proc_manager_build_frame_message_of(
                                                                 client, t_stream.packet.data(), t_stream.packet.size()),
                                 &t);
    }
    std::unique_lock<std::mutex> use(client->m_encoder_use_lock);
    const int ret = kova_proc_manager_encode(client, context.get());
    t.t2 = now_us();
    t.encoded_ns = monotonic_ns();
    if (ret < 0) {
        use.unlock();
        kova_server_core_proc_manager_reuse_encode_context_recycle(client, std::move(context));
        return on_encode_error(client, ret, reset_count);
    }
    if (*reset_count > 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "codec_reset_count: %d/%d, reset success",
                 *reset_count, KOVA_CODEC_RESET_LIMIT);
        *reset_count = 0;
    }
    if (client->m_key_frame_wanted && !(client->m_packet->flags & AV_PKT_FLAG_KEY)) {
        // It would refer to the dropped frame: the device could not decode it.
        use.unlock();
        KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "not a key frame after a dropped one, not sent");
        kova_server_core_proc_manager_reuse_encode_context_recycle(client, std::move(context));
        return KOVA_ENCODE_STEP_CONTINUE;
    }
    // The packet is copied out of the encoder: from here on start-display may
    // reopen the encoder while this device's send takes its time.
    const size_t message_size = build_encoded_message(client, *context);
    if (message_size == 0) client->m_key_frame_wanted = true;  // dropped: what follows must not refer to it
    use.unlock();
    return send_step_message(client, std::move(context), message_size, &t);
}


namespace {

void encode_thread(kova_client client) {
    KOVA_LOG_ENTER();
    t_pipeline_times = {};
    t_stream = stream_state{};
    t_stream_serial = kova_client_serial(*client);
    int reset_count = 0;
    bool failed = false;
    try {
        if (client->m_encode_stop.load()) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "thread stop signalled");
        } else {
            for (;;) {
                const kova_encode_step_result step = kova_proc_manager_encode_step(client, &reset_count);
                if (step == KOVA_ENCODE_STEP_FAILED) failed = true;
                if (step != KOVA_ENCODE_STEP_CONTINUE) break;
                if (client->m_encode_stop.load()) {
                    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "thread stop signalled");
                    break;
                }
            }
        }
    } catch (const boost::thread_interrupted&) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "thread interrupted");
    }
    kova_proc_manager_destroy_codec_context(client);
    log_pipeline_times();
    if (failed) {
        // Without an encoder the capture thread would only idle: end it too.
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "encode thread failed, capture thread stops");
        client->m_capture_stop.exchange(1);
    }
    KOVA_LOG_LEAVE();
}

// Ends `thread` (already asked to stop) unless it is the calling thread.
void join_thread(std::unique_ptr<boost::thread>& thread) {
    if (thread->get_id() == boost::this_thread::get_id()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "boost thread: trying joining itself");
        thread->detach();
    } else {
        thread->join();
    }
    thread.reset();
}

}  // namespace

void kova_server_core_proc_manager_start_capture_thread(const kova_client& client) {
    KOVA_LOG_ENTER();
    std::lock_guard<std::mutex> guard(client->m_capture_thread_lock);
    if (client->m_capture_thread) {
        client->m_capture_stop.exchange(1);
        wake_capture_thread(client);
        join_thread(client->m_capture_thread);
    }
    kova_server_core_proc_manager_reuse_encode_context_flush(client);
    client->m_capture_stop.exchange(0);
    client->m_capture_thread = std::make_unique<boost::thread>(capture_thread, client);
    KOVA_LOG_LEAVE();
}

void kova_server_core_proc_manager_stop_capture_thread(const kova_client& client) {
    KOVA_LOG_ENTER();
    {
        std::lock_guard<std::mutex> guard(client->m_capture_thread_lock);
        const std::string serial = kova_client_serial(*client);
        if (client->m_capture_thread) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "stopping capture thread...on serial_number: %s",
                     serial.c_str());
            client->m_capture_stop.exchange(1);
            wake_capture_thread(client);
            join_thread(client->m_capture_thread);
        } else {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "no capture thread found...on serial_number: %s",
                     serial.c_str());
        }
    }
    KOVA_LOG_LEAVE();
}

bool kova_server_core_proc_manager_capture_thread_running(const kova_client& client) {
    std::lock_guard<std::mutex> guard(client->m_capture_thread_lock);
    return client->m_capture_thread != nullptr;
}

void kova_server_core_proc_manager_start_encode_thread(const kova_client& client) {
    kova_server_core_proc_manager_stop_encode_thread(client);
    KOVA_LOG_ENTER();
    {
        std::lock_guard<std::mutex> guard(client->m_encode_thread_lock);
        kova_server_core_proc_manager_encode_context_queue_init(client->m_encode_queue);
        client->m_encode_stop.exchange(0);
        client->m_key_frame_wanted = false;  // a new encoder starts with one
        client->m_frames_not_taken = 0;
        client->m_encode_thread = std::make_unique<boost::thread>(encode_thread, client);
    }
    KOVA_LOG_LEAVE();
}

void kova_server_core_proc_manager_stop_encode_thread(const kova_client& client) {
    KOVA_LOG_ENTER();
    {
        std::lock_guard<std::mutex> guard(client->m_encode_thread_lock);
        if (client->m_encode_thread) {
            client->m_encode_stop.exchange(1);
            kova_server_core_proc_manager_encode_context_queue_stop(client->m_encode_queue);
            if (!client->m_encode_thread->try_join_for(KOVA_ENCODE_THREAD_JOIN_LIMIT)) {
                KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "encode thread did not end within 5 s");
                client->m_encode_thread->detach();
            }
            client->m_encode_thread.reset();
        } else {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "encode thread not found");
        }
        kova_server_core_proc_manager_encode_context_queue_flush(client, client->m_encode_queue);
    }
    KOVA_LOG_LEAVE();
}
