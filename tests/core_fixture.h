// A running server core for tests: configuration, proc, connection and agent
// managers up, logs in a folder of the test's own, and a loopback transport
// that connects a client's ports on 127.0.0.1 the way an adb forward would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "kova_server_core_client.h"
#include "test_support.h"

namespace kova_test {

// The fixture's connect workers: they connect a client's ports on loopback.
void loopback_connect_control(const kova_client_ptr& client);
void loopback_connect_data(const kova_client_ptr& client);

// Holds connect workers until it is opened, counting them, so that a test
// orders a worker against what the server does meanwhile.
class connect_gate {
public:
    ~connect_gate() { open(); }
    void open();
    void close();
    // Waits until the gate is open. Interruptible: an interruption of the
    // calling thread ends the wait (boost::thread_interrupted). Otherwise the
    // wait ignores interruptions, as a worker blocked in a connect does.
    void pass(bool interruptible);
    bool wait_entered(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    int entered();
    int most_inside();  // the most workers ever waiting at once
    int interrupted();

private:
    boost::mutex m_lock;
    boost::condition_variable m_changed;
    bool m_open = false;
    int m_entered = 0;
    int m_inside = 0;
    int m_most_inside = 0;
    int m_interrupted = 0;
};

class core_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A USB client in state 1 whose control port is 127.0.0.1:control_port.
    kova_client_ptr attach_client(uint16_t control_port, const std::string& serial = "SERIAL-1");
    int16_t state(const kova_client_ptr& client) { return kova_server_core_client_get_client_state(client->m_target); }
    bool wait_state(const kova_client_ptr& client, int16_t expected,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The device side's accept returns before the server's connect worker has
    // its socket reading: this waits for the worker to be done.
    bool wait_control_connected(const kova_client_ptr& client,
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
