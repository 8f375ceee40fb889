// The logging facility. Each deliverable links its own copy, so every process
// part (the daemon and the library it hosts) has its own filter settings while
// writing into the same pair of rotating files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum : uint32_t {
    KOVA_DEBUG_LEVEL_NONE = 0,
    KOVA_DEBUG_LEVEL_CRITICAL = 1,
    KOVA_DEBUG_LEVEL_ERROR = 2,
    KOVA_DEBUG_LEVEL_WARN = 3,
    KOVA_DEBUG_LEVEL_INFO = 4,
    KOVA_DEBUG_LEVEL_TRACE = 5,
    KOVA_DEBUG_LEVEL_VERB = 6,
};

enum : uint32_t {
    KOVA_DEBUG_AREA_GENERAL = 0x01,
    KOVA_DEBUG_AREA_SOCKET = 0x02,
    KOVA_DEBUG_AREA_UI = 0x04,
    KOVA_DEBUG_AREA_USBMUX = 0x08,
    KOVA_DEBUG_AREA_DEVICE = 0x10,
    KOVA_DEBUG_AREA_DRIVER = 0x20,
    KOVA_DEBUG_AREA_HID = 0x40,
    KOVA_DEBUG_AREA_ADB = 0x100,  // unnamed: prints as "UNKNOWN"
};

// A file counts as full only when it is larger than this.
constexpr long KOVA_LOG_FILE_LIMIT = 0xA00000;
constexpr size_t KOVA_LOG_PATH_SIZE = 1024;

extern uint32_t g_DebugLevel;
extern uint32_t g_DebugArea;
extern uint32_t g_EnableFileLog;
extern char g_tszLogFilePath[KOVA_LOG_PATH_SIZE];

// Prints one line when `level` passes g_DebugLevel and every bit of `area` is
// in g_DebugArea: to the system log and, with file logging on, to the files.
void CVDebugPrint(uint32_t level, uint32_t area, const char* function, uint32_t line,
                  const char* format, ...) __attribute__((format(printf, 5, 6)));

void CVDebugInit(uint32_t level, uint32_t area, uint32_t file_log);
// Uses `path` as the log folder from now on; a path that does not fit the
// 1024-byte setting is refused and the folder stays as it was.
void CVDebugSetManualLogPath(const char* path);
void CVDebugCleanup();

const char* GetDebugPrintLevelStr(uint32_t level);
const char* GetDebugPrintAreaStr(uint32_t area);

// Appends "[timestamp]line\n" to the current one of the process's two files.
void WriteLogToFile(const char* line);

// Keeps the low byte of each 16-bit unit; stops at NUL or after max_units.
std::string CVDebugTraceW2A(const char16_t* text16, size_t max_units = SIZE_MAX);
// Widens each byte with sign extension.
std::u16string CVDebugTraceA2W(const char* text);

// The folder one level above the one that holds the running program: where
// the log files go when the log folder cannot be created.
std::string kova_logger_fallback_folder();
// The running program's file name, which names its log files.
std::string kova_logger_process_name();

#define KOVA_LOG(level, area, ...) CVDebugPrint((level), (area), __func__, __LINE__, __VA_ARGS__)
#define KOVA_LOG_ENTER() KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "==>")
#define KOVA_LOG_LEAVE() KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "<==")
