// The enumeration thread: ten one-second cycles that turn the device list
// into clients and take away the clients of devices no longer listed.
#include <cstring>
#include <thread>

#include "adb_test_support.h"
#include "kova_logger.h"
#include "kova_server_core_adb.h"
#include "kova_server_core_connection_mgr.h"

namespace {

using namespace std::chrono_literals;
using kova_test::wait_until;

class AdbEnum : public kova_test::adb_fixture {
protected:
    // Every enumeration call in these tests takes the connection manager shared through the global
    // context, so they all act on the same client list.
    std::shared_ptr<__CONNECTION_MANAGER> manager() const { return g_context.m_connection_manager; }

    // A listed client as the transport leaves it, without connect threads.
    kova_client_ptr list_client(const std::string& serial, uint16_t client_type, int16_t state) {
        // Builds a client by hand so that a test can start with clients already listed, without
        // running a device listing.
        kova_client_ptr client = kova_server_core_client_context_create();
        client->m_client_type = client_type;
        // Copies exactly the serial's bytes and writes no terminator of its own.
        memcpy(client->m_usb_info.serial_number, serial.data(), serial.size());
        kova_server_core_client_exchange_client_state(client->m_target, state);
        // Once added, the client is part of the list that the enumeration compares with adb's
        // output, and it can be removed from there.
        kova_server_core_client_add(client);
        return client;
    }

    // Rebuilds the line that the enumeration logs once per cycle. For example, cycle_line(1, 1, 0,
    // 0) gives "device_list: 1, added_device: 1, removed_device: 0, enum_retry_count: 0".
    std::string cycle_line(int listed, int added, int removed, int cycle) const {
        return "device_list: " + std::to_string(listed) + ", added_device: " + std::to_string(added) +
               ", removed_device: " + std::to_string(removed) + ", enum_retry_count: " + std::to_string(cycle);
    }

    bool enum_thread_ended() const { return !kova_server_core_adb_enum_thread_running(manager()); }

    size_t listings() const {
        size_t count = 0;
        for (const kova_test::adb_command& command : commands()) count += command == kova_test::adb_command{"devices"};
        return count;
    }
};

TEST_F(AdbEnum, UnauthorizedDeviceGetsItsClientOnceItTurnsDevice) {
    write_devices("EMU-1 unauthorized\n");
    set_amds_online();
    kova_server_core_adb_restart_enum_thread(manager());
    // Reaching cycle 1 with 0 listed shows that two listings have dropped the unauthorized line
    // without creating a client.
    ASSERT_TRUE(wait_log(cycle_line(0, 0, 0, 1)));
    EXPECT_TRUE(adb_clients().empty());

    write_devices("EMU-1 device\n");
    ASSERT_TRUE(wait_log("device added, serial_number: EMU-1"));
    std::vector<kova_client_ptr> clients = adb_clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(kova_client_serial(*clients[0]), "EMU-1");
    EXPECT_EQ(clients[0]->m_client_type, KOVA_CLIENT_TYPE_ADB);
    EXPECT_NE(state(clients[0]), KOVA_CLIENT_STATE_NONE);
    // The prefix leaves out the cycle number, so it matches the add in whatever cycle it happened,
    // and it must match exactly once.
    EXPECT_EQ(log_count("device_list: 1, added_device: 1, removed_device: 0, enum_retry_count: "), 1u);
}

// Cycles are numbered 0 to 9, so ten listings happen. No "enum_retry_count: 10" appears, and the
// device, though listed in every cycle, is added only once.
TEST_F(AdbEnum, DeviceThatStaysCreatesOneClientAndTheThreadEndsAfterTenCycles) {
    write_devices("EMU-1 device\n");
    set_amds_online();
    kova_server_core_adb_restart_enum_thread(manager());
    ASSERT_TRUE(wait_log(cycle_line(1, 1, 0, 0)));
    ASSERT_TRUE(wait_log(cycle_line(1, 0, 0, 9), 40s));  // each listing runs adb, slow on a busy machine
    ASSERT_TRUE(wait_until([&] { return enum_thread_ended(); }, 3s));
    EXPECT_EQ(listings(), 10u);
    EXPECT_EQ(log_count("enum_retry_count: 10"), 0u);
    EXPECT_EQ(log_count("device added, serial_number: EMU-1"), 1u);
    EXPECT_EQ(adb_clients().size(), 1u);
}

// Android devices do not go through the multiplexer, which may run only while
// an Apple device is plugged in: they are listed whatever its state.
TEST_F(AdbEnum, OfflineMultiplexerStillListsTheDevices) {
    write_devices("EMU-1 device\n");
    // set_amds_online is not called here, so the multiplexer stays offline for the whole test.
    ASSERT_EQ(kova_server_core_client_get_amds_state(manager()), KOVA_AMDS_STATE_OFFLINE);
    kova_server_core_adb_restart_enum_thread(manager());
    ASSERT_TRUE(wait_log(cycle_line(1, 1, 0, 0)));
    EXPECT_TRUE(wait_log("device added, serial_number: EMU-1"));
    // Stopping first keeps the thread from changing the clients while they are counted.
    kova_server_core_adb_stop_enum_thread(manager());
    EXPECT_EQ(adb_clients().size(), 1u);
}

TEST_F(AdbEnum, RemovalInConnectCompleteSendsOneDisconnectedStatus) {
    kova_client_ptr connected = list_client("GONE-4", KOVA_CLIENT_TYPE_ADB, KOVA_CLIENT_STATE_CONNECT_COMPLETE);
    kova_client_ptr attached = list_client("GONE-1", KOVA_CLIENT_TYPE_ADB, KOVA_CLIENT_STATE_ATTACHED);
    set_amds_online();
    kova_server_core_adb_restart_enum_thread(manager());
    // With an empty device list, cycle 0 removes both pre-listed clients, giving removed_device:
    // 2.
    ASSERT_TRUE(wait_log(cycle_line(0, 0, 2, 0)));
    ASSERT_TRUE(wait_until([&] { return adb_clients().empty(); }, 5s));
    EXPECT_TRUE(wait_log("device removed, serial_number: GONE-4"));
    EXPECT_TRUE(wait_log("device removed, serial_number: GONE-1"));
    // The pause leaves time for a second status line to appear if one were sent.
    std::this_thread::sleep_for(500ms);
    // Only the client that was connect-complete produces a status of 2. The attached one produces
    // none.
    EXPECT_EQ(log_count("agent is not connected (connect_status: 2)"), 1u);
    for (const kova_client_ptr& client : {connected, attached}) {
        EXPECT_EQ(state(client), KOVA_CLIENT_STATE_NONE);
        // Removal also resets the client type to 0.
        EXPECT_EQ(client->m_client_type, 0u);
    }
}

TEST_F(AdbEnum, RemovingAnUnknownSerialAnswersFalse) {
    EXPECT_FALSE(kova_server_core_adb_remove_device("NOPE"));
    EXPECT_TRUE(wait_log("client_ctx not found"));
}

// B has only the USBMUX bit, so it counts as new. The client with both bits is not reported
// removed. The duplicate D is reported once, and "c" differs from "C" by case. Added serials keep
// the order in which they were listed.
TEST_F(AdbEnum, ChangeDetectionLooksOnlyAtAdbClients) {
    list_client("A", KOVA_CLIENT_TYPE_ADB, KOVA_CLIENT_STATE_ATTACHED);
    list_client("B", KOVA_CLIENT_TYPE_USBMUX, KOVA_CLIENT_STATE_ATTACHED);
    list_client("C", KOVA_CLIENT_TYPE_ADB, KOVA_CLIENT_STATE_ATTACHED);
    list_client("AB", KOVA_CLIENT_TYPE_ADB | KOVA_CLIENT_TYPE_USBMUX, KOVA_CLIENT_STATE_ATTACHED);
    std::vector<std::string> added, removed;
    kova_server_core_adb_detect_device_change(manager(), {"C", "B", "D", "D", "c"}, &added, &removed);
    EXPECT_EQ(added, (std::vector<std::string>{"B", "D", "c"}));
    EXPECT_EQ(removed, (std::vector<std::string>{"A"}));
}

TEST_F(AdbEnum, FailedListingEndsTheThread) {
    kova_test::write_text(m_adb_dir.file("fail"), "devices\n");
    set_amds_online();
    kova_server_core_adb_restart_enum_thread(manager());
    ASSERT_TRUE(wait_log("kova_server_core_adb_enum_devices, fRet: 0"));
    EXPECT_TRUE(wait_log("runProcess fail. errorDescription:\nadb: error: failure asked for by the test"));
    ASSERT_TRUE(wait_until([&] { return enum_thread_ended(); }, 3s));
    // A failed listing ends the thread at once, with no further cycles.
    EXPECT_EQ(listings(), 1u);
}

TEST_F(AdbEnum, StopInterruptsTheThread) {
    set_amds_online();
    kova_server_core_adb_restart_enum_thread(manager());
    ASSERT_TRUE(wait_log(cycle_line(0, 0, 0, 0)));
    EXPECT_FALSE(enum_thread_ended());
    kova_server_core_adb_stop_enum_thread(manager());
    // The stop cuts short the one-second wait between cycles, so the log must appear within a
    // second.
    EXPECT_TRUE(wait_log("interrupted occurred", 1s));
    EXPECT_TRUE(enum_thread_ended());  // the stop has waited for it: nothing lists any more
    // Fewer than ten listings show that the thread did not run all its cycles.
    EXPECT_LT(listings(), 10u);
}

}  // namespace
