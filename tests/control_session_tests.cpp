/*
 * Drives the server core's control-port handling from the device side. Each test attaches a client
 * through the fixture and lets the core connect its control socket to a scripted device_peer. It
 * then sends framed requests and checks the status carried in the header's reserved field, the
 * body bytes and the fields stored on the client. Later tests cover heap growth under a flood of
 * unread answers, reconnection back-off, two devices racing for the single connection, and data
 * connects held at a gate so they overlap. The fixture's log file is read to confirm what the core
 * reported.
 */
#include <cstring>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "core_fixture.h"
#include "device_peer.h"
#include "kova_server_core_conf_manager.h"

namespace {

using namespace std::chrono_literals;
using kova_test::device_peer;
using kova_test::received_message;

// A client whose control port is connected to a scripted device peer.
class ControlSessionTest : public kova_test::core_fixture {
protected:
    // Records the peer's listening port for a new client, starts the core's control-connect thread
    // and waits up to five seconds for the peer to accept. A failed accept only records a test
    // failure, so the client is returned either way.
    kova_client_ptr connect_client(device_peer& peer, const std::string& serial = "SERIAL-1") {
        kova_client_ptr client = attach_client(peer.port(), serial);
        kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
        EXPECT_TRUE(peer.accept(5s));
        return client;
    }
    // An absent message maps to 0xFFFFFFFF, so comparing it with any expected status fails instead
    // of matching KOVA_ERROR_NONE, which the first test treats as zero.
    static uint32_t status(const std::optional<received_message>& message) {
        return message ? message->header.message_reserved : 0xFFFFFFFF;
    }
    // Sends one request and waits three seconds for a message with the same id. std::nullopt means
    // the core sent nothing, which several tests expect for refused or malformed requests.
    std::optional<received_message> request(device_peer& peer, uint16_t id, const void* body = nullptr,
                                            uint32_t length = 0, uint32_t version = KOVA_MESSAGE_VERSION) {
        peer.send_request(id, body, length, version);
        return peer.receive_id(id, 3s);
    }
    // Builds a record with the given app type and UUID and a fixed name. The name length counts
    // UTF-16 units, so it is 6 for Tablet.
    static __KOVA_CLIENT_INFO client_info(uint16_t app_type, const std::u16string& uuid) {
        __KOVA_CLIENT_INFO info = {};
        info.client_app_type = app_type;
        kova_write_text16(info.client_uuid, KOVA_TEXT16_UNITS(info.client_uuid), uuid);
        std::u16string name = u"Tablet";
        kova_write_text16(info.client_name, KOVA_TEXT16_UNITS(info.client_name), name);
        info.client_name_length = static_cast<uint32_t>(name.size());
        return info;
    }
    // Decodes only a body exactly the size of the record. Copying the bytes out, rather than
    // casting the buffer, leaves the alignment of the vector's data irrelevant.
    static std::optional<__KOVA_KEY_EXCHANGE> key_of(const std::optional<received_message>& message) {
        if (!message || message->body.size() != sizeof(__KOVA_KEY_EXCHANGE)) return std::nullopt;
        __KOVA_KEY_EXCHANGE key;
        std::memcpy(&key, message->body.data(), sizeof(key));
        return key;
    }
};

TEST_F(ControlSessionTest, ConnectPortChecksTheVersionAndConnectsTheDataPort) {
    struct {
        uint32_t version;
        uint32_t status;
    } cases[] = {{12, KOVA_ERROR_MESSAGE_VER_MOBILE_LOW}, {14, KOVA_ERROR_MESSAGE_VER_MOBILE_HIGH}, {13, KOVA_ERROR_NONE}};
    device_peer peer, data_peer;
    kova_client_ptr client = connect_client(peer);
    for (const auto& c : cases) {
        __KOVA_CONNECT_PORT port = {0x7F000001, 0, data_peer.port()};
        auto response = request(peer, KOVA_MESSAGE_ID_CONNECT_PORT, &port, sizeof(port), c.version);
        ASSERT_TRUE(response) << c.version;
        EXPECT_EQ(response->header.message_length, 0u);
        EXPECT_EQ(response->header.message_type, KOVA_MESSAGE_TYPE_RESPONSE);
        EXPECT_EQ(status(response), c.status) << c.version;
        // A refused request must start no data connect, so a 300 ms wait that sees nothing is
        // enough. The accepted request gets five seconds.
        bool data_connected = data_peer.accept(c.status == 0 ? 5000ms : 300ms);
        EXPECT_EQ(data_connected, c.status == 0) << c.version;
    }
    // After all three cases the stored data port is the one sent by the accepted request, and the
    // address value is echoed in hex in the log.
    EXPECT_EQ(client->m_target.m_client_socket.m_data_port_info.port, data_peer.port());
    EXPECT_TRUE(wait_log("updated data port info, Address : 0x7f000001, connect_type : 0, port : " +
                         std::to_string(data_peer.port())));
}

TEST_F(ControlSessionTest, SecondDeviceIsRefusedWhileTheFirstIsConnected) {
    device_peer first_peer, second_peer, data_peer;
    connect_client(first_peer, "FIRST");
    __KOVA_CONNECT_PORT port = {0, 0, data_peer.port()};
    // The first device's connect-port makes it the connected client for the whole server.
    EXPECT_EQ(status(request(first_peer, KOVA_MESSAGE_ID_CONNECT_PORT, &port, sizeof(port))), KOVA_ERROR_NONE);
    // The second device's control connection still comes up; only its connect-port and key
    // exchange are refused.
    kova_client_ptr second = connect_client(second_peer, "SECOND");
    EXPECT_EQ(status(request(second_peer, KOVA_MESSAGE_ID_CONNECT_PORT, &port, sizeof(port))),
              KOVA_ERROR_OTHER_CLIENT_CONNECTED);
    __KOVA_KEY_EXCHANGE key = {0, KOVA_CLIENT_APP_TYPE_SLATEWORK};
    EXPECT_EQ(status(request(second_peer, KOVA_MESSAGE_ID_KEY_EXCHANGE, &key, sizeof(key))),
              KOVA_ERROR_OTHER_CLIENT_CONNECTED);
    EXPECT_EQ(state(second), KOVA_CLIENT_STATE_CONNECTED);  // keeps its connection
}

// While a first device is in state 3, before its connect-port, a second
// device's key exchange is refused and leaves the stored key alone; once the
// first holds the connection, its own key exchange is served.
TEST_F(ControlSessionTest, KeyExchangeIsRefusedWhileAnotherDeviceIsInStateThree) {
    device_peer first_peer, second_peer, data_peer;
    kova_client_ptr first = connect_client(first_peer, "FIRST");
    // One served request brings the first client to CONNECTED without any connect-port, which is
    // the window this test probes.
    ASSERT_TRUE(request(first_peer, KOVA_MESSAGE_ID_GET_ENCODE_MODE));
    ASSERT_EQ(state(first), KOVA_CLIENT_STATE_CONNECTED);
    // Snapshot taken before the refused exchange, so that any write by the refusal would show as a
    // change.
    const uint32_t stored = kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK);

    kova_client_ptr second = connect_client(second_peer, "SECOND");
    __KOVA_KEY_EXCHANGE ask = {0, KOVA_CLIENT_APP_TYPE_SLATEWORK};
    EXPECT_EQ(status(request(second_peer, KOVA_MESSAGE_ID_KEY_EXCHANGE, &ask, sizeof(ask))),
              KOVA_ERROR_OTHER_CLIENT_CONNECTED);
    EXPECT_EQ(kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK), stored);

    __KOVA_CONNECT_PORT port = {0, 0, data_peer.port()};
    ASSERT_EQ(status(request(first_peer, KOVA_MESSAGE_ID_CONNECT_PORT, &port, sizeof(port))), KOVA_ERROR_NONE);
    auto served = request(first_peer, KOVA_MESSAGE_ID_KEY_EXCHANGE, &ask, sizeof(ask));
    // The request carries key 0, so a new key is generated and stored for the app type.
    ASSERT_EQ(status(served), KOVA_ERROR_KEY_GENERATED);
    // The unary + passes the field by value, so EXPECT_EQ binds no reference to the struct member.
    EXPECT_EQ(kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK), +key_of(served)->key);
    EXPECT_EQ(state(second), KOVA_CLIENT_STATE_CONNECTED);  // the refused device keeps its connection
}

TEST_F(ControlSessionTest, KeyExchangeHandsOutARandomKeyThenRecognisesIt) {
    device_peer peer;
    connect_client(peer);
    __KOVA_KEY_EXCHANGE ask = {0, KOVA_CLIENT_APP_TYPE_SLATEWORK};
    // Key 0 asks for a new key, which comes back nonzero with KEY_GENERATED and is stored for the
    // app type.
    auto first = request(peer, KOVA_MESSAGE_ID_KEY_EXCHANGE, &ask, sizeof(ask));
    ASSERT_EQ(status(first), KOVA_ERROR_KEY_GENERATED);
    auto key = key_of(first);
    ASSERT_TRUE(key);
    EXPECT_NE(+key->key, 0u);

    // Sending the issued key back is recognised: the status is NONE, the same key is echoed and
    // the stored key is unchanged.
    ask.key = key->key;
    auto second = request(peer, KOVA_MESSAGE_ID_KEY_EXCHANGE, &ask, sizeof(ask));
    EXPECT_EQ(status(second), KOVA_ERROR_NONE);
    EXPECT_EQ(+key_of(second)->key, +key->key);
    EXPECT_EQ(kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK), +key->key);

    ask.key = key->key + 1;  // another device's key: a fresh one replaces it
    auto third = request(peer, KOVA_MESSAGE_ID_KEY_EXCHANGE, &ask, sizeof(ask));
    EXPECT_EQ(status(third), KOVA_ERROR_KEY_GENERATED);
    EXPECT_NE(+key_of(third)->key, +key->key);
    EXPECT_EQ(log_text().find(std::to_string(key->key)), std::string::npos);  // keys never reach the log
}

TEST_F(ControlSessionTest, KeyExchangeVersionErrorsAndUnansweredCases) {
    device_peer peer;
    connect_client(peer);
    __KOVA_KEY_EXCHANGE ask = {0, KOVA_CLIENT_APP_TYPE_SLATEWORK};
    // Versions 12 and 14 get the same version errors as connect-port.
    EXPECT_EQ(status(request(peer, KOVA_MESSAGE_ID_KEY_EXCHANGE, &ask, sizeof(ask), 12)), KOVA_ERROR_MESSAGE_VER_MOBILE_LOW);
    EXPECT_EQ(status(request(peer, KOVA_MESSAGE_ID_KEY_EXCHANGE, &ask, sizeof(ask), 14)), KOVA_ERROR_MESSAGE_VER_MOBILE_HIGH);
    EXPECT_FALSE(request(peer, KOVA_MESSAGE_ID_KEY_EXCHANGE, &ask, 5));  // 5-byte body
    // A malformed body gets no answer at all; only the log records it.
    EXPECT_TRUE(wait_log("invalid argument"));
    __KOVA_KEY_EXCHANGE tandri = {0, KOVA_CLIENT_APP_TYPE_TANDRI};
    // A key exchange from the other app type is not answered either.
    EXPECT_FALSE(request(peer, KOVA_MESSAGE_ID_KEY_EXCHANGE, &tandri, sizeof(tandri)));
    // The session is still served afterwards, so the unanswered requests did not desynchronise the
    // stream.
    EXPECT_EQ(status(request(peer, KOVA_MESSAGE_ID_KEY_EXCHANGE, &ask, sizeof(ask))), KOVA_ERROR_KEY_GENERATED);
}

TEST_F(ControlSessionTest, SetClientInfoAnswersOnlyThePenDisplayApp) {
    device_peer peer;
    kova_client_ptr client = connect_client(peer);
    __KOVA_CLIENT_INFO tandri = client_info(KOVA_CLIENT_APP_TYPE_TANDRI, u"tandri-uuid");
    // Info from the other app type gets no answer and leaves the stored UUID empty.
    EXPECT_FALSE(request(peer, KOVA_MESSAGE_ID_SET_CLIENT_INFO, &tandri, sizeof(tandri)));
    EXPECT_EQ(client->m_client_info.client_uuid[0], 0);
    __KOVA_CLIENT_INFO info = client_info(KOVA_CLIENT_APP_TYPE_SLATEWORK, u"pen-uuid");
    EXPECT_FALSE(request(peer, KOVA_MESSAGE_ID_SET_CLIENT_INFO, &info, 700));  // short body refused
    EXPECT_EQ(status(request(peer, KOVA_MESSAGE_ID_SET_CLIENT_INFO, &info, sizeof(info))), KOVA_ERROR_NONE);
    // Reads back at most 128 units of the stored UUID.
    EXPECT_EQ(kova_read_text16(client->m_client_info.client_uuid, 128), u"pen-uuid");
}

TEST_F(ControlSessionTest, DisplayListIsZeroBeforeClientInfoThenMarksTheClientsDisplay) {
    set_display_list({{u"DP-1", false}, {u"HDMI-1", true}});
    device_peer peer;
    kova_client_ptr client = connect_client(peer);
    auto before = request(peer, KOVA_MESSAGE_ID_GET_DISPLAY_LIST);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->body.size(), sizeof(__KOVA_DISPLAY_LIST));
    // Before any client info arrives, the whole list record is zero, although two displays are
    // known.
    EXPECT_TRUE(std::all_of(before->body.begin(), before->body.end(), [](uint8_t b) { return b == 0; }));

    // A new client gets the primary display, which is stored for it.
    __KOVA_CLIENT_INFO info = client_info(KOVA_CLIENT_APP_TYPE_SLATEWORK, u"pen-uuid");
    ASSERT_EQ(status(request(peer, KOVA_MESSAGE_ID_SET_CLIENT_INFO, &info, sizeof(info))), KOVA_ERROR_NONE);
    // HDMI-1 is chosen because it is the display marked primary in the list set above.
    EXPECT_EQ(std::u16string(client->m_display_name), u"HDMI-1");
    // The choice is written to the configuration file in a section named by the client UUID.
    EXPECT_NE(kova_test::read_text(m_dir.file("data/configuration.ini")).find("[pen-uuid]\nclient_current_display_name=HDMI-1"),
              std::string::npos);

    auto after = request(peer, KOVA_MESSAGE_ID_GET_DISPLAY_LIST);
    ASSERT_TRUE(after);
    __KOVA_DISPLAY_LIST list;
    std::memcpy(&list, after->body.data(), sizeof(list));
    // The count and the per-entry selected flag mark the client's display; entries past the count
    // stay empty.
    EXPECT_EQ(+list.display_info_count, 2);
    EXPECT_EQ(+list.display_info[0].selected, 0);
    EXPECT_EQ(+list.display_info[1].selected, 1);
    EXPECT_EQ(+list.display_info[2].display_name[0], 0);
}

TEST_F(ControlSessionTest, PrimaryIsSelectedWhenTheStoredDisplayIsGone) {
    set_display_list({{u"DP-1", true}, {u"DP-2", false}});
    device_peer peer;
    kova_client_ptr client = connect_client(peer);
    std::u16string gone = u"DP-9";
    // Stores a display name that is not in the list, without going through SET_CLIENT_INFO.
    std::copy(gone.begin(), gone.end(), client->m_display_name);
    // Assigning client info directly makes the client look identified, so the list comes back
    // filled instead of zeroed.
    client->m_client_info = client_info(KOVA_CLIENT_APP_TYPE_SLATEWORK, u"pen-uuid");
    auto response = request(peer, KOVA_MESSAGE_ID_GET_DISPLAY_LIST);
    ASSERT_TRUE(response);
    __KOVA_DISPLAY_LIST list;
    std::memcpy(&list, response->body.data(), sizeof(list));
    // The stored name is missing, so the primary DP-1 is marked as selected instead.
    EXPECT_EQ(+list.display_info[0].selected, 1);
    EXPECT_EQ(+list.display_info[1].selected, 0);
    EXPECT_TRUE(wait_log("DP-9 not found; set primary DP-1 as selected"));
}

TEST_F(ControlSessionTest, SmallRequestsAreAnsweredWithTheirRecords) {
    device_peer peer;
    kova_client_ptr client = connect_client(peer);
    auto stylus = request(peer, KOVA_MESSAGE_ID_GET_STYLUS_BOUNDARY_INFO);
    ASSERT_TRUE(stylus);
    const uint8_t stylus_bytes[] = {0, 0, 0, 0, 0, 0, 0xD8, 0xDC, 0xD8, 0xDC, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x0F,
                                    0x28, 0x23, 0x28, 0x23};
    // Both boundary records are compared byte for byte with fixed tables.
    EXPECT_EQ(stylus->body, std::vector<uint8_t>(std::begin(stylus_bytes), std::end(stylus_bytes)));
    auto touch = request(peer, KOVA_MESSAGE_ID_GET_TOUCH_BOUNDARY_INFO);
    ASSERT_TRUE(touch);
    const uint8_t touch_bytes[] = {1, 255, 0, 0, 0xFF, 0x7F, 0, 0, 0xFF, 0x7F, 2, 0};
    EXPECT_EQ(touch->body, std::vector<uint8_t>(std::begin(touch_bytes), std::end(touch_bytes)));

    auto modes = request(peer, KOVA_MESSAGE_ID_GET_ENCODE_MODE, nullptr, 0, 12);  // only two requests check versions
    ASSERT_TRUE(modes);
    // Version 12, which connect-port and key exchange refuse, is served here.
    EXPECT_EQ(status(modes), KOVA_ERROR_NONE);
    EXPECT_EQ(modes->body.size(), 4u);
    uint32_t mode = 0x04;
    // SET_ENCODE_MODE stores the given mode on the client unchanged.
    EXPECT_EQ(status(request(peer, KOVA_MESSAGE_ID_SET_ENCODE_MODE, &mode, sizeof(mode))), KOVA_ERROR_NONE);
    EXPECT_EQ(client->m_encode_mode, 0x04u);

    auto virtual_display = request(peer, KOVA_MESSAGE_ID_GET_VIRTUAL_DISPLAY);
    ASSERT_TRUE(virtual_display);
    // Before any set, the virtual-display record is all zero bytes.
    EXPECT_EQ(virtual_display->body, std::vector<uint8_t>(sizeof(__KOVA_VIRTUAL_DISPLAY), 0));
    __KOVA_VIRTUAL_DISPLAY wanted = {};
    EXPECT_EQ(status(request(peer, KOVA_MESSAGE_ID_SET_VIRTUAL_DISPLAY, &wanted, sizeof(wanted))), KOVA_ERROR_NONE);
    EXPECT_EQ(status(request(peer, KOVA_MESSAGE_ID_STOP_DISPLAY)), KOVA_ERROR_NONE);

    __KOVA_STYLUS_INFO stylus_info = {};
    stylus_info.max_pressure = 4095.0;
    std::strcpy(stylus_info.name, "Pencil");
    stylus_info.name_length = 6;
    EXPECT_EQ(status(request(peer, KOVA_MESSAGE_ID_SET_STYLUS_INFO, &stylus_info, sizeof(stylus_info))), KOVA_ERROR_NONE);
    // The name is read back as a C string; the zeroed record supplies its terminator.
    EXPECT_EQ(std::string(client->m_stylus_info.name), "Pencil");
}

TEST_F(ControlSessionTest, StartDisplayWithoutTheDisplayHelperAnswersStatusOne) {
    set_display_list({{u"DP-1", true}});
    device_peer peer;
    kova_client_ptr client = connect_client(peer);
    __KOVA_START_DISPLAY_REQUEST start = {};
    std::u16string name = u"DP-1";
    kova_write_text16(start.display_name, KOVA_TEXT16_UNITS(start.display_name), name);
    auto response = request(peer, KOVA_MESSAGE_ID_START_DISPLAY, &start, sizeof(start));
    ASSERT_TRUE(response);
    // Without a display helper, the lookup fails with error code 1. The core answers
    // DISPLAY_INFO_UNAVAILABLE with a four-byte zero body.
    EXPECT_EQ(status(response), KOVA_ERROR_DISPLAY_INFO_UNAVAILABLE);
    EXPECT_EQ(response->body, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(client->m_display_name[0], 0);  // nothing else changed
    EXPECT_TRUE(wait_log("kova_server_core_proc_manager_get_display_info, error_code: 1, display_name: DP-1"));
}

TEST_F(ControlSessionTest, UnknownRequestsAndResponsesAreSkipped) {
    device_peer peer;
    connect_client(peer);
    // Id 77 is not a known request, so the core logs it and sends no answer.
    peer.send_request(77);
    // A response arriving from the device is only logged as not handled.
    peer.send(KOVA_MESSAGE_VERSION, KOVA_MESSAGE_ID_GET_ENCODE_MODE, KOVA_MESSAGE_TYPE_RESPONSE, nullptr, 0);
    // Type 9 is neither request nor response, so the message is logged as an unknown type.
    peer.send(KOVA_MESSAGE_VERSION, 5, 9, nullptr, 0);
    EXPECT_EQ(status(request(peer, KOVA_MESSAGE_ID_STOP_DISPLAY)), KOVA_ERROR_NONE);  // still in step
    EXPECT_TRUE(wait_log("unknown request, message_ver: 13, message_id: 77, message_type: 0, message_seqnum: 0, "
                         "message_length:0, message_reserved: 0"));
    EXPECT_TRUE(wait_log("Not handle response message yet"));
    EXPECT_TRUE(wait_log("Unknown message type : 9, target_type: 1"));
}

}  // namespace

// Declared weak, so the symbol is null unless a sanitizer runtime is linked in; live_heap_bytes
// checks it before calling.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

// Bytes the program holds on its heap now: exact under the sanitizer (whose
// allocator keeps freed pages resident), else the C library's count.
size_t live_heap_bytes() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    // mallinfo2 reports the C library's bytes in use in uordblks.
    return mallinfo2().uordblks;
}

// The highest heap use seen while it runs.
class heap_peak {
public:
    // The base is taken at construction, and a sampler thread raises m_peak every two milliseconds
    // until it is stopped. A spike that rises and falls between two samples is not seen.
    heap_peak() : m_base(live_heap_bytes()), m_peak(m_base) {
        m_sampler = std::thread([this] {
            while (!m_done) {
                // Only the sampler thread writes m_peak, so the separate load and store meet no
                // other writer.
                m_peak = std::max(m_peak.load(), live_heap_bytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a sampling period, not a wait
            }
        });
    }
    ~heap_peak() { stop(); }
    // Stops sampling first so the peak is final, then returns the rise over the base. With a base
    // of 10 MiB and a peak of 14 MiB, growth is 4 MiB.
    size_t growth() {
        stop();
        return m_peak - m_base;
    }

private:
    // Runs twice when growth was called, because the destructor calls it too; the second call
    // finds the thread no longer joinable.
    void stop() {
        m_done = true;
        if (m_sampler.joinable()) m_sampler.join();
    }
    const size_t m_base;
    // Atomic because the sampler writes it while growth reads it.
    std::atomic<size_t> m_peak;
    std::atomic<bool> m_done{false};
    std::thread m_sampler;
};

// A device app that asks and never reads the answers: the answers pile up
// only to the write limit, then the device is disconnected with a warning
// and reconnected, and the server's memory stays bounded.
TEST_F(ControlSessionTest, ADeviceThatNeverReadsIsDisconnectedAndMemoryStaysBounded) {
    set_display_list({{u"DP-1", true}});
    device_peer peer;
    kova_client_ptr client = connect_client(peer, "SERIAL-GREEDY");
    __KOVA_CLIENT_INFO info = client_info(KOVA_CLIENT_APP_TYPE_SLATEWORK, u"UUID-GREEDY");
    ASSERT_EQ(status(request(peer, KOVA_MESSAGE_ID_SET_CLIENT_INFO, &info, sizeof(info))), KOVA_ERROR_NONE);
    // Sampling starts after the session is set up, so growth counts only the flood.
    heap_peak heap;
    // 10,000 display lists are 124 MB of answers; the peer stops when the server hangs up.
    try {
        // send_request throws once the server closes the socket, which ends the flood early.
        for (int i = 0; i < 10000; ++i) peer.send_request(KOVA_MESSAGE_ID_GET_DISPLAY_LIST);
    } catch (const std::runtime_error&) {
        // the server closed the connection under the flood
    }
    EXPECT_TRUE(wait_log("serial_number: SERIAL-GREEDY, more than 8388608 bytes wait to be written, the device does "
                         "not read: closing the connection",
                         10s));
    // The connection goes and the device is reconnected as after any break.
    EXPECT_TRUE(peer.accept(10s)) << "the server connects again";
    const size_t grown = heap.growth();
    std::cout << "heap use grew by at most " << grown / 1024 << " KiB while the device flooded\n";
    // Growth must stay under the write limit plus 8 MiB of slack, far below the 124 MB that
    // keeping every answer would need.
    EXPECT_LT(grown, KOVA_SOCKET_WRITE_LIMIT + (8u << 20)) << "the answers were not all kept";
    // Exactly one warning, so the disconnect is reported once and not for each write that was
    // refused.
    EXPECT_EQ(log_count("[SOCKET:WARN]"), 1u);
}

}  // namespace

namespace {

// A device whose sessions keep breaking (one closed at the write bound comes
// straight back) is reconnected less and less often, not in a tight loop.
TEST_F(ControlSessionTest, ASessionThatKeepsBreakingIsReconnectedLessAndLessOften) {
    set_display_list({{u"DP-1", true}});
    device_peer peer;
    kova_client_ptr client = connect_client(peer, "SERIAL-FLAKY");
    std::vector<std::chrono::milliseconds> gaps;
    for (int round = 0; round < 4; ++round) {
        // In each round a served request leaves the client CONNECTED before the device drops the
        // connection.
        ASSERT_EQ(status(request(peer, KOVA_MESSAGE_ID_GET_DISPLAY_LIST)), KOVA_ERROR_NONE) << round;
        ASSERT_TRUE(wait_state(client, KOVA_CLIENT_STATE_CONNECTED));
        peer.close_connection();
        // Each gap runs from the break to the server's next control connect to the peer.
        auto broken = std::chrono::steady_clock::now();
        ASSERT_TRUE(peer.accept(15s)) << round;
        gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - broken));
    }
    EXPECT_GE(gaps[0].count(), 200) << "even the first reconnection waits a moment";
    EXPECT_GE(gaps[3].count(), 900) << "the fourth waits longer";
    EXPECT_GT(gaps[3], gaps[0]);
    // At some round the reconnect delay for this serial reaches 1000 ms.
    EXPECT_TRUE(wait_log("serial_number: SERIAL-FLAKY, reconnecting in 1000 ms"));
}

TEST_F(ControlSessionTest, OfTwoDevicesWhoseFirstMessagesCrossExactlyOneIsAccepted) {
    device_peer peers[2], data_peers[2];
    kova_client_ptr clients[2] = {connect_client(peers[0], "FIRST"), connect_client(peers[1], "SECOND")};
    std::vector<uint8_t> messages[2];
    for (int i = 0; i < 2; ++i) {
        __KOVA_CONNECT_PORT port = {0, 0, data_peers[i].port()};
        // Whole frames are built first so that the header and the body can be sent apart.
        messages[i] = device_peer::frame(KOVA_MESSAGE_VERSION, KOVA_MESSAGE_ID_CONNECT_PORT, KOVA_MESSAGE_TYPE_REQUEST,
                                         &port, sizeof(port));
    }
    // Both headers are read (both devices in state 3) before either body arrives.
    for (int i = 0; i < 2; ++i) {
        // Sending only the header lets the core read it and mark the client CONNECTED while the
        // body is still pending.
        peers[i].send_bytes(messages[i].data(), KOVA_MESSAGE_HEADER_SIZE);
        ASSERT_TRUE(wait_state(clients[i], KOVA_CLIENT_STATE_CONNECTED)) << i;
    }
    // The bodies arrive only after both headers, so both connect-ports are decided while both
    // clients are CONNECTED.
    for (int i = 0; i < 2; ++i)
        peers[i].send_bytes(messages[i].data() + KOVA_MESSAGE_HEADER_SIZE, messages[i].size() - KOVA_MESSAGE_HEADER_SIZE);
    uint32_t statuses[2];
    for (int i = 0; i < 2; ++i) statuses[i] = status(peers[i].receive_id(KOVA_MESSAGE_ID_CONNECT_PORT, 3s));
    // Either device may win; the test only requires that exactly one does.
    ASSERT_TRUE(statuses[0] == KOVA_ERROR_NONE || statuses[1] == KOVA_ERROR_NONE) << statuses[0] << " " << statuses[1];
    const int winner = statuses[0] == KOVA_ERROR_NONE ? 0 : 1, loser = 1 - winner;
    EXPECT_EQ(statuses[loser], KOVA_ERROR_OTHER_CLIENT_CONNECTED);
    EXPECT_TRUE(data_peers[winner].accept(5s));
    // The loser's data port sees no connect.
    EXPECT_FALSE(data_peers[loser].accept(300ms));

    // The refused device blocks no one: once the winner's connection breaks, it is accepted.
    peers[winner].close_connection();
    // Closing the winner's control connection sends it back to CONNECTING, which frees the
    // session.
    ASSERT_TRUE(wait_state(clients[winner], KOVA_CLIENT_STATE_CONNECTING));
    __KOVA_CONNECT_PORT port = {0, 0, data_peers[loser].port()};
    EXPECT_EQ(status(request(peers[loser], KOVA_MESSAGE_ID_CONNECT_PORT, &port, sizeof(port))), KOVA_ERROR_NONE);
    EXPECT_TRUE(data_peers[loser].accept(5s));
}

// A data worker that waits at the gate, as one blocked in its connect, and
// then connects unless it was asked to stop meanwhile.
kova_client_transport_workers gated_data_workers(kova_test::connect_gate& gate) {
    // The gate is captured by reference, so it must outlive every worker thread; the fixture
    // member does.
    auto data = [&gate](const kova_client_ptr& client) {
        // pass(false) waits without interruption, like a blocking connect. The interruption point
        // after it ends a worker that was asked to stop meanwhile, before it connects.
        gate.pass(false);
        boost::this_thread::interruption_point();
        kova_test::loopback_connect_data(client);
    };
    // Control connects still use the fixture's loopback worker; only the data worker is gated.
    return {kova_test::loopback_connect_control, data};
}

class DataConnectTest : public ControlSessionTest {
protected:
    kova_test::connect_gate m_gate;  // outlives the connect threads, which the teardown ends
};

TEST_F(DataConnectTest, SecondConnectPortStopsTheFirstDataConnectFirstAndTheSessionGoesOn) {
    kova_server_core_client_set_transport_workers(KOVA_CLIENT_TYPE_USBMUX, gated_data_workers(m_gate));
    device_peer peer, data_peer;
    connect_client(peer);
    __KOVA_CONNECT_PORT port = {0, 0, data_peer.port()};
    // The first connect-port starts a data worker, which blocks at the closed gate.
    EXPECT_EQ(status(request(peer, KOVA_MESSAGE_ID_CONNECT_PORT, &port, sizeof(port))), KOVA_ERROR_NONE);
    ASSERT_TRUE(m_gate.wait_entered(1));
    // A second connect-port is answered at once, even though its data connect must wait for the
    // first worker to end.
    EXPECT_EQ(status(request(peer, KOVA_MESSAGE_ID_CONNECT_PORT, &port, sizeof(port))), KOVA_ERROR_NONE);
    // The session is served while the first data connect still blocks.
    EXPECT_EQ(status(request(peer, KOVA_MESSAGE_ID_GET_ENCODE_MODE)), KOVA_ERROR_NONE);
    EXPECT_EQ(m_gate.entered(), 1);  // the second waits for the first to end

    // Opening the gate releases the first worker, which stops at the interruption point; only then
    // does the second enter.
    m_gate.open();
    ASSERT_TRUE(m_gate.wait_entered(2));
    EXPECT_TRUE(data_peer.accept(5s));
    EXPECT_FALSE(data_peer.accept(300ms));  // the first, asked to stop, did not connect
    // No two workers were ever inside the gate at the same time.
    EXPECT_EQ(m_gate.most_inside(), 1);
}

}  // namespace
