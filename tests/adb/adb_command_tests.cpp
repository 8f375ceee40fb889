// The transport's adb commands against the stand-in adb: the path lookup,
// arguments that reach adb unchanged, refused serials, stale forwards and
// closing the bridge only when it is ours.
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "adb_test_support.h"
#include "kova_procfs.h"
#include "kova_server_core_adb.h"
#include "kova_server_core_adb_server.h"
#include "kova_server_core_proc_commands.h"
#include "kova_trusted_file.h"

namespace {

using namespace std::chrono_literals;
using kova_test::adb_command;
using kova_test::wait_until;

class AdbCommands : public kova_test::adb_fixture {
protected:
    // Runs `program` (as argv[0] "adb", sleeping) as the given user; its pid.
    static pid_t run_as(uid_t uid, gid_t gid, const std::string& program) {
        pid_t pid = fork();
        if (pid != 0) return pid;
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        execl(program.c_str(), "adb", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    static void end(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// A forward that the transport removes or keeps: (serial, local port, device port).
adb_command forward_command(const std::string& serial, int local_port, int device_port) {
    return {"-s", serial, "forward", "tcp:" + std::to_string(local_port), "tcp:" + std::to_string(device_port)};
}

adb_command remove_command(const std::string& serial, int local_port) {
    return {"-s", serial, "forward", "--remove", "tcp:" + std::to_string(local_port)};
}

// A loopback listener on `port` (0: any), or -1.
int listening_socket(int port = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 1) == 0) return fd;
    close(fd);
    return -1;
}

int bound_port(int fd) {
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

TEST_F(AdbCommands, PathIsTheRunningAdbElseTheOneBesideTheProgramElseTheOneInPath) {
    EXPECT_EQ(kova_server_core_adb_get_path(), kova_test::fake_adb_path());
    ASSERT_TRUE(run_fake({"kill-server"}));
    // No adb server yet (after a reboot, say): the adb that PATH names, in
    // order, skipping relative entries and adb files that others may change.
    kova_test::trusted_dir first, second;
    ASSERT_TRUE(kova_test::copy_program(kova_test::fake_adb_path(), first.file("adb")));
    ASSERT_TRUE(kova_test::copy_program(kova_test::fake_adb_path(), second.file("adb")));
    ASSERT_EQ(chmod(first.file("adb").c_str(), 0757), 0);  // writable by others
    {
        kova_test::scoped_env path("PATH", ".:relative:" + first.path() + ":" + second.path());
        EXPECT_EQ(kova_server_core_adb_get_path(), second.file("adb"));
    }
    // Nothing passes: no path at all, and no command runs (never the one that failed).
    kova_test::scoped_env path("PATH", first.path());
    EXPECT_EQ(kova_server_core_adb_get_path(), "");
    size_t before = command_lines().size();
    EXPECT_FALSE(kova_server_core_adb_enum_devices(nullptr));
    EXPECT_EQ(command_lines().size(), before);
    EXPECT_TRUE(wait_log("no adb to run: none running, beside the program or in PATH passes the ownership checks"));
}

// The folders on the way count as much as the file, and a link counts only
// when it leads to a trusted file through trusted folders: the way round the
// first check was a folder in PATH that another user can write, holding an
// "adb" link to a program of root's.
TEST_F(AdbCommands, PathLookupTrustsNoFolderOrLinkThatAnotherUserControls) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to nobody";
    ASSERT_TRUE(run_fake({"kill-server"}));
    kova_test::trusted_dir real;
    ASSERT_TRUE(kova_test::copy_program(kova_test::fake_adb_path(), real.file("adb")));
    kova_test::temp_dir in_tmp;  // below /tmp, which every user may write
    ASSERT_TRUE(kova_test::copy_program(kova_test::fake_adb_path(), in_tmp.file("adb")));
    const struct {
        const char* name;
        std::function<void(const std::string& folder)> prepare;
        bool trusted;
    } cases[] = {
        {"a copy in a trusted folder", [&](const std::string& folder) { kova_test::copy_program(real.file("adb"), folder + "/adb"); }, true},
        {"a link to a trusted copy", [&](const std::string& folder) { symlink(real.file("adb").c_str(), (folder + "/adb").c_str()); }, true},
        {"a relative link through \"..\"", [&](const std::string& folder) {
             symlink(("../" + std::filesystem::path(real.path()).filename().string() + "/adb").c_str(), (folder + "/adb").c_str());
         }, true},
        {"a folder writable by others", [&](const std::string& folder) {
             kova_test::copy_program(real.file("adb"), folder + "/adb");
             chmod(folder.c_str(), 0777);
         }, false},
        {"a folder of another user", [&](const std::string& folder) {
             kova_test::copy_program(real.file("adb"), folder + "/adb");
             chown(folder.c_str(), 65534, 65534);
         }, false},
        {"a link to root's program from a folder writable by others", [&](const std::string& folder) {
             symlink("/usr/bin/env", (folder + "/adb").c_str());
             chmod(folder.c_str(), 0777);
         }, false},
        {"a link to a copy below /tmp", [&](const std::string& folder) { symlink(in_tmp.file("adb").c_str(), (folder + "/adb").c_str()); }, false},
        {"a link to a folder writable by others", [&](const std::string& folder) {
             std::filesystem::create_directory(folder + "/open");
             kova_test::copy_program(real.file("adb"), folder + "/open/adb");
             chmod((folder + "/open").c_str(), 0777);
             symlink("open/adb", (folder + "/adb").c_str());
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kova_test::trusted_dir folder;
        c.prepare(folder.path());
        kova_test::scoped_env path("PATH", folder.path());
        EXPECT_EQ(kova_server_core_adb_get_path(), c.trusted ? folder.file("adb") : std::string());
    }
}

// What runs is the file that was checked, even when its name is given to another file after the check.
TEST_F(AdbCommands, TheCheckedFileRunsEvenWhenItsNameChangesAfterTheCheck) {
    kova_test::trusted_dir folder;
    ASSERT_TRUE(kova_test::copy_program("/bin/echo", folder.file("prog")));
    std::string why;
    int fd = kova_trusted_program_open(folder.file("prog"), &why);
    ASSERT_GE(fd, 0) << why;
    ASSERT_TRUE(kova_test::copy_program("/bin/false", folder.file("other")));
    ASSERT_EQ(rename(folder.file("other").c_str(), folder.file("prog").c_str()), 0);
    kova_process_launch launch;
    launch.program_fd = fd;
    launch.set_environment = {"KOVA_CHECKED=1"};
    std::vector<std::string> arguments{"checked"};
    std::string output, error;
    EXPECT_TRUE(runProcessWith(folder.file("prog"), &arguments, launch, &output, &error)) << error;
    EXPECT_EQ(output, "checked\n");
    EXPECT_FALSE(runProcess(folder.file("prog"), &arguments, &output, &error));  // by name: the other file
    close(fd);
}

// A process named "adb" decides which file runs only when it and its file are
// beyond the reach of other users; the case the daemon running as root met:
// another user's process named "adb".
TEST_F(AdbCommands, AnAdbOfAnotherUserIsNeverRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as nobody";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_TRUE(run_fake({"kill-server"}));
    kova_test::temp_dir empty;
    kova_test::scoped_env path("PATH", empty.path());
    kova_test::trusted_dir folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    const std::string hostile = folder.file("adb");
    ASSERT_TRUE(kova_test::copy_program("/bin/sleep", hostile));
    const struct {
        const char* name;
        uid_t process_user;
        uid_t file_owner;
        mode_t mode;
    } cases[] = {
        {"process and file of another user", nobody->pw_uid, nobody->pw_uid, 0755},
        {"process of another user, file of root", nobody->pw_uid, 0, 0755},
        {"process of root, file of another user", 0, nobody->pw_uid, 0755},
        {"process and file of root, file writable by the group", 0, 0, 0775},
        {"process and file of root, file writable by others", 0, 0, 0757},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chown(hostile.c_str(), c.file_owner, nobody->pw_gid), 0);
        ASSERT_EQ(chmod(hostile.c_str(), c.mode), 0);
        pid_t pid = run_as(c.process_user, nobody->pw_gid, hostile);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_until([&] { return kova_procfs_exe_path(pid) == hostile; }, 5s));
        EXPECT_EQ(kova_server_core_adb_get_path(), "");
        end(pid);
    }
}

// The same rule decides whether the running adb is ours before kill-server:
// another user's process at our own adb's path is not ours, and its file never runs.
TEST_F(AdbCommands, CloseRunsNothingForAnotherUsersAdbAtOurPath) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as nobody";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_TRUE(run_fake({"kill-server"}));
    kova_test::temp_dir empty;
    kova_test::scoped_env path("PATH", empty.path());
    // It would leave a mark if it ran: the stand-in records every command in FAKE_ADB_DIR.
    const std::string ours = kova_test::own_folder() + "/adb";
    ASSERT_TRUE(kova_test::copy_program("/bin/sleep", ours));
    ASSERT_EQ(chown(ours.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(ours.c_str(), 0755), 0);
    pid_t pid = run_as(nobody->pw_uid, nobody->pw_gid, ours);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return kova_procfs_exe_path(pid) == ours; }, 5s));
    size_t before = command_lines().size();
    kova_server_core_adb_close_adb_process();
    EXPECT_EQ(command_lines().size(), before);
    EXPECT_EQ(log_count("runProcess fail"), 0u);  // nothing was run at all
    EXPECT_GE(log_count("is not trusted, skipped"), 1u);
    end(pid);
    unlink(ours.c_str());
}

TEST_F(AdbCommands, SerialWithShellCharactersReachesAdbAsOneArgument) {
    const std::string serial = "x y;touch pwned$(touch pwned)`touch pwned`'\"|&<>*";
    write_devices(serial + " device\n");
    int port = kova_server_core_adb_get_unused_tcp_local_port();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(kova_server_core_adb_forward(serial, port, 51112));
    EXPECT_TRUE(kova_server_core_adb_remove_forward(serial, port));
    EXPECT_GE(find_command(forward_command(serial, port, 51112)), 0);
    EXPECT_GE(find_command(remove_command(serial, port)), 0);

    // The same serial from the enumeration's side: added, then forwarded by its control thread.
    ASSERT_TRUE(kova_server_core_adb_add_device(serial));
    EXPECT_TRUE(wait_until(
        [&] {
            for (const adb_command& command : commands())
                if (command.size() == 5 && command[1] == serial && command[3] != "tcp:" + std::to_string(port) &&
                    command[4] == "tcp:51112")
                    return true;
            return false;
        },
        10s));
    EXPECT_FALSE(kova_test::file_exists("pwned"));
    EXPECT_FALSE(kova_test::file_exists(m_adb_dir.file("pwned")));
}

TEST_F(AdbCommands, EmptyOrOverlongSerialIsRefused) {
    const std::string refused[] = {"", std::string(257, 's'), std::string("a\0b", 3)};
    size_t before = commands().size();
    for (const std::string& serial : refused) {
        EXPECT_FALSE(kova_server_core_adb_add_device(serial));
        EXPECT_FALSE(kova_server_core_adb_forward(serial, 60001, 51112));
        EXPECT_FALSE(kova_server_core_adb_remove_forward(serial, 60001));
    }
    EXPECT_EQ(commands().size(), before);  // adb never ran
    EXPECT_TRUE(adb_clients().empty());
    EXPECT_EQ(log_count("serial_number refused, length: 0"), 3u);
    EXPECT_EQ(log_count("serial_number refused, length: 257"), 3u);
    EXPECT_EQ(log_count("serial_number refused, length: 3"), 3u);

    const std::string longest(256, 'L');  // fills the serial field exactly
    ASSERT_TRUE(kova_server_core_adb_add_device(longest));
    ASSERT_EQ(adb_clients().size(), 1u);
    EXPECT_EQ(kova_client_serial(*adb_clients()[0]), longest);
}

TEST_F(AdbCommands, StaleForwardsOfTheSerialAreRemovedFirst) {
    // A fixed stale port above the kernel's ephemeral range (to 60999), which
    // an outgoing connection of another test could otherwise be holding.
    const int kStale = 61001;
    int other_local = kova_server_core_adb_get_unused_tcp_local_port();
    int legacy_local = kova_server_core_adb_get_unused_tcp_local_port();
    write_devices("EMU-1 device\nEMU-2 device\n");
    ASSERT_TRUE(run_fake(forward_command("EMU-1", kStale, 51112))) << "local port " << kStale << " is taken";
    ASSERT_TRUE(run_fake(forward_command("EMU-1", legacy_local, 51836)));
    ASSERT_TRUE(run_fake(forward_command("EMU-2", other_local, 51112)));
    size_t setup = commands().size();

    ASSERT_TRUE(kova_server_core_adb_add_device("EMU-1"));
    ASSERT_TRUE(wait_command(remove_command("EMU-1", kStale)));
    ASSERT_TRUE(wait_command(remove_command("EMU-1", legacy_local)));
    long stale = find_command(remove_command("EMU-1", kStale), setup);
    long first_forward = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<adb_command> all = commands();
            for (size_t i = setup; i < all.size() && first_forward < 0; ++i)
                if (all[i].size() == 5 && all[i][2] == "forward" && all[i][4] == "tcp:51112")
                    first_forward = static_cast<long>(i);
            return first_forward >= 0;
        },
        10s));
    EXPECT_EQ(find_command({"forward", "--list"}, setup), static_cast<long>(setup));
    EXPECT_LT(stale, first_forward);
    // Another device's forward stays.
    EXPECT_EQ(find_command(remove_command("EMU-2", other_local)), -1);
    std::string list;
    ASSERT_TRUE(run_fake({"forward", "--list"}, &list));
    EXPECT_NE(list.find("EMU-2 tcp:" + std::to_string(other_local) + " tcp:51112"), std::string::npos);
}

TEST_F(AdbCommands, CloseLeavesAnotherProgramsAdbRunning) {
    kova_server_core_adb_close_adb_process();
    EXPECT_EQ(find_command({"kill-server"}), -1);
    EXPECT_EQ(log_count("adb belongs to another program, left running: " + kova_test::fake_adb_path()), 1u);
    EXPECT_EQ(kova_server_core_adb_get_path(), kova_test::fake_adb_path());
}

TEST_F(AdbCommands, CloseStopsTheAdbBesideTheProgram) {
    // The programs of an installation sit side by side: an adb and a program of the core.
    ASSERT_TRUE(run_fake({"kill-server"}));
    kova_test::trusted_dir folder;
    std::string bin = folder.file("bin");
    std::filesystem::create_directory(bin);
    ASSERT_TRUE(kova_test::copy_program(kova_test::fake_adb_path(), bin + "/adb"));
    ASSERT_TRUE(kova_test::copy_program(KOVA_ADB_PROBE, bin + "/probe"));
    ASSERT_TRUE(kova_test::run_program(bin + "/adb", {"start-server"}));
    ASSERT_EQ(kova_server_core_adb_get_path(), bin + "/adb");

    std::string found;
    ASSERT_TRUE(kova_test::run_program(bin + "/probe", {}, &found));
    EXPECT_EQ(found, bin + "/adb\n");
    std::vector<std::vector<std::string>> lines = command_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (std::vector<std::string>{bin + "/adb", "kill-server"}));
    EXPECT_TRUE(wait_until([&] { return kova_server_core_adb_get_path() != bin + "/adb"; }, 5s));
}

// A port listened on by nobody but this user, with its port written to `report`; the child's pid.
pid_t listen_as_nobody(int report) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    int fd = listening_socket();
    int port = fd >= 0 ? bound_port(fd) : -1;
    if (write(report, &port, sizeof(port)) != sizeof(port)) _exit(1);
    pause();
    _exit(0);
}

// Whoever listens on a forwarded port receives the frames and sends the
// input: only the trusted adb server's own process counts.
TEST_F(AdbCommands, AForwardedPortCountsOnlyWhenTheAdbServersProcessListens) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as nobody";
    write_devices("EMU-1 device\n");
    std::string printed;
    ASSERT_TRUE(run_fake({"-s", "EMU-1", "forward", "tcp:0", "tcp:51112"}, &printed));  // the server picks the port
    const int served = std::stoi(printed);
    int own = listening_socket();  // root's, but not the server's process
    ASSERT_GE(own, 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t nobody = listen_as_nobody(pipe_fds[1]);
    int nobody_port = -1;
    ASSERT_EQ(read(pipe_fds[0], &nobody_port, sizeof(nobody_port)), static_cast<ssize_t>(sizeof(nobody_port)));
    ASSERT_GT(nobody_port, 0);
    int closed = listening_socket();
    const int unused = bound_port(closed);
    close(closed);
    const struct {
        const char* name;
        int port;
        bool trusted;
    } cases[] = {
        {"the server's forward", served, true},
        {"another process of root", bound_port(own), false},
        {"a process of another user", nobody_port, false},
        {"no one", unused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kova_server_core_adb_forward_is_trusted(static_cast<uint16_t>(c.port)), c.trusted);
    }
    EXPECT_TRUE(wait_log("forwarded port " + std::to_string(nobody_port) + " refused"));
    EXPECT_EQ(log_count("socket uid 65534"), 1u);
    end(nobody);
    close(own);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST_F(AdbCommands, FreeLocalPortCanBeBound) {
    int port = kova_server_core_adb_get_unused_tcp_local_port();
    ASSERT_GT(port, 0);
    ASSERT_LE(port, 65535);
    int fd = listening_socket(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

TEST_F(AdbCommands, FailedCommandsAreLoggedWithTheToolsExplanation) {
    EXPECT_FALSE(kova_server_core_adb_forward("NOPE", 60001, 51112));
    EXPECT_TRUE(wait_log("runProcess fail. output:\nadb: error: device 'NOPE' not found"));
    EXPECT_FALSE(kova_server_core_adb_remove_forward("NOPE", 60001));
    EXPECT_TRUE(wait_log("runProcess fail. output:\nadb: error: listener 'tcp:60001' not found"));

    kova_test::write_text(m_adb_dir.file("fail"), "devices\nforward\n");
    std::vector<std::string> serials{"stale"};
    EXPECT_FALSE(kova_server_core_adb_enum_devices(&serials));
    EXPECT_FALSE(kova_server_core_adb_cleanup_forward_list("EMU-1", 51112));
    EXPECT_EQ(log_count("runProcess fail. errorDescription:\nadb: error: failure asked for by the test"), 2u);
}

TEST_F(AdbCommands, ServerVersionAndPortHelpersRun) {
    EXPECT_TRUE(kova_server_core_adb_start_server());
    EXPECT_TRUE(kova_server_core_adb_log_adb_version());
    EXPECT_TRUE(wait_log("adb version: Android Debug Bridge version 1.0.41"));
    kova_test::write_text(m_adb_dir.file("fail"), "version\n");
    EXPECT_FALSE(kova_server_core_adb_log_adb_version());
    EXPECT_TRUE(wait_log("error to get adb version"));
    if (!kova_test::file_exists("/usr/bin/lsof")) return;
    int fd = listening_socket();
    ASSERT_GE(fd, 0);
    int port = bound_port(fd);
    EXPECT_TRUE(kova_server_core_adb_scan_bind_port(port));
    EXPECT_TRUE(wait_log("bind port: " + std::to_string(port) + ", info: COMMAND"));
    close(fd);
    // Nothing listens now: lsof finds nothing and says so with its exit status.
    EXPECT_FALSE(kova_server_core_adb_scan_bind_port(port));
    EXPECT_TRUE(wait_log("error to get bind port info"));
}

}  // namespace
