// Records shared by the modules of the server core.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/thread.hpp>

#include "kova_export.h"
#include "kova_server_core_backoff.h"
#include "kova_server_core_device_protocol.h"
#include "kova_server_core_encoder_context.h"
#include "kova_server_core_socket.h"

struct __AGENT_MANAGER;
struct __CONNECTION_MANAGER;
struct __PROC_MANAGER;

constexpr uint16_t KOVA_DEFAULT_FRAME_RATE = 60;
constexpr size_t KOVA_CLIENT_RECEIVE_BUFFER_SIZE = 1024;

enum __KOVA_CLIENT_TARGET_TYPE : int16_t {
    KOVA_CLIENT_TARGET_TYPE_USB = 1,
    KOVA_CLIENT_TARGET_TYPE_WIFI = 2,  // named by the protocol, never implemented
};

enum __KOVA_CLIENT_STATE : int16_t {
    KOVA_CLIENT_STATE_NONE = 0,
    KOVA_CLIENT_STATE_ATTACHED = 1,
    KOVA_CLIENT_STATE_CONNECTING = 2,
    KOVA_CLIENT_STATE_CONNECTED = 3,
    KOVA_CLIENT_STATE_CONNECT_COMPLETE = 4,
    KOVA_CLIENT_STATE_RELEASED = 5,
};

enum : uint16_t {
    KOVA_CLIENT_TYPE_USBMUX = 0x1,
    KOVA_CLIENT_TYPE_ADB = 0x2,
};

#pragma pack(push, 1)
struct __KOVA_CLIENT_USB_INFO {
    uint32_t device_id;
    uint32_t product_id;
    uint32_t location_id;
    char serial_number[256];  // NUL-padded; the client's name in logs
};
#pragma pack(pop)
static_assert(sizeof(__KOVA_CLIENT_USB_INFO) == 268, "USB information is 268 bytes");

struct __KOVA_CLIENT_SOCKET {
    std::unique_ptr<KOVA_SOCKET> m_control_socket;
    std::unique_ptr<KOVA_SOCKET> m_data_socket;
    __KOVA_CONNECT_PORT m_data_port_info = {};
};

// The client's one connection target: its state, its connect threads, its
// sockets and their receive buffers.
struct __KOVA_CLIENT_TARGET {
    int16_t m_client_state = KOVA_CLIENT_STATE_NONE;
    // Set when this connection's connect-port was accepted: of the clients in
    // state 3, only such a one keeps another device from connecting.
    bool m_connect_port_accepted = false;
    std::mutex m_target_lock;  // guards m_client_state and m_connect_port_accepted
    // Held while a control connection is started, so that one start never
    // overlaps another (taken before m_target_lock).
    std::mutex m_connect_start_lock;
    std::unique_ptr<boost::thread> m_control_connect_thread;
    std::unique_ptr<boost::thread> m_data_connect_thread;
    __KOVA_CLIENT_SOCKET m_client_socket;
    std::shared_ptr<kova_receive_buffer> m_control_buffer =
        std::make_shared<kova_receive_buffer>(KOVA_CLIENT_RECEIVE_BUFFER_SIZE);
    std::shared_ptr<kova_receive_buffer> m_data_buffer =
        std::make_shared<kova_receive_buffer>(KOVA_CLIENT_RECEIVE_BUFFER_SIZE);
};

// ---- Input injection: the touch recognizer's modes (members in the client context below).
enum __TOUCH_MODE : int32_t {
    TOUCH_MODE_DETECT = 0,
    TOUCH_MODE_SINGLE = 1,
    TOUCH_MODE_MULTI = 2,
};

enum __MULTI_TOUCH_MODE : int32_t {
    MULTI_TOUCH_MODE_NONE = 0,
    MULTI_TOUCH_MODE_SCROLL = 1,
    MULTI_TOUCH_MODE_MAGNIFY = 2,
    MULTI_TOUCH_MODE_ROTATION = 3,
};

// Per-device record, always held through shared pointers: every thread and
// every asynchronous operation that works for the client holds one. Members
// are added by the modules that own them.
struct __KOVA_CLIENT_CONTEXT {
    // Keeps the event loop that the sockets below belong to alive as long as
    // they are (declared first, so it is released after them).
    std::shared_ptr<__CONNECTION_MANAGER> m_connection_manager;
    uint32_t m_client_id = 0;
    // Transport bits; a cleanup clears them while connect threads read them.
    std::atomic<uint16_t> m_client_type{0};
    // Set when the device attaches, cleared by its cleanup while other threads
    // log the serial number: read and written under m_usb_info_lock (a leaf
    // lock), through kova_client_serial, kova_client_usb_info and
    // kova_client_set_usb_info once the client is listed.
    __KOVA_CLIENT_USB_INFO m_usb_info = {};
    mutable std::mutex m_usb_info_lock;
    __KOVA_CLIENT_TARGET m_target;
    uint32_t m_network_key = 0;
    int32_t m_adb_forward_error_count = 0;
    uint32_t m_control_retry_mark = 0;
    // The waits between the adb transport's control connection attempts,
    // which span several connect threads of the client.
    kova_backoff m_adb_control_retry{std::chrono::milliseconds(250), std::chrono::milliseconds(3000)};
    // The waits before reconnecting a session that broke (a device that
    // stops reading is closed at the write bound and would come straight
    // back): growing while breaks follow each other, from 0 after a quiet spell.
    kova_backoff m_session_retry{std::chrono::milliseconds(250), std::chrono::milliseconds(5000)};
    std::atomic<int64_t> m_reconnect_wait_ms{0};  // taken by the next control connect thread
    __KOVA_CLIENT_INFO m_client_info = {};
    __KOVA_STYLUS_INFO m_stylus_info = {};
    char16_t m_display_name[KOVA_DISPLAY_NAME_UNITS] = {};
    __KOVA_DISPLAY_INFO m_display_info = {};
    // Its display is missing from the system's list (the desktop ended, say);
    // m_resume_display: it was streamed then, and its stream starts again by
    // itself when the same display comes back. Both written under the proc
    // manager's reconfiguration lock; a display started or chosen clears them.
    std::atomic<bool> m_display_lost{false};
    std::atomic<bool> m_resume_display{false};
    int16_t display_scaling = 0;
    // The device's timing report: stored by the data reader, read by the encode pacing.
    std::atomic<uint32_t> m_timing_1{0};
    std::atomic<uint32_t> m_timing_2{0};
    std::atomic<uint32_t> m_spt{0};
    std::atomic<uint32_t> m_dpt{0};
    uint16_t m_frame_rate = KOVA_DEFAULT_FRAME_RATE;
    uint32_t m_frame_interval_ms = 1000 / KOVA_DEFAULT_FRAME_RATE;
    uint32_t m_frame_interval_us = (1000 / KOVA_DEFAULT_FRAME_RATE) * 1000;
    uint32_t m_encode_mode = 2;
    std::unique_ptr<boost::thread> m_keep_alive_thread;
    std::mutex m_keep_alive_lock;  // serialises keep-alive start and stop
    uint32_t right_click_detect_time = 1000;

    // Video pipeline: the client's encoder, its capture and encode threads,
    // the transfer buffer and the encode-context pool and queue.
    const AVCodec* m_codec = nullptr;
    kova_codec_context_ptr m_codec_context;
    int32_t m_pix_fmt = 0;
    kova_packet_ptr m_packet;
    std::atomic<uint8_t> m_codec_ready{0};  // read by the capture and encode threads
    int32_t m_frame_count = 0;
    // A frame the device did not take was dropped: the pictures after it
    // would refer to it, so the next one sent must be a key frame. Both are
    // the encode thread's own (m_frames_not_taken counts the drops of a stall).
    bool m_key_frame_wanted = false;
    uint32_t m_frames_not_taken = 0;
    std::mutex m_codec_lock;  // encoder open and destroy, picture preparation
    // Held by the encode thread while it uses the encoder and m_packet, and
    // (after m_codec_lock) by open and destroy, so that a start-display that
    // reopens the encoder never frees it under a running encode.
    std::mutex m_encoder_use_lock;
    std::unique_ptr<boost::thread> m_capture_thread;
    std::atomic<uint8_t> m_capture_stop{0};
    std::mutex m_capture_thread_lock;
    // Wakes the capture thread: the producer announces each new frame in its
    // buffer (m_capture_frames counts them), a stop request notifies too.
    std::mutex m_capture_wake_lock;
    std::condition_variable m_capture_wake;
    uint64_t m_capture_frames = 0;
    std::unique_ptr<boost::thread> m_encode_thread;
    std::atomic<uint8_t> m_encode_stop{0};
    std::mutex m_encode_thread_lock;
    // Frame-data messages are built here. It starts small and grows to the
    // largest packet the stream has made, up to m_transfer_buffer_limit (a
    // raw frame of the display + 64 KiB); a packet beyond that is dropped.
    std::unique_ptr<uint8_t[]> m_transfer_buffer;
    uint32_t m_transfer_buffer_size = 0;
    uint32_t m_transfer_buffer_limit = 0;
    std::deque<kova_encode_context_ptr> m_reuse_pool;
    uint32_t m_reuse_count = 0;
    std::mutex m_reuse_lock;  // guards m_reuse_pool and m_reuse_count
    __KOVA_ENCODE_CONTEXT_QUEUE m_encode_queue;

    // ---- Input injection: pen state and touch recognizer state. Only the
    // data-port receive path and the disconnect hook touch them, under m_input_lock.
    std::mutex m_input_lock;
    uint8_t m_stylus_pressed = 0;
    uint8_t m_stylus_moved = 0;
    float m_stylus_anchor_x = 0.0f;  // (0.0, 0.0): unset
    float m_stylus_anchor_y = 0.0f;
    float m_stylus_last_x = 0.0f;  // last pen position: where a release on disconnect goes
    float m_stylus_last_y = 0.0f;
    boost::posix_time::ptime m_stylus_last_up_time;  // not-a-date-time until the first release
    __TOUCH_MODE m_touch_mode = TOUCH_MODE_DETECT;
    int32_t m_touch_sampling_count = 0;
    uint8_t m_touch_pressed = 0;
    uint8_t m_touch_moved = 0;
    float m_touch_anchor_x = 0.0f;
    float m_touch_anchor_y = 0.0f;
    float m_touch_last_x = 0.0f;  // last one-finger position: where a release on disconnect goes
    float m_touch_last_y = 0.0f;
    boost::posix_time::ptime m_touch_last_up_time;
    __MULTI_TOUCH_MODE m_multi_touch_mode = MULTI_TOUCH_MODE_NONE;
    int32_t m_multi_sampling_count = 0;
    float m_multi_first_x1 = 0.0f;
    float m_multi_first_y1 = 0.0f;
    float m_multi_first_x2 = 0.0f;
    float m_multi_first_y2 = 0.0f;
    int32_t m_scroll_votes = 0;
    int32_t m_rotation_votes = 0;
    int32_t m_magnify_votes = 0;
    float m_last_angle = 0.0f;
    int32_t m_scroll_phase = 0;
    int32_t m_magnify_phase = 0;
    int32_t m_rotation_phase = 0;
    float m_scroll_last_x = 0.0f;
    float m_scroll_last_y = 0.0f;
    float m_last_distance = 0.0f;
    float m_magnify_last_x = 0.0f;  // contact 1 at the last magnify event: where an ended event on disconnect goes
    float m_magnify_last_y = 0.0f;
    float m_rotation_center_x = 0.0f;
    float m_rotation_center_y = 0.0f;
    uint8_t m_contact_id_1 = 0;
    uint8_t m_contact_id_2 = 0;
    uint8_t m_contact_ended_1 = 0;
    uint8_t m_contact_ended_2 = 0;
};

// The serial number, bounded, for log lines.
std::string kova_client_serial(const __KOVA_CLIENT_CONTEXT& client);
// True once the client has been cleaned up (state 0): its sockets are closed on
// purpose, so what fails on them is logged quietly, not as an error.
bool kova_client_removed(__KOVA_CLIENT_CONTEXT& client);
// A copy of the client's USB information, and its replacement (both under its lock).
__KOVA_CLIENT_USB_INFO kova_client_usb_info(const __KOVA_CLIENT_CONTEXT& client);
void kova_client_set_usb_info(__KOVA_CLIENT_CONTEXT& client, const __KOVA_CLIENT_USB_INFO& info);

// The connection state (each under the target lock; compare operations return the state found before any change)

int16_t kova_server_core_client_get_client_state(__KOVA_CLIENT_TARGET& target);
int16_t kova_server_core_client_exchange_client_state(__KOVA_CLIENT_TARGET& target, int16_t state);
int16_t kova_server_core_client_compare_exchange_client_state(__KOVA_CLIENT_TARGET& target, int16_t expected,
                                                              int16_t state);
int16_t kova_server_core_client_multi_compare_exchange_client_state(__KOVA_CLIENT_TARGET& target, int count,
                                                                    const int16_t* expected, int16_t state);


// A shared pointer that one thread sets or resets (a manager's init and
// cleanup) while others read it: every access loads or stores it atomically,
// and a reader keeps what it loaded alive for as long as it holds the copy.
template <typename T>
class kova_shared_slot {
public:
    kova_shared_slot() = default;
    kova_shared_slot(const kova_shared_slot&) = delete;
    kova_shared_slot& operator=(const kova_shared_slot&) = delete;

    std::shared_ptr<T> load() const { return std::atomic_load(&m_pointer); }
    void store(std::shared_ptr<T> pointer) { std::atomic_store(&m_pointer, std::move(pointer)); }
    void reset() { store(nullptr); }

    // Read as the pointer it holds: each use is one atomic load.
    operator std::shared_ptr<T>() const { return load(); }
    kova_shared_slot& operator=(std::shared_ptr<T> pointer) {
        store(std::move(pointer));
        return *this;
    }
    explicit operator bool() const { return load() != nullptr; }
    // The loaded copy lives until the end of the full expression.
    std::shared_ptr<T> operator->() const { return load(); }

private:
    std::shared_ptr<T> m_pointer;
};

// The library's process-wide record of its managers and configuration.
struct GLOBAL_CONTEXT {
    kova_shared_slot<__AGENT_MANAGER> m_agent_manager;
    kova_shared_slot<__CONNECTION_MANAGER> m_connection_manager;
    kova_shared_slot<boost::asio::ip::tcp::acceptor> m_agent_acceptor;
    kova_shared_slot<__PROC_MANAGER> m_proc_manager;
    std::string m_config_path;
    boost::property_tree::ptree m_config_tree;
    // Guards the configuration tree and every save of it.
    std::mutex m_config_lock;
};

extern GLOBAL_CONTEXT g_context;
