/*
 * Implements the shared test helpers: a self-removing temporary folder, an environment variable
 * restored on scope exit, whole-file and per-line readers, a truncating writer, an existence check
 * and a polling wait. Each helper stands alone. The only state they share is the process
 * environment that scoped_env changes, so two scoped_env objects for one name must end in reverse
 * order of creation for the first value to come back.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kova_test {

temp_dir::temp_dir() {
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable array, and
    // m_path takes the finished name.
    char pattern[] = "/tmp/kova_test_XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

scoped_env::scoped_env(const char* name, const std::string& value) : m_name(name) {
    // The optional tells an unset variable apart from one set to an empty string, so the
    // destructor can unset rather than set it empty.
    if (const char* previous = std::getenv(name)) m_previous = previous;
    setenv(name, value.c_str(), 1);
}

scoped_env::~scoped_env() {
    if (m_previous)
        setenv(m_name.c_str(), m_previous->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

std::string read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields an empty string, not an exception.
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    // getline drops each '\n' but keeps any '\r'; a last line without a newline is still
    // collected.
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

bool file_exists(const std::string& path) {
    struct stat info;
    // True for any kind of entry, folders included.
    return stat(path.c_str(), &info) == 0;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it always runs at least once. With a 25 ms
    // timeout it runs at about 0, 10, 20 and 30 ms, and the check at 30 ms still returns true if
    // it holds.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kova_test
