// kova_log_grabber as the About window runs it: no arguments, the archive on
// the desktop, nothing left in the temp folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/capability.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kova_test::file_exists;
using kova_test::read_text;
using kova_test::write_text;

// Every test runs this one executable, found in the build's binary folder.
const std::string kGrabber = std::string(KOVA_BIN_DIR) + "/kova_log_grabber";

// Runs the command through the shell and collects its whole standard output, 4096 bytes at a time,
// until fread returns 0. If popen fails the pointer is null, the loop never runs, and the result
// is empty. pclose, as the deleter, closes the pipe at return.
std::string run_output(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char buffer[4096];
    size_t count = 0;
    while (pipe && (count = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) output.append(buffer, count);
    return output;
}

// Turns each pair of hex digits into one byte, e.g. "6869" gives "hi". The bound i + 1 < size
// drops a trailing odd digit instead of reading past the end.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Entries and contents as Python's zipfile reads them (after its CRC test).
std::map<std::string, std::string> read_zip(const std::string& archive) {
    // Contents are printed as hex so that binary bytes and newlines inside a file cannot break the
    // one-line-per-entry format. A CRC failure prints a "BAD" line, which has no tab.
    std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "bad = z.testzip()\n"
        "print('BAD', bad) if bad else None\n"
        "for n in z.namelist(): print(n + '\\t' + z.read(n).hex())\n";
    // The archive goes in as argv[1], in single quotes. Standard error is merged so that a Python
    // traceback also arrives as tab-less lines and fails the test.
    std::string output = run_output("/usr/bin/python3 -c \"" + script + "\" '" + archive + "' 2>&1");
    std::map<std::string, std::string> entries;
    size_t start = 0;
    // Each output line is split at its first tab into name and hex content. Any line without a
    // tab, such as a BAD report or an error, is recorded as a failure, and parsing goes on. The
    // final newline leaves start equal to the size, which ends the loop.
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        size_t tab = line.find('\t');
        if (tab == std::string::npos) ADD_FAILURE() << "zipfile says: " << line;
        else entries[line.substr(0, tab)] = from_hex(line.substr(tab + 1));
        start = end + 1;
    }
    return entries;
}

// Each test gets a fresh temporary tree. HOME, XDG_CONFIG_HOME, TMPDIR and KOVA_DATA_DIR point
// into it, so the grabber reads and writes only below m_dir.
class LogGrabberTest : public ::testing::Test {
protected:
    // The Desktop folder is not made here: tests create it, block it or leave it out as their case
    // needs.
    void SetUp() override {
        fs::create_directories(m_dir.file("home/.config"));
        fs::create_directories(m_dir.file("tmp"));
        fs::create_directories(m_dir.file("data"));
    }

    // Runs the grabber; with `drop_read_override` it runs without the
    // privilege that lets root read any file, as an ordinary user would.
    int run_grabber(bool drop_read_override = false) {
        // The child drops both read-override capabilities from its bounding set before execl. The
        // grabber then starts without them even when the tests run as root, so permission bits on
        // the test folders actually apply.
        pid_t pid = fork();
        if (pid == 0) {
            if (drop_read_override) {
                prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
                prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
            }
            // The grabber's standard output replaces m_stdout on each run, so the file holds only
            // what the last run printed.
            int out = open(m_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            execl(kGrabber.c_str(), kGrabber.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves the child without running the test
            // process's exit handlers.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A run killed by a signal gives -1, so any ASSERT_EQ(…, 0) also catches crashes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Any name containing ".zip" counts, finished or temporary. Sorting makes the order stable
    // between runs.
    std::vector<std::string> archives(const std::string& folder) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            // Temporary archives (".Slatework_….zip.XXXXXX") count too: none may be left.
            if (entry.path().filename().string().find(".zip") != std::string::npos)
                found.push_back(entry.path().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    // Expects exactly one archive. When there is none it returns an empty path, so later reads
    // fail on their own instead of indexing an empty vector.
    std::string only_archive(const std::string& folder) const {
        std::vector<std::string> found = archives(folder);
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found.front();
    }

    // Declared before the members that call m_dir.file, because members are initialised in
    // declaration order.
    kova_test::temp_dir m_dir;
    const std::string m_stdout = m_dir.file("stdout");  // what the last run printed
    kova_test::scoped_env m_home{"HOME", m_dir.file("home")};
    kova_test::scoped_env m_config{"XDG_CONFIG_HOME", m_dir.file("home/.config")};
    kova_test::scoped_env m_tmp{"TMPDIR", m_dir.file("tmp")};
    kova_test::scoped_env m_data{"KOVA_DATA_DIR", m_dir.file("data")};
};

// The data folder holds a top-level log, a nested log, a download folder with a package, and a
// configuration with a key.
TEST_F(LogGrabberTest, ArchivesTheLogsWithoutTheDownloadFolderAndLeavesNoWorkingFolder) {
    write_text(m_dir.file("data/kova_agent-0.log"), "agent line\n");
    fs::create_directories(m_dir.file("data/sub"));
    write_text(m_dir.file("data/sub/nested.log"), "nested\n");
    fs::create_directories(m_dir.file("data/download"));
    write_text(m_dir.file("data/download/slatework_1.2.deb"), "package bytes");
    write_text(m_dir.file("data/configuration.ini"), "[common]\nslatework_key=123456\nserver_uuid=abc\n");
    fs::create_directories(m_dir.file("home/Desktop"));

    ASSERT_EQ(run_grabber(), 0);

    std::string archive = only_archive(m_dir.file("home/Desktop"));
    // The others_read bit of the archive must be clear.
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms::others_read, fs::perms::none);
    // unzip gives a second reader, independent of Python's zipfile.
    std::string listing = run_output("unzip -l '" + archive + "'");
    EXPECT_NE(listing.find("Slatework/kova_agent-0.log"), std::string::npos) << listing;
    // "download" must appear nowhere in the listing, neither as a folder entry nor in any file
    // path.
    EXPECT_EQ(listing.find("download"), std::string::npos) << listing;

    std::map<std::string, std::string> entries = read_zip(archive);
    EXPECT_EQ(entries["Slatework/kova_agent-0.log"], "agent line\n");
    EXPECT_EQ(entries["Slatework/sub/nested.log"], "nested\n");
    // Folders appear as entries of their own, with a trailing slash.
    EXPECT_TRUE(entries.count("Slatework/"));
    EXPECT_TRUE(entries.count("Slatework/sub/"));
    // Support gets the configuration, not the pairing key.
    EXPECT_EQ(entries["Slatework/configuration.ini"], "[common]\nslatework_key=***\nserver_uuid=abc\n");
    // rfind(prefix, 0) == 0 is a starts-with test: every entry lies below "Slatework/".
    for (const auto& [name, content] : entries) EXPECT_EQ(name.rfind("Slatework/", 0), 0u) << name;
    // With everything readable, neither the info note nor the error note is written.
    EXPECT_FALSE(entries.count("Slatework/message.info.txt"));
    EXPECT_FALSE(entries.count("Slatework/message.error.txt"));
    // The system log comes from /var/log/syslog or the journal, whichever this machine has.
    bool has_system_log = access("/var/log/syslog", R_OK) == 0 || system("journalctl --no-pager -n 1 >/dev/null 2>&1") == 0;
    EXPECT_EQ(entries.count("Slatework/system.log"), has_system_log ? 1u : 0u);

    // The grabber leaves the download folder's contents in place while keeping them out of the
    // archive.
    EXPECT_TRUE(fs::is_empty(m_dir.file("tmp"))) << "the working folder was left behind";
    EXPECT_TRUE(file_exists(m_dir.file("data/download/slatework_1.2.deb")));
}

// Every copy of the configuration keeps its key at home, wherever it lies
// and whatever follows ".ini" in its name; a log of any size goes in with
// its newest part only.
TEST_F(LogGrabberTest, EveryConfigurationCopyIsMaskedAndLargeFilesKeepTheirTail) {
    // The four copies differ in folder depth, base name and suffix after ".ini", yet each must
    // come out masked.
    const std::string config = "[common]\nslatework_key=123456\nserver_uuid=abc\n";
    const std::vector<std::string> copies = {"configuration.ini", "configuration.ini.tmp", "old/configuration.ini",
                                             "old/deeper/settings.ini.bak"};
    for (const std::string& name : copies) {
        fs::create_directories(fs::path(m_dir.file("data/" + name)).parent_path());
        write_text(m_dir.file("data/" + name), config);
    }
    {
        // Each of the 17 × 1024 lines is 1024 bytes, giving 17825792 bytes. The final 16-byte line
        // makes 17825808. Keeping the last 16777216 bytes leaves out 17825808 − 16777216 =
        // 1048592, the count the note must give.
        std::ofstream big(m_dir.file("data/big.log"), std::ios::binary);
        std::string line(1023, 'x');
        for (int i = 0; i < 17 * 1024; ++i) big << line << '\n';
        big << "the newest line\n";
    }
    fs::create_directories(m_dir.file("home/Desktop"));
    ASSERT_EQ(run_grabber(), 0);
    std::string archive = only_archive(m_dir.file("home/Desktop"));
    for (const std::string& name : copies) {
        std::string text = run_output("unzip -p '" + archive + "' 'Slatework/" + name + "'");
        EXPECT_EQ(text, "[common]\nslatework_key=***\nserver_uuid=abc\n") << name;
    }
    // wc -c counts the bytes of the entry as unzip extracts it.
    std::string size = run_output("unzip -p '" + archive + "' Slatework/big.log | wc -c");
    EXPECT_EQ(std::stol(size), 16L * 1024 * 1024);
    std::string tail = run_output("unzip -p '" + archive + "' Slatework/big.log | tail -c 16");
    EXPECT_EQ(tail, "the newest line\n");
    std::string note = run_output("unzip -p '" + archive + "' Slatework/message.error.txt");
    // The note naming the cut file is an error note, not an info note.
    EXPECT_NE(note.find("big.log: 1048592 leading bytes left out, the last 16777216 kept"), std::string::npos) << note;
}

// KOVA_DATA_DIR points to a folder that does not exist.
TEST_F(LogGrabberTest, MissingDataFolderGivesTheInfoNote) {
    kova_test::scoped_env data("KOVA_DATA_DIR", m_dir.file("nothing-here"));
    fs::create_directories(m_dir.file("home/Desktop"));
    ASSERT_EQ(run_grabber(), 0);
    std::map<std::string, std::string> entries = read_zip(only_archive(m_dir.file("home/Desktop")));
    // The info note holds exactly the data path, a slash, and this fixed wording.
    EXPECT_EQ(entries["Slatework/message.info.txt"], m_dir.file("nothing-here") + "/ is not exist");
    EXPECT_TRUE(entries.count("Slatework/"));
    EXPECT_TRUE(fs::is_empty(m_dir.file("tmp")));
}

// The "locked" folder gets no permissions and the run drops the read override, so the grabber
// cannot enter it.
TEST_F(LogGrabberTest, UnreadableDataFolderGivesTheErrorNoteWithTheReason) {
    write_text(m_dir.file("data/kova_agent-0.log"), "agent line\n");
    fs::create_directories(m_dir.file("data/locked"));
    write_text(m_dir.file("data/locked/secret.log"), "x");
    fs::permissions(m_dir.file("data/locked"), fs::perms::none);
    fs::create_directories(m_dir.file("home/Desktop"));

    ASSERT_EQ(run_grabber(true), 0);
    // Permissions are restored right after the run, so the folder can be read and removed again.
    fs::permissions(m_dir.file("data/locked"), fs::perms::owner_all);

    std::map<std::string, std::string> entries = read_zip(only_archive(m_dir.file("home/Desktop")));
    std::string note = entries["Slatework/message.error.txt"];
    EXPECT_NE(note.find("Permission denied"), std::string::npos) << note;
    EXPECT_NE(note.find("locked"), std::string::npos) << note;
    // An unreadable subfolder only adds a note; the rest of the data is still archived.
    EXPECT_EQ(entries["Slatework/kova_agent-0.log"], "agent line\n") << "what could be read is still collected";
    EXPECT_FALSE(entries.count("Slatework/locked/secret.log"));
    EXPECT_TRUE(fs::is_empty(m_dir.file("tmp")));
}

// Each case rebuilds home from nothing. Case one: user-dirs names an existing folder, which is
// used. Case two: it names a missing folder, which is created even though Desktop exists. Case
// three: no file, so Desktop is created. Case four: a file blocks the named path, so Desktop is
// used. Case five: Desktop itself is a file, so the archive lands in home.
TEST_F(LogGrabberTest, DesktopFolderFollowsUserDirsThenDesktopThenHome) {
    struct desktop_case {
        const char* user_dirs;  // user-dirs.dirs content, or null for none
        const char* made;       // folder below home that exists, or null
        const char* blockers;   // files below home where folders would go, or null
        const char* expected;   // where the archive lands, below home
    };
    const desktop_case cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "Schreibtisch", nullptr, "Schreibtisch"},
        {"XDG_DESKTOP_DIR=\"$HOME/Missing\"\n", "Desktop", nullptr, "Missing"},  // made
        {nullptr, nullptr, nullptr, "Desktop"},                                  // made
        {"XDG_DESKTOP_DIR=\"$HOME/Blocked/Desk\"\n", nullptr, "Blocked", "Desktop"},
        {nullptr, nullptr, "Desktop", ""},
    };
    for (const desktop_case& c : cases) {
        // Labels any failure with the folder the case expects.
        SCOPED_TRACE(c.expected);
        fs::remove_all(m_dir.file("home"));
        fs::create_directories(m_dir.file("home/.config"));
        if (c.user_dirs) write_text(m_dir.file("home/.config/user-dirs.dirs"), c.user_dirs);
        if (c.made) fs::create_directories(m_dir.file("home/") + c.made);
        if (c.blockers) write_text(m_dir.file("home/") + c.blockers, "a file");
        ASSERT_EQ(run_grabber(), 0);
        std::vector<std::string> found = archives(m_dir.file("home/") + c.expected);
        ASSERT_EQ(found.size(), 1u);
        // The grabber prints the full path of the archive it wrote, followed by one newline.
        EXPECT_EQ(read_text(m_stdout), found.front() + "\n") << "the archive is named";
        EXPECT_TRUE(read_zip(found.front()).count("Slatework/"));
    }
}

// Ten seconds of names, starting now, are taken before the two runs, so both runs should fall
// inside the window. Each run must add a numbered suffix rather than overwrite an existing file.
TEST_F(LogGrabberTest, ArchivesOfOneSecondGetDistinctNames) {
    fs::create_directories(m_dir.file("home/Desktop"));
    write_text(m_dir.file("data/a.log"), "a");
    // Names of the next seconds are taken already: the run must not replace them.
    std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 10; ++t) {
        struct tm local = {};
        localtime_r(&t, &local);
        char name[64];
        // The same pattern as the grabber's plain name, built in local time.
        std::strftime(name, sizeof(name), "Slatework_%Y%m%d_%H%M%S.zip", &local);
        write_text(m_dir.file("home/Desktop/") + name, "earlier archive");
    }
    ASSERT_EQ(run_grabber(), 0);
    ASSERT_EQ(run_grabber(), 0);
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(m_dir.file("home/Desktop")))
        if (read_text(entry.path()) != "earlier archive") found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found.size(), 2u);
    for (const std::string& name : found) {
        ASSERT_GT(name.size(), 6u);
        std::string tail = name.substr(name.size() - 6);
        // Each new name must end in _1 or _2 before ".zip", so the two runs also avoided each
        // other.
        EXPECT_TRUE(tail == "_1.zip" || tail == "_2.zip") << name;
        EXPECT_EQ(read_zip(m_dir.file("home/Desktop/") + name)["Slatework/a.log"], "a");
    }
}

// The Desktop is read-and-enter only, and the read override is dropped, so the write fails even
// for root. The run must still exit with 0.
TEST_F(LogGrabberTest, UnwritableDesktopLeavesNoArchiveAndStillEndsWithZero) {
    fs::create_directories(m_dir.file("home/Desktop"));
    fs::permissions(m_dir.file("home/Desktop"), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(run_grabber(true), 0);
    fs::permissions(m_dir.file("home/Desktop"), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(m_dir.file("home/Desktop")));
    EXPECT_TRUE(fs::is_empty(m_dir.file("tmp")));
    // Standard output stays empty when no archive was written.
    EXPECT_EQ(read_text(m_stdout), "") << "no archive is named when none was written";
}

}  // namespace
