// The package scripts/package.sh made of this build: its control data and files,
// and the system run from the package unpacked into a temp folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "e2e_support.h"
#include "kova_server_core_proc_helper.h"
#include "test_process.h"
#include "test_support.h"
#include "xvfb_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kova_test::read_text;

// Runs `command` through the shell and returns its standard output only; a command that also wants
// errors adds 2>&1. When `status` is given, it receives the exit code, or -1 if popen failed or
// the command did not exit normally.
std::string run_output(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t count = 0;
    while (pipe && (count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, count);
    int result = pipe ? pclose(pipe) : -1;
    if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

class PackageTest : public ::testing::Test {
protected:
    // The package the fixture step (scripts/package.sh on this build) made.
    static void SetUpTestSuite() {
        // The value only matters for later entries; the first .deb found is taken regardless,
        // because s_deb is still empty then.
        fs::file_time_type newest;
        std::error_code ec;
        // Errors go into ec instead of throwing. A missing package folder then leaves s_deb empty,
        // and each test fails in SetUp with the folder named.
        for (const auto& entry : fs::directory_iterator(KOVA_BUILD_DIR "/package", ec)) {
            // Keeps the newest .deb by modification time, so an older package left in the folder
            // is ignored.
            if (entry.path().extension() != ".deb" || (!s_deb.empty() && entry.last_write_time() < newest)) continue;
            s_deb = entry.path();
            newest = entry.last_write_time();
        }
    }

    // Runs before each test, so every test reports a missing package on its own.
    void SetUp() override { ASSERT_TRUE(fs::is_regular_file(s_deb)) << "no package in " KOVA_BUILD_DIR "/package"; }

    static std::string s_deb;
};

std::string PackageTest::s_deb;

TEST_F(PackageTest, ControlDataDeclaresTheDebianDependencies) {
    // dpkg-deb -I prints the package's control fields and lists its control members.
    std::string info = run_output("dpkg-deb -I '" + s_deb + "'");
    EXPECT_NE(info.find("Package: slatework"), std::string::npos) << info;
    EXPECT_NE(info.find("Architecture: amd64"), std::string::npos) << info;
    size_t depends = info.find("Depends:");
    ASSERT_NE(depends, std::string::npos) << info;
    // Takes only the Depends line, from its label up to the next newline.
    std::string line = info.substr(depends, info.find('\n', depends) - depends);
    // Found by dpkg-shlibdeps in the binaries, plus the tool the updater runs
    // and the Qt plugins loaded at run time.
    for (const char* package : {"libc6", "libavcodec59", "libminizip1", "libx11-6", "libstdc++6", "libqt6widgets6",
                                "libqt6network6", "libqt6dbus6", "xdg-utils", "libqt6svg6", "qt6-wayland"})
        EXPECT_NE(line.find(package), std::string::npos) << package << " missing: " << line;
    // Reads the single Recommends field with -f; an empty answer fails the search.
    EXPECT_NE(run_output("dpkg-deb -f '" + s_deb + "' Recommends").find("gnome-shell-extension-appindicator"),
              std::string::npos);
}

// Debian's own checker finds no error in the package.
TEST_F(PackageTest, LintianReportsNoErrors) {
    // Skips the test instead of failing it when lintian is missing.
    if (run_output("command -v lintian").empty()) GTEST_SKIP() << "lintian is not installed (scripts/setup.sh)";
    int status = -1;
    // Errors go to the same pipe, so they appear in the failure message.
    std::string report = run_output("lintian --allow-root --no-tag-display-limit '" + s_deb + "' 2>&1", &status);
    std::istringstream lines(report);
    std::string errors;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("E: ", 0) == 0) errors += line + "\n";
    EXPECT_EQ(errors, "") << report;
}

TEST_F(PackageTest, HoldsEverythingTheBuildInstallsUnderUsr) {
    // dpkg-deb -c lists the data archive as tar -tv does, with the path starting at "./" near the
    // end of each line.
    std::string contents = run_output("dpkg-deb -c '" + s_deb + "'");
    std::set<std::string> packaged;
    std::istringstream lines(contents);
    for (std::string line; std::getline(lines, line);) {
        size_t path = line.find(" ./");
        if (path == std::string::npos) continue;
        // For a line ending in " ./usr/lib/kova/x", `path` moves to the "." and path + 2 yields
        // "usr/lib/kova/x".
        ++path;
        std::string name = line.substr(path + 2);
        // A symlink line reads "name -> target"; only the name is kept.
        name = name.substr(0, name.find(" -> "));
        // Directory entries end in '/' and are left out, as the install tree below also skips
        // plain directories.
        if (!name.empty() && name.back() != '/') packaged.insert(name);
    }
    for (const char* program : {"kova_server_daemon", "kova_server_proc", "libkova_server_core.so", "kova_log_grabber",
                                "kova_agent_cli"})
        EXPECT_TRUE(packaged.count(std::string("usr/lib/kova/") + program)) << program << "\n" << contents;
    // The test peers stay in the build.
    for (const char* program : {"kova_device_sim", "kova_usbmux_sim", "adb", "kova_test_notify_server"})
        EXPECT_EQ(contents.find(std::string("/") + program + "\n"), std::string::npos) << program << "\n" << contents;
    for (const char* file : {"usr/share/doc/slatework/copyright", "usr/share/doc/slatework/changelog.Debian.gz",
                             "usr/share/man/man1/kova_agent.1.gz", "usr/share/man/man1/kova_agent_cli.1.gz"})
        EXPECT_TRUE(packaged.count(file)) << file << "\n" << contents;
    // The link is relative, so it resolves inside any unpacked root as well as under /usr.
    EXPECT_NE(contents.find("./usr/bin/kova_agent_cli -> ../lib/kova/kova_agent_cli"), std::string::npos) << contents;
    // The tray application with its texts, its menu entry and its icons; no autostart entry for every user.
    EXPECT_NE(contents.find("./usr/bin/kova_agent -> ../lib/kova/kova_agent"), std::string::npos) << contents;
    for (const char* file : {"usr/lib/kova/kova_agent", "usr/lib/kova/lang.xml", "usr/share/applications/kova_agent.desktop",
                             "usr/share/icons/hicolor/scalable/apps/kova_agent.svg",
                             "usr/share/icons/hicolor/scalable/status/slatework-tray_icon_connected.svg",
                             "usr/share/icons/hicolor/scalable/status/slatework-tray_icon_disconnected_dark.svg"})
        EXPECT_TRUE(packaged.count(file)) << file << "\n" << contents;
    // No path in the listing may contain "autostart".
    EXPECT_EQ(contents.find("autostart"), std::string::npos) << contents;
    // The menu entry starts the installed program.
    std::string entry = run_output("dpkg-deb --fsys-tarfile '" + s_deb +
                                   "' | tar -xOf - ./usr/share/applications/kova_agent.desktop");
    // Newlines on both sides make the Exec value match only the exact installed path, with no
    // arguments.
    EXPECT_NE(entry.find("\nExec=/usr/lib/kova/kova_agent\n"), std::string::npos) << entry;

    // Whatever `cmake --install` puts in place is in the package, and nothing else.
    kova_test::temp_dir prefix;
    int status = -1;
    // Installed as the package installs: into /usr below DESTDIR, so files outside /usr (the autostart entry
    // in /etc/xdg) land where the package puts them.
    std::string installed = run_output("DESTDIR='" + prefix.path() + "' cmake --install '" KOVA_BUILD_DIR
                                       "' --prefix /usr 2>&1",
                                       &status);
    // A failed install would make the set comparison meaningless, so it stops the test.
    ASSERT_EQ(status, 0) << installed;
    std::set<std::string> expected;
    // Symlinks are kept even when they point at a folder, because the package lists them as
    // entries. Paths are made relative to the prefix, so they read "usr/...", as in `packaged`.
    for (auto it = fs::recursive_directory_iterator(prefix.path()); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory() || it->is_symlink()) expected.insert(it->path().lexically_relative(prefix.path()));
    // Set equality, so a file missing from either side fails.
    EXPECT_EQ(packaged, expected);
}

// The maintainer script that applies the uinput rule on installation. It is
// read, never run: it would change this machine's udev.
TEST_F(PackageTest, PostinstAppliesTheUinputRuleAndNeverFailsTheInstall) {
    kova_test::temp_dir dir;
    int status = -1;
    // -e unpacks only the control members, maintainer scripts included, into control/.
    std::string output = run_output("dpkg-deb -e '" + s_deb + "' '" + dir.file("control") + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    const std::string postinst = dir.file("control/postinst");
    ASSERT_TRUE(fs::is_regular_file(postinst)) << run_output("ls -l '" + dir.file("control") + "'");
    // Expects mode rwxr-xr-x (0755).
    EXPECT_EQ(fs::status(postinst).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    // sh -n parses the script without running any of it.
    output = run_output("sh -n '" + postinst + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << output;

    std::string script = read_text(postinst);
    EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u) << script;
    // With set -e the script stops at the first failing command, which is why each udev or kernel
    // command below must end in "|| true".
    EXPECT_NE(script.find("\nset -e\n"), std::string::npos) << script;
    // Only when configuring, and only where udev runs and its tool is installed.
    for (const char* condition : {"[ \"$1\" = \"configure\" ]", "[ -e /run/udev/control ]", "command -v udevadm"})
        EXPECT_NE(script.find(condition), std::string::npos) << condition << "\n" << script;
    // Each command that touches udev or the kernel is allowed to fail.
    std::set<std::string> commands;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        // Drops leading spaces of an indented block, so the prefix checks see the command itself.
        line.erase(0, line.find_first_not_of(' '));
        if (line.rfind("udevadm ", 0) != 0 && line.rfind("modprobe ", 0) != 0) continue;
        const std::string tolerant = " || true";
        // Keeps the substr below from starting before the beginning of a line shorter than the
        // suffix.
        ASSERT_GE(line.size(), tolerant.size()) << line;
        EXPECT_EQ(line.substr(line.size() - tolerant.size()), tolerant) << line;
        // Stored without the suffix, so "modprobe uinput || true" becomes "modprobe uinput". The
        // set comparison then demands exactly these three commands and no other udevadm or
        // modprobe line.
        commands.insert(line.substr(0, line.size() - tolerant.size()));
    }
    EXPECT_EQ(commands, (std::set<std::string>{
                            "udevadm control --reload",
                            "modprobe uinput",
                            "udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput",
                        }));
    // It takes the place of the packaging tool's own script, whose library cache update it keeps.
    EXPECT_NE(script.find("\"configure\" ]; then\n    ldconfig\n"), std::string::npos) << script;
    // The control listing must name postinst as a member of the package.
    EXPECT_NE(run_output("dpkg-deb -I '" + s_deb + "'").find(" postinst "), std::string::npos);
}

// The binaries carry no symbols or debug sections (the core alone was 37 MB
// with them).
TEST_F(PackageTest, BinariesAreStripped) {
    kova_test::temp_dir dir;
    int status = -1;
    // -x unpacks the data archive into root/.
    std::string output = run_output("dpkg-deb -x '" + s_deb + "' '" + dir.file("root") + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    for (const char* program : {"kova_server_daemon", "kova_server_proc", "libkova_server_core.so", "kova_log_grabber",
                                "kova_agent_cli", "kova_agent"}) {
        const std::string path = dir.file("root/usr/lib/kova/") + program;
        // -W keeps each section header on one line. Error text is captured into the same output.
        std::string sections = run_output("readelf -S -W '" + path + "' 2>&1");
        // A listed .text shows readelf really read the file, so the absent .symtab and .debug_info
        // below do not come from a failed read.
        EXPECT_NE(sections.find(".text"), std::string::npos) << program << ": " << sections;
        EXPECT_EQ(sections.find(".symtab"), std::string::npos) << program;
        EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << program;
    }
}

// The maintainer script that runs before removal and upgrade ends every
// running daemon, then every display helper. Run here on a copy that looks
// at the unpacked programs instead of /usr/lib/kova.
TEST_F(PackageTest, PrermEndsTheRunningDaemonsAndHelpers) {
    kova_test::temp_dir dir;
    int status = -1;
    // Unpacks both the programs and the control scripts; && stops at the first failure.
    std::string output = run_output("dpkg-deb -x '" + s_deb + "' '" + dir.file("root") + "' && dpkg-deb -e '" + s_deb +
                                        "' '" + dir.file("control") + "' 2>&1",
                                    &status);
    ASSERT_EQ(status, 0) << output;
    std::string script = read_text(dir.file("control/prerm"));
    ASSERT_EQ(script.rfind("#!/bin/sh\n", 0), 0u) << script;
    EXPECT_NE(run_output("dpkg-deb -I '" + s_deb + "'").find(" prerm "), std::string::npos);
    const std::string bin = dir.file("root/usr/lib/kova");
    // The script finds the programs through this one assignment, which must exist for the redirect
    // below to work.
    const std::string fixed = "programs_dir=/usr/lib/kova\n";
    ASSERT_NE(script.find(fixed), std::string::npos) << script;
    // The copy points at the unpacked programs, so it ends the daemon started here and not an
    // installed one.
    script.replace(script.find(fixed), fixed.size(), "programs_dir='" + bin + "'\n");
    kova_test::write_text(dir.file("prerm"), script);
    // Refuses to run beside another daemon, whose presence would make the checks below ambiguous.
    ASSERT_FALSE(is_process_running("kova_server_daemon")) << "another kova_server_daemon runs on this machine";

    // Data, the usbmuxd socket and both ports point into the temp folder or at free ports, so the
    // daemon does not meet an installed one's files or ports.
    kova_test::scoped_env data("KOVA_DATA_DIR", dir.file("data"));
    kova_test::scoped_env socket("KOVA_USBMUXD_SOCKET", dir.file("usbmuxd"));
    kova_test::scoped_env agent("KOVA_AGENT_PORT", std::to_string(kova_test::free_port()));
    kova_test::scoped_env proc("KOVA_PROC_PORT", std::to_string(kova_test::free_port()));
    // Started detached, as the tray starts it: the script must end it, not this test.
    ASSERT_EQ(launch_command(("'" + bin + "/kova_server_daemon' >/dev/null 2>&1 &").c_str(), true), 0);
    // The helper appearing under the unpacked path shows the daemon is up. On a timeout, the
    // daemon log explains why.
    ASSERT_TRUE(kova_test::wait_until([&] { return !kova_test::programs_at(bin + "/kova_server_proc").empty(); }, 30s))
        << read_text(dir.file("data/kova_server_daemon-0.log"));
    // Runs for both actions; the second run finds nothing left and must still exit 0.
    for (const char* action : {"upgrade", "remove"}) {
        output = run_output("sh '" + dir.file("prerm") + "' " + action + " 2>&1", &status);
        EXPECT_EQ(status, 0) << output;
    }
    EXPECT_TRUE(kova_test::programs_at(bin + "/kova_server_daemon").empty());
    EXPECT_TRUE(kova_test::programs_at(bin + "/kova_server_proc").empty());
    // The daemon logged signal 15 (SIGTERM), so it was asked to stop rather than killed.
    EXPECT_NE(read_text(dir.file("data/kova_server_daemon-0.log")).find("signum: 15"), std::string::npos)
        << "the daemon stopped in order";
    // Clean-up in case the script left anything running; it has no effect when the script did its
    // job.
    kova_test::end_programs_at(bin + "/kova_server_daemon");
    kova_test::end_programs_at(bin + "/kova_server_proc");
}

// Every Qt plugin the installed tray loads (platform, icon, image formats)
// comes from a package the package depends on, so that a clean machine has it.
TEST_F(PackageTest, EveryPluginTheTrayLoadsComesFromADependency) {
    kova_test::temp_dir dir;
    int status = -1;
    std::string output = run_output("dpkg-deb -x '" + s_deb + "' '" + dir.file("root") + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    std::set<std::string> depends;
    {
        // Fetches the Depends field alone: comma-separated names, each optionally followed by a
        // parenthesised version.
        std::string field = run_output("dpkg-deb -f '" + s_deb + "' Depends");
        std::istringstream items(field);
        for (std::string item; std::getline(items, item, ',');) {
            item.erase(0, item.find_first_not_of(" \n"));
            // Drops leading blanks and newlines, then ends the name at the first space,
            // parenthesis or newline, so "libx11-6 (...)" becomes "libx11-6".
            depends.insert(item.substr(0, item.find_first_of(" (\n")));
        }
    }
    // A virtual X display, so the tray's xcb platform plugin can start.
    kova_test::xvfb_server x(800, 600);
    kova_test::scoped_env data("KOVA_DATA_DIR", dir.file("data"));
    kova_test::scoped_env agent("KOVA_AGENT_PORT", std::to_string(kova_test::free_port()));
    kova_test::scoped_env proc("KOVA_PROC_PORT", std::to_string(kova_test::free_port()));
    // Makes Qt log each library it loads, which the lambda below reads back from the tray log.
    kova_test::scoped_env debug("QT_DEBUG_PLUGINS", "1");
    // Wayland first: without a compositor Qt falls back to X11, having loaded both platform plugins.
    kova_test::scoped_env platform("QT_QPA_PLATFORM", "wayland;xcb");
    // Qt's Wayland platform looks in XDG_RUNTIME_DIR for a compositor; pointing it at the test's
    // own folder keeps the session's one out.
    kova_test::scoped_env runtime("XDG_RUNTIME_DIR", dir.path());
    std::set<std::string> loaded;
    {
        kova_test::program tray({dir.file("root/usr/lib/kova/kova_agent")}, dir.file("tray.log"));
        // Rebuilds `loaded` from the whole log on each poll, so it holds every plugin path printed
        // so far.
        auto plugins = [&] {
            loaded.clear();
            std::istringstream lines(read_text(dir.file("tray.log")));
            // qt.core.library: "/usr/lib/…/plugins/platforms/libqxcb.so" loaded library
            for (std::string line; std::getline(lines, line);) {
                size_t end = line.find("\" loaded library");
                // The path is the quoted text just before the marker. When the marker is absent
                // the search starts at 0, and the line is skipped by the next check anyway.
                size_t start = line.rfind('"', end == std::string::npos ? 0 : end - 1);
                if (end == std::string::npos || start == std::string::npos) continue;
                loaded.insert(line.substr(start + 1, end - start - 1));
            }
            auto has = [&](const char* part) {
                return std::any_of(loaded.begin(), loaded.end(),
                                   [&](const std::string& path) { return path.find(part) != std::string::npos; });
            };
            // Waits until both platform plugins and the SVG icon engine have been loaded.
            return has("/platforms/libqxcb") && has("/platforms/libqwayland") && has("/iconengines/libqsvgicon");
        };
        EXPECT_TRUE(kova_test::wait_until(plugins, 60s)) << read_text(dir.file("tray.log"));
        // Ended inside the block, before the plugin owners are looked up below.
        tray.terminate();
    }
    // Ends any daemon and helper left running from the unpacked folder.
    kova_test::end_programs_at(dir.file("root/usr/lib/kova/kova_server_daemon"));
    kova_test::end_programs_at(dir.file("root/usr/lib/kova/kova_server_proc"));
    for (const std::string& path : loaded) {
        // Only plugin paths are checked here.
        if (path.find("/plugins/") == std::string::npos) continue;
        // dpkg -S prints "package: path", or "package:arch: path", for the owning package. A path
        // no package owns makes it fail the assertion.
        std::string owner = run_output("dpkg -S '" + path + "' 2>&1", &status);
        ASSERT_EQ(status, 0) << owner;
        // Cuts at the first colon, so "pkg:amd64: /usr/..." gives "pkg".
        std::string package = owner.substr(0, owner.find_first_of(":"));
        EXPECT_TRUE(depends.count(package)) << path << " comes from " << package << ", not in Depends";
    }
}

TEST_F(PackageTest, UnpackedPackageRunsADeviceSession) {
    kova_test::temp_dir dir;
    int status = -1;
    std::string output = run_output("dpkg-deb -x '" + s_deb + "' '" + dir.file("root") + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    const std::string bin = dir.file("root/usr/lib/kova");
    // Refuses to run beside another daemon, which could take the device or the ports.
    ASSERT_FALSE(is_process_running("kova_server_daemon")) << "another kova_server_daemon runs on this machine";

    // Points data, the usbmuxd socket and both ports into the temp folder or at free ports, away
    // from any installed daemon.
    kova_test::scoped_env data("KOVA_DATA_DIR", dir.file("data"));
    kova_test::scoped_env socket("KOVA_USBMUXD_SOCKET", dir.file("usbmuxd"));
    kova_test::scoped_env agent("KOVA_AGENT_PORT", std::to_string(kova_test::free_port()));
    kova_test::scoped_env proc("KOVA_PROC_PORT", std::to_string(kova_test::free_port()));
    {
        // The usbmux simulator serves the socket the daemon is pointed at and presents one device.
        kova_test::program mux({KOVA_BUILD_DIR "/bin/kova_usbmux_sim", "--socket", dir.file("usbmuxd"), "--device", "7:PKG-SERIAL"},
                               dir.file("mux.log"));
        // The daemon starts only once the socket file exists.
        ASSERT_TRUE(kova_test::wait_until([&] { return kova_test::file_exists(dir.file("usbmuxd")); }, 5s));
        kova_test::program daemon({bin + "/kova_server_daemon"}, dir.file("daemon.out"));
        // The daemon starts the display helper from its own folder: the unpacked one.
        ASSERT_TRUE(kova_test::wait_until([&] { return !kova_test::programs_at(bin + "/kova_server_proc").empty(); }, 20s))
            << read_text(dir.file("data/kova_server_daemon-0.log"));
        // This log line shows the daemon reached its display helper before the device connects.
        ASSERT_TRUE(kova_test::wait_until(
            [&] { return read_text(dir.file("data/kova_server_daemon-0.log")).find("proc connect success") !=
                         std::string::npos; },
            15s));
        // The device simulator writes its result as JSON to device.log and exits.
        kova_test::program device({KOVA_BUILD_DIR "/bin/kova_device_sim", "--control-port", "51112", "--seconds", "2.5",
                                   "--accept-timeout", "20", "--json", "--quiet"},
                                  dir.file("device.log"));
        EXPECT_EQ(device.wait(40s), 0);
        boost::property_tree::ptree result = kova_test::parse_json(read_text(dir.file("device.log")));
        // Values are read as strings with "" as the default, so a missing key fails the
        // comparison.
        EXPECT_EQ(result.get<std::string>("connect_port_status", ""), "0");
        EXPECT_EQ(result.get<std::string>("data_connected", ""), "true");
        EXPECT_GE(result.get<int>("keepalives", 0), 1);

        // The user's command-line agent, through its link in usr/bin, reaches that daemon.
        std::string cli = run_output("'" + dir.file("root/usr/bin/kova_agent_cli") + "' status 2>&1", &status);
        // The CLI reached the daemon through the link in usr/bin, whose relative target resolves
        // inside the unpacked tree.
        EXPECT_EQ(status, 0) << cli;
    }
    // The helper was started by the daemon, not by one of this block's programs, so it is ended
    // here by path.
    kova_test::end_programs_at(bin + "/kova_server_proc");
}

}  // namespace
