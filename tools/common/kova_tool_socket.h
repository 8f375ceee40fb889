// Socket pieces that the test peers share: an owned descriptor and the
// byte-exact read and write loops on blocking sockets. Kept apart from the
// server core so that the peers still check the server from the outside.
#pragma once

#include <cstddef>
#include <string>

// Each tool's own result codes are defined from these, so they stay equal.
enum : int {
    KOVA_TOOL_IO_OK = 0,
    KOVA_TOOL_IO_CLOSED = 1,  // the peer closed (or reset) before the first byte
    KOVA_TOOL_IO_ERROR = -1,
};

// An owned descriptor, closed on destruction.
class kova_tool_fd {
public:
    kova_tool_fd() = default;
    explicit kova_tool_fd(int fd) : m_fd(fd) {}
    ~kova_tool_fd() { reset(); }
    kova_tool_fd(const kova_tool_fd&) = delete;
    kova_tool_fd& operator=(const kova_tool_fd&) = delete;
    kova_tool_fd(kova_tool_fd&& other) noexcept : m_fd(other.release()) {}
    kova_tool_fd& operator=(kova_tool_fd&& other) noexcept;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Reads exactly `size` bytes. CLOSED only when the peer closed before the
// first byte; a close in the middle is an ERROR with the counts in `error`.
int kova_tool_read_exact(int fd, void* data, size_t size, std::string* error);

// Writes all bytes; no SIGPIPE on a closed peer.
int kova_tool_write_all(int fd, const void* data, size_t size, std::string* error);
