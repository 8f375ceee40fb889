// Writes the seed corpora of the fuzz targets into the folder given as the
// only argument, one subfolder per target: the messages each channel carries
// in a normal session, built with the same records and header helpers the
// programs use.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <filesystem>

#include "kova_server_core_agent_protocol.h"
#include "kova_server_core_device_protocol.h"
#include "kova_server_core_message.h"
#include "kova_server_core_proc_protocol.h"
#include "kova_server_core_usbmux.h"
#include "Plist.hpp"

namespace {

using bytes = std::string;

// Copies the record's in-memory bytes, all sizeof(record) of them, so a seed carries a record
// exactly as the programs lay it out in memory.
template <typename Record>
bytes raw(const Record& record) {
    return bytes(reinterpret_cast<const char*>(&record), sizeof(record));
}

// Builds a framed message with the programs' own header helpers, and the header's length is the
// body size. Request and response each have their own helper. Any other type goes through the
// notification helper and then has message_type overwritten, which is how the DATA input messages
// are made. The sequence number is set after the helper, so it replaces whatever the helper wrote.
// The result is out.size bytes: the header followed by the body.
bytes message(uint16_t type, uint16_t id, const bytes& body, uint32_t seqnum = 1) {
    kova_message out(body.size());
    switch (type) {
        case KOVA_MESSAGE_TYPE_REQUEST:
            kova_server_core_set_request_message_header(out.header(), id, uint32_t(body.size()));
            break;
        case KOVA_MESSAGE_TYPE_RESPONSE:
            kova_server_core_set_response_message_header(out.resp_header(), id, uint32_t(body.size()), 0);
            break;
        default:
            kova_server_core_set_notification_message_header(out.header(), id, uint32_t(body.size()));
            out.header()->message_type = type;
    }
    out.header()->message_seqnum = seqnum;
    // Skipped for an empty body, so a header-only message never has its body pointer written.
    if (!body.empty()) std::memcpy(out.body(), body.data(), body.size());
    return bytes(reinterpret_cast<const char*>(out.data.get()), out.size);
}

// Requests and notifications always get sequence number 1. Responses take one so that proc_core's
// seeds can answer the two waiting requests of proc_core_fuzzer, whose numbers are 1 and 2.
bytes request(uint16_t id, const bytes& body = {}) { return message(KOVA_MESSAGE_TYPE_REQUEST, id, body); }
bytes notification(uint16_t id, const bytes& body = {}) { return message(KOVA_MESSAGE_TYPE_NOTIFICATION, id, body); }
bytes response(uint16_t id, const bytes& body = {}, uint32_t seqnum = 1) {
    return message(KOVA_MESSAGE_TYPE_RESPONSE, id, body, seqnum);
}

// Two entries, DISPLAY1 (primary) and DISPLAY2, both 1920x1080. The other entries stay zeroed. The
// length 8 is the eight UTF-16 units of each name.
__KOVA_DISPLAY_LIST display_list() {
    __KOVA_DISPLAY_LIST list = {};
    list.display_info_count = 2;
    const char16_t* names[] = {u"DISPLAY1", u"DISPLAY2"};
    for (int i = 0; i < 2; ++i) {
        kova_write_text16(list.display_info[i].display_name, KOVA_DISPLAY_NAME_UNITS, names[i]);
        list.display_info[i].display_name_length = 8;
        list.display_info[i].primary = i == 0;
        list.display_info[i].width = 1920;
        list.display_info[i].height = 1080;
    }
    return list;
}

// The name length 11 is the units of "Fuzz tablet". The uuid matches the section name in
// config_loader's "client" seed, so the seeds share one client identity.
__KOVA_CLIENT_INFO client_info() {
    __KOVA_CLIENT_INFO info = {};
    info.client_app_type = KOVA_CLIENT_APP_TYPE_SLATEWORK;
    kova_write_text16(info.client_uuid, KOVA_TEXT16_UNITS(info.client_uuid), u"0A1B2C3D-0000-4000-8000-00000000F00D");
    kova_write_text16(info.client_name, KOVA_TEXT16_UNITS(info.client_name), u"Fuzz tablet");
    info.client_name_length = 11;
    return info;
}

// Body of a display-name request; it is the same record size that proc_core_fuzzer gives its
// waiting GET_DISPLAY_INFO request.
bytes display_name_body(const char16_t* name) {
    __KOVA_REQ_DISPLAY_NAME body = {};
    kova_write_text16(body.display_name, KOVA_DISPLAY_NAME_UNITS, name);
    return raw(body);
}

// One subfolder per target, created with any missing parents when the corpus is built. Each add
// writes one seed file in binary mode and replaces an earlier file of the same name.
class corpus {
public:
    corpus(const std::string& root, const std::string& target) : m_folder(root + "/" + target) {
        std::filesystem::create_directories(m_folder);
    }
    void add(const std::string& name, const bytes& content) {
        std::ofstream file(m_folder + "/" + name, std::ios::binary);
        file.write(content.data(), std::streamsize(content.size()));
    }

private:
    std::string m_folder;
};

// The first byte of each seed picks the body room, which message_reader_fuzzer sets to the byte
// times 4. In "two", 64 gives 256 bytes, so both messages fit. In "oversized", 1 gives 4 bytes,
// which is short of the 100-byte body. In "short", 10 gives 40 bytes, so the body fits, but the
// stream is cut to its first 30 bytes and ends mid-message.
void message_reader(const std::string& root) {
    corpus out(root, "message_reader_fuzzer");
    out.add("two", bytes(1, char(64)) + request(1, bytes(8, 'a')) + notification(2));
    out.add("oversized", bytes(1, char(1)) + request(3, bytes(100, 'b')) + request(4));
    out.add("short", bytes(1, char(10)) + request(5, bytes(40, 'c')).substr(0, 30));
}

// Each seed starts with one byte that the target takes before the messages. The messages follow in
// the order a normal control session sends them: key exchange and port first, then client and
// stylus info, boundary and display queries, encode mode, and finally the connect-complete
// notification.
void device_session(const std::string& root) {
    corpus out(root, "device_session_fuzzer");
    __KOVA_CONNECT_PORT port = {};
    port.port = 51113;
    __KOVA_KEY_EXCHANGE key = {};
    key.client_app_type = KOVA_CLIENT_APP_TYPE_SLATEWORK;
    __KOVA_START_DISPLAY_REQUEST start = {};
    kova_write_text16(start.display_name, KOVA_DISPLAY_NAME_UNITS, u"DISPLAY2");
    uint32_t mode = 0x01;
    __KOVA_STYLUS_INFO stylus = {};
    // name_length 6 counts the characters of "Pencil".
    std::strcpy(stylus.name, "Pencil");
    stylus.name_length = 6;
    __KOVA_VIRTUAL_DISPLAY virtual_display = {};
    out.add("control_session", bytes(1, '\0') + request(KOVA_MESSAGE_ID_KEY_EXCHANGE, raw(key)) +
                                   request(KOVA_MESSAGE_ID_CONNECT_PORT, raw(port)) +
                                   request(KOVA_MESSAGE_ID_SET_CLIENT_INFO, raw(client_info())) +
                                   request(KOVA_MESSAGE_ID_SET_STYLUS_INFO, raw(stylus)) +
                                   request(KOVA_MESSAGE_ID_GET_STYLUS_BOUNDARY_INFO) +
                                   request(KOVA_MESSAGE_ID_GET_TOUCH_BOUNDARY_INFO) +
                                   request(KOVA_MESSAGE_ID_GET_DISPLAY_LIST) + request(KOVA_MESSAGE_ID_GET_ENCODE_MODE) +
                                   request(KOVA_MESSAGE_ID_SET_ENCODE_MODE, raw(mode)) +
                                   notification(KOVA_MESSAGE_ID_CONNECT_COMPLETE));
    // Starts DISPLAY2, stops it, then reads the virtual display and sets it back with an all-zero
    // record.
    out.add("display", bytes(1, '\x06') + request(KOVA_MESSAGE_ID_START_DISPLAY, raw(start)) +
                           request(KOVA_MESSAGE_ID_STOP_DISPLAY) + request(KOVA_MESSAGE_ID_GET_VIRTUAL_DISPLAY) +
                           request(KOVA_MESSAGE_ID_SET_VIRTUAL_DISPLAY, raw(virtual_display)));
    __KOVA_TIMING_INFO timing = {};
    timing.spt = 16;
    timing.dpt = 8;
    out.add("notifications", bytes(1, '\x02') + notification(KOVA_MESSAGE_ID_KEEP_ALIVE) +
                                 notification(KOVA_MESSAGE_ID_TIMING_INFO, raw(timing)));
    // These are sent with type DATA through message's default branch. The touch count of 2 matches
    // the two contacts filled in.
    __KOVA_STYLUS_EVENT pen = {};
    pen.x = 16000;
    pen.y = 12000;
    pen.pressure = 2000;
    __KOVA_TOUCH_EVENT touch = {};
    touch.count = 2;
    touch.contacts[0].x = 1000;
    touch.contacts[1].x = 3000;
    __KOVA_KEYBOARD_EVENT keys = {};
    keys.keys[0] = 4;
    out.add("input", bytes(1, '\x07') + message(KOVA_MESSAGE_TYPE_DATA, KOVA_MESSAGE_ID_STYLUS_EVENT, raw(pen)) +
                         message(KOVA_MESSAGE_TYPE_DATA, KOVA_MESSAGE_ID_TOUCH_EVENT, raw(touch)) +
                         message(KOVA_MESSAGE_TYPE_DATA, KOVA_MESSAGE_ID_KEYBOARD_EVENT, raw(keys)));
}

// The header's length field counts the header plus the payload, so a 200-byte plist gives
// KOVA_USBMUX_HEADER_SIZE + 200. The fields are raw host-order integers, in the order length,
// version, type, tag.
bytes usbmux_packet(const bytes& payload, uint32_t tag) {
    __USBMUX_HEADER header = {uint32_t(KOVA_USBMUX_HEADER_SIZE + payload.size()), KOVA_USBMUX_VERSION,
                              KOVA_USBMUX_MESSAGE_TYPE_PLIST, tag};
    return raw(header) + payload;
}

// Serializes the dictionary to XML text with the codec in libs/plistcpp.
bytes plist_xml(const Plist::dictionary_type& dictionary) {
    std::vector<char> out;
    Plist::writePlistXML(out, dictionary);
    return bytes(out.begin(), out.end());
}

// The binary form starts with the bplist00 magic that readPlist uses to tell the two forms apart.
bytes plist_binary(const Plist::dictionary_type& dictionary) {
    std::vector<char> out;
    Plist::writePlistBinary(out, dictionary);
    return bytes(out.begin(), out.end());
}

// Attached and Detached both name device 3, so the pair adds the device and then removes it. The
// binary seed follows Attached with a Result message tagged 1. In "short_header", eight loose
// bytes, fewer than a header, come before a whole packet.
void usbmux_listen(const std::string& root) {
    corpus out(root, "usbmux_listen_fuzzer");
    const Plist::dictionary_type properties{{"DeviceID", int64_t{3}},
                                            {"ProductID", int64_t{0x12a8}},
                                            {"LocationID", int64_t{0x14100000}},
                                            {"SerialNumber", std::string("00008030-001A2C3E0E90802E")}};
    const Plist::dictionary_type attached{
        {"MessageType", std::string("Attached")}, {"DeviceID", int64_t{3}}, {"Properties", properties}};
    const Plist::dictionary_type detached{{"MessageType", std::string("Detached")}, {"DeviceID", int64_t{3}}};
    const Plist::dictionary_type result{{"MessageType", std::string("Result")}, {"Number", int64_t{0}}};
    out.add("attach_detach", usbmux_packet(plist_xml(attached), 0) + usbmux_packet(plist_xml(detached), 0));
    out.add("binary", usbmux_packet(plist_binary(attached), 0) + usbmux_packet(plist_binary(result), 1));
    out.add("short_header", bytes("\x08\0\0\0\x01\0\0\0", 8) + usbmux_packet(plist_xml(detached), 0));
}

// The responses carry sequence numbers 1 and 2, matching the two requests proc_core_fuzzer leaves
// waiting. The display-info response carries the list's second entry. The power body is 2 bytes;
// the session-state and USB bodies are 4 bytes each.
void proc_core(const std::string& root) {
    corpus out(root, "proc_core_fuzzer");
    __KOVA_DISPLAY_INFO info = display_list().display_info[1];
    uint32_t usb_event = 0x8000;
    uint16_t power = 1;
    uint32_t session_state = 1;
    out.add("responses", response(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, raw(info), 1) +
                             response(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST, raw(display_list()), 2));
    out.add("notifications", notification(KOVA_MESSAGE_ID_PROC_DISPLAY_CHANGED, raw(display_list())) +
                                 notification(KOVA_MESSAGE_ID_PROC_POWER_STATE_CHANGED, raw(power)) +
                                 notification(KOVA_MESSAGE_ID_PROC_SESSION_STATE_CHANGED, raw(session_state)) +
                                 notification(KOVA_MESSAGE_ID_PROC_USB_DEVICE_CHANGED, raw(usb_event)));
}

// There is no leading byte here, because proc_helper_fuzzer hands the whole input to the reader.
// Start, buffer and stop all name DISPLAY1 with file map id 7, so the stop addresses the capture
// that the start opened.
void proc_helper(const std::string& root) {
    corpus out(root, "proc_helper_fuzzer");
    __KOVA_REQ_START_CAPTURE start = {};
    kova_write_text16(start.display_name, KOVA_DISPLAY_NAME_UNITS, u"DISPLAY1");
    start.filemap_id = 7;
    start.frame_rate = 30;
    __KOVA_REQ_GET_DISPLAY_BUFFER buffer = {};
    kova_write_text16(buffer.display_name, KOVA_DISPLAY_NAME_UNITS, u"DISPLAY1");
    buffer.filemap_id = 7;
    __KOVA_REQ_STOP_CAPTURE stop = {};
    kova_write_text16(stop.display_name, KOVA_DISPLAY_NAME_UNITS, u"DISPLAY1");
    stop.filemap_id = 7;
    __KOVA_REQ_CHANGE_DISPLAY_SETTINGS settings = {};
    out.add("queries", request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST) +
                           request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, display_name_body(u"DISPLAY2")));
    out.add("capture", request(KOVA_MESSAGE_ID_PROC_START_CAPTURE, raw(start)) +
                           request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_BUFFER, raw(buffer)) +
                           request(KOVA_MESSAGE_ID_PROC_STOP_CAPTURE, raw(stop)) +
                           request(KOVA_MESSAGE_ID_DISPLAY_CHANGE_DISPLAY_SETTINGS, raw(settings)));
}

// As with the device seeds, the first byte goes to the target. "exit" sends a start after the exit
// notification, to reach the start handling once the agent has gone.
void agent_manager(const std::string& root) {
    corpus out(root, "agent_manager_fuzzer");
    __KOVA_AGENT_SET_DISPLAY set_display = {};
    kova_write_text16(set_display.display_name, KOVA_DISPLAY_NAME_UNITS, u"DISPLAY1");
    uint16_t scaling = 1;
    uint16_t frame_rate = 30;
    out.add("session", bytes(1, '\x03') + notification(KOVA_MESSAGE_ID_AGENT_START) +
                           request(KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO) +
                           request(KOVA_MESSAGE_ID_AGENT_SET_DISPLAY, raw(set_display)) +
                           request(KOVA_MESSAGE_ID_AGENT_SET_DISPLAY_SCALING, raw(scaling)) +
                           request(KOVA_MESSAGE_ID_AGENT_SET_FRAME_RATE, raw(frame_rate)));
    out.add("exit", bytes(1, '\x01') + notification(KOVA_MESSAGE_ID_AGENT_EXIT) + notification(KOVA_MESSAGE_ID_AGENT_START));
}

// The status record's first KOVA_MESSAGE_HEADER_SIZE bytes are dropped, so only what follows them
// becomes the body, and notification() supplies the real header. The AMDS state body is two 0x01
// bytes.
void agent_client(const std::string& root) {
    corpus out(root, "agent_client_fuzzer");
    __KOVA_NOTI_AGENT_CONNECT_STATUS status = {};
    status.connect_status = KOVA_AGENT_CONNECT_STATUS_CONNECTED;
    status.client_info = client_info();
    const bytes status_body = raw(status).substr(KOVA_MESSAGE_HEADER_SIZE);
    out.add("notifications", notification(KOVA_MESSAGE_ID_AGENT_CONNECT_STATUS, status_body) +
                                 notification(KOVA_MESSAGE_ID_DISPLAY_CHANGED, raw(display_list())) +
                                 notification(KOVA_MESSAGE_ID_AGENT_AMDS_STATE, bytes(2, '\x01')));
    out.add("responses", response(KOVA_MESSAGE_ID_AGENT_GET_CLIENT_INFO, raw(client_info())) +
                             response(KOVA_MESSAGE_ID_AGENT_SET_DISPLAY));
}

// Plain text as the adb commands print it: a device list with device and offline states and one
// CRLF line ending, forward lines of serial and two tcp specs, and an unauthorized device followed
// by a blank line.
void adb_output(const std::string& root) {
    corpus out(root, "adb_output_fuzzer");
    out.add("devices", "List of devices attached\nR58M123ABC\tdevice\nemulator-5554\toffline\r\nZX1G22\tdevice\n");
    out.add("forwards", "R58M123ABC tcp:51200 tcp:51112\nZX1G22 tcp:51201 tcp:51836\n");
    out.add("unauthorized", "List of devices attached\n0123456789ABCDEF\tunauthorized\n\n");
}

// INI-style text. "client" adds a section named by client_info's uuid. "broken" has an unclosed
// section, a line without "=", an empty key and an empty section name.
void config_loader(const std::string& root) {
    corpus out(root, "config_loader_fuzzer");
    out.add("common", "[common]\nclone_mode_checked=1\nserver_uuid=3F2504E0-4F89-11D3-9A0C-0305E82C3301\n"
                      "slatework_key=1234\n");
    out.add("client", "[common]\nclone_mode_checked=0\n[0A1B2C3D-0000-4000-8000-00000000F00D]\n"
                      "client_current_display_name=DISPLAY2\ndisplay_scaling=1\nframe_rate=30\n"
                      "right_click_detect_time=500\nlast_used_resolution=2048x1536\n");
    out.add("broken", "[common\nkey\n=\n[]\n");
}

}  // namespace

// Needs exactly one argument, the corpus folder; otherwise it prints usage and exits with 2. Each
// writer creates its own subfolder under the folder.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    message_reader(root);
    device_session(root);
    usbmux_listen(root);
    proc_core(root);
    proc_helper(root);
    agent_manager(root);
    agent_client(root);
    adb_output(root);
    config_loader(root);
    return 0;
}
