/*
 * Formats and timestamps log lines for several threads, keeps the list of errors that fail()
 * records, and counts wake-ups so that one waiting thread can sleep until a deadline or until
 * another thread calls wake(). One lock guards both the error list and the wake-up counter. fail()
 * ends with a wake, so a waiting session thread sees the new error at once.
 */
#include "device_sim_context.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Measures the text on a copy of the argument list, because the first vsnprintf consumes it. A
// length of zero or an encoding error gives an empty string. The buffer holds one extra byte for
// the terminator, which the resize then drops.
std::string format_text(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace

device_sim_context::device_sim_context(bool quiet) : m_quiet(quiet), m_start(std::chrono::steady_clock::now()) {}

void device_sim_context::write(const char* level, const std::string& text) const {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - m_start;
    char prefix[64];
    // Seconds since construction, e.g. 1.5 s later gives "kova_device_sim [   1.500] WARN ".
    std::snprintf(prefix, sizeof prefix, "kova_device_sim [%8.3f] %s ", elapsed.count(), level);
    // One write per line keeps lines of different threads apart.
    const std::string line = prefix + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void device_sim_context::info(const char* format, ...) const {
    if (m_quiet) return;
    va_list arguments;
    va_start(arguments, format);
    const std::string text = format_text(format, arguments);
    va_end(arguments);
    write("INFO", text);
}

void device_sim_context::warn(const char* format, ...) const {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = format_text(format, arguments);
    va_end(arguments);
    write("WARN", text);
}

void device_sim_context::fail(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = format_text(format, arguments);
    va_end(arguments);
    write("ERROR", text);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_errors.push_back(text);
    }
    wake();
}

std::vector<std::string> device_sim_context::errors() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_errors;
}

bool device_sim_context::failed() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_errors.empty();
}

void device_sim_context::wake() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_wakeups;
    }
    m_changed.notify_all();
}

uint64_t device_sim_context::generation() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_wakeups;
}

void device_sim_context::wait_until(std::chrono::steady_clock::time_point deadline, uint64_t generation) {
    std::unique_lock<std::mutex> guard(m_lock);
    // Example: generation() returned 4 and a wake() raised the counter to 5 before this call. The
    // predicate is then true at once, so the wait never starts.
    m_changed.wait_until(guard, deadline, [&] { return m_wakeups != generation; });
}
