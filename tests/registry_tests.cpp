/*
 * Tests the client registry and the connection manager against a loopback device peer: client
 * state changes by multi compare-exchange, finding, counting and popping clients, and control
 * connect threads that move a client to CONNECTED on the device's first message, retry, reconnect
 * after a break and stay quiet during manager cleanup or client removal. A gated control worker
 * holds a connect thread before it connects, so tests can restart connections or start the agent
 * at chosen moments and count how many connections result. The last group drives
 * kova_client_registry directly: the order of adding, limited unlinking, visits made outside its
 * lock and a single winner among concurrent claims.
 */
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "core_fixture.h"
#include "device_peer.h"
#include "kova_server_core_agent_manager.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_registry.h"

namespace {

using namespace std::chrono_literals;
using kova_test::device_peer;

// TearDown clears the reconnect observer before the base teardown, since an observer set by a test
// may capture that test's locals.
class RegistryTest : public kova_test::core_fixture {
protected:
    // A client whose device app answered its first message: state 3.
    kova_client_ptr connected_client(device_peer& peer) {
        // Starts the control connect thread for a client at the peer's port, waits for the
        // connection and sends a keep-alive notification, the first message that moves the client
        // to CONNECTED; EXPECT rather than ASSERT so the client is returned even on failure.
        kova_client_ptr client = attach_client(peer.port());
        kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
        EXPECT_TRUE(peer.accept(5s));
        peer.send(KOVA_MESSAGE_VERSION, KOVA_MESSAGE_ID_KEEP_ALIVE, KOVA_MESSAGE_TYPE_NOTIFICATION, nullptr, 0);
        EXPECT_TRUE(wait_state(client, KOVA_CLIENT_STATE_CONNECTED));
        return client;
    }
    void TearDown() override {
        kova_server_core_client_set_reconnect_observer(nullptr);
        core_fixture::TearDown();
    }
    kova_test::connect_gate m_gate;  // outlives the connect threads, which the teardown ends
};

TEST_F(RegistryTest, StateChangesFollowTheTable) {
    kova_client_ptr client = kova_server_core_client_context_create();
    __KOVA_CLIENT_TARGET& target = client->m_target;
    // For each case the state is set to from, then moved to `to` only if it is one of expected;
    // the call returns the state it found and after is the state left. For example ATTACHED with
    // expected {CONNECTING} stays ATTACHED.
    struct {
        int16_t from;
        std::vector<int16_t> expected;
        int16_t to;
        int16_t after;
    } cases[] = {
        {KOVA_CLIENT_STATE_CONNECTING, {KOVA_CLIENT_STATE_CONNECTING}, KOVA_CLIENT_STATE_CONNECTED, KOVA_CLIENT_STATE_CONNECTED},
        {KOVA_CLIENT_STATE_ATTACHED, {KOVA_CLIENT_STATE_CONNECTING}, KOVA_CLIENT_STATE_CONNECTED, KOVA_CLIENT_STATE_ATTACHED},
        {KOVA_CLIENT_STATE_CONNECTED, {KOVA_CLIENT_STATE_CONNECTED}, KOVA_CLIENT_STATE_CONNECT_COMPLETE,
         KOVA_CLIENT_STATE_CONNECT_COMPLETE},
        {KOVA_CLIENT_STATE_CONNECTING, {KOVA_CLIENT_STATE_CONNECTED}, KOVA_CLIENT_STATE_CONNECT_COMPLETE,
         KOVA_CLIENT_STATE_CONNECTING},
        {KOVA_CLIENT_STATE_CONNECT_COMPLETE, {KOVA_CLIENT_STATE_CONNECTED}, KOVA_CLIENT_STATE_CONNECT_COMPLETE,
         KOVA_CLIENT_STATE_CONNECT_COMPLETE},
        {KOVA_CLIENT_STATE_CONNECT_COMPLETE, {KOVA_CLIENT_STATE_CONNECTED, KOVA_CLIENT_STATE_CONNECT_COMPLETE},
         KOVA_CLIENT_STATE_ATTACHED, KOVA_CLIENT_STATE_ATTACHED},
        {KOVA_CLIENT_STATE_CONNECTING, {KOVA_CLIENT_STATE_CONNECTED, KOVA_CLIENT_STATE_CONNECT_COMPLETE},
         KOVA_CLIENT_STATE_ATTACHED, KOVA_CLIENT_STATE_CONNECTING},
        {KOVA_CLIENT_STATE_CONNECT_COMPLETE, {KOVA_CLIENT_STATE_CONNECT_COMPLETE}, KOVA_CLIENT_STATE_RELEASED,
         KOVA_CLIENT_STATE_RELEASED},
    };
    for (const auto& c : cases) {
        kova_server_core_client_exchange_client_state(target, c.from);
        int16_t found = kova_server_core_client_multi_compare_exchange_client_state(
            target, static_cast<int>(c.expected.size()), c.expected.data(), c.to);
        EXPECT_EQ(found, c.from);
        EXPECT_EQ(kova_server_core_client_get_client_state(target), c.after) << c.from << " -> " << c.to;
    }
    // Zero compares or a null buffer return 0 and leave the state as the last case set it,
    // RELEASED, with an invalid-parameter log line.
    EXPECT_EQ(kova_server_core_client_multi_compare_exchange_client_state(target, 0, nullptr, 1), 0);
    EXPECT_EQ(kova_server_core_client_get_client_state(target), KOVA_CLIENT_STATE_RELEASED);
    EXPECT_TRUE(wait_log("compares_num is 0 or compares buffer is null. invalid parameter"));
}

TEST_F(RegistryTest, RegistryFindsAndCountsClients) {
    kova_client_ptr first = attach_client(1, "A");
    kova_client_ptr second = attach_client(2, "B");
    // Client ids are handed out consecutively in the order the clients are attached.
    EXPECT_EQ(second->m_client_id, first->m_client_id + 1);
    std::u16string uuid = u"device-b";
    kova_write_text16(second->m_client_info.client_uuid, KOVA_TEXT16_UNITS(second->m_client_info.client_uuid), uuid);
    EXPECT_EQ(kova_server_core_client_get_matching_client_context(uuid.c_str()), second);
    // The uuid lookup matches the whole string, so the prefix "device" finds no client.
    EXPECT_EQ(kova_server_core_client_get_matching_client_context(u"device"), nullptr);
    // Neither newly attached client counts as connected; once one is CONNECT_COMPLETE and the
    // other CONNECTED, both are counted.
    EXPECT_EQ(kova_server_core_client_get_number_of_connected_client(), 0);
    EXPECT_FALSE(kova_server_core_client_other_client_is_connected(first));

    kova_server_core_client_exchange_client_state(second->m_target, KOVA_CLIENT_STATE_CONNECT_COMPLETE);
    // The connected-client lookup returns the CONNECT_COMPLETE client, and "other client is
    // connected" never counts the client it is asked about.
    EXPECT_EQ(kova_server_core_client_get_connected_client_context(), second);
    EXPECT_TRUE(kova_server_core_client_other_client_is_connected(first));
    EXPECT_FALSE(kova_server_core_client_other_client_is_connected(second));
    kova_server_core_client_exchange_client_state(first->m_target, KOVA_CLIENT_STATE_CONNECTED);
    EXPECT_EQ(kova_server_core_client_get_number_of_connected_client(), 2);

    // pop_front takes clients in the order they were attached and returns null once the list is
    // empty.
    EXPECT_EQ(kova_server_core_client_list_pop_front_client(), first);
    EXPECT_EQ(kova_server_core_client_list_pop_front_client(), second);
    EXPECT_EQ(kova_server_core_client_list_pop_front_client(), nullptr);
}

TEST_F(RegistryTest, ControlConnectionReachesStateThreeAtTheFirstMessage) {
    device_peer peer;
    kova_client_ptr client = attach_client(peer.port());
    kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    ASSERT_TRUE(peer.accept(5s));
    // Between the accepted connection and the device's first message the client stays CONNECTING.
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_CONNECTING);
    peer.send(KOVA_MESSAGE_VERSION, KOVA_MESSAGE_ID_KEEP_ALIVE, KOVA_MESSAGE_TYPE_NOTIFICATION, nullptr, 0);
    EXPECT_TRUE(wait_state(client, KOVA_CLIENT_STATE_CONNECTED));
}

TEST_F(RegistryTest, BrokenConnectionWhileConnectingRetriesAndLogsOnce) {
    device_peer peer;
    kova_client_ptr client = attach_client(peer.port());
    kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    // The device closes three connections without answering; each is followed by a new attempt,
    // yet the retry is logged and marked in m_control_retry_mark only once and the client stays
    // CONNECTING.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(peer.accept(5s)) << attempt;
        peer.close_connection();  // the app does not answer
    }
    ASSERT_TRUE(peer.accept(5s));  // and the server keeps trying
    EXPECT_EQ(log_count("retry connect_control_port"), 1u);
    EXPECT_EQ(client->m_control_retry_mark, 1u);
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_CONNECTING);
}

TEST_F(RegistryTest, DisconnectFromStateFourTellsTheAgentStopsKeepAliveAndReconnects) {
    device_peer peer;
    kova_client_ptr client = connected_client(peer);
    // The CONNECT_COMPLETE notification moves the client to CONNECT_COMPLETE, after which the
    // server sends keep-alives of its own.
    peer.send(KOVA_MESSAGE_VERSION, KOVA_MESSAGE_ID_CONNECT_COMPLETE, KOVA_MESSAGE_TYPE_NOTIFICATION, nullptr, 0);
    ASSERT_TRUE(wait_state(client, KOVA_CLIENT_STATE_CONNECT_COMPLETE));
    ASSERT_TRUE(peer.receive_id(KOVA_MESSAGE_ID_KEEP_ALIVE, 3s));

    // Breaking a completed connection stops and releases the keep-alive thread, reports the agent
    // as not connected and reconnects without going through the retry path, so no retry is logged.
    peer.close_connection();
    ASSERT_TRUE(peer.accept(5s));  // reconnected
    EXPECT_TRUE(wait_log("stopping keep alive thread...on serial_number: SERIAL-1"));
    EXPECT_TRUE(wait_log("agent is not connected (connect_status: 2)"));
    EXPECT_TRUE(wait_log("control port read error, serial_number: SERIAL-1"));
    EXPECT_FALSE(client->m_keep_alive_thread);
    EXPECT_EQ(log_count("retry connect_control_port"), 0u);
}

TEST_F(RegistryTest, NoReconnectionDuringManagerCleanup) {
    device_peer peer;
    kova_client_ptr client = connected_client(peer);
    // Manager cleanup leaves the client in NONE, clears the manager in g_context and starts no new
    // connection within 1.5 s.
    kova_server_core_connection_manager_cleanup();
    EXPECT_FALSE(peer.accept(1500ms));
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_NONE);
    EXPECT_FALSE(g_context.m_connection_manager);
}

TEST_F(RegistryTest, RemovedClientIsNotReconnected) {
    device_peer peer;
    kova_client_ptr client = connected_client(peer);
    // Cleaning up the client context (function name spelled as declared) removes it, logs that it
    // will not be reconnected and leaves it in NONE.
    kvoa_server_core_client_context_cleanup(client, KOVA_CLIENT_TARGET_TYPE_USB);  // its device went away
    EXPECT_TRUE(wait_log("client removed, serial_number: SERIAL-1, no reconnection"));
    EXPECT_FALSE(peer.accept(1500ms));
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_NONE);
}

// A control worker that waits at the gate (interruptibly) before it connects,
// and on interruption moves 2 or 3 back to 1, as the real transports do.
kova_client_transport_workers gated_control_workers(kova_test::connect_gate& gate) {
    // pass(true) waits interruptibly; on interruption only CONNECTING or CONNECTED go back to
    // ATTACHED, any other state stays, and the worker returns without connecting; otherwise it
    // connects over loopback.
    auto control = [&gate](const kova_client_ptr& client) {
        try {
            gate.pass(true);
        } catch (const boost::thread_interrupted&) {
            const int16_t connecting[] = {KOVA_CLIENT_STATE_CONNECTING, KOVA_CLIENT_STATE_CONNECTED};
            kova_server_core_client_multi_compare_exchange_client_state(client->m_target, 2, connecting,
                                                                        KOVA_CLIENT_STATE_ATTACHED);
            return;
        }
        kova_test::loopback_connect_control(client);
    };
    return {control, kova_test::loopback_connect_data};
}

TEST_F(RegistryTest, StartingAgainWhileAConnectThreadWaitsStopsItBeforeTheStateChanges) {
    device_peer peer;
    kova_test::connect_gate& gate = m_gate;
    kova_server_core_client_set_transport_workers(KOVA_CLIENT_TYPE_USBMUX, gated_control_workers(gate));
    kova_client_ptr client = attach_client(peer.port());
    kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    // The second start interrupts the first thread still waiting at the gate; its rollback to
    // ATTACHED happens before the second thread sets CONNECTING, so the state read afterwards is
    // CONNECTING.
    ASSERT_TRUE(gate.wait_entered(1));
    kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    ASSERT_TRUE(gate.wait_entered(2));
    EXPECT_EQ(gate.interrupted(), 1);
    EXPECT_EQ(gate.most_inside(), 1);  // the first had ended before the second began
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_CONNECTING);

    gate.open();
    ASSERT_TRUE(peer.accept(5s));
    peer.send(KOVA_MESSAGE_VERSION, KOVA_MESSAGE_ID_KEEP_ALIVE, KOVA_MESSAGE_TYPE_NOTIFICATION, nullptr, 0);
    EXPECT_TRUE(wait_state(client, KOVA_CLIENT_STATE_CONNECTED));
    // No further connection arrives within 300 ms, so only the second thread connected.
    EXPECT_FALSE(peer.accept(300ms));  // one connection
}

TEST_F(RegistryTest, AgentStartWhileABrokenConnectionIsCleanedUpStartsNoSecondConnection) {
    device_peer peer;
    kova_test::connect_gate& gate = m_gate;
    // The gate is open so that connected_client can connect, and is closed afterwards to hold the
    // reconnection at the gate.
    gate.open();
    kova_server_core_client_set_transport_workers(KOVA_CLIENT_TYPE_USBMUX, gated_control_workers(gate));
    kova_client_ptr client = connected_client(peer);
    peer.send(KOVA_MESSAGE_VERSION, KOVA_MESSAGE_ID_CONNECT_COMPLETE, KOVA_MESSAGE_TYPE_NOTIFICATION, nullptr, 0);
    ASSERT_TRUE(wait_state(client, KOVA_CLIENT_STATE_CONNECT_COMPLETE));
    const int before = gate.entered();
    gate.close();

    // The agent starts just as the broken connection's cleanup ends, before its reconnection.
    std::atomic<int> seen_state{-1};
    // The observer runs when the broken connection's cleanup ends, before the reconnection;
    // calling process_connect_client there stands for the agent starting at that moment.
    kova_server_core_client_set_reconnect_observer([&](const kova_client_ptr& broken) {
        seen_state = state(broken);
        kova_server_core_client_process_connect_client();
    });
    peer.close_connection();
    ASSERT_TRUE(gate.wait_entered(before + 1));
    kova_server_core_client_set_reconnect_observer(nullptr);  // it refers to this test's locals
    // The reconnection had already moved the client to CONNECTING, so the agent start found
    // nothing to connect: one more gate entry, no interruption and one connection.
    EXPECT_EQ(seen_state, KOVA_CLIENT_STATE_CONNECTING);
    gate.open();
    ASSERT_TRUE(peer.accept(5s));
    peer.send(KOVA_MESSAGE_VERSION, KOVA_MESSAGE_ID_KEEP_ALIVE, KOVA_MESSAGE_TYPE_NOTIFICATION, nullptr, 0);
    EXPECT_TRUE(wait_state(client, KOVA_CLIENT_STATE_CONNECTED));
    EXPECT_EQ(gate.entered(), before + 1);
    EXPECT_EQ(gate.interrupted(), 0);
    EXPECT_FALSE(peer.accept(300ms));  // one connection
}

TEST_F(RegistryTest, AgentOfflineStartsNothingAndAgentStartConnectsWaitingClients) {
    device_peer peer;
    kova_client_ptr client = attach_client(peer.port());
    // With the agent offline the connect request starts no thread, leaves the client ATTACHED and
    // logs why.
    kova_server_core_agent_manager_set_agent_state(KOVA_AGENT_STATE_OFFLINE);
    kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
    EXPECT_EQ(state(client), KOVA_CLIENT_STATE_ATTACHED);
    EXPECT_FALSE(peer.accept(500ms));
    EXPECT_TRUE(wait_log("agent_state: 2 (OFFLINE), do not try connect to client"));

    kova_server_core_agent_manager_set_agent_state(KOVA_AGENT_STATE_ONLINE);
    // After the agent comes online, process_connect_client connects the RELEASED client but not
    // the CONNECTED one, whose peer sees no connection.
    kova_server_core_client_exchange_client_state(client->m_target, KOVA_CLIENT_STATE_RELEASED);
    device_peer other_peer;
    kova_client_ptr busy = attach_client(other_peer.port(), "SERIAL-2");
    kova_server_core_client_exchange_client_state(busy->m_target, KOVA_CLIENT_STATE_CONNECTED);
    kova_server_core_client_process_connect_client();
    EXPECT_TRUE(peer.accept(5s));
    EXPECT_FALSE(other_peer.accept(300ms));  // only clients in state 1 or 5 are connected
}

// ---- the registry's own operations

kova_client_ptr listed_client(kova_client_registry& registry, uint16_t type, int16_t state) {
    // Builds a bare context carrying only a type and a state and adds it to the registry, which
    // keeps its own reference.
    auto client = std::make_shared<__KOVA_CLIENT_CONTEXT>();
    client->m_client_type = type;
    kova_server_core_client_exchange_client_state(client->m_target, state);
    registry.add(client);
    return client;
}

// Client types are tested as bit masks, so a client matches when any bit of type is set.
bool has_type(const kova_client_ptr& client, uint16_t type) { return (client->m_client_type & type) != 0; }

TEST(ClientRegistryTest, FindsAndUnlinksInTheOrderOfAdding) {
    kova_client_registry registry;
    kova_client_ptr a = listed_client(registry, KOVA_CLIENT_TYPE_USBMUX, KOVA_CLIENT_STATE_ATTACHED);
    kova_client_ptr b = listed_client(registry, KOVA_CLIENT_TYPE_ADB, KOVA_CLIENT_STATE_ATTACHED);
    kova_client_ptr c = listed_client(registry, KOVA_CLIENT_TYPE_ADB, KOVA_CLIENT_STATE_CONNECTED);
    // snapshot returns the clients in the order they were added.
    EXPECT_EQ(registry.snapshot(), (std::vector<kova_client_ptr>{a, b, c}));
    auto adb = [](const kova_client_ptr& client) { return has_type(client, KOVA_CLIENT_TYPE_ADB); };
    EXPECT_EQ(registry.find_if(adb), b);
    EXPECT_EQ(registry.find_if([](const kova_client_ptr&) { return false; }), nullptr);

    // The second argument limits how many matches are unlinked: 1 removes only the first ADB
    // client, no limit removes all, and no match returns an empty vector.
    EXPECT_EQ(registry.unlink_if(adb, 1), std::vector<kova_client_ptr>{b});  // the first one only
    EXPECT_FALSE(registry.contains(b));
    EXPECT_TRUE(registry.contains(c));
    EXPECT_EQ(registry.unlink_if(adb), std::vector<kova_client_ptr>{c});
    EXPECT_EQ(registry.unlink_if(adb), std::vector<kova_client_ptr>{});
    EXPECT_EQ(registry.snapshot(), std::vector<kova_client_ptr>{a});

    // Re-added b goes to the back, so pop_front returns a first.
    registry.add(b);
    EXPECT_EQ(registry.pop_front(), a);
    EXPECT_EQ(registry.unlink_if([](const kova_client_ptr&) { return true; }), std::vector<kova_client_ptr>{b});
    EXPECT_EQ(registry.pop_front(), nullptr);
    EXPECT_TRUE(registry.snapshot().empty());
}

// Whether another thread gets an answer from the registry within the
// deadline, asked while the caller is where it is now.
bool registry_answers_another_thread(const kova_client_registry& registry, const kova_client_ptr& client,
                                     std::thread& asker) {
    // The promise is shared with the asker thread so the thread can still set it after the 5 s
    // wait gives up; the thread is handed back through asker so the caller can join it.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> answered = answer->get_future();
    asker = std::thread([&registry, client, answer] { answer->set_value(registry.contains(client)); });
    return answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST(ClientRegistryTest, VisitsTheClientsInTheWantedStatesOutsideItsLock) {
    kova_client_registry registry;
    listed_client(registry, KOVA_CLIENT_TYPE_USBMUX, KOVA_CLIENT_STATE_ATTACHED);
    kova_client_ptr complete = listed_client(registry, KOVA_CLIENT_TYPE_USBMUX, KOVA_CLIENT_STATE_CONNECT_COMPLETE);
    kova_client_ptr connected = listed_client(registry, KOVA_CLIENT_TYPE_ADB, KOVA_CLIENT_STATE_CONNECTED);
    listed_client(registry, KOVA_CLIENT_TYPE_ADB, KOVA_CLIENT_STATE_NONE);

    std::vector<kova_client_ptr> seen;
    // Only clients in a listed state are visited, in order of adding: the ATTACHED and NONE
    // clients are skipped.
    registry.for_each_in_state({KOVA_CLIENT_STATE_CONNECTED, KOVA_CLIENT_STATE_CONNECT_COMPLETE},
                               [&](const kova_client_ptr& client) { seen.push_back(client); });
    EXPECT_EQ(seen, (std::vector<kova_client_ptr>{complete, connected}));

    // A visit may wait for a thread that asks the registry (a connect thread).
    std::vector<std::thread> askers;
    std::vector<bool> answered;
    // The visitor waits on another thread's contains() and calls unlink_if itself; answered being
    // {true} and the client gone show the registry was usable during the visit.
    registry.for_each_in_state({KOVA_CLIENT_STATE_CONNECT_COMPLETE}, [&](const kova_client_ptr& client) {
        askers.emplace_back();
        answered.push_back(registry_answers_another_thread(registry, client, askers.back()));
        registry.unlink_if([&client](const kova_client_ptr& listed) { return listed == client; });
    });
    for (std::thread& asker : askers) asker.join();
    EXPECT_EQ(answered, std::vector<bool>{true});
    EXPECT_FALSE(registry.contains(complete));
}

TEST(ClientRegistryTest, OfClientsClaimingAtOnceOneWins) {
    // 200 rounds with fresh registries give the race many chances; in each, four CONNECTED clients
    // claim at once and exactly one must win, so claim_unless checks the condition and runs the
    // action as one step.
    for (int round = 0; round < 200; ++round) {
        kova_client_registry registry;
        std::vector<kova_client_ptr> clients;
        for (int i = 0; i < 4; ++i)
            clients.push_back(listed_client(registry, KOVA_CLIENT_TYPE_USBMUX, KOVA_CLIENT_STATE_CONNECTED));
        std::atomic<int> winners{0};
        std::vector<std::thread> claimers;
        for (const kova_client_ptr& client : clients) {
            claimers.emplace_back([&registry, &winners, client] {
                auto holds = [&client](const kova_client_ptr& other) {
                    // The target lock guards m_connect_port_accepted both where other clients read
                    // it and where the claimer sets it.
                    std::lock_guard<std::mutex> lock(other->m_target.m_target_lock);
                    return other != client && other->m_target.m_connect_port_accepted;
                };
                bool won = registry.claim_unless(holds, [&client] {
                    std::lock_guard<std::mutex> lock(client->m_target.m_target_lock);
                    client->m_target.m_connect_port_accepted = true;
                });
                if (won) ++winners;
            });
        }
        for (std::thread& claimer : claimers) claimer.join();
        ASSERT_EQ(winners, 1) << "round " << round;
    }
}

// A connect thread asks the registry whether its client is still listed
// while the client is taken out and its connect thread joined: the remover
// holds the registry lock only for the list, never while it joins, so the
// connect thread's wait for the lock ends and it sees the removal.
TEST_F(RegistryTest, AConnectThreadAsksTheRegistryWhileItsClientIsRemovedAndJoined) {
    std::atomic<int> finished{0};
    auto asking_worker = [&finished](const kova_client_ptr& client) {
        boost::this_thread::disable_interruption uninterrupted;  // ends only by seeing its client unlisted
        // The worker takes its own reference to the manager and polls contains() until its client
        // is unlisted.
        std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
        while (manager->m_clients.contains(client)) std::this_thread::yield();
        ++finished;
    };
    kova_server_core_client_set_transport_workers(KOVA_CLIENT_TYPE_USBMUX, {asking_worker, kova_test::loopback_connect_data});
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    for (int round = 0; round < 50; ++round) {
        kova_client_ptr client = attach_client(1, "SERIAL-" + std::to_string(round));
        kova_server_core_client_create_connect_control_port_thread(client, KOVA_CLIENT_TARGET_TYPE_USB);
        // Busy with the registry and the target locks meanwhile, in their order.
        manager->m_clients.find_if([](const kova_client_ptr& listed) {
            return kova_server_core_client_get_client_state(listed->m_target) == KOVA_CLIENT_STATE_CONNECT_COMPLETE;
        });
        // The client is unlinked before cleanup joins its connect thread, so the worker's loop can
        // end and the join returns; finished then equals round + 1.
        std::vector<kova_client_ptr> removed =
            manager->m_clients.unlink_if([&client](const kova_client_ptr& listed) { return listed == client; });
        ASSERT_EQ(removed, std::vector<kova_client_ptr>{client});
        kvoa_server_core_client_context_cleanup(client, KOVA_CLIENT_TARGET_TYPE_USB);  // joins the connect thread
        ASSERT_EQ(finished, round + 1);
    }
}

}  // namespace
