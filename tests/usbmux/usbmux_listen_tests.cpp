// The listen connection: its thread with the retry rules and log suppression,
// the asynchronous reader, and the attach and detach handlers, against a fake
// daemon that the test drives.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "kova_logger.h"
#include "kova_server_core_adb.h"
#include "kova_server_core_agent_manager.h"
#include "usbmux_test_support.h"

namespace kova_usbmux_test {
namespace {

class UsbmuxClientListenTest : public usbmux_fixture {
protected:
    kova_client_ptr client_with_device(uint32_t device_id) const {
        for (const kova_client_ptr& client : clients())
            if (kova_client_usb_info(*client).device_id == device_id) return client;
        return nullptr;
    }
    bool wait_device(uint32_t device_id) const {
        return kova_test::wait_until([&] { return client_with_device(device_id) != nullptr; }, 5s);
    }
    // The times (milliseconds of the day, from the file lines' timestamps) of the log lines holding `needle`.
    std::vector<long> line_times(const std::string& needle) const {
        std::vector<long> times;
        for (const std::string& line : kova_test::read_lines(m_dir.file(kova_logger_process_name() + "-0.log"))) {
            int hour = 0, minute = 0, second = 0, milli = 0;
            if (line.find(needle) == std::string::npos ||
                std::sscanf(line.c_str(), "[%*d-%*d-%*d %d:%d:%d:%d]", &hour, &minute, &second, &milli) != 4)
                continue;
            times.push_back(((hour * 60L + minute) * 60L + second) * 1000L + milli);
        }
        return times;
    }
    // A client of the other transport, listed the way the Android enumeration
    // lists one. The enumeration itself is stopped: no adb lists this serial.
    kova_client_ptr add_adb_client(const std::string& serial) {
        kova_server_core_adb_stop_enum_thread(manager());
        kova_client_ptr client = kova_server_core_client_context_create();
        client->m_client_type = KOVA_CLIENT_TYPE_ADB;
        std::strncpy(client->m_usb_info.serial_number, serial.c_str(), sizeof(client->m_usb_info.serial_number) - 1);
        kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_ATTACHED);
        kova_server_core_client_add(client);
        return client;
    }
};

TEST_F(UsbmuxClientListenTest, ListenAnsweredWithZeroBringsTheConnectionOnline) {
    EXPECT_EQ(amds_state(), KOVA_AMDS_STATE_OFFLINE);
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    EXPECT_EQ(amds_state(), KOVA_AMDS_STATE_ONLINE);
    EXPECT_EQ(manager()->m_state, KOVA_CONNMGR_STATE_LISTENING);
    EXPECT_TRUE(wait_log("amds connect success"));
    EXPECT_EQ(kova_server_core_client_get_amds_state(nullptr), KOVA_AMDS_STATE_NONE);
}

TEST_F(UsbmuxClientListenTest, AttachedCreatesAClientThatStartsItsControlTunnel) {
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    listen->write(plist_packet(0, attached_xml(5, std::string("SERIAL-5"))));
    ASSERT_TRUE(wait_device(5));
    kova_client_ptr client = client_with_device(5);
    EXPECT_EQ(usb_ids_of(client).product, 4779u);
    EXPECT_EQ(usb_ids_of(client).location, 336592896u);
    EXPECT_EQ(kova_client_serial(*client), "SERIAL-5");
    EXPECT_EQ(client->m_client_type, KOVA_CLIENT_TYPE_USBMUX);
    EXPECT_TRUE(wait_log("receive usbmux device attached."));
    EXPECT_TRUE(wait_log("USB Info serial_number : SERIAL-5"));
    // The tunnel asks for port 51112 of this device; the fake refuses, the client keeps connecting.
    ASSERT_TRUE(kova_test::wait_until([&] { return !m_fake->answered_connects().empty(); }, 5s));
    const mux_packet connect = m_fake->answered_connects().front();
    EXPECT_EQ(connect.integer_value("DeviceID"), 5);
    EXPECT_EQ(connect.integer_value("PortNumber"), 43207);
    EXPECT_GT(connect.tag, 1u);  // Listen took tag 1
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_CONNECTING);
    EXPECT_TRUE(wait_log("connect_control_port failed: receive result failed. (connection refused) probably mobile app "
                         "is not running.. retry connect"));
}

TEST_F(UsbmuxClientListenTest, AttachedWithoutSerialNumberGivesAnEmptySerial) {
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    listen->write(plist_packet(0, attached_xml(6, std::nullopt)));
    ASSERT_TRUE(wait_device(6));
    EXPECT_EQ(kova_client_serial(*client_with_device(6)), "");
}

TEST_F(UsbmuxClientListenTest, AttachedWithoutPropertiesCreatesNoClient) {
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    listen->write(plist_packet(0, attached_xml(7, std::string("S7"), false)));
    listen->write(plist_packet(0, attached_xml(8, std::string("S8"))));
    ASSERT_TRUE(wait_device(8));  // read in order: the first one was handled before
    EXPECT_EQ(clients().size(), 1u);
    EXPECT_GE(log_count("Device properties not contained."), 1u);
}

TEST_F(UsbmuxClientListenTest, SecondAttachedForAListedDeviceIsIgnored) {
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    listen->write(plist_packet(0, attached_xml(9, std::string("S9"))));
    listen->write(plist_packet(0, attached_xml(9, std::string("S9-again"))));
    listen->write(plist_packet(0, attached_xml(10, std::string("S10"))));
    ASSERT_TRUE(wait_device(10));
    EXPECT_EQ(clients().size(), 2u);
    EXPECT_EQ(kova_client_serial(*client_with_device(9)), "S9");
    EXPECT_EQ(log_count("do not proceed on the same device"), 1u);
}

TEST_F(UsbmuxClientListenTest, DetachedOfAnUnknownDeviceIsLoggedAndChangesNothing) {
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    listen->write(plist_packet(0, attached_xml(11, std::string("S11"))));
    listen->write(plist_packet(0, detached_xml(99)));
    ASSERT_TRUE(wait_log("device is already detached. (device_id:99)"));
    EXPECT_EQ(log_count("Can not find. usbmux_device id : 99 "), 1u);
    EXPECT_EQ(clients().size(), 1u);
}

TEST_F(UsbmuxClientListenTest, DetachedRemovesAndCleansUpTheClient) {
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    add_adb_client("adb-0");  // device id 0 like every Android client: never a multiplexer device
    listen->write(plist_packet(0, plist_xml({{"DeviceID", "<integer>0</integer>"},
                                             {"MessageType", "<string>Detached</string>"}})));
    listen->write(plist_packet(0, attached_xml(12, std::string("S12"))));
    ASSERT_TRUE(wait_device(12));
    kova_client_ptr client = client_with_device(12);
    listen->write(plist_packet(0, detached_xml(12)));
    ASSERT_TRUE(wait_clients(1));
    sync_event_thread();
    EXPECT_EQ(kova_client_serial(*clients().front()), "adb-0");
    EXPECT_TRUE(wait_log("usbmux_device_id : 12 remove it from list"));
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_NONE);  // at once; the rest once its threads have ended
    EXPECT_TRUE(kova_test::wait_until([&] { return client->m_client_type == 0u; }, 5s));
    EXPECT_EQ(usb_ids_of(client).device, 0u);
    // Not connected: the agent hears nothing.
    EXPECT_EQ(log_count("agent is not connected (connect_status: 2)"), 0u);
}

TEST_F(UsbmuxClientListenTest, BadPacketsAreDroppedAndTheStreamStaysAligned) {
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    // Pads a property list to exactly `size` bytes (whitespace after the root is allowed).
    auto padded = [](std::string xml, size_t size) { return xml + std::string(size - xml.size(), ' '); };
    struct bad_packet {
        std::string bytes;
        std::string line;
    };
    const bad_packet packets[] = {
        {packet_bytes(8, 1, 8, 0, ""), "usbmux packet length 8 is below the header size, dropped"},
        {plist_packet(0, padded(attached_xml(77, std::string("TOO-LONG")), 1024 * 1024 + 1)),
         "usbmux payload of 1048577 bytes exceeds the 1048576-byte limit, discarded"},
        {packet_bytes(20, 1, 5, 0, "abcd"), "not supported message type : 5"},
        {plist_packet(0, "<plist><dict><key>MessageType"), "exception occurred Plist"},
        {plist_packet(0, plist_xml({{"DeviceID", "<integer>1</integer>"}})), "MessageType is not contain."},
        {plist_packet(0, plist_xml({{"MessageType", "<string>Paired</string>"}})), "not supported MessageType : Paired"},
        {plist_packet(0, plist_xml({{"MessageType", "<integer>1</integer>"}})), "exception occurred boost::bad_any_cast"},
        {plist_packet(0, plist_xml({{"MessageType", "<string>Detached</string>"}})), "no DeviceID"},
        {plist_packet(0, plist_xml({{"DeviceID", "<string>x</string>"}, {"MessageType", "<string>Detached</string>"}})),
         "exception occurred boost::bad_any_cast"},
        {plist_packet(0, plist_xml({{"MessageType", "<string>Attached</string>"},
                                    {"Properties", "<dict><key>DeviceID</key><string>x</string></dict>"}})),
         "failed to get client usb info"},
        {plist_packet(0, plist_xml({{"MessageType", "<string>Attached</string>"}, {"Properties", "<string>x</string>"}})),
         "exception occurred. boost::bad_any_cast"},
        {packet_bytes(16, 1, 8, 0, ""), "exception occurred Plist: Empty plist data"},
    };
    for (const bad_packet& packet : packets) {
        size_t before = log_count(packet.line);
        listen->write(packet.bytes);
        EXPECT_TRUE(kova_test::wait_until([&] { return log_count(packet.line) > before; }, 5s)) << packet.line;
    }
    // Attached messages longer than 1 KiB, up to the limit, are read whole.
    listen->write(plist_packet(0, padded(attached_xml(78, std::string("LONGER")), 1025)));
    listen->write(plist_packet(0, padded(attached_xml(79, std::string("EXACT")), 1024 * 1024)));
    ASSERT_TRUE(wait_device(78));
    ASSERT_TRUE(wait_device(79));
    EXPECT_EQ(clients().size(), 2u);
    EXPECT_EQ(client_with_device(77), nullptr);
    EXPECT_EQ(amds_state(), KOVA_AMDS_STATE_ONLINE);
    EXPECT_EQ(log_count("amds socket cleanup"), 0u);
}

TEST_F(UsbmuxClientListenTest, RandomPacketsNeverStopTheReader) {
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    kova_server_core_agent_manager_set_agent_state(KOVA_AGENT_STATE_OFFLINE);  // attached or not, no tunnels
    std::mt19937 random(20240611);
    auto bytes = [&](size_t count) {
        std::string text(count, '\0');
        for (char& byte : text) byte = static_cast<char>(random());
        return text;
    };
    const std::string valid = attached_xml(40, std::string("S40"));
    for (int i = 0; i < 300; ++i) {
        std::string payload;
        switch (random() % 4) {
            case 0: payload = bytes(random() % 1500); break;
            case 1: payload = "bplist00" + bytes(random() % 200); break;
            case 2: payload = valid.substr(0, random() % valid.size()); break;
            default:
                payload = valid;
                for (int flips = 1 + random() % 3; flips > 0; --flips)
                    payload[random() % payload.size()] = static_cast<char>(random());
        }
        const uint32_t type = random() % 4 == 0 ? random() % 16 : 8;
        const uint32_t version = random() % 3;
        listen->write(packet_bytes(static_cast<uint32_t>(16 + payload.size()), version, type, random(), payload));
    }
    listen->write(plist_packet(0, attached_xml(41, std::string("S41"))));
    EXPECT_TRUE(kova_test::wait_until([&] { return client_with_device(41) != nullptr; }, 20s));
    for (const char* line : {"not supported message type : ", "exception occurred"})
        EXPECT_GT(log_count(line), 0u) << line;
    EXPECT_EQ(amds_state(), KOVA_AMDS_STATE_ONLINE);
    EXPECT_EQ(log_count("amds socket cleanup"), 0u);
}

// The multiplexer's clients go with it; an Android client, which adb reaches
// without the multiplexer, keeps its place and its state.
TEST_F(UsbmuxClientListenTest, LosingTheListenConnectionRemovesItsClientsAndListensAgainAtOnce) {
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    listen->write(plist_packet(0, attached_xml(21, std::string("S21"))));
    listen->write(plist_packet(0, attached_xml(22, std::string("S22"))));
    ASSERT_TRUE(wait_clients(2));
    kova_client_ptr android = add_adb_client("adb-1");
    ASSERT_TRUE(wait_clients(3));

    auto lost_at = std::chrono::steady_clock::now();
    listen->close();
    std::unique_ptr<fake_connection> again = m_fake->next_connection(2s);
    ASSERT_TRUE(again);
    EXPECT_LT(std::chrono::steady_clock::now() - lost_at, 2s);  // not after the 5 s retry timer
    EXPECT_EQ(again->first().string_value("MessageType"), "Listen");
    sync_event_thread();
    EXPECT_TRUE(wait_log("usbmux_on_read_message_header error_code: 2 (End of file)"));
    EXPECT_TRUE(wait_log("amds socket cleanup"));
    EXPECT_EQ(clients(), std::vector<kova_client_ptr>{android});
    EXPECT_EQ(client_with_device(21), nullptr);
    EXPECT_EQ(client_with_device(22), nullptr);
    EXPECT_EQ(state(android), KOVA_CLIENT_STATE_ATTACHED);
    EXPECT_EQ(android->m_client_type, KOVA_CLIENT_TYPE_ADB);

    again->answer(0);
    EXPECT_TRUE(wait_amds(KOVA_AMDS_STATE_ONLINE));
    again->write(plist_packet(0, attached_xml(21, std::string("S21"))));
    EXPECT_TRUE(wait_device(21));
}

TEST_F(UsbmuxClientListenTest, RefusedListenIsRetriedSoonThenLessOftenInTheSameThread) {
    start_fake();
    start_listen();
    std::unique_ptr<fake_connection> first = m_fake->next_connection();
    ASSERT_TRUE(first);
    auto refused_at = std::chrono::steady_clock::now();
    first->answer(1);
    EXPECT_TRUE(wait_log("receive result failed. result : 1 "));
    EXPECT_TRUE(wait_log("amds listen_cmd failed. retry connect step"));
    EXPECT_TRUE(kova_test::wait_until([&] { return manager()->m_state == KOVA_CONNMGR_STATE_IDLE; }, 2s));
    EXPECT_EQ(amds_state(), KOVA_AMDS_STATE_OFFLINE);

    // About 250 ms later, then 500 ms after the next refusal.
    std::unique_ptr<fake_connection> second = m_fake->next_connection(3s);
    ASSERT_TRUE(second);
    auto second_at = std::chrono::steady_clock::now();
    EXPECT_GE(second_at - refused_at, 240ms);
    EXPECT_EQ(second->first().tag, first->first().tag + 1);
    second->answer(1);
    std::unique_ptr<fake_connection> third = m_fake->next_connection(3s);
    ASSERT_TRUE(third);
    EXPECT_GE(std::chrono::steady_clock::now() - second_at, 490ms);
    third->answer(0);
    EXPECT_TRUE(wait_amds(KOVA_AMDS_STATE_ONLINE));
}

TEST_F(UsbmuxClientListenTest, ConnectErrorLinesAppearOncePerRunOfFailures) {
    // OFFLINE keeps the retry timer from starting threads: the test runs every attempt itself.
    kova_server_core_agent_manager_set_agent_state(KOVA_AGENT_STATE_OFFLINE);
    const std::string connect_error = "connect error, address: " + m_socket_path +
                                      ", port:27015, ec: 2 (No such file or directory)";
    const std::string lines[] = {connect_error, "amds connect failed; assume apple service is not started",
                                 "Note. if same error occurred on muxd_connect, will not print logs"};
    auto expect_each_line = [&](size_t times) {
        for (const std::string& line : lines) EXPECT_EQ(log_count(line), times) << line;
    };
    for (int attempt = 0; attempt < 5; ++attempt) kova_server_core_muxd_amds_connect_thread(manager());
    expect_each_line(1);
    EXPECT_EQ(manager()->m_state, KOVA_CONNMGR_STATE_RETRY_WAIT);
    EXPECT_EQ(amds_state(), KOVA_AMDS_STATE_OFFLINE);
    EXPECT_EQ(log_count("amds state: 2 (OFFLINE)"), 5u);

    // A success in between makes them appear again.
    start_fake();
    auto attempt = std::async(std::launch::async, [&] { kova_server_core_muxd_amds_connect_thread(manager()); });
    std::unique_ptr<fake_connection> listen = m_fake->next_connection();
    ASSERT_TRUE(listen);
    listen->answer(0);
    attempt.get();
    EXPECT_EQ(amds_state(), KOVA_AMDS_STATE_ONLINE);
    listen.reset();
    m_fake.reset();
    // The loss calls the start function, which the OFFLINE agent turns down.
    ASSERT_TRUE(kova_test::wait_until([&] { return manager()->m_state == KOVA_CONNMGR_STATE_RETRY_WAIT; }, 5s));
    for (int again = 0; again < 3; ++again) kova_server_core_muxd_amds_connect_thread(manager());
    expect_each_line(2);
}

// A daemon that cannot be reached is tried again after 250 ms, then at waits
// growing by 250 ms up to 5 s; two failures at once arm one retry, not two.
TEST_F(UsbmuxClientListenTest, UnreachableDaemonIsRetriedSoonThenLessOftenWithoutAChainOfAttempts) {
    const std::string attempt_failed = "amds state: 2 (OFFLINE)";
    kova_server_core_muxd_amds_connect_thread(manager());
    kova_server_core_muxd_amds_connect_thread(manager());
    ASSERT_TRUE(kova_test::wait_until([&] { return log_count(attempt_failed) >= 4; }, 5s));
    std::vector<long> times = line_times(attempt_failed);
    ASSERT_GE(times.size(), 4u);
    EXPECT_GE(times[2] - times[1], 240);  // the first retry
    EXPECT_GE(times[3] - times[2], 490);  // the second, 250 ms later than the first
    EXPECT_TRUE(wait_log("amds retry in 250 ms"));
    EXPECT_TRUE(wait_log("amds retry in 750 ms", 5s));
    // The state follows the failure's log line once the agent has been told.
    EXPECT_TRUE(kova_test::wait_until([&] { return manager()->m_state == KOVA_CONNMGR_STATE_RETRY_WAIT; }, 2s));
}

// Back after a loss: the first attempts come quickly, so the listen
// connection is up again well within a second of the daemon's return.
TEST_F(UsbmuxClientListenTest, DaemonBackAfterALossIsListenedToWithinASecond) {
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    m_fake.reset();  // the daemon goes away with its socket
    listen.reset();
    ASSERT_TRUE(wait_amds(KOVA_AMDS_STATE_OFFLINE));
    ASSERT_TRUE(kova_test::wait_until([&] { return log_count("amds retry in 750 ms") == 1; }, 5s));
    auto back_at = std::chrono::steady_clock::now();
    start_fake();
    std::unique_ptr<fake_connection> again = m_fake->next_connection(3s);
    ASSERT_TRUE(again);
    EXPECT_LT(std::chrono::steady_clock::now() - back_at, 2s);  // the next wait is 750 ms, not 5 s
    again->answer(0);
    EXPECT_TRUE(wait_amds(KOVA_AMDS_STATE_ONLINE));
}

// A daemon that takes a Connect and never answers holds neither the tunnel
// thread nor the event loop: a detach during the exchange is handled at once
// and the loop goes on serving other devices; the exchange itself gives up
// after 5 s.
TEST_F(UsbmuxClientListenTest, DetachDuringAnUnansweredConnectLeavesTheEventLoopFree) {
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    m_fake->hand_over_connects();
    listen->write(plist_packet(0, attached_xml(5, std::string("SILENT"))));
    std::unique_ptr<fake_connection> connect = m_fake->next_connection();
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->first().string_value("MessageType"), "Connect");
    kova_client_ptr silent = client_with_device(5);
    ASSERT_TRUE(silent);

    auto detached_at = std::chrono::steady_clock::now();
    listen->write(plist_packet(0, detached_xml(5)));
    listen->write(plist_packet(0, attached_xml(6, std::string("NEXT"))));
    ASSERT_TRUE(wait_device(6));
    EXPECT_LT(std::chrono::steady_clock::now() - detached_at, 2s);
    EXPECT_EQ(client_with_device(5), nullptr);
    EXPECT_EQ(state(silent), KOVA_CLIENT_STATE_NONE);
    EXPECT_TRUE(kova_test::wait_until([&] { return silent->m_client_type == 0u; }, 2s));

    // The new device's Connect gets no answer either: given up after 5 s, then asked again.
    std::unique_ptr<fake_connection> unanswered = m_fake->next_connection();
    ASSERT_TRUE(unanswered);
    ASSERT_TRUE(wait_log("usbmux exchange: no progress within 5000 ms, given up", 8s));
    // The Connect went out after the attach was written, so at least 5 s have passed since.
    EXPECT_GE(std::chrono::steady_clock::now() - detached_at, 5000ms);
    std::unique_ptr<fake_connection> retried = m_fake->next_connection(3s);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->first().string_value("MessageType"), "Connect");
}

size_t thread_count() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A multiplexer that reports many devices gets no more than 16 control
// connect threads at once; the other devices wait their turn in order, and
// each thread that ends lets the next one start.
TEST_F(UsbmuxClientListenTest, ManyDevicesGetAtMostSixteenConnectThreadsAtOnce) {
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    m_fake->hand_over_connects();  // no Connect is answered: each thread waits in its exchange
    const size_t threads_before = thread_count();
    for (uint32_t id = 1; id <= 60; ++id)
        listen->write(plist_packet(0, attached_xml(id, "MANY-" + std::to_string(id))));
    ASSERT_TRUE(wait_clients(60, 15s));
    std::vector<std::unique_ptr<fake_connection>> connects;
    while (std::unique_ptr<fake_connection> next = m_fake->next_connection(1500ms)) connects.push_back(std::move(next));
    EXPECT_EQ(connects.size(), 16u);
    EXPECT_LE(thread_count(), threads_before + 16 + 2);
    EXPECT_GE(log_count("control connection queued"), 44u);
    ASSERT_FALSE(connects.empty());

    // One of them leaves: its thread ends and the first device waiting starts.
    const int64_t leaving = connects.front()->first().integer_value("DeviceID");
    listen->write(plist_packet(0, detached_xml(static_cast<uint32_t>(leaving))));
    std::unique_ptr<fake_connection> next = m_fake->next_connection(5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first().integer_value("DeviceID"), 17);
}

TEST_F(UsbmuxClientListenTest, WithTheAgentOfflineNothingStarts) {
    start_fake();
    kova_server_core_agent_manager_set_agent_state(KOVA_AGENT_STATE_OFFLINE);
    start_listen();
    EXPECT_TRUE(wait_log("agent is offline now. do not try to connect amds"));
    EXPECT_FALSE(m_fake->next_connection(500ms));
    EXPECT_EQ(amds_state(), KOVA_AMDS_STATE_OFFLINE);

    // Listening already: an attached device is listed but not connected.
    kova_server_core_agent_manager_set_agent_state(KOVA_AGENT_STATE_NONE);
    std::unique_ptr<fake_connection> listen = listen_through_fake();
    ASSERT_TRUE(listen);
    kova_server_core_agent_manager_set_agent_state(KOVA_AGENT_STATE_OFFLINE);
    listen->write(plist_packet(0, attached_xml(31, std::string("S31"))));
    ASSERT_TRUE(wait_device(31));
    EXPECT_TRUE(wait_log("agent_state: 2 (OFFLINE), do not try connect to client"));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(m_fake->answered_connects().empty());
    EXPECT_EQ(state(client_with_device(31)), KOVA_CLIENT_STATE_ATTACHED);
}

TEST_F(UsbmuxClientListenTest, StartWhileAnotherListenThreadRunsOrWhileListeningDoesNothing) {
    start_fake();
    start_listen();
    std::unique_ptr<fake_connection> listen = m_fake->next_connection();  // the thread now waits for the answer
    ASSERT_TRUE(listen);
    start_listen();
    EXPECT_TRUE(wait_log("another amds connect thread running."));
    listen->answer(0);
    ASSERT_TRUE(wait_amds(KOVA_AMDS_STATE_ONLINE));
    start_listen();
    EXPECT_TRUE(wait_log("amds is already listening"));
    EXPECT_FALSE(m_fake->next_connection(300ms));
}

}  // namespace
}  // namespace kova_usbmux_test
