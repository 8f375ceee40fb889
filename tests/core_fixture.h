// A running server core for tests: configuration, proc, connection and agent
// managers up, logs in a folder of the test's own, and a loopback transport
// that connects a client's ports on 127.0.0.1 the way an adb forward would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kova_server_core_client.h"
#include "test_support.h"

namespace kova_test {

class core_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A USB client in state 1 whose control port is 127.0.0.1:control_port.
    kova_client_ptr attach_client(uint16_t control_port, const std::string& serial = "SERIAL-1");
    int16_t state(const kova_client_ptr& client) { return kova_server_core_client_get_client_state(client->m_target); }
    bool wait_state(const kova_client_ptr& client, int16_t expected,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Puts displays into the proc manager's stored list: (name, primary).
    void set_display_list(const std::vector<std::pair<std::u16string, bool>>& displays);

    std::string log_text() const;
    size_t log_count(const std::string& needle) const;
    bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    temp_dir m_dir;
    scoped_env m_data{"KOVA_DATA_DIR", m_dir.file("data")};
};

}  // namespace kova_test
