#include "kova_logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kova_procfs.h"
#include "kova_settings.h"
#include "kova_trusted_file.h"

uint32_t g_DebugLevel = KOVA_DEBUG_LEVEL_INFO;
uint32_t g_DebugArea = 0xFFFFFFFF;
uint32_t g_EnableFileLog = 1;
char g_tszLogFilePath[KOVA_LOG_PATH_SIZE] = {};

namespace {

constexpr size_t kMessageSize = 1024;
constexpr size_t kLineSize = 1536;

std::string log_folder() {
    std::string folder = g_tszLogFilePath[0] ? std::string(g_tszLogFilePath) : kova_settings::data_dir();
    if (!kova_create_private_folder(folder)) return kova_logger_fallback_folder();
    return folder;
}

long file_size(FILE* file) {
    if (!file || fseek(file, 0, SEEK_END) != 0) return -1;
    return ftell(file);
}

bool modification_time(const std::string& path, double* seconds) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    *seconds = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
    return true;
}

// Appends to a regular file of that name, created 0600 when missing. A
// symbolic link is never followed and anything but a regular file is
// refused: the folder may be writable by others, and a link there must not
// make a privileged process write to the file it points at.
FILE* open_log_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "a+");
    if (!file) close(fd);
    return file;
}

void close_file(FILE*& file) {
    if (file) fclose(file);
    file = nullptr;
}

// Both files full: the older one is emptied and becomes the target.
FILE* recycle_older(const std::string& path0, const std::string& path1) {
    double time0 = 0, time1 = 0;
    if (!modification_time(path0, &time0) || !modification_time(path1, &time1)) return nullptr;
    const std::string& victim = time0 > time1 ? path1 : path0;
    unlink(victim.c_str());
    return open_log_file(victim);
}

FILE* choose_target(const std::string& path0, const std::string& path1) {
    FILE* file0 = open_log_file(path0);
    FILE* file1 = open_log_file(path1);
    if (!file0 || !file1) {
        close_file(file0);
        close_file(file1);
        return nullptr;
    }
    bool full0 = file_size(file0) > KOVA_LOG_FILE_LIMIT;
    bool full1 = file_size(file1) > KOVA_LOG_FILE_LIMIT;
    if (!full0) {
        close_file(file1);
        return file0;
    }
    close_file(file0);
    if (!full1) return file1;
    close_file(file1);
    return recycle_older(path0, path1);
}

std::string timestamp() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char text[64];
    size_t length = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    snprintf(text + length, sizeof(text) - length, ":%03ld", now.tv_nsec / 1000000);
    return text;
}

// How long a line waits for another writer of the same files before it is
// written without the lock: a log line never waits on another process for long.
constexpr auto kLockWait = std::chrono::milliseconds(50);
constexpr auto kLockPoll = std::chrono::milliseconds(1);

// Holds an exclusive lock while a line picks its file and is written, so
// that threads, both logger copies of one process and other processes of the
// same name rarely rotate the same pair of files twice. The lock is taken on
// a file of our own that no other user may open ("NAME.lock", 0600), never on
// the folder, which anyone who can read it could lock against us. Another
// user's file of that name, or a lock held past kLockWait, leaves the line
// to be written unlocked.
class files_lock {
public:
    explicit files_lock(const std::string& path)
        : m_fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)) {
        struct stat info;
        if (m_fd >= 0 && (fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
                          (info.st_mode & 077) != 0)) {
            close(m_fd);
            m_fd = -1;
        }
        if (m_fd < 0) return;
        auto deadline = std::chrono::steady_clock::now() + kLockWait;
        while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                close(m_fd);
                m_fd = -1;
                return;
            }
            std::this_thread::sleep_for(kLockPoll);
        }
    }
    ~files_lock() {
        if (m_fd >= 0) close(m_fd);  // closing releases the lock
    }
    files_lock(const files_lock&) = delete;
    files_lock& operator=(const files_lock&) = delete;

private:
    int m_fd;
};

// Threads of this logger copy take turns without touching the file system.
std::mutex g_write_lock;

// While the log file cannot be written (a full disk, a folder gone), lines
// reach the system log only. That is said once on standard error, which the
// journal keeps, and again only after writing worked in between; the file
// then tells how many lines it missed.
std::atomic<bool> g_file_failing{false};
std::atomic<unsigned long long> g_lines_not_written{0};

void note_file_failure(const std::string& path, int error) {
    g_lines_not_written.fetch_add(1);
    if (g_file_failing.exchange(true)) return;
    std::fprintf(stderr, "%s: cannot write the log file %s (%s); lines go to the system log only until it can\n",
                 kova_logger_process_name().c_str(), path.c_str(), std::strerror(error));
    std::fflush(stderr);
}

// The line that opens the file again after a failure.
std::string recovery_line() {
    if (!g_file_failing.load()) return "";
    return "[" + timestamp() + "]log file writable again; " + std::to_string(g_lines_not_written.load()) +
           " lines before this one were not written to it\n";
}

}  // namespace

const char* GetDebugPrintLevelStr(uint32_t level) {
    static const char* const names[] = {"NONE", "CRITICAL", "ERROR", "WARN", "INFO", "TRACE", "VERB"};
    return level < sizeof(names) / sizeof(names[0]) ? names[level] : "UNKNOWN";
}

const char* GetDebugPrintAreaStr(uint32_t area) {
    switch (area) {
        case KOVA_DEBUG_AREA_GENERAL: return "GENERAL";
        case KOVA_DEBUG_AREA_SOCKET: return "SOCKET";
        case KOVA_DEBUG_AREA_UI: return "UI";
        case KOVA_DEBUG_AREA_USBMUX: return "USBMUX";
        case KOVA_DEBUG_AREA_DEVICE: return "DEVICE";
        case KOVA_DEBUG_AREA_DRIVER: return "DRIVER";
        case KOVA_DEBUG_AREA_HID: return "HID";
        default: return "UNKNOWN";
    }
}

void CVDebugPrint(uint32_t level, uint32_t area, const char* function, uint32_t line,
                  const char* format, ...) {
    if (g_DebugLevel < level || (area & g_DebugArea) != area) return;

    char message[kMessageSize];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    char text[kLineSize];
    snprintf(text, sizeof(text), "[%s:%s][%d:%llu][%s:%u] %s", GetDebugPrintAreaStr(area),
             GetDebugPrintLevelStr(level), static_cast<int>(getpid()),
             static_cast<unsigned long long>(syscall(SYS_gettid)), function ? function : "", line,
             message);
    syslog(LOG_NOTICE, "%s", text);
    if (g_EnableFileLog) WriteLogToFile(text);
}

void WriteLogToFile(const char* line) {
    std::string folder = log_folder();
    std::string name = kova_logger_process_name();
    std::lock_guard<std::mutex> threads(g_write_lock);
    files_lock lock(folder + "/" + name + ".lock");
    const std::string path0 = folder + "/" + name + "-0.log";
    errno = 0;
    FILE* target = choose_target(path0, folder + "/" + name + "-1.log");
    if (!target) {
        note_file_failure(path0, errno ? errno : EIO);
        return;
    }
    const std::string text = recovery_line() + "[" + timestamp() + "]" + line + "\n";
    const bool written = fwrite(text.data(), 1, text.size(), target) == text.size();
    const int write_error = errno;
    // Buffered bytes meet a full disk only here.
    if (fclose(target) != 0 || !written) {
        note_file_failure(path0, written ? errno : write_error);
        return;
    }
    if (g_file_failing.exchange(false)) g_lines_not_written.store(0);
}

void CVDebugInit(uint32_t level, uint32_t area, uint32_t file_log) {
    g_DebugLevel = level;
    g_DebugArea = area;
    g_EnableFileLog = file_log;
    openlog("KOVA", LOG_PID | LOG_CONS | LOG_NDELAY | LOG_PERROR, LOG_USER);
}

void CVDebugSetManualLogPath(const char* path) {
    if (!path) return;
    size_t length = strnlen(path, KOVA_LOG_PATH_SIZE);
    if (length >= KOVA_LOG_PATH_SIZE) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL,
                 "log path longer than %zu characters refused", KOVA_LOG_PATH_SIZE - 1);
        return;
    }
    memcpy(g_tszLogFilePath, path, length + 1);
}

void CVDebugCleanup() {}

std::string CVDebugTraceW2A(const char16_t* text16, size_t max_units) {
    std::string text;
    for (size_t i = 0; text16 && i < max_units && text16[i] != 0; ++i)
        text.push_back(static_cast<char>(text16[i] & 0xFF));
    return text;
}

std::u16string CVDebugTraceA2W(const char* text) {
    std::u16string wide;
    for (size_t i = 0; text && text[i] != '\0'; ++i)
        wide.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(text[i]))));
    return wide;
}

std::string kova_logger_process_name() {
    static const std::string name = [] {
        std::string short_name;
        if (!kova_procfs_short_name(getpid(), &short_name, nullptr)) short_name = program_invocation_short_name;
        return short_name;
    }();
    return name;
}

std::string kova_logger_fallback_folder() {
    std::filesystem::path program = kova_procfs_exe_path(getpid());
    return program.parent_path().parent_path().string();
}
