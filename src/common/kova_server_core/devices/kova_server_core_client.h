// Device clients: the registry and connection states, the connect threads
// and their error recovery, the control-port session with its request
// handlers, and the data port with keep-alive and notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "server_header.h"

using kova_client_ptr = std::shared_ptr<__KOVA_CLIENT_CONTEXT>;

// ---- registry (each takes the registry lock for its whole duration)

// A new context on the connection manager's event loop (not yet listed); null without a manager.
kova_client_ptr kova_server_core_client_context_create();
void kova_server_core_client_add(const kova_client_ptr& client);
kova_client_ptr kova_server_core_client_list_pop_front_client();
// The listed clients as they are now (none without a manager).
std::vector<kova_client_ptr> kova_server_core_client_snapshot();
kova_client_ptr kova_server_core_client_get_matching_client_context(int16_t state);
kova_client_ptr kova_server_core_client_get_matching_client_context(const char16_t* client_uuid);
kova_client_ptr kova_server_core_client_get_connected_client_context();
int kova_server_core_client_get_number_of_connected_client();
// True when another listed client holds the one device connection: state 4,
// or state 3 with its connect-port accepted.
bool kova_server_core_client_other_client_is_connected(const kova_client_ptr& client);
// True when the client itself holds the one device connection (as above).
bool kova_server_core_client_holds_connection(const kova_client_ptr& client);
// True when another listed client is in state 3 or 4, whether or not its
// connect-port was accepted yet: the stricter test that guards the pairing key.
bool kova_server_core_client_other_client_in_session(const kova_client_ptr& client);
// Accepts the client's connect-port unless another client holds the
// connection, in one step, so that of two devices asking at once one wins.
bool kova_server_core_client_accept_connect_port(const kova_client_ptr& client);
// Takes the acceptance back (its response could not be sent).
void kova_server_core_client_withdraw_connect_port(const kova_client_ptr& client);
// Cleans up and removes every client; returns them for the last step of the
// manager's cleanup.
std::vector<kova_client_ptr> kova_server_core_client_list_cleanup();
// Ends whatever thread still works for a removed client: an error handler
// that ran during the cleanup may have started a connect thread after it.
void kova_server_core_client_stop_threads(const kova_client_ptr& client);

// ---- connection threads and teardown

// The connect workers of one transport; each runs on its own connect thread
// and, once connected, starts the port's reader.
struct kova_client_transport_workers {
    std::function<void(const kova_client_ptr&)> connect_control;
    std::function<void(const kova_client_ptr&)> connect_data;
};
// Installs the workers of the transport with this client type bit
// (KOVA_CLIENT_TYPE_USBMUX or KOVA_CLIENT_TYPE_ADB).
void kova_server_core_client_set_transport_workers(uint16_t client_type, kova_client_transport_workers workers);

// Starts the client's control connection (state 2) from any state but 0.
// A connect thread still running is stopped first; one start at a time.
void kova_server_core_client_create_connect_control_port_thread(const kova_client_ptr& client, int16_t target_type);
// The same, only while the client is in one of `from_states`, checked as it
// starts; false when nothing was started.
bool kova_server_core_client_create_connect_control_port_thread(const kova_client_ptr& client, int16_t target_type,
                                                                std::initializer_list<int16_t> from_states);
void kova_server_core_client_create_connect_control_port_thread_for_usb(const kova_client_ptr& client);
void kova_server_core_client_create_connect_data_port_thread(const kova_client_ptr& client, int16_t target_type);
void kova_server_core_client_create_connect_data_port_thread_for_usb(const kova_client_ptr& client);
void kova_server_core_client_context_join_connect_thread(__KOVA_CLIENT_TARGET& target);
void kova_server_core_client_context_disconnect(__KOVA_CLIENT_TARGET& target);
void kvoa_server_core_client_context_cleanup(const kova_client_ptr& client, int16_t target_type);
// The agent application started: connect every client that waits in state 1 or 5.
void kova_server_core_client_process_connect_client();
void kova_server_core_client_control_socket_read_error_handler(const kova_client_ptr& client, int16_t target_type);
// Called by the control error handler once a broken connection is cleaned
// up, just before it reconnects (tests land other starts in that moment).
void kova_server_core_client_set_reconnect_observer(std::function<void(const kova_client_ptr&)> observer);

// ---- control port

void kova_server_core_client_control_socket_async_read_protocol_header(const kova_client_ptr& client,
                                                                       int16_t target_type);
// What the control reader does with each header, message and the error that
// ends it (on the connection manager's event thread).
kova_message_reader_handlers kova_server_core_client_control_reader_handlers(const kova_client_ptr& client,
                                                                          int16_t target_type);
// The display list as this client should see it (selected marks its display).
void kova_server_core_connection_manager_update_display_list(const kova_client_ptr& client, __KOVA_DISPLAY_LIST* list,
                                                             bool flag);
void kova_server_core_connection_manager_update_display_list_slatework(const kova_client_ptr& client,
                                                                       __KOVA_DISPLAY_LIST* list);
void kova_server_core_connection_manager_update_display_list_newtandri(const kova_client_ptr& client,
                                                                       __KOVA_DISPLAY_LIST* list, bool flag);
// Makes the named display the client's current one and stores it.
void kova_server_core_connection_manager_change_display(const kova_client_ptr& client, const std::u16string& display_name);
void kova_server_core_client_update_client_info(const kova_client_ptr& client, const __KOVA_CLIENT_INFO* info);
// Switches the client's (virtual) display to width x height unless it already has that size.
void kova_server_core_client_try_change_display_settings(const std::shared_ptr<__PROC_MANAGER>& proc_manager,
                                                         const kova_client_ptr& client,
                                                         const __KOVA_DISPLAY_INFO& record, int width, int height);

// ---- data port, keep-alive and notifications

void kova_server_core_client_data_socket_async_read_protocol_header(const kova_client_ptr& client,
                                                                    int16_t target_type);
// The data reader's handlers (on the connection manager's event thread).
kova_message_reader_handlers kova_server_core_client_data_reader_handlers(const kova_client_ptr& client,
                                                                       int16_t target_type);
void kova_server_core_client_process_notification_message(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                          const kova_client_ptr& client, int16_t target_type);
void kova_server_core_connection_manager_start_keep_alive_thread(const kova_client_ptr& client);
void kova_server_core_connection_manager_stop_keep_alive_thread(const kova_client_ptr& client);
void kova_server_core_connection_manager_send_keep_alive_packet_notification(const kova_client_ptr& client);
void kova_server_core_client_send_display_changed_notification(const kova_client_ptr& client, bool flag);
void kova_server_core_client_send_server_env_info_notification(const kova_client_ptr& client);
void kova_server_core_client_send_analytics_notification(const kova_client_ptr& client, uint16_t action,
                                                         const void* data, uint32_t length);
void kova_server_core_client_send_framerate_analystics_notification(const kova_client_ptr& client, uint16_t frame_rate);
void kova_server_core_client_send_displayscaling_analystics_notification(const kova_client_ptr& client,
                                                                         uint16_t display_scaling);
