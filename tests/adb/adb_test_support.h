// A running server core with the stand-in adb in front: its background server
// runs (so the core's lookup finds it), its state folder is the test's own,
// and the commands it was given can be read back.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace kova_test {

using adb_command = std::vector<std::string>;  // the arguments after the program's path

// The stand-in adb of this build.
std::string fake_adb_path();
// The strings of one JSON array of strings; empty when the line is not one.
std::vector<std::string> parse_json_strings(const std::string& line);
// The folder of the running test program.
std::string own_folder();
// Runs a program with arguments (no shell); true on exit status 0.
bool run_program(const std::string& path, const std::vector<std::string>& arguments, std::string* output = nullptr);
// Copies a file, keeping it executable.
bool copy_program(const std::string& from, const std::string& to);

// A folder in the build tree, whose folders above belong to root or to us and
// are writable by no one else: where an adb the core may run can be placed
// (a folder in /tmp is writable by every user, so nothing in it is trusted).
class trusted_dir {
public:
    trusted_dir();
    ~trusted_dir();
    trusted_dir(const trusted_dir&) = delete;
    trusted_dir& operator=(const trusted_dir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Runs a program as the user nobody (setpriv), with extra "NAME=VALUE"
// environment entries; true on exit status 0.
bool run_as_nobody(const std::vector<std::string>& command, const std::vector<std::string>& environment = {});

class adb_fixture : public core_fixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the stand-in's device list ("SERIAL STATE" lines) in one step.
    void write_devices(const std::string& text);
    // Runs the stand-in adb of the build with this folder.
    bool run_fake(const std::vector<std::string>& arguments, std::string* output = nullptr);
    // Every command given to the stand-in so far, oldest first, with the program path.
    std::vector<std::vector<std::string>> command_lines() const;
    std::vector<adb_command> commands() const;
    // Index of the first command equal to `command` at or after `from`, or -1.
    long find_command(const adb_command& command, size_t from = 0) const;
    bool wait_command(const adb_command& command, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The multiplexer's listen connection counts as up, so the enumeration lists devices.
    void set_amds_online();
    // The listed clients of client type KOVA_CLIENT_TYPE_ADB.
    std::vector<kova_client_ptr> adb_clients() const;

    temp_dir m_adb_dir;
    scoped_env m_adb_env{"FAKE_ADB_DIR", m_adb_dir.path()};
};

}  // namespace kova_test
