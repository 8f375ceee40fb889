#include "adb_test_support.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <filesystem>

#include "kova_procfs.h"
#include "kova_server_core_adb.h"
#include "kova_server_core_adb_server.h"
#include "kova_server_core_connection_mgr.h"
#include "kova_server_core_proc_commands.h"

namespace kova_test {

std::string fake_adb_path() {
    return KOVA_FAKE_ADB;
}

namespace {

// Reads one JSON string starting at the opening quote; moves `at` past it.
bool read_json_string(const std::string& line, size_t* at, std::string* value) {
    // Fails unless a quote starts here. On success `at` ends just past the closing quote. A
    // missing closing quote or a cut-off escape returns false, with `value` partly filled.
    if (*at >= line.size() || line[*at] != '"') return false;
    for (++*at; *at < line.size(); ++*at) {
        char c = line[*at];
        if (c == '"') {
            ++*at;
            return true;
        }
        if (c != '\\') {
            *value += c;
            continue;
        }
        if (++*at >= line.size()) return false;
        char escaped = line[*at];
        if (escaped == 'u') {
            if (*at + 4 >= line.size()) return false;
            *value += static_cast<char>(std::stoi(line.substr(*at + 1, 4), nullptr, 16));
            *at += 4;
        } else {
            *value += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> parse_json_strings(const std::string& line) {
    std::vector<std::string> strings;
    // Parsing starts after the '['. For example, ["a","b"] gives {"a","b"}. A space or any other
    // character where a quote is expected makes the whole result empty.
    size_t at = 1;
    if (line.empty() || line[0] != '[') return {};
    while (at < line.size() && line[at] != ']') {
        std::string value;
        if (!read_json_string(line, &at, &value)) return {};
        strings.push_back(value);
        if (at < line.size() && line[at] == ',') ++at;
    }
    return strings;
}

std::string own_folder() {
    // The folder comes from this process's executable path as read through procfs, not from the
    // working directory.
    return std::filesystem::path(kova_procfs_exe_path(getpid())).parent_path().string();
}

bool run_program(const std::string& path, const std::vector<std::string>& arguments, std::string* output) {
    std::string ignored, error;
    // A null output pointer sends the output into a local that is thrown away. The error text is
    // always discarded.
    return runProcess(path, &arguments, output ? output : &ignored, &error);
}

bool copy_program(const std::string& from, const std::string& to) {
    std::error_code error;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
}

trusted_dir::trusted_dir() {
    std::string pattern = own_folder() + "/adb_trusted_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place and creates the folder with mode 0700, so pattern then
    // holds the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + own_folder());
    m_path = pattern;
}

trusted_dir::~trusted_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

bool run_as_nobody(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
    // setpriv switches the real and effective user and group to 65534 and drops supplementary
    // groups. env then applies the NAME=VALUE entries and runs the command, which is why the
    // environment goes before it.
    std::vector<std::string> arguments{"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env"};
    arguments.insert(arguments.end(), environment.begin(), environment.end());
    arguments.insert(arguments.end(), command.begin(), command.end());
    return run_program("/usr/bin/setpriv", arguments);
}

void adb_fixture::SetUp() {
    core_fixture::SetUp();
    kova_server_core_adb_server_forget_own();
    write_devices("");
    ASSERT_TRUE(run_fake({"start-server"}));
    // Another adb running first (a real one, say) would take the stand-in's place.
    ASSERT_EQ(kova_server_core_adb_get_path(), fake_adb_path());
}

void adb_fixture::TearDown() {
    core_fixture::TearDown();
    run_fake({"kill-server"});
    kova_server_core_adb_server_forget_own();
}

void adb_fixture::write_devices(const std::string& text) {
    std::string path = m_adb_dir.file("devices");
    write_text(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
}

bool adb_fixture::run_fake(const std::vector<std::string>& arguments, std::string* output) {
    return run_program(fake_adb_path(), arguments, output);
}

std::vector<std::vector<std::string>> adb_fixture::command_lines() const {
    std::vector<std::vector<std::string>> lines;
    for (const std::string& line : read_lines(m_adb_dir.file("commands.log")))
        lines.push_back(parse_json_strings(line));
    return lines;
}

std::vector<adb_command> adb_fixture::commands() const {
    std::vector<adb_command> result;
    for (const std::vector<std::string>& line : command_lines())
        result.emplace_back(line.empty() ? line.begin() : line.begin() + 1, line.end());
    return result;
}

long adb_fixture::find_command(const adb_command& command, size_t from) const {
    // Rereads the whole log on each call, so polling through wait_command sees commands written
    // since the last call.
    std::vector<adb_command> all = commands();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i] == command) return static_cast<long>(i);
    return -1;
}

bool adb_fixture::wait_command(const adb_command& command, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return find_command(command) >= 0; }, timeout);
}

void adb_fixture::set_amds_online() {
    g_context.m_connection_manager->m_state = KOVA_CONNMGR_STATE_LISTENING;
}

std::vector<kova_client_ptr> adb_fixture::adb_clients() const {
    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    std::vector<kova_client_ptr> clients;
    for (const kova_client_ptr& client : manager->m_clients.snapshot())
        if (client->m_client_type & KOVA_CLIENT_TYPE_ADB) clients.push_back(client);
    return clients;
}

}  // namespace kova_test
