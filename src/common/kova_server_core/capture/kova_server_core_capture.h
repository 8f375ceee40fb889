// Capture and encode threads of a streaming client: the capture thread paces
// itself to the frame rate, turns the producer's image into an encoder
// picture and queues it; the encode thread encodes the pictures and sends one
// frame-data message per packet on the data socket. Between them a queue that
// keeps only the two newest pictures and a pool that recycles them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "display_capture_producer.h"
#include "kova_server_core_encoder_context.h"

struct __KOVA_CLIENT_CONTEXT;
struct __PROC_MANAGER;
class display_capture_producer;

// Frame rates outside this range are refused where they enter.
constexpr uint16_t KOVA_FRAME_RATE_MIN = 3;
constexpr uint16_t KOVA_FRAME_RATE_MAX = 240;
// True for a usable frame rate; otherwise logs "frame_rate: %ld refused ..." as `function`.
bool kova_server_core_frame_rate_acceptable(long frame_rate, const char* function);

// (Re)starts the client's capture thread (stopping the previous one first).
void kova_server_core_proc_manager_start_capture_thread(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
// Ends the client's capture thread (and with it the encode thread) and waits for it.
void kova_server_core_proc_manager_stop_capture_thread(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
// Whether the client has a capture thread.
bool kova_server_core_proc_manager_capture_thread_running(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
void kova_server_core_proc_manager_start_encode_thread(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
void kova_server_core_proc_manager_stop_encode_thread(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);

// Pool: an idle context fit for the current display and pixel format, a new
// one, or null (creation limit or failure).
kova_encode_context_ptr kova_server_core_proc_manager_reuse_encode_context_get(
    const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
void kova_server_core_proc_manager_reuse_encode_context_recycle(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                                kova_encode_context_ptr context);
void kova_server_core_proc_manager_reuse_encode_context_flush(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);

// Queue of pictures for the encoder. wait_and_pop blocks until a picture or
// the stop flag; with more than two waiting it recycles the oldest first.
void kova_server_core_proc_manager_encode_context_queue_init(__KOVA_ENCODE_CONTEXT_QUEUE& queue);
void kova_server_core_proc_manager_encode_context_queue_push(__KOVA_ENCODE_CONTEXT_QUEUE& queue,
                                                             kova_encode_context_ptr context);
kova_encode_context_ptr kova_server_core_proc_manager_encode_context_queue_wait_and_pop(
    const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, __KOVA_ENCODE_CONTEXT_QUEUE& queue);
void kova_server_core_proc_manager_encode_context_queue_stop(__KOVA_ENCODE_CONTEXT_QUEUE& queue);
void kova_server_core_proc_manager_encode_context_queue_flush(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                              __KOVA_ENCODE_CONTEXT_QUEUE& queue);

// Transfer buffer: starts at 256 KiB and grows to the largest packet, up to
// aw x ah x pixelbytes of the client's display + 64 KiB.
int kova_server_core_proc_manager_create_transfer_buffer(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
void kova_server_core_proc_manager_destroy_transfer_buffer(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
// Sends m_packet as one frame-data message on the data socket: >= 0 sent (or
// dropped with a log line when it does not fit the transfer buffer), negative on a failed send.
int kova_proc_manager_transfer_frame_buffer(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
// The two halves of it: the message built in the transfer buffer (its size,
// 0 when dropped), then sent; the send is bounded and gives up when the
// encode thread is asked to stop before any of it went out. A message the
// device did not start to take in time gives KOVA_SOCKET_SEND_NOT_TAKEN: it
// is dropped, the connection is whole, and the encode step asks for a key
// frame next.
size_t kova_proc_manager_build_frame_message(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
// The same for a packet of `packet_size` bytes at `packet_data`.
size_t kova_proc_manager_build_frame_message_of(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                               const uint8_t* packet_data, size_t packet_size);
int kova_proc_manager_send_frame_message(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, size_t message_size);
// The next frame-data sequence number, shared by all clients: 1 first, never 0.
uint32_t kova_proc_manager_next_frame_seqnum();

// Converts the filemap buffer's image into a pooled picture and queues it;
// false when the encoder is not open or no picture is available.
bool kova_server_core_proc_manager_generate_encode_context(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                           const uint8_t* filemap_buffer);

// The same for a buffer holding frame `sequence` of its capture whose last
// frames changed `damage`: a pooled picture that holds an earlier frame gets
// only the rectangles changed since converted, one that holds this frame none.
// `fresh`: the picture shows a new frame (not a repeat), for the timing figures.
bool kova_proc_manager_generate_encode_context_since(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                     const uint8_t* filemap_buffer, uint64_t sequence,
                                                     const std::deque<kova_frame_damage>& damage, bool fresh = false);

// The repeat rule of an idle capture tick: true when the image of this tick
// is to be encoded. `result` is the buffer result (0 fresh, 101 unchanged).
bool kova_proc_manager_capture_tick_encodes(int result, uint32_t* repeat_count, uint16_t frame_rate);
// Microseconds the encode thread sleeps after a picture that took elapsed_us,
// to pace itself to the device's processing times spt and dpt (ms).
int64_t kova_proc_manager_encode_pacing_us(uint32_t spt, uint32_t dpt, uint32_t frame_interval_ms, int64_t elapsed_us);

enum kova_encode_step_result {
    KOVA_ENCODE_STEP_CONTINUE,
    KOVA_ENCODE_STEP_STOPPED,  // the queue was stopped: the thread is being ended
    KOVA_ENCODE_STEP_FAILED,   // no encoder, 51st failure in a row or a failed send
};
// One iteration of the encode thread (open the encoder when needed, take a
// picture, encode, send, pace). `reset_count` carries the consecutive resets.
kova_encode_step_result kova_proc_manager_encode_step(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client,
                                                      int* reset_count);
constexpr int KOVA_CODEC_RESET_LIMIT = 50;

// Proc-manager wrappers of the core's producer.
int kova_server_core_proc_manager_start_capture(display_capture_producer* producer, const std::u16string& display_name,
                                                uint16_t frame_rate, const __KOVA_DISPLAY_INFO& display_info,
                                                uint32_t filemap_id, uint8_t* buffer);
int kova_server_core_proc_manager_stop_capture(display_capture_producer* producer, const std::u16string& display_name,
                                               uint32_t filemap_id);
