// The control-port session: the reader and every request handler.
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kova_logger.h"
#include "kova_server_core_agent_notify.h"
#include "kova_server_core_client.h"
#include "kova_server_core_client_send.h"
#include "kova_server_core_conf_manager.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_display_manager.h"
#include "kova_server_core_hid_manager.h"
#include "kova_server_core_proc_manager.h"
#include "kova_server_core_capture.h"
#include "kova_server_core_proc_manager_video.h"

namespace {

// Converts UTF-16 text to narrow text with CVDebugTraceW2A; every use in this code feeds a log
// line, so its result never reaches a device.
std::string narrow(const std::u16string& text) { return CVDebugTraceW2A(text.c_str()); }

// Reads a display record's name from its fixed UTF-16 field, bounded by KOVA_DISPLAY_NAME_UNITS.
// Displays are matched by this text throughout the handlers, never by index.
std::u16string display_name_of(const __KOVA_DISPLAY_INFO& info) {
    return kova_read_text16(info.display_name, KOVA_DISPLAY_NAME_UNITS);
}

// Reads the client's remembered display name from the same kind of fixed field; change_display
// writes it and the slatework list selection compares against it.
std::u16string client_display_name(const kova_client_ptr& client) {
    return kova_read_text16(client->m_display_name, KOVA_DISPLAY_NAME_UNITS);
}

// Copies the proc manager's display list under its lock, so callers loop over a snapshot the
// helper cannot change mid-loop. The pointer is dereferenced without a check, so callers must pass
// a non-null manager.
__KOVA_DISPLAY_LIST stored_display_list(const std::shared_ptr<__PROC_MANAGER>& proc_manager) {
    std::lock_guard<std::mutex> lock(proc_manager->m_display_list_lock);
    return proc_manager->m_display_list;
}

// Clamps the list's reported count to the array's capacity, so a count larger than
// KOVA_DISPLAY_LIST_MAX yields only the array's length and loops never index past display_info.
size_t valid_count(const __KOVA_DISPLAY_LIST& list) {
    return std::min<size_t>(list.display_info_count, KOVA_DISPLAY_LIST_MAX);
}

// Holds the proc manager's reconfig mutex until the returned lock is destroyed. Without a manager
// it returns an empty unique_lock that owns nothing, so callers need no separate null branch.
// Start and stop display each hold it for their whole handler, so those two never interleave.
std::unique_lock<std::mutex> reconfig_lock(const std::shared_ptr<__PROC_MANAGER>& proc_manager) {
    return proc_manager ? std::unique_lock<std::mutex>(proc_manager->m_proc_context.m_reconfig_lock)
                        : std::unique_lock<std::mutex>();
}

// A pairing key nobody can guess; 0 means "no key" and is never handed out.
uint32_t new_network_key() {
    // Starting at 0 makes the loop draw at least once.
    uint32_t key = 0;
    // A drawn 0 is rejected and drawn again, because the key exchange treats a stored 0 as "no
    // key" and would replace it on the next exchange.
    while (key == 0) {
        // getrandom with flags 0 waits until the kernel pool is ready. On a short read or an error
        // (-1), std::random_device supplies the value instead.
        if (getrandom(&key, sizeof(key), 0) != sizeof(key)) key = std::random_device{}();
    }
    return key;
}

// The start-display error reply: sized for the bare response record, with no codec config after
// it, and carrying the failing status.
kova_message empty_start_display_response(uint32_t status) {
    return kova_response_message(KOVA_MESSAGE_ID_START_DISPLAY, status, sizeof(__KOVA_START_DISPLAY_RESPONSE));
}

}  // namespace

// ---- display list for one client

void kova_server_core_connection_manager_update_display_list_slatework(const kova_client_ptr& client,
                                                                       __KOVA_DISPLAY_LIST* list) {
    *list = stored_display_list(g_context.m_proc_manager);
    // Clamped once here, since this loop and the fallback loop below use the same bound.
    size_t count = valid_count(*list);
    // The name the client last chose; when the client never chose one, no display name can equal
    // it, and the primary fallback below decides.
    std::u16string wanted = client_display_name(client);
    bool matched = false;
    // Every record's selected flag is rewritten, so stale flags copied from the stored list never
    // survive. Records sharing the wanted name are all marked.
    for (size_t i = 0; i < count; ++i) {
        __KOVA_DISPLAY_INFO& info = list->display_info[i];
        info.selected = display_name_of(info) == wanted ? 1 : 0;
        matched = matched || info.selected;
    }
    // A match ends it; the primary fallback applies only when the remembered display is gone.
    if (matched) return;
    // Example: the wanted display "B" is absent and the list holds A (primary) and C, so A is
    // marked. When no record is primary, nothing is selected. The client's remembered name is not
    // changed here.
    for (size_t i = 0; i < count; ++i) {
        __KOVA_DISPLAY_INFO& info = list->display_info[i];
        if (!info.primary) continue;
        info.selected = 1;
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "%s not found; set primary %s as selected",
                 narrow(wanted).c_str(), narrow(display_name_of(info)).c_str());
        // Only the first primary record is marked.
        return;
    }
}

// Tandri lists: with flag set, selection follows the slatework rule (by remembered name);
// otherwise every record whose virtual_display is exactly 1 is marked. answer_display_list passes
// false, so a Tandri device sees its virtual display selected.
void kova_server_core_connection_manager_update_display_list_newtandri(const kova_client_ptr& client,
                                                                       __KOVA_DISPLAY_LIST* list, bool flag) {
    if (flag) {
        kova_server_core_connection_manager_update_display_list_slatework(client, list);
        return;
    }
    *list = stored_display_list(g_context.m_proc_manager);
    bool found = false;
    // valid_count is re-evaluated on each pass; it gives the same bound every time because the
    // list is a local copy.
    for (size_t i = 0; i < valid_count(*list); ++i) {
        __KOVA_DISPLAY_INFO& info = list->display_info[i];
        // Every qualifying record is marked, so more than one virtual display can show as
        // selected.
        info.selected = info.virtual_display == 1 ? 1 : 0;
        found = found || info.selected;
    }
    // Only logged; the list goes back with nothing selected.
    if (!found) KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "virtual_display not found, non selected");
}

// Fills `list` with the display list as this client should see it, choosing the rule by the
// client's app type.
void kova_server_core_connection_manager_update_display_list(const kova_client_ptr& client, __KOVA_DISPLAY_LIST* list,
                                                             bool flag) {
    *list = {};
    if (!g_context.m_proc_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connection manager is not vaild");
        return;
    }
    // The app type comes from a key exchange (written before any check) or from set-client-info.
    switch (client->m_client_info.client_app_type) {
        case KOVA_CLIENT_APP_TYPE_SLATEWORK:
            kova_server_core_connection_manager_update_display_list_slatework(client, list);
            break;
        case KOVA_CLIENT_APP_TYPE_TANDRI:
            kova_server_core_connection_manager_update_display_list_newtandri(client, list, flag);
            break;
        default:
            break;  // no set-client-info yet: all zero
    }
}

// The name is written before the config manager is called, so that the config call sees the new
// name. The write is bounded by the field size, so a longer name is cut to KOVA_DISPLAY_NAME_UNITS
// units.
void kova_server_core_connection_manager_change_display(const kova_client_ptr& client, const std::u16string& display_name) {
    kova_write_text16(client->m_display_name, KOVA_DISPLAY_NAME_UNITS, display_name);
    kova_server_core_config_manager_set_client_info(client);
}

// Copies the device's info onto the client, then lets the config manager restore what it holds for
// this client. Only when that finds nothing does it pick defaults and store them.
void kova_server_core_client_update_client_info(const kova_client_ptr& client, const __KOVA_CLIENT_INFO* info) {
    if (!g_context.m_connection_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connection manager is not vaild.");
        return;
    }
    // The uuid and name are read with fixed bounds of 128 and 256 units, so unterminated fields
    // cannot be read past.
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL,
             "client_app_type: %d, client_uuid: %s, client_name: %s, client_name_length: %d", info->client_app_type,
             narrow(kova_read_text16(info->client_uuid, 128)).c_str(),
             narrow(kova_read_text16(info->client_name, 256)).c_str(),
             static_cast<int>(info->client_name_length));
    client->m_client_info = *info;
    // A true return ends it here, leaving whatever get_client_info loaded, such as the remembered
    // display, in place.
    if (kova_server_core_config_manager_get_client_info(client)) return;
    // Default for a new slatework client: its display becomes the first primary display in the
    // stored list, and that choice is persisted by change_display.
    if (info->client_app_type == KOVA_CLIENT_APP_TYPE_SLATEWORK && g_context.m_proc_manager) {
        __KOVA_DISPLAY_LIST list = stored_display_list(g_context.m_proc_manager);
        for (size_t i = 0; i < valid_count(list); ++i) {
            if (list.display_info[i].primary != 1) continue;
            kova_server_core_connection_manager_change_display(client, display_name_of(list.display_info[i]));
            break;
        }
    }
    // A new client starts with display_scaling 0 before its record is first stored.
    client->display_scaling = 0;
    // Persists the defaults, so the next update for this client takes the early return above.
    kova_server_core_config_manager_set_client_info(client);
}

// ---- request handlers

static void kova_server_core_client_process_connect_port_message(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                                 const kova_client_ptr& client) {
    // A body too short for a connect-port record is dropped without any reply.
    if (!kova_body_fits(header, sizeof(__KOVA_CONNECT_PORT))) return;
    uint32_t status = KOVA_ERROR_NONE;
    // A cheap first check, so a busy server refuses before comparing versions; the step that
    // actually decides is accept_connect_port below.
    if (kova_server_core_client_other_client_is_connected(client)) {
        status = KOVA_ERROR_OTHER_CLIENT_CONNECTED;
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL,
                 "other client is connected, return KOVA_ERROR_OTHER_CLIENT_CONNECTED");
    } else if (header.message_ver < KOVA_MESSAGE_VERSION) {
        status = KOVA_ERROR_MESSAGE_VER_MOBILE_LOW;
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "KOVA_ERROR_MESSAGE_VER_MOBILE_LOW");
    } else if (header.message_ver > KOVA_MESSAGE_VERSION) {
        status = KOVA_ERROR_MESSAGE_VER_MOBILE_HIGH;
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "KOVA_ERROR_MESSAGE_VER_MOBILE_HIGH");
    } else if (!kova_server_core_client_accept_connect_port(client)) {
        status = KOVA_ERROR_OTHER_CLIENT_CONNECTED;  // another device was accepted since the check above
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL,
                 "other client is connected, return KOVA_ERROR_OTHER_CLIENT_CONNECTED");
    }
    // The reply has no body; the status alone tells the device whether it holds the connection.
    kova_message response = kova_response_message(KOVA_MESSAGE_ID_CONNECT_PORT, status, 0);
    bool sent = KOVA_SEND_CONTROL(client, response, "connect port response message send failed. error_cocde : %d ");
    // When the acceptance could not be announced it is taken back, so this client does not block
    // every other device while its own side never learned it won.
    if (status == KOVA_ERROR_NONE && !sent) kova_server_core_client_withdraw_connect_port(client);
    // Any refusal, or any failed send, stops here: no data port is stored and no data connection
    // starts.
    if (status != KOVA_ERROR_NONE || !sent) return;

    // The client's stored data-port record, logged before and after it is overwritten.
    __KOVA_CONNECT_PORT& port = client->m_target.m_client_socket.m_data_port_info;
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL,
             "prev data port info, Address : 0x%08x, connect_type : %d, port : %d", port.address, port.connect_type,
             port.port);
    // The request body is the device's data-port address, copied only once the acceptance reached
    // the device.
    std::memcpy(&port, body, sizeof(port));
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL,
             "updated data port info, Address : 0x%08x, connect_type : %d, port : %d", port.address, port.connect_type,
             port.port);
    // The data connection is always started with the USB target type.
    kova_server_core_client_create_connect_data_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
}

// Only slatework client info is accepted; any other app type gets no reply at all.
static void kova_server_core_client_process_set_client_info_message(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                                    const kova_client_ptr& client) {
    if (!kova_body_fits(header, sizeof(__KOVA_CLIENT_INFO))) return;
    __KOVA_CLIENT_INFO info;
    std::memcpy(&info, body, sizeof(info));
    if (info.client_app_type != KOVA_CLIENT_APP_TYPE_SLATEWORK) return;
    kova_server_core_client_update_client_info(client, &info);
    kova_message response = kova_response_message(KOVA_MESSAGE_ID_SET_CLIENT_INFO, KOVA_ERROR_NONE, 0);
    KOVA_SEND_CONTROL(client, response, "set client info response message send failed. error_cocde : %d ");
}

// The device's stylus record is stored raw; the log bounds each name with strnlen, so unterminated
// names are never read past their fields.
static void kova_server_core_client_process_set_stylus_info_message(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                                    const kova_client_ptr& client) {
    if (!kova_body_fits(header, sizeof(__KOVA_STYLUS_INFO))) return;
    std::memcpy(&client->m_stylus_info, body, sizeof(client->m_stylus_info));
    const __KOVA_STYLUS_INFO& stylus = client->m_stylus_info;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL,
             "name %.*s (%d)/ manufacture_name %.*s (%d)/ max pressure %f / attribute : %02x",
             static_cast<int>(strnlen(stylus.name, sizeof(stylus.name))), stylus.name,
             static_cast<int>(stylus.name_length),
             static_cast<int>(strnlen(stylus.manufacture_name, sizeof(stylus.manufacture_name))),
             stylus.manufacture_name, static_cast<int>(stylus.manufacture_name_length), stylus.max_pressure,
             stylus.attribute);
    kova_message response = kova_response_message(KOVA_MESSAGE_ID_SET_STYLUS_INFO, KOVA_ERROR_NONE, 0);
    KOVA_SEND_CONTROL(client, response, "set stylus info response message send failed. error_cocde : %d ");
}

// Answers a boundary query with the filler's result as status and the record as body.
template <typename Record>
static void respond_with_boundary(const kova_client_ptr& client, uint16_t id, int32_t (*filler)(Record*)) {
    // Zeroed, so any field the filler leaves untouched goes out as 0.
    Record info = {};
    int32_t result = filler(&info);
    // The filler's int32 result becomes the 16-bit status; for example, -1 is sent as 65535.
    kova_message response = kova_response_message(id, static_cast<uint16_t>(result), sizeof(info));
    std::memcpy(response.body(), &info, sizeof(info));
    KOVA_SEND_CONTROL(client, response, "boundary info response send failed. error_code: %d ");
}

static void kova_server_core_client_process_get_stylus_boundary_info_message(const kova_client_ptr& client) {
    respond_with_boundary(client, KOVA_MESSAGE_ID_GET_STYLUS_BOUNDARY_INFO,
                          kova_server_core_hid_manager_cvvhidbuslib_get_stylus_boundary);
}

static void kova_server_core_client_process_get_touch_boundary_info_message(const kova_client_ptr& client) {
    respond_with_boundary(client, KOVA_MESSAGE_ID_GET_TOUCH_BOUNDARY_INFO,
                          kova_server_core_hid_manager_cvvhidbuslib_get_touch_boundary);
}

// Sends the client's display list with flag false: a slatework device sees its remembered or
// primary display selected, a Tandri device its virtual display.
static void answer_display_list(const kova_client_ptr& client) {
    __KOVA_DISPLAY_LIST list;
    kova_server_core_connection_manager_update_display_list(client, &list, false);
    kova_message response = kova_response_message(KOVA_MESSAGE_ID_GET_DISPLAY_LIST, KOVA_ERROR_NONE, sizeof(list));
    std::memcpy(response.body(), &list, sizeof(list));
    KOVA_SEND_CONTROL(client, response, "resp_get_display_list send failed. error_code: %d ");
}

namespace {

// A get-display-list that waits for the starting helper's first list: it is
// answered on the event loop when the list is stored or when the bounded wait
// is over, whichever comes first; then the device's next request is read.
class held_display_list_answer : public std::enable_shared_from_this<held_display_list_answer> {
public:
    // The timer runs on the same io_context as the socket, so both completion paths (list stored,
    // wait expired) run on the event thread.
    held_display_list_answer(boost::asio::io_context& io, kova_client_ptr client, std::function<void()> resume)
        : m_io(io), m_timer(io), m_client(std::move(client)), m_resume(std::move(resume)) {}

    // True when it waits; false when the list was there already (nothing started).
    bool wait(const std::shared_ptr<__PROC_MANAGER>& proc_manager) {
        // A weak pointer, so the list callback does not keep this object alive; the timer
        // handler's strong pointer does that until the wait ends.
        std::weak_ptr<held_display_list_answer> weak = weak_from_this();
        boost::asio::io_context& io = m_io;
        // Posts to the event loop rather than finishing directly, because the proc manager may run
        // the callback on another thread while finish touches the socket and the reader.
        m_on_list = std::make_shared<std::function<void()>>([weak, &io] {
            boost::asio::post(io, [weak] {
                if (auto self = weak.lock()) self->finish();
            });
        });
        // When the first list is already stored, nothing is registered or started, and the caller
        // answers at once.
        if (kova_server_core_proc_manager_first_display_list_or_notify(proc_manager, m_on_list)) return false;
        // Bounds the wait, so a helper that never reports still lets the device get an answer and
        // the reader go on.
        m_timer.expires_after(KOVA_FIRST_DISPLAY_LIST_WAIT);
        // The handler runs both on expiry and on cancel, and it ignores the error code; the done
        // flag turns the second arrival into a no-op.
        m_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->finish(); });
        return true;
    }

private:
    // On the event thread, once.
    void finish() {
        // Whichever of list-stored or timer comes first answers; the other returns here.
        if (m_done) return;
        m_done = true;
        // Ends the wait early once the list arrived; the cancelled handler then runs and returns
        // at the check above.
        m_timer.cancel();
        // Answers with whatever list is stored now, which after an expired wait may still be
        // empty.
        answer_display_list(m_client);
        // Moved out before the call, so the member is empty by the time resume starts the next
        // read and it cannot be called a second time.
        std::function<void()> resume = std::move(m_resume);
        resume();
    }

    boost::asio::io_context& m_io;
    // Keeps this object alive through its handler's captured pointer while the wait runs.
    boost::asio::steady_timer m_timer;
    // Holds the client, so the answer can still be sent when the wait ends.
    kova_client_ptr m_client;
    // Continues the control reader; it must run exactly once or no further request is read.
    std::function<void()> m_resume;
    std::shared_ptr<std::function<void()>> m_on_list;  // the proc manager holds it weakly
    // Set by the first finish; only ever touched on the event thread.
    bool m_done = false;
};

}  // namespace

// On a cold start the device may ask before the helper has reported: it is
// answered with the helper's first list rather than with none, without
// holding the event thread, which serves every other device meanwhile.
static void kova_server_core_client_process_get_display_list_message(const kova_client_ptr& client,
                                                                     std::function<void()> resume) {
    // Without a connection manager the request goes unanswered, but the reader still continues.
    if (!g_context.m_connection_manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "connection manager is not vaild.");
        return resume();
    }
    std::shared_ptr<__PROC_MANAGER> proc_manager = g_context.m_proc_manager;
    // The socket is only borrowed for its io_context; the held answer keeps the client itself
    // alive.
    KOVA_SOCKET* socket = client->m_target.m_client_socket.m_control_socket.get();
    // With no proc manager or no socket there is nothing to wait on, so the handler answers at
    // once below.
    if (proc_manager && socket) {
        // After this scope ends, the object stays alive only through the timer handler started
        // inside wait.
        auto held = std::make_shared<held_display_list_answer>(socket->io_context(), client, resume);
        // While waiting, resume is owned by the held answer; calling it here too would start a
        // second read.
        if (held->wait(proc_manager)) return;
    }
    // Reached when the list was already stored or no wait was possible.
    answer_display_list(client);
    resume();
}

// The record the client streams: the stored one when the helper's fresh
// record disagrees on the display's place in the desktop.
static void remember_display_info(const kova_client_ptr& client, const std::u16string& display_name,
                                  const __KOVA_DISPLAY_INFO& fetched) {
    // Without a proc manager the client keeps its previous display record.
    std::shared_ptr<__PROC_MANAGER> proc_manager = g_context.m_proc_manager;
    if (!proc_manager) return;
    __KOVA_DISPLAY_LIST list = stored_display_list(proc_manager);
    // Finds the stored record by name; when no stored record has that name, m_display_info is left
    // unchanged.
    for (size_t i = 0; i < valid_count(list); ++i) {
        const __KOVA_DISPLAY_INFO& stored = list.display_info[i];
        if (display_name_of(stored) != display_name) continue;
        // Example: stored px 0 and fetched px 1920 count as moved, so the stored record is kept.
        // Only the position is compared, not the size.
        bool moved = stored.px != fetched.px || stored.py != fetched.py;
        client->m_display_info = moved ? stored : fetched;
        return;
    }
}

static void kova_server_core_client_process_start_display_request(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                                  const kova_client_ptr& client) {
    // A body too short for a start-display request is dropped without a reply.
    if (!kova_body_fits(header, sizeof(__KOVA_START_DISPLAY_REQUEST))) return;
    __KOVA_START_DISPLAY_REQUEST request;
    std::memcpy(&request, body, sizeof(request));
    std::shared_ptr<__PROC_MANAGER> proc_manager = g_context.m_proc_manager;
    // Held until the handler returns, which covers the codec setup, the reply and the capture
    // start.
    std::unique_lock<std::mutex> lock = reconfig_lock(proc_manager);
    std::u16string wanted = kova_read_text16(request.display_name, KOVA_DISPLAY_NAME_UNITS);
    std::string name = narrow(wanted);
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "display_name: %s", name.c_str());

    __KOVA_DISPLAY_INFO fetched = {};
    uint16_t status = kova_server_core_proc_manager_get_display_info(proc_manager, wanted, &fetched);
    // On a lookup failure the helper's status goes back to the device and no display state
    // changes.
    if (status != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "kova_server_core_proc_manager_get_display_info, error_code: %d, display_name: %s", status, name.c_str());
        kova_message response = empty_start_display_response(status);
        KOVA_SEND_CONTROL(client, response, "resp_start_display send failed. error_cocde: %d ");
        return;
    }
    remember_display_info(client, wanted, fetched);
    // Both flags are cleared before the new capture starts, so it does not begin in a lost or
    // resume state.
    client->m_display_lost.store(false);
    client->m_resume_display.store(false);
    // Stores and persists the requested name as the client's current display.
    kova_server_core_connection_manager_change_display(client, wanted);
    // Reads the name back from the client's field, so the notification carries the same bounded
    // text that was stored.
    kova_server_core_proc_manager_send_set_display_mapping_notification(client_display_name(client));

    // A negative return means no codec; the reply then says KOVA_ERROR_CODEC_CONTEXT and carries
    // an empty config.
    int opened = kova_proc_manager_create_codec_context(client);
    std::vector<uint8_t> config;
    if (opened < 0)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "kova_proc_manager_create_codec_context, ret: %d", opened);
    else
        config = kova_proc_manager_codec_config(client);
    uint32_t result = opened < 0 ? KOVA_ERROR_CODEC_CONTEXT : KOVA_ERROR_NONE;
    // Body layout: a four-byte config length, then the config bytes. Example: 30 config bytes give
    // a length field of 30 followed by those 30 bytes.
    kova_message response = kova_response_message(KOVA_MESSAGE_ID_START_DISPLAY, result,
                                                  sizeof(__KOVA_START_DISPLAY_RESPONSE) + config.size());
    uint32_t config_length = static_cast<uint32_t>(config.size());
    std::memcpy(response.body(), &config_length, sizeof(config_length));
    // With an empty config, only the length 0 is written.
    if (!config.empty()) std::memcpy(response.body() + sizeof(config_length), config.data(), config.size());
    KOVA_SEND_CONTROL(client, response, "resp_start_display send failed. error_cocde: %d ");
    // Capture starts only with a codec, and only after the reply was handed to the send.
    if (result != KOVA_ERROR_NONE) return;
    kova_server_core_proc_manager_start_capture_thread(client);
    kova_server_core_agent_manager_send_display_changed_notification();
}

// Stops capture under the reconfig lock, so it never interleaves with a start-display, then
// replies.
static void kova_server_core_client_process_stop_display_request(const kova_client_ptr& client) {
    std::unique_lock<std::mutex> lock = reconfig_lock(g_context.m_proc_manager);
    kova_server_core_proc_manager_stop_capture_thread(client);
    kova_message response = kova_response_message(KOVA_MESSAGE_ID_STOP_DISPLAY, KOVA_ERROR_NONE, 0);
    KOVA_SEND_CONTROL(client, response, "resp_stop_display send failed. error_cocde: %d ");
}

// Replies with the proc manager's supported-encode-mode bits, or 0 when there is no proc manager.
static void kova_server_core_client_process_get_encode_mode_request(const kova_client_ptr& client) {
    std::shared_ptr<__PROC_MANAGER> proc_manager = g_context.m_proc_manager;
    uint32_t modes = proc_manager ? proc_manager->m_supported_encode_modes : 0;
    kova_message response = kova_response_message(KOVA_MESSAGE_ID_GET_ENCODE_MODE, KOVA_ERROR_NONE, sizeof(modes));
    std::memcpy(response.body(), &modes, sizeof(modes));
    KOVA_SEND_CONTROL(client, response, "resp_get_encode_mode send failed. error_cocde: %d ");
}

// Takes the first four body bytes as the encode mode, unchecked against the supported modes.
static void kova_server_core_client_process_set_encode_mode_request(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                                    const kova_client_ptr& client) {
    if (!kova_body_fits(header, sizeof(uint32_t))) return;
    std::memcpy(&client->m_encode_mode, body, sizeof(uint32_t));
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "encode_mode: %d", static_cast<int>(client->m_encode_mode));
    kova_message response = kova_response_message(KOVA_MESSAGE_ID_SET_ENCODE_MODE, KOVA_ERROR_NONE, 0);
    KOVA_SEND_CONTROL(client, response, "resp_set_encode_mode send failed. error_cocde: %d ");
}

// The display manager fills the body in place; its return value then replaces the placeholder
// status 0.
static void kova_server_core_client_process_get_virtual_display_request(const kova_client_ptr& client) {
    kova_message response =
        kova_response_message(KOVA_MESSAGE_ID_GET_VIRTUAL_DISPLAY, 0, sizeof(__KOVA_VIRTUAL_DISPLAY));
    response.resp_header()->message_status =
        static_cast<uint32_t>(kova_server_core_display_manager_get_virtual_display(response.body()));
    KOVA_SEND_CONTROL(client, response, "resp_get_virtual_display send failed. error_cocde: %d ");
}

// The size change goes through the helper synchronously; the new size is persisted only when the
// helper reports 0, so the stored resolution follows what the display actually has.
void kova_server_core_client_try_change_display_settings(const std::shared_ptr<__PROC_MANAGER>& proc_manager,
                                                         const kova_client_ptr& client,
                                                         const __KOVA_DISPLAY_INFO& record, int width, int height) {
    // Example: the record is 1920x1080 and 1920x1080 is wanted, so nothing is sent to the helper.
    if (record.width == width && record.height == height) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL,
                 "no need to change display settings. actual %dx%d / conf %dx%d", record.width, record.height, width,
                 height);
        return;
    }
    uint16_t result =
        kova_server_core_proc_manager_change_display_settings_sync(proc_manager, display_name_of(record), width, height);
    if (result == 0)
        kova_server_core_config_manager_set_virtual_display_resolution(client, width, height);
    else
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "failed to request change display settings (%dx%d). error_cocde: %d ", width, height, result);
}

// The resolution to give the client's virtual display: the one it used last,
// else the request's preferred one.
static bool virtual_display_resolution(const kova_client_ptr& client, const __KOVA_VIRTUAL_DISPLAY& request, int* width,
                                       int* height) {
    // A resolution remembered for this client wins over anything the device offers.
    if (kova_server_core_config_manager_get_virtual_display_resolution(client, width, height)) return true;
    // Otherwise the first entry marked preferred is used, scanning every slot of the request's
    // resolutions array.
    for (const __KOVA_VIRTUAL_DISPLAY_RESOLUTION& entry : request.resolutions) {
        if (entry.preferred != 1) continue;
        *width = static_cast<int>(entry.width);
        *height = static_cast<int>(entry.height);
        return true;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "virtual display resolution list has no preferred resolution");
    // Without either, the display keeps its size.
    return false;
}

// Runs on its own thread, so a slow display change never holds the event thread. The device's
// reply is sent from this thread once the change is done.
static void kova_server_core_client_set_virtual_display_thread(const kova_client_ptr& client,
                                                               std::vector<uint8_t> message) {
    // The request lies just past the header inside this thread's own copy of the message.
    const auto* request = reinterpret_cast<const __KOVA_VIRTUAL_DISPLAY*>(message.data() + KOVA_MESSAGE_HEADER_SIZE);
    int32_t result = kova_server_core_display_manager_set_virtual_display(request);
    std::shared_ptr<__PROC_MANAGER> proc_manager = g_context.m_proc_manager;
    // Display selection and resizing follow only a successful set.
    if (result == 0 && proc_manager) {
        __KOVA_DISPLAY_LIST list = stored_display_list(proc_manager);
        // Only the first virtual display in the stored list is acted on; the break below ends the
        // scan.
        for (size_t i = 0; i < valid_count(list); ++i) {
            const __KOVA_DISPLAY_INFO& record = list.display_info[i];
            if (!record.virtual_display) continue;
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "select virtual display: %s at first time",
                     narrow(display_name_of(record)).c_str());
            // A client with no remembered display (first unit 0) adopts the virtual display; a
            // remembered choice is kept.
            if (client->m_display_name[0] == 0) {
                KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "current_display_name empty");
                kova_server_core_connection_manager_change_display(client, display_name_of(record));
            }
            int width = 0, height = 0;
            // The resize applies only to a record with exactly one resolution whose
            // virtual_display is exactly 1, and only when a target size is known.
            if (record.resolution_count == 1 && record.virtual_display == 1 &&
                virtual_display_resolution(client, *request, &width, &height))
                kova_server_core_client_try_change_display_settings(proc_manager, client, record, width, height);
            break;
        }
    }
    // The set's result is the reply status even when the resize that followed it failed.
    kova_message response = kova_response_message(KOVA_MESSAGE_ID_SET_VIRTUAL_DISPLAY, static_cast<uint32_t>(result), 0);
    KOVA_SEND_CONTROL(client, response, "resp_set_virtual_display send failed. error_cocde: %d ");
}

static void kova_server_core_client_process_set_virtual_display_request(const __KOVA_MESSAGE_HEADER& header,
                                                                        uint8_t* body, const kova_client_ptr& client) {
    // A body too short for the request is dropped without a reply.
    if (!kova_body_fits(header, sizeof(__KOVA_VIRTUAL_DISPLAY))) return;
    // The thread works on its own copy: the receive buffer is reused at once.
    std::vector<uint8_t> message(KOVA_MESSAGE_HEADER_SIZE + sizeof(__KOVA_VIRTUAL_DISPLAY));
    std::memcpy(message.data(), &header, KOVA_MESSAGE_HEADER_SIZE);
    std::memcpy(message.data() + KOVA_MESSAGE_HEADER_SIZE, body, sizeof(__KOVA_VIRTUAL_DISPLAY));
    // Detached; the lambda's copy of the client pointer keeps the client alive until the thread
    // ends. The handler returns at once, so the reader goes on before the reply is sent.
    boost::thread([client, message = std::move(message)]() mutable {
        kova_server_core_client_set_virtual_display_thread(client, std::move(message));
    }).detach();
}

static void kova_server_core_client_process_key_exchange_usb(const __KOVA_MESSAGE_HEADER& header,
                                                             const __KOVA_KEY_EXCHANGE& request,
                                                             const kova_client_ptr& client) {
    // Only slatework exchanges are answered; any other app type gets no reply.
    if (request.client_app_type != KOVA_CLIENT_APP_TYPE_SLATEWORK) return;
    uint32_t status = KOVA_ERROR_NONE;
    // The device must match the protocol version exactly, as in connect-port.
    if (header.message_ver < KOVA_MESSAGE_VERSION) {
        status = KOVA_ERROR_MESSAGE_VER_MOBILE_LOW;
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "KOVA_ERROR_MESSAGE_VER_MOBILE_LOW - remote: %d, local: %d",
                 header.message_ver, KOVA_MESSAGE_VERSION);
    } else if (header.message_ver > KOVA_MESSAGE_VERSION) {
        status = KOVA_ERROR_MESSAGE_VER_MOBILE_HIGH;
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "KOVA_ERROR_MESSAGE_VER_MOBILE_HIGH - remote: %d, local: %d", header.message_ver, KOVA_MESSAGE_VERSION);
    } else if (!kova_server_core_client_holds_connection(client) &&
               kova_server_core_client_other_client_in_session(client)) {
        // The stored key is replaced here: only the device that holds the
        // connection, or one alone, may do so. A device in state 3 that has
        // not yet sent its connect-port keeps the key from a second device.
        status = KOVA_ERROR_OTHER_CLIENT_CONNECTED;
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "other client is connected, returns KOVA_ERROR_OTHER_CLIENT_CONNECTED");
    } else {
        // Loads the persisted slatework key into the client before comparing.
        client->m_network_key = kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK);
        // Key values stay out of the log: they pair a device with this server.
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "key exchange on usb context - client_id: %d, key checked",
                 client->m_client_id);
        // Example: the device sends 5 and 7 is stored, so a new key is drawn and persisted, and
        // the reply says KOVA_ERROR_KEY_GENERATED so the device stores the new one.
        if (request.key != client->m_network_key || client->m_network_key == 0) {
            client->m_network_key = new_network_key();
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "generated new key - client_id: %d",
                     client->m_client_id);
            kova_server_core_config_manager_set_key(KOVA_CLIENT_APP_TYPE_SLATEWORK, client->m_network_key);
            status = KOVA_ERROR_KEY_GENERATED;
        }
    }
    // The reply always carries the client's current key field; on an error status that is whatever
    // it held before this exchange.
    kova_message response = kova_response_message(KOVA_MESSAGE_ID_KEY_EXCHANGE, status, sizeof(__KOVA_KEY_EXCHANGE));
    __KOVA_KEY_EXCHANGE answer = {client->m_network_key, 0};
    std::memcpy(response.body(), &answer, sizeof(answer));
    KOVA_SEND_CONTROL(client, response, "get network key response message sent failed. error_code : %d");
}

// Unlike the other handlers, this one demands an exact body length rather than a minimum.
static void kova_server_core_client_process_key_exchange_request(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                                 const kova_client_ptr& client, int16_t target_type) {
    if (header.message_length != sizeof(__KOVA_KEY_EXCHANGE)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "invalid argument");
        return;
    }
    __KOVA_KEY_EXCHANGE request;
    std::memcpy(&request, body, sizeof(request));
    // The app type is recorded before any check, so even a refused or Wi-Fi exchange sets it.
    client->m_client_info.client_app_type = request.client_app_type;
    // Wi-Fi exchanges get neither a reply nor a log line; only USB exchanges are answered.
    if (target_type == KOVA_CLIENT_TARGET_TYPE_USB)
        kova_server_core_client_process_key_exchange_usb(header, request, client);
    else if (target_type != KOVA_CLIENT_TARGET_TYPE_WIFI)
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "key exchange - unknown target_type [%d]", target_type);
}

// Routes a request by message id; an unknown id is only logged and gets no reply.
static void kova_server_core_client_answer_request(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                   const kova_client_ptr& client, int16_t target_type) {
    switch (header.message_id) {
        case KOVA_MESSAGE_ID_CONNECT_PORT: return kova_server_core_client_process_connect_port_message(header, body, client);
        case KOVA_MESSAGE_ID_SET_CLIENT_INFO:
            return kova_server_core_client_process_set_client_info_message(header, body, client);
        case KOVA_MESSAGE_ID_SET_STYLUS_INFO:
            return kova_server_core_client_process_set_stylus_info_message(header, body, client);
        case KOVA_MESSAGE_ID_GET_STYLUS_BOUNDARY_INFO:
            return kova_server_core_client_process_get_stylus_boundary_info_message(client);
        case KOVA_MESSAGE_ID_GET_TOUCH_BOUNDARY_INFO:
            return kova_server_core_client_process_get_touch_boundary_info_message(client);
        case KOVA_MESSAGE_ID_START_DISPLAY: return kova_server_core_client_process_start_display_request(header, body, client);
        case KOVA_MESSAGE_ID_GET_ENCODE_MODE: return kova_server_core_client_process_get_encode_mode_request(client);
        case KOVA_MESSAGE_ID_SET_ENCODE_MODE:
            return kova_server_core_client_process_set_encode_mode_request(header, body, client);
        case KOVA_MESSAGE_ID_STOP_DISPLAY: return kova_server_core_client_process_stop_display_request(client);
        case KOVA_MESSAGE_ID_GET_VIRTUAL_DISPLAY: return kova_server_core_client_process_get_virtual_display_request(client);
        case KOVA_MESSAGE_ID_SET_VIRTUAL_DISPLAY:
            return kova_server_core_client_process_set_virtual_display_request(header, body, client);
        case KOVA_MESSAGE_ID_KEY_EXCHANGE:
            return kova_server_core_client_process_key_exchange_request(header, body, client, target_type);
        default:
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "unknown request, %s",
                     kova_message_header_text(header).c_str());
    }
}

// Calls `resume` once the request is answered (at once, but for a
// get-display-list that waits for the helper's first list).
static void kova_server_core_client_process_request_message(const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                            const kova_client_ptr& client, int16_t target_type,
                                                            std::function<void()> resume) {
    // Logs every request's id, type and length before it is handled.
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "message_id: %d, message_type: %d, message_length: %d",
             header.message_id, header.message_type, static_cast<int>(header.message_length));
    // Only get-display-list may hold resume; every other handler returns before the next read,
    // even though set-virtual-display's thread may still run.
    if (header.message_id == KOVA_MESSAGE_ID_GET_DISPLAY_LIST)
        return kova_server_core_client_process_get_display_list_message(client, std::move(resume));
    kova_server_core_client_answer_request(header, body, client, target_type);
    resume();
}

// ---- reader

kova_message_reader_handlers kova_server_core_client_control_reader_handlers(const kova_client_ptr& client,
                                                                          int16_t target_type) {
    // Builds the control reader's callbacks; each lambda holds the client pointer, so the client
    // outlives any read still pending.
    kova_message_reader_handlers handlers;
    // Runs on every header, but the compare-exchange changes the state only while the client is
    // connecting; every later header leaves it as it is.
    handlers.on_header = [client](const __KOVA_MESSAGE_HEADER&) {
        // The first message proves that the device app answers.
        kova_server_core_client_compare_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_CONNECTING,
                                                              KOVA_CLIENT_STATE_CONNECTED);
    };
    // The reader waits for resume before reading on; requests hand it on, every other type calls
    // it at the end.
    handlers.dispatch_held = [client, target_type](const __KOVA_MESSAGE_HEADER& header, uint8_t* body,
                                                   std::function<void()> resume) {
        switch (header.message_type) {
            case KOVA_MESSAGE_TYPE_REQUEST:
                return kova_server_core_client_process_request_message(header, body, client, target_type,
                                                                       std::move(resume));
            case KOVA_MESSAGE_TYPE_NOTIFICATION:
                kova_server_core_client_process_notification_message(header, body, client, target_type);
                break;
            // Responses from the device are logged and dropped.
            case KOVA_MESSAGE_TYPE_RESPONSE:
                KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "Not handle response message yet");
                break;
            default:
                KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "Unknown message type : %d, target_type: %d",
                         header.message_type, target_type);
        }
        resume();
    };
    // Named as it was when connected: a removed client's name is gone by the
    // time the error of its closed socket arrives.
    handlers.on_error = [client, target_type, serial = kova_client_serial(*client)](const boost::system::error_code& error) {
        // Read before the handler below runs, since the handler changes the state.
        int16_t state = kova_server_core_client_get_client_state(client->m_target);
        if (state == KOVA_CLIENT_STATE_NONE)  // removed: its detach was logged, this is how its socket ends
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_SOCKET,
                     "control port closed, client removed, serial_number: %s, ec: %d (%s)", serial.c_str(),
                     error.value(), error.message().c_str());
        else if (state != KOVA_CLIENT_STATE_CONNECTING)
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_SOCKET, "control port read error, serial_number: %s, ec: %d (%s)",
                     serial.c_str(), error.value(), error.message().c_str());
        // Runs for every state, including a removed client, so recovery and cleanup always get the
        // final say.
        kova_server_core_client_control_socket_read_error_handler(client, target_type);
    };
    return handlers;
}

// Starts the message reader on the client's control socket; every other target type gets no
// reader.
void kova_server_core_client_control_socket_async_read_protocol_header(const kova_client_ptr& client,
                                                                       int16_t target_type) {
    if (target_type != KOVA_CLIENT_TARGET_TYPE_USB) return;
    // Reads into the client's own control buffer; each read goes to the control socket's
    // async_read and completes through `done`.
    kova_read_messages(
        client->m_target.m_control_buffer,
        [client](boost::asio::mutable_buffer buffer, std::function<void(const boost::system::error_code&, size_t)> done) {
            client->m_target.m_client_socket.m_control_socket->async_read(buffer, std::move(done));
        },
        kova_server_core_client_control_reader_handlers(client, target_type));
}
