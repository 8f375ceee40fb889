/*
 * Tests the settings lookups: the fixed defaults, overrides from environment variables, rejection
 * of malformed ports, the choice between the system and the user data folder when run as nobody in
 * a forked child, and how the user state folder follows XDG_STATE_HOME and HOME.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "kova_settings.h"
#include "test_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(Settings, DefaultsAreTheSystemsFixedPlaces) {
    // All five variables are unset so each lookup falls back to its default; the data folder
    // default is whatever choose_data_dir picks between the system folder and the user state
    // folder.
    for (const char* name : {"KOVA_DATA_DIR", "KOVA_USBMUXD_SOCKET", "KOVA_AGENT_PORT", "KOVA_PROC_PORT", "KOVA_PLATFORM"})
        unsetenv(name);
    EXPECT_EQ(kova_settings::data_dir(),
              kova_settings::choose_data_dir("/usr/local/corvane/Slatework", kova_settings::user_state_dir()));
    EXPECT_EQ(kova_settings::usbmuxd_socket(), "/var/run/usbmuxd");
    EXPECT_EQ(kova_settings::agent_port(), 18819);
    EXPECT_EQ(kova_settings::proc_port(), 18809);
    EXPECT_EQ(kova_settings::platform(), "");
}

TEST(Settings, EnvironmentOverrides) {
    kova_test::scoped_env data("KOVA_DATA_DIR", "/tmp/x");
    kova_test::scoped_env mux("KOVA_USBMUXD_SOCKET", "/tmp/mux");
    kova_test::scoped_env agent("KOVA_AGENT_PORT", "28819");
    kova_test::scoped_env proc("KOVA_PROC_PORT", "28809");
    kova_test::scoped_env platform("KOVA_PLATFORM", "virtual");
    EXPECT_EQ(kova_settings::data_dir(), "/tmp/x");
    EXPECT_EQ(kova_settings::usbmuxd_socket(), "/tmp/mux");
    EXPECT_EQ(kova_settings::agent_port(), 28819);
    EXPECT_EQ(kova_settings::proc_port(), 28809);
    EXPECT_EQ(kova_settings::platform(), "virtual");
}

TEST(Settings, MalformedPortsFallBackToTheDefault) {
    // Each of these falls back to 18819: empty, zero, above 65535, negative, trailing letters, a
    // leading space and a value that overflows; 65535 is still accepted.
    for (const char* text : {"", "0", "65536", "-1", "12ab", " 80", "99999999999999999999"}) {
        kova_test::scoped_env agent("KOVA_AGENT_PORT", text);
        EXPECT_EQ(kova_settings::agent_port(), 18819) << "'" << text << "'";
    }
    uint16_t port = 0;
    EXPECT_TRUE(kova_settings::parse_port("65535", &port));
    EXPECT_EQ(port, 65535);
}

// As `nobody` (in a child: the answer depends on the caller's rights, and
// root may write anywhere): which folder the lookup chooses.
std::string choose_as_nobody(const std::string& system_folder, const std::string& user_folder) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!kova_test::nobody_ids(&uid, &gid)) return "no nobody";
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        // Supplementary groups and the gid are dropped before the uid, since after setuid the
        // child can no longer change them; on failure it exits 10 without writing, so the parent
        // returns an empty string.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
        std::string chosen = kova_settings::choose_data_dir(system_folder, user_folder);
        ssize_t ignored = write(pipe_fds[1], chosen.data(), chosen.size());
        (void)ignored;
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string answer;
    char buffer[512];
    // Reads until end of file, which comes when the child exits and its write end closes, then
    // reaps the child.
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) answer.append(buffer, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return answer;
}

// The system folder is kept wherever this user may write it or create it;
// otherwise the user's own state folder is chosen.
TEST(Settings, DataFolderIsTheSystemsWhereWritableElseTheUsers) {
    // Acting as nobody needs root; the temp folder gets mode 0755 so nobody can reach the folders
    // inside it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    kova_test::temp_dir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const std::string user = dir.file("home/.local/state/slatework");
    struct row {
        const char* name;
        std::string system_folder;
        std::function<void()> prepare;
        bool system_kept;
    };
    // Returns a prepare step that creates the folder and sets its mode; path and mode are copied,
    // dir is held by reference.
    auto folder = [&](const char* path, unsigned mode) {
        return [&dir, path, mode] {
            fs::create_directories(dir.file(path));
            fs::permissions(dir.file(path), fs::perms(mode));
        };
    };
    // The system folder is kept when it exists writable or is missing under a writable parent; a
    // read-only folder, a read-only parent, or a regular file at the path, even a writable one,
    // send the choice to the user folder.
    const std::vector<row> rows = {
        {"exists, writable", dir.file("open/Slatework"), folder("open/Slatework", 0777), true},
        {"exists, read-only", dir.file("closed/Slatework"), folder("closed/Slatework", 0755), false},
        {"missing, parent writable", dir.file("parent/corvane/Slatework"), folder("parent", 0777), true},
        {"missing, parent read-only", dir.file("locked/corvane/Slatework"), folder("locked", 0755), false},
        {"a file in the way", dir.file("file/Slatework"),
         [&] {
             fs::create_directories(dir.file("file"));
             fs::permissions(dir.file("file"), fs::perms(0777));
             kova_test::write_text(dir.file("file/Slatework"), "x");
             fs::permissions(dir.file("file/Slatework"), fs::perms(0666));
         },
         false},
    };
    for (const row& r : rows) {
        r.prepare();
        EXPECT_EQ(choose_as_nobody(r.system_folder, user), r.system_kept ? r.system_folder : user) << r.name;
    }
}

TEST(Settings, UserStateFolderFollowsXdgStateHome) {
    // An absolute XDG_STATE_HOME is used as is; an empty or relative value is ignored in favour of
    // HOME/.local/state.
    kova_test::scoped_env home("HOME", "/home/someone");
    {
        kova_test::scoped_env state("XDG_STATE_HOME", "/srv/state");
        EXPECT_EQ(kova_settings::user_state_dir(), "/srv/state/slatework");
    }
    for (const char* ignored : {"", "relative/state"}) {
        kova_test::scoped_env state("XDG_STATE_HOME", ignored);
        EXPECT_EQ(kova_settings::user_state_dir(), "/home/someone/.local/state/slatework") << "'" << ignored << "'";
    }
}

}  // namespace
