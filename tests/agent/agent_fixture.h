// A running server core whose agent listener is on a port of the test's own,
// with the multiplexer counted as up (so agent start does not wait for it).
#pragma once

#include <chrono>
#include <string>

#include "agent_peer.h"
#include "core_fixture.h"
#include "kova_server_core_agent_handlers.h"
#include "kova_server_core_agent_notify.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_settings.h"
#include "test_process.h"

namespace kova_test {

using namespace std::chrono_literals;

class agent_fixture : public core_fixture {
protected:
    void SetUp() override {
        core_fixture::SetUp();
        g_context.m_connection_manager->m_state = KOVA_CONNMGR_STATE_LISTENING;
    }

    uint16_t port() const { return kova_settings::agent_port(); }

    // Connects and announces the agent.
    void start_agent(agent_peer& agent) {
        ASSERT_TRUE(agent.connect(port()));
        agent.send(KOVA_MESSAGE_ID_AGENT_START, KOVA_MESSAGE_TYPE_NOTIFICATION);
    }

    // A listed client with this uuid in `state`, whose device is never reached.
    kova_client_ptr client_with_uuid(const std::u16string& uuid, int16_t state, const std::u16string& name = u"") {
        kova_client_ptr client = attach_client(free_port(), "SERIAL-" + std::to_string(m_clients++));
        client->m_client_info.client_app_type = KOVA_CLIENT_APP_TYPE_SLATEWORK;
        kova_write_text16(client->m_client_info.client_uuid, 128, uuid);
        kova_write_text16(client->m_client_info.client_name, 256, name);
        client->m_client_info.client_name_length = static_cast<uint32_t>(name.size());
        kova_server_core_client_exchange_client_state(client->m_target, state);
        return client;
    }

    static __KOVA_NOTI_AGENT_CONNECT_STATUS connect_status_of(const received_message& message) {
        __KOVA_NOTI_AGENT_CONNECT_STATUS record = {};
        std::memcpy(&record.header, &message.header, sizeof(message.header));
        std::memcpy(reinterpret_cast<uint8_t*>(&record) + KOVA_MESSAGE_HEADER_SIZE, message.body.data(),
                    std::min(message.body.size(), KOVA_AGENT_CONNECT_STATUS_BODY_SIZE));
        return record;
    }

    scoped_env m_agent_port{"KOVA_AGENT_PORT", std::to_string(free_port())};
    scoped_env m_usbmuxd{"KOVA_USBMUXD_SOCKET", m_dir.file("usbmuxd")};
    int m_clients = 0;
};

}  // namespace kova_test
