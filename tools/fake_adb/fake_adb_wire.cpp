/*
 * Holds what both halves of the fake adb agree on: the server port, the file paths inside the
 * state folder, the NUL-separated request and length-prefixed reply formats, and readers for the
 * devices and fail files, where a missing file reads as empty.
 */
#include "fake_adb_wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

uint16_t fake_adb_server_port() {
    const char* text = getenv("ANDROID_ADB_SERVER_PORT");
    long port = text && *text ? strtol(text, nullptr, 10) : 0;
    // An unset, non-numeric or out-of-range value falls back to 5037, e.g. "70000" and "abc" both
    // give 5037.
    return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 5037;
}

std::string fake_adb_lock_path(const std::string& dir, uint16_t port) {
    return dir + "/server-" + std::to_string(port) + ".lock";
}

std::string fake_adb_devices_path(const std::string& dir) {
    return dir + "/devices";
}

std::string fake_adb_commands_path(const std::string& dir) {
    return dir + "/commands.log";
}

std::string fake_adb_server_log_path(const std::string& dir) {
    return dir + "/server.log";
}

std::string fake_adb_fail_path(const std::string& dir) {
    return dir + "/fail";
}

std::string fake_adb_encode_request(const std::vector<std::string>& arguments) {
    std::string bytes;
    for (const std::string& argument : arguments) {
        // Each argument is followed by a NUL, e.g. forward and --list become "forward\0--list\0",
        // so an empty argument survives as a lone NUL.
        bytes += argument;
        bytes += '\0';
    }
    return bytes;
}

std::vector<std::string> fake_adb_decode_request(const std::string& bytes) {
    std::vector<std::string> arguments;
    size_t start = 0;
    // Only NUL-terminated pieces are taken; bytes after the last NUL are dropped, and an empty
    // request yields no arguments.
    for (size_t end = bytes.find('\0'); end != std::string::npos; end = bytes.find('\0', start)) {
        arguments.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::string fake_adb_encode_reply(const fake_adb_reply& reply) {
    // The error text needs no length since it runs to the end, e.g. status 1, no output and error
    // "x\n" encode as "1\n0\nx\n".
    return std::to_string(reply.status) + "\n" + std::to_string(reply.out.size()) + "\n" + reply.out + reply.err;
}

bool fake_adb_decode_reply(const std::string& bytes, fake_adb_reply* reply) {
    size_t first = bytes.find('\n');
    size_t second = first == std::string::npos ? first : bytes.find('\n', first + 1);
    if (second == std::string::npos) return false;
    try {
        reply->status = std::stoi(bytes.substr(0, first));
        size_t out_length = std::stoul(bytes.substr(first + 1, second - first - 1));
        // Guards substr against a length past the end; e.g. "0\n5\nhelloerr" (12 bytes, second
        // newline at 3) allows up to 8, giving out "hello" and err "err".
        if (out_length > bytes.size() - second - 1) return false;
        reply->out = bytes.substr(second + 1, out_length);
        reply->err = bytes.substr(second + 1 + out_length);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::string fake_adb_json_array(const std::vector<std::string>& words) {
    std::string json = "[";
    for (size_t i = 0; i < words.size(); ++i) {
        json += i ? ",\"" : "\"";
        for (unsigned char c : words[i]) {
            if (c == '"' || c == '\\') {
                json += '\\';
                json += static_cast<char>(c);
            } else if (c < 0x20) {
                char escaped[8];
                snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                json += escaped;
            } else {
                json += static_cast<char>(c);
            }
        }
        json += '"';
    }
    return json + "]";
}

void fake_adb_append_line(const std::string& path, const std::string& line) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;  // a record that cannot be written is lost; the command still runs
    close(fd);
}

std::vector<fake_adb_device> fake_adb_read_devices(const std::string& dir) {
    std::vector<fake_adb_device> devices;
    std::ifstream file(fake_adb_devices_path(dir));
    for (std::string line; std::getline(file, line);) {
        size_t end = line.find_last_not_of(" \t\r");
        if (end == std::string::npos) continue;
        line.resize(end + 1);
        // The state is the last blank-separated word, e.g. "emulator 5554 offline" gives serial
        // "emulator 5554" and state "offline"; a line with no blank is a serial in state device.
        size_t blank = line.find_last_of(" \t");
        size_t serial_end = blank == std::string::npos ? std::string::npos : line.find_last_not_of(" \t", blank);
        if (blank == std::string::npos || serial_end == std::string::npos)
            devices.push_back({line, "device"});
        else
            devices.push_back({line.substr(0, serial_end + 1), line.substr(blank + 1)});
    }
    return devices;
}

bool fake_adb_should_fail(const std::string& dir, const std::string& command) {
    std::ifstream file(fake_adb_fail_path(dir));
    // A line must equal the command exactly; a missing file means nothing fails.
    for (std::string line; std::getline(file, line);)
        if (line == command) return true;
    return false;
}
