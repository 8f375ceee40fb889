// What the command-line side and the background server of the stand-in adb
// share: the state folder's files and the exchange over the local socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Everything lives in the folder named by FAKE_ADB_DIR.
constexpr const char* FAKE_ADB_DIR_VARIABLE = "FAKE_ADB_DIR";

// The server listens on 127.0.0.1 at the port adb uses: ANDROID_ADB_SERVER_PORT, else 5037.
uint16_t fake_adb_server_port();
std::string fake_adb_lock_path(const std::string& dir, uint16_t port);
std::string fake_adb_devices_path(const std::string& dir);
std::string fake_adb_commands_path(const std::string& dir);
std::string fake_adb_server_log_path(const std::string& dir);
// Command words (one a line) that a test wants to fail, as a broken adb would.
std::string fake_adb_fail_path(const std::string& dir);

// The answer to one command, as a process would give it.
struct fake_adb_reply {
    int status = 0;
    std::string out;
    std::string err;
};

// A request is the arguments after the program name, each ending in NUL
// (an argument can hold no NUL); the client then shuts its sending side.
std::string fake_adb_encode_request(const std::vector<std::string>& arguments);
std::vector<std::string> fake_adb_decode_request(const std::string& bytes);
// A reply is "STATUS\nOUT_LENGTH\n" followed by the output and the error text.
std::string fake_adb_encode_reply(const fake_adb_reply& reply);
bool fake_adb_decode_reply(const std::string& bytes, fake_adb_reply* reply);

// One JSON array of strings, without the newline.
std::string fake_adb_json_array(const std::vector<std::string>& words);
// Appends one line to a file with a single write, so lines of processes that
// run at the same time never mix.
void fake_adb_append_line(const std::string& path, const std::string& line);

// One line of the devices file: "SERIAL STATE" (the state is the last word,
// so a serial may hold blanks; a lone word is a device in state "device").
struct fake_adb_device {
    std::string serial;
    std::string state;
};
std::vector<fake_adb_device> fake_adb_read_devices(const std::string& dir);
bool fake_adb_should_fail(const std::string& dir, const std::string& command);
