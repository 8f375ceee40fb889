/*
 * Tests for the logger functions, driven through their global switches: SetUp sets level, area
 * mask, file logging and a manual log folder before any print. Each test calls CVDebugPrint and
 * reads back the process's "-0.log" and "-1.log" files. The cases cover level and area filtering,
 * the line format, cutting of long messages, switching between the two files by size and
 * modification time, default and fallback folders, file modes, and refusal of non-regular files.
 * They also cover reporting write failures once on standard error, thread safety, and the name and
 * text helpers. TearDown empties the path so the next test starts from the default folder until
 * SetUp sets its own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "kova_logger.h"
#include "test_support.h"

using kova_test::read_lines;

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With INFO as the threshold, levels 1 to 4 print and 5 and 6 are dropped.
        g_DebugLevel = KOVA_DEBUG_LEVEL_INFO;
        // All area bits are set, so no area is filtered unless a test narrows the mask.
        g_DebugArea = 0xFFFFFFFF;
        g_EnableFileLog = 1;
        CVDebugSetManualLogPath(m_dir.path().c_str());
    }
    // An empty path makes the logger use its default folder, as the default-folder test relies on.
    void TearDown() override { g_tszLogFilePath[0] = '\0'; }

    std::string file0() const { return m_dir.file(kova_logger_process_name() + "-0.log"); }
    std::string file1() const { return m_dir.file(kova_logger_process_name() + "-1.log"); }

    // Makes a file of exactly `size` bytes with a known first line.
    static void make_file(const std::string& path, off_t size, time_t mtime) {
        // Writing "old\n" and then truncating gives a file of exactly `size` bytes, padded with
        // zeros. The atime and mtime are both set to `mtime` so that switching between the two
        // files has known ages to compare.
        kova_test::write_text(path, "old\n");
        ASSERT_EQ(truncate(path.c_str(), size), 0);
        struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }

    kova_test::temp_dir m_dir;
};

// Everything after the "[timestamp]" prefix of each line.
std::vector<std::string> bodies(const std::vector<std::string>& lines) {
    // Keeps what follows the first ']', which closes the timestamp.
    std::vector<std::string> result;
    for (const std::string& line : lines) result.push_back(line.substr(line.find(']') + 1));
    return result;
}

TEST_F(LoggerTest, LevelFilterPrintsInfoAndMoreSevereOnly) {
    // Six lines go in and four come out, levels 1 to 4. So lines[0] is level 1, CRITICAL, and
    // lines[3] is level 4, INFO.
    for (uint32_t level = 1; level <= 6; ++level) CVDebugPrint(level, KOVA_DEBUG_AREA_GENERAL, "f", level, "level %u", level);
    auto lines = bodies(read_lines(file0()));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("[GENERAL:CRITICAL]"), std::string::npos);
    EXPECT_NE(lines[3].find("[GENERAL:INFO]"), std::string::npos);

    // Raising the threshold to VERB lets the level-6 line through, giving five lines.
    g_DebugLevel = KOVA_DEBUG_LEVEL_VERB;
    CVDebugPrint(6, KOVA_DEBUG_AREA_GENERAL, "f", 1, "verbose");
    EXPECT_EQ(read_lines(file0()).size(), 5u);
}

// A line prints only when every bit of its area is in the mask. With mask 0x01 and area 0x03, bit
// 0x02 is missing, so nothing prints; with mask 0x03 it prints. Areas with more than one bit, or
// no known bit, are named UNKNOWN.
TEST_F(LoggerTest, AreaFilterNeedsEveryBitOfTheArea) {
    struct {
        uint32_t mask, area;
        bool printed;
        const char* name;
    } cases[] = {
        {0xFFFFFFFF, 0x100, true, "UNKNOWN"},
        {0xFFFFFFFF, 0x03, true, "UNKNOWN"},
        {0x01, 0x03, false, ""},
        {0x03, 0x03, true, "UNKNOWN"},
        {0x02, 0x02, true, "SOCKET"},
        {0x02, 0x40, false, ""},
        {0xFFFFFFFF, 0x40, true, "HID"},
    };
    for (const auto& c : cases) {
        // Each case starts without a file, so the line count reflects this case alone.
        std::remove(file0().c_str());
        g_DebugArea = c.mask;
        CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, c.area, "f", 1, "x");
        auto lines = read_lines(file0());
        ASSERT_EQ(lines.size(), c.printed ? 1u : 0u) << "mask " << c.mask << " area " << c.area;
        if (c.printed) {
            EXPECT_NE(lines[0].find(std::string("[") + c.name + ":INFO]"), std::string::npos);
        }
    }
}

// The timestamp "[YYYY-MM-DD HH:MM:SS:mmm]" is 1 + 10 + 1 + 8 + 1 + 3 + 1 = 25 characters, so
// substr(25) starts at the area tag. The regex also proves the file holds exactly one line.
TEST_F(LoggerTest, FileLineHasTimestampAreaLevelIdsFunctionLineAndMessage) {
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "main", 98, "==>");
    std::string text = kova_test::read_text(file0());
    std::string expected = "[GENERAL:INFO][" + std::to_string(getpid()) + ":" +
                           std::to_string(syscall(SYS_gettid)) + "][main:98] ==>\n";
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\][^\n]*\n)"))) << text;
    ASSERT_GT(text.size(), 25u);
    EXPECT_EQ(text.substr(25), expected);
}

TEST_F(LoggerTest, LongMessageIsCutTo1023CharactersAndLineStillEnds) {
    std::string message(2000, 'm');
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 7, "%s", message.c_str());
    std::string text = kova_test::read_text(file0());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The +6 skips "[f:7] "; what remains must be 1023 'm's and the newline.
    std::string body = text.substr(text.find("[f:7] ") + 6);
    EXPECT_EQ(body, std::string(1023, 'm') + "\n");
}

// The size check is strict: a file of exactly the limit still takes the line, while limit + 1
// (next test) sends it to file one and leaves file zero unchanged.
TEST_F(LoggerTest, FileZeroAtExactlyTheLimitStillTakesTheLine) {
    make_file(file0(), KOVA_LOG_FILE_LIMIT, 1000);
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "fits");
    struct stat info;
    ASSERT_EQ(stat(file0().c_str(), &info), 0);
    EXPECT_GT(info.st_size, KOVA_LOG_FILE_LIMIT);
    EXPECT_TRUE(read_lines(file1()).empty());
}

TEST_F(LoggerTest, FileZeroOneByteOverTheLimitSendsTheLineToFileOne) {
    make_file(file0(), KOVA_LOG_FILE_LIMIT + 1, 1000);
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "overflow");
    struct stat info;
    ASSERT_EQ(stat(file0().c_str(), &info), 0);
    EXPECT_EQ(info.st_size, KOVA_LOG_FILE_LIMIT + 1);
    auto lines = read_lines(file1());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("overflow"), std::string::npos);
}

// When both files are over the limit, the one with the older mtime is emptied and gets the line.
// With 2000 against 1000, file one is recycled; with 1000 against 2000, file zero. On a tie, as
// with 1500 against 1500, file zero is recycled.
TEST_F(LoggerTest, BothFullEmptiesTheOlderFileAndTheLineBecomesItsFirst) {
    struct {
        time_t mtime0, mtime1;
        bool file0_recycled;
    } cases[] = {{2000, 1000, false}, {1000, 2000, true}, {1500, 1500, true}};
    for (const auto& c : cases) {
        make_file(file0(), KOVA_LOG_FILE_LIMIT + 10, c.mtime0);
        make_file(file1(), KOVA_LOG_FILE_LIMIT + 10, c.mtime1);
        CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "fresh");
        const std::string& recycled = c.file0_recycled ? file0() : file1();
        const std::string& kept = c.file0_recycled ? file1() : file0();
        auto lines = read_lines(recycled);
        ASSERT_EQ(lines.size(), 1u) << c.mtime0 << " " << c.mtime1;
        EXPECT_NE(lines[0].find("fresh"), std::string::npos);
        struct stat info;
        ASSERT_EQ(stat(kept.c_str(), &info), 0);
        EXPECT_EQ(info.st_size, KOVA_LOG_FILE_LIMIT + 10);
    }
}

// A folder below a regular file cannot be created, so the line goes to the fallback: the parent of
// the binary folder. The marker contains the pid, so the line can be found in a shared file. The
// file is removed only if this test created it.
TEST_F(LoggerTest, UncreatableFolderFallsBackBesideTheProgramFolder) {
    kova_test::write_text(m_dir.file("plain_file"), "");
    CVDebugSetManualLogPath(m_dir.file("plain_file/logs").c_str());
    std::string fallback = kova_logger_fallback_folder() + "/" + kova_logger_process_name() + "-0.log";
    bool existed = kova_test::file_exists(fallback);
    std::string marker = "fallback marker " + std::to_string(getpid());
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "%s", marker.c_str());
    std::string text = kova_test::read_text(fallback);
    if (!existed) std::remove(fallback.c_str());
    EXPECT_NE(text.find(marker), std::string::npos);
    EXPECT_EQ(kova_logger_fallback_folder(), std::string(KOVA_BIN_DIR).substr(0, std::string(KOVA_BIN_DIR).rfind('/')));
}

// With an empty path the line goes to KOVA_DATA_DIR, and the missing nested folders are created. A
// manual path set afterwards takes over.
TEST_F(LoggerTest, DefaultFolderIsTheDataFolderAndManualPathWinsLater) {
    kova_test::temp_dir data;
    kova_test::scoped_env env("KOVA_DATA_DIR", data.file("nested/folder"));
    g_tszLogFilePath[0] = '\0';
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "to data dir");
    EXPECT_EQ(read_lines(data.file("nested/folder/" + kova_logger_process_name() + "-0.log")).size(), 1u);

    CVDebugSetManualLogPath(m_dir.path().c_str());
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "to manual dir");
    EXPECT_EQ(read_lines(file0()).size(), 1u);
}

// A 2000-character path is refused and the folder set in SetUp stays.
TEST_F(LoggerTest, OverlongManualPathIsRefused) {
    std::string long_path(2000, 'a');
    CVDebugSetManualLogPath(long_path.c_str());
    EXPECT_EQ(std::string(g_tszLogFilePath), m_dir.path());
}

TEST_F(LoggerTest, FileLoggingOffWritesNoFile) {
    g_EnableFileLog = 0;
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "nowhere");
    EXPECT_FALSE(kova_test::file_exists(file0()));
}

// With umask 0, any restriction comes from the logger itself. After one line, both log files must
// exist with mode 0600.
TEST_F(LoggerTest, NewFilesAreReadableByTheOwnerOnly) {
    const mode_t previous = umask(0);  // the mode must not depend on the caller's umask
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "private");
    umask(previous);
    for (const std::string& path : {file0(), file1()}) {
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    }
}

// A link planted in the folder (writable by others) never redirects a line.
TEST_F(LoggerTest, LinksAndOtherNonRegularFilesAreNeverWrittenThrough) {
    kova_test::temp_dir elsewhere;
    const std::string victim = elsewhere.file("victim");
    kova_test::write_text(victim, "untouched\n");
    ASSERT_EQ(symlink(victim.c_str(), file0().c_str()), 0);
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "through a link");
    EXPECT_EQ(kova_test::read_text(victim), "untouched\n");
    struct stat info;
    ASSERT_EQ(lstat(file0().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));

    ASSERT_EQ(unlink(file0().c_str()), 0);
    ASSERT_EQ(mkfifo(file0().c_str(), 0600), 0);  // would block a writer forever
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "into a pipe");
    ASSERT_EQ(unlink(file0().c_str()), 0);
    CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "into a file");
    auto lines = read_lines(file0());
    ASSERT_EQ(lines.size(), 2u);  // the note of the two lines refused, then the line
    EXPECT_NE(lines[0].find("2 lines before this one were not written"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("into a file"), std::string::npos);
}

// Standard error of this process into a file while it lives.
class stderr_capture {
public:
    // The original descriptor is saved with dup. stdio is flushed first, so text buffered earlier
    // is not written into the capture file.
    explicit stderr_capture(const std::string& path) : m_saved(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    // Flushes again so that captured text reaches the file before standard error is restored.
    ~stderr_capture() {
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
    }

private:
    int m_saved;
};

// Adds 1 for each line that contains the needle.
size_t lines_containing(const std::vector<std::string>& lines, const std::string& needle) {
    size_t count = 0;
    for (const std::string& line : lines) count += line.find(needle) != std::string::npos;
    return count;
}

// A log file that cannot be written is said once on standard error, not once
// a line; after writing worked again, the next failure is said again.
TEST_F(LoggerTest, UnwritableFileIsToldOnceOnStandardErrorUntilItWorksAgain) {
    kova_test::temp_dir captured;
    const std::string errors = captured.file("stderr");
    const std::string needle = "cannot write the log file " + file0();
    {
        stderr_capture capture(errors);
        ASSERT_EQ(mkdir(file0().c_str(), 0700), 0);  // the file's name taken by a folder: no line gets in
        for (int i = 0; i < 5; ++i) CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "lost %d", i);
        ASSERT_EQ(rmdir(file0().c_str()), 0);
        CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "written again");
        ASSERT_EQ(unlink(file0().c_str()), 0);
        ASSERT_EQ(mkdir(file0().c_str(), 0700), 0);
        CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "lost again");
        CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "lost again");
        ASSERT_EQ(rmdir(file0().c_str()), 0);
        CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "written at last");
    }
    EXPECT_EQ(lines_containing(read_lines(errors), needle), 2u) << kova_test::read_text(errors);
}

// The first line written after a failure says how many lines the file missed.
TEST_F(LoggerTest, FirstLineAfterAFailureCountsTheLinesNotWritten) {
    kova_test::temp_dir captured;
    {
        stderr_capture capture(captured.file("stderr"));
        ASSERT_EQ(mkdir(file0().c_str(), 0700), 0);
        for (int i = 0; i < 3; ++i) CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "lost %d", i);
        ASSERT_EQ(rmdir(file0().c_str()), 0);
        CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "f", 1, "written again");
    }
    auto lines = read_lines(file0());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("log file writable again; 3 lines before this one were not written to it"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("written again"), std::string::npos);
}

// 8 threads × 300 lines = 2400 lines, each of which must match the full pattern, so no line was
// split or mixed with another. Thread ids 0 to 7 are single digits, so "worker:\d" is enough.
TEST_F(LoggerTest, ConcurrentLinesArriveWhole) {
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_SOCKET, "worker", t, "thread %d line %d end", t, i);
        });
    for (auto& thread : threads) thread.join();
    auto lines = read_lines(file0());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::regex whole(R"(\[[^\]]+\]\[SOCKET:INFO\]\[\d+:\d+\]\[worker:\d\] thread \d line \d+ end)");
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

// Levels 0 to 7 map by index, and any larger value is UNKNOWN. Only single known area bits have
// names; 0, 0x100 and combined bits are UNKNOWN.
TEST(LoggerNames, LevelAndAreaNames) {
    const char* levels[] = {"NONE", "CRITICAL", "ERROR", "WARN", "INFO", "TRACE", "VERB", "UNKNOWN"};
    for (uint32_t level = 0; level < 8; ++level) EXPECT_STREQ(GetDebugPrintLevelStr(level), levels[level]);
    EXPECT_STREQ(GetDebugPrintLevelStr(0xFFFFFFFF), "UNKNOWN");
    struct {
        uint32_t area;
        const char* name;
    } areas[] = {{0x01, "GENERAL"}, {0x02, "SOCKET"}, {0x04, "UI"},      {0x08, "USBMUX"}, {0x10, "DEVICE"},
                 {0x20, "DRIVER"},  {0x40, "HID"},    {0x100, "UNKNOWN"}, {0x03, "UNKNOWN"}, {0, "UNKNOWN"}};
    for (const auto& a : areas) EXPECT_STREQ(GetDebugPrintAreaStr(a.area), a.name) << a.area;
}

// Narrowing keeps each char16_t's low byte: 0x00E9 gives 0xE9 and 0x4E2D gives 0x2D. A length of 2
// stops after "DP", and null gives an empty string. Widening sign-extends, so the char 0xE9
// becomes 0xFFE9.
TEST(LoggerText, NarrowingKeepsLowBytesAndWideningSignExtends) {
    const char16_t wide[] = {u'D', u'P', u'-', u'1', 0x00E9, 0x4E2D, 0};
    EXPECT_EQ(CVDebugTraceW2A(wide), std::string("DP-1\xE9\x2D"));
    EXPECT_EQ(CVDebugTraceW2A(wide, 2), "DP");
    EXPECT_EQ(CVDebugTraceW2A(nullptr), "");
    EXPECT_EQ(CVDebugTraceA2W("ab\xE9"), std::u16string(u"ab\xFFE9"));
    EXPECT_EQ(CVDebugTraceA2W(""), std::u16string());
}

}  // namespace
