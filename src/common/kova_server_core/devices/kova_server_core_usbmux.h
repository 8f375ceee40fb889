// The USB multiplexer client: the listen connection that reports iOS devices
// coming and going, and the tunnels to a device app's ports. The packets
// themselves are kova_usbmux_packet.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/any.hpp>
#include <boost/system/error_code.hpp>

#include "kova_usbmux_packet.h"

struct __CONNECTION_MANAGER;
struct __KOVA_CLIENT_CONTEXT;
struct __KOVA_CLIENT_USB_INFO;
class KOVA_SOCKET;

enum __KOVA_AMDS_STATE : uint16_t {
    KOVA_AMDS_STATE_NONE = 0,     // no connection manager
    KOVA_AMDS_STATE_ONLINE = 1,   // the listen connection is up
    KOVA_AMDS_STATE_OFFLINE = 2,  // anything else
};

constexpr uint16_t KOVA_USBMUX_CONTROL_PORT = 51112;
// An exchange with the daemon that got no answer by its deadline.
constexpr int KOVA_USBMUX_EXCHANGE_TIMED_OUT = -2;

// A decoded property-list dictionary (Plist::dictionary_type).
using kova_usbmux_dictionary = std::map<std::string, boost::any>;

// ---- packet layer (blocking, on a device socket; each call ends within 5 s,
// and a request with its answer within 5 s in all; in a boost thread every
// wait is an interruption point)

// kova_server_core_muxd_connect, which opens a socket to the daemon, is in kova_server_core_socket.h.
// Writes one packet (16-byte header, then the payload if any); 0 or -1.
int kova_server_core_muxd_send_packet(KOVA_SOCKET& socket, uint32_t message_type, uint32_t tag, const void* payload,
                                      uint32_t payload_length);
// Reads one packet; a property-list Result comes back normalised as a type-1
// packet of length 20 whose payload is the 4-byte number. 0 or -1; on success
// `payload` holds the payload (none when the packet had none).
int kova_server_core_muxd_receive_packet(KOVA_SOCKET& socket, __USBMUX_HEADER* header, uint32_t* total_length,
                                         std::unique_ptr<uint8_t[]>* payload);
// Waits until the cleanups of detached clients still under way have ended (at most 3 s).
void kova_server_core_muxd_wait_client_cleanups(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
// Listen on the manager's listen socket: 0, or -1 (refused or failed).
int kova_server_core_muxd_send_listen_cmd(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
// Connect to the client's device at `port` through `socket`: 0, the daemon's
// non-zero result number, KOVA_USBMUX_EXCHANGE_TIMED_OUT when the daemon did
// not answer in time, or -1 when the exchange failed otherwise.
int kova_server_core_muxd_send_connect_cmd(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, KOVA_SOCKET& socket,
                                           uint16_t port);
// The text of a result number, built for each call.
std::string kova_server_core_client_get_usbmux_error_message(int result);

// ---- listen connection

// Installs the multiplexer's connect workers for clients of KOVA_CLIENT_TYPE_USBMUX.
void kova_server_core_usbmux_register_transport();
// Starts the thread that connects the listen connection, unless the agent is
// OFFLINE, the manager is stopped or listening, or another such thread runs.
void kova_server_core_muxd_start_amds_connect_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
// Ends the listen thread and closes the listen connection; for the manager's
// cleanup, after m_state became KOVA_CONNMGR_STATE_STOPPED.
void kova_server_core_muxd_stop_amds_connect_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
// The listen thread's body.
void kova_server_core_muxd_amds_connect_thread(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
__KOVA_AMDS_STATE kova_server_core_client_get_amds_state(const std::shared_ptr<__CONNECTION_MANAGER>& manager);

// The asynchronous reader of the listen connection (on the manager's event
// thread), kova_read_usbmux_packets on m_amds_socket: it reads until the
// connection fails, which then goes to the loss procedure.
void kova_server_core_muxd_read_message(const std::shared_ptr<__CONNECTION_MANAGER>& manager);
// A failed read of the listen connection: logged, then the loss procedure.
void kova_server_core_muxd_on_read_error(const std::shared_ptr<__CONNECTION_MANAGER>& manager,
                                         const boost::system::error_code& error, kova_usbmux_read_stage stage);
// Dispatches one whole packet of `size` payload bytes.
void kova_server_core_muxd_on_read_message(const __USBMUX_HEADER& header, const uint8_t* payload, size_t size);
// Decodes one received property list and runs the handler of its MessageType.
void kova_server_core_muxd_msg_plist_handler(const __USBMUX_HEADER& header, const uint8_t* payload, size_t size);
void kova_server_core_device_attached_handler(const kova_usbmux_dictionary& message);
void kova_server_core_device_detached_handler(const kova_usbmux_dictionary& message);

// ---- registry helpers of this transport (each takes the registry lock)

// True when a listed client has the device id of the message's Properties.
bool kova_server_core_client_same_device_exists(const kova_usbmux_dictionary& message);
// Fills `usb_info` from an Attached message's Properties; 0 or -1.
int kova_server_core_client_usb_info_init(__KOVA_CLIENT_USB_INFO* usb_info, const kova_usbmux_dictionary* properties);
// Unlinks and returns the first client with this device id (serial), or null.
std::shared_ptr<__KOVA_CLIENT_CONTEXT> kova_server_core_client_remove_by_usbmux_device_id(uint32_t device_id);
std::shared_ptr<__KOVA_CLIENT_CONTEXT> kova_server_core_client_remove_by_device_serial(const std::string& serial);
// Cleans up and removes every client the multiplexer reported. Android
// clients stay: adb reaches them whether or not the multiplexer runs.
void kova_server_core_client_list_cleanup_all_usb_clients();

// ---- per-device tunnels (connect-thread bodies)

// Retries every 3 s while the daemon answers; starts the control reader once connected.
void kova_server_core_client_try_connect_control_port_thread_by_usbmux(
    const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, int16_t target_type);
// One attempt at the announced data port; starts the data reader once connected.
void kova_server_core_client_try_connect_data_port_thread_by_usbmux(
    const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, int16_t target_type);
