// Faults a user's machine sees, survived by the whole system: the display
// helper killed while a tablet streams, the multiplexer gone and back, the
// tablet app restarted, the agent killed and restarted, and many attach and
// detach cycles. Each test prints how long frames took to flow again and
// holds a bound on it.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
using boost::property_tree::ptree;
using kova_test::kBin;
using kova_test::program;

// Milliseconds of the system clock (Unix time), as the device simulator stamps frames.
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<double> frame_times(const ptree& result) {
    std::vector<double> times;
    if (auto list = result.get_child_optional("frame_times"))
        for (const auto& entry : *list) times.push_back(entry.second.get_value<double>());
    std::sort(times.begin(), times.end());
    return times;
}

// The first frame at or after `moment`, or a negative number without one.
double first_frame_after(const std::vector<double>& times, double moment) {
    auto found = std::lower_bound(times.begin(), times.end(), moment);
    return found == times.end() ? -1 : *found;
}

// The longest time without a frame from `from` to the last frame.
double longest_gap_after(const std::vector<double>& times, double from) {
    double gap = 0;
    double previous = from;
    for (double time : times) {
        if (time < from) continue;
        gap = std::max(gap, time - previous);
        previous = time;
    }
    return gap;
}

// What /proc tells about a process's resources.
struct resources {
    size_t descriptors = 0;
    long threads = 0;
    long rss_kib = 0;
};

resources resources_of(pid_t pid) {
    resources found;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++found.descriptors;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) found.threads = std::atol(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) found.rss_kib = std::atol(line.c_str() + 6);
    }
    return found;
}

// The times (ms since the multiplexer simulator started) of its log lines that
// contain `needle`.
std::vector<long> mux_times_of(const std::string& log, const std::string& needle) {
    std::vector<long> times;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(" t=");
        if (at != std::string::npos && line.find(needle) != std::string::npos)
            times.push_back(std::atol(line.c_str() + at + 3));
    }
    return times;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// Whether something listens on TCP `port` of this network namespace (IPv4).
bool tcp_listening(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (colon != std::string::npos && state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}

class FaultEndToEndTest : public kova_test::system_fixture {
protected:
    // A device app session in the background, `seconds` long, dumping its stream.
    std::unique_ptr<program> start_device(const std::string& name, double seconds) {
        std::vector<std::string> argv = {kBin + "/kova_device_sim", "--control-port", "51112", "--seconds",
                                         std::to_string(seconds), "--accept-timeout", "30", "--json", "--quiet",
                                         "--dump-stream", m_dir.file(name + ".stream")};
        return std::make_unique<program>(argv, m_dir.file(name + ".log"));
    }

    ptree device_result(program& device, const std::string& name) {
        device.wait(60s);
        std::string output = kova_test::read_text(m_dir.file(name + ".log"));
        try {
            return kova_test::parse_json(output);
        } catch (const std::exception&) {
            ADD_FAILURE() << "no JSON from the device simulator: " << output;
            return ptree();
        }
    }

    // Frames are arriving at the device: its stream dump has grown.
    bool wait_streaming(const std::string& name, std::chrono::milliseconds timeout = 30s) {
        return kova_test::wait_until(
            [&] {
                std::error_code error;
                return std::filesystem::file_size(m_dir.file(name + ".stream"), error) > 0 && !error;
            },
            timeout);
    }

    bool wait_log_count(const std::string& needle, size_t count, std::chrono::milliseconds timeout) {
        return kova_test::wait_until([&] { return count_of(daemon_log(), needle) >= count; }, timeout);
    }

    void start_mux() {
        m_mux = std::make_unique<program>(
            std::vector<std::string>{kBin + "/kova_usbmux_sim", "--socket", m_dir.file("usbmuxd"), "--device",
                                     "7:E2E-SERIAL"},
            m_dir.file("mux-" + std::to_string(++m_mux_runs) + ".log"));
        ASSERT_TRUE(kova_test::wait_until([&] { return kova_test::file_exists(m_dir.file("usbmuxd")); }, 5s));
    }

    static void report(const std::string& what, double milliseconds) {
        std::printf("[ figure   ] %s: %.0f ms\n", what.c_str(), milliseconds);
        ::testing::Test::RecordProperty(what, std::to_string(static_cast<long>(milliseconds)));
    }

    int m_mux_runs = 0;
};

// The tablet is plugged in and its app listens before the server starts, as
// at login. The first display list the helper sends must not stop the
// capture that the app's start-display began: the app asks only once.
TEST_F(FaultEndToEndTest, TabletWaitingBeforeTheServerStartsStreamsEveryTime) {
    constexpr int kRuns = 20;
    start_mux();
    for (int run = 1; run <= kRuns; ++run) {
        const std::string name = "cold-" + std::to_string(run);
        std::vector<std::string> argv = {kBin + "/kova_device_sim", "--control-port", "51112", "--seconds", "8",
                                         "--frames", "30", "--accept-timeout", "30", "--json", "--quiet"};
        program device(argv, m_dir.file(name + ".log"));
        ASSERT_TRUE(kova_test::wait_until([] { return tcp_listening(51112); }, 10s)) << "the app never listened";
        m_daemon = std::make_unique<program>(std::vector<std::string>{kBin + "/kova_server_daemon"},
                                             m_dir.file("daemon-" + std::to_string(run) + ".out"));
        ASSERT_NE(device.wait(60s), -1) << "run " << run;
        const ptree result = kova_test::parse_json(kova_test::read_text(m_dir.file(name + ".log")));
        ASSERT_GE(result.get<int>("frames", 0), 30) << "run " << run << "\n" << daemon_log();
        m_daemon.reset();
        kova_test::end_programs_at(kBin + "/kova_server_proc");
    }
}

// The helper's restart is no display change: the stream goes on, whatever
// the device app does with display-changed notifications.
TEST_F(FaultEndToEndTest, HelperKilledWhileStreamingNeverStopsTheStream) {
    start_system({"7:E2E-SERIAL"});
    ASSERT_TRUE(wait_for_display_helper()) << daemon_log();
    auto device = start_device("device", 20);
    ASSERT_TRUE(wait_streaming("device")) << daemon_log();
    std::vector<pid_t> helpers = kova_test::programs_at(kBin + "/kova_server_proc");
    ASSERT_EQ(helpers.size(), 1u);
    double killed = now_ms();
    ASSERT_EQ(kill(helpers[0], SIGKILL), 0);
    ASSERT_TRUE(wait_log_count("proc connect success", 2, 15s)) << daemon_log();
    double helper_back = now_ms();

    ptree result = device_result(*device, "device");
    std::vector<double> times = frame_times(result);
    ASSERT_FALSE(times.empty());
    ASSERT_LT(times.front(), killed) << "no frame before the helper was killed";
    double gap = longest_gap_after(times, killed);
    report("helper SIGKILL: helper back after", helper_back - killed);
    report("helper SIGKILL: longest time without a frame", gap);
    // Before, the stream stopped for good; a loaded machine alone slows frames to this.
    EXPECT_LE(gap, 2000) << "the stream stalled across the helper's restart";
    EXPECT_GT(first_frame_after(times, helper_back), 0) << "no frame after the helper came back";
    EXPECT_EQ(result.get<int>("display_changed", -1), 0) << "the same display was announced again";
}

// The multiplexer ends and starts again: the device is reached again through
// the new one. The daemon retries the multiplexer soon, then less often, so
// frames come back about a second after it is back (the whole session set-up
// included), not after a fixed 5 s wait.
TEST_F(FaultEndToEndTest, MultiplexerGoneAndBackBringsTheFramesBack) {
    start_system({"7:E2E-SERIAL"});
    ASSERT_TRUE(wait_for_display_helper()) << daemon_log();
    auto first = start_device("first", 30);
    ASSERT_TRUE(wait_streaming("first")) << daemon_log();
    m_mux.reset();  // SIGTERM: the multiplexer closes every connection and goes
    double mux_gone = now_ms();
    first->terminate();
    auto second = start_device("second", 12);
    start_mux();
    double mux_back = now_ms();

    ptree result = device_result(*second, "second");
    double frame = first_frame_after(frame_times(result), mux_back);
    ASSERT_GT(frame, 0) << "no frame after the multiplexer came back\n" << daemon_log();
    report("multiplexer back: first frame after", frame - mux_back);
    // Retries that double from 250 ms reach a multiplexer that has been away
    // for A ms at most about A + 250 ms after it is back; a fixed 5 s retry
    // came 5 s after the loss. Measured by the new multiplexer itself, so a
    // slow session set-up on a loaded machine does not count.
    std::vector<long> listens = mux_times_of(kova_test::read_text(m_dir.file("mux-1.log")), " listen tag=");
    ASSERT_FALSE(listens.empty()) << "the daemon never listened on the new multiplexer";
    report("multiplexer back: the daemon listened after", static_cast<double>(listens.front()));
    EXPECT_LE(listens.front(), std::max(mux_back - mux_gone, 1000.0) + 500);
}

// The tablet app quits and starts again: the server reconnects on its own,
// retrying a refused connection soon, then less often, so frames come back
// soon after the app listens again, not after a fixed 3 s wait.
TEST_F(FaultEndToEndTest, TabletAppRestartedBringsTheFramesBack) {
    start_system({"7:E2E-SERIAL"});
    ASSERT_TRUE(wait_for_display_helper()) << daemon_log();
    auto first = start_device("first", 30);
    ASSERT_TRUE(wait_streaming("first")) << daemon_log();
    first->terminate();  // the app quits
    double app_back = now_ms();
    auto second = start_device("second", 8);

    ptree result = device_result(*second, "second");
    double frame = first_frame_after(frame_times(result), app_back);
    ASSERT_GT(frame, 0) << "no frame after the app came back\n" << daemon_log();
    report("tablet app restarted: first frame after", frame - app_back);
    // The server's connects through the multiplexer after the app's session
    // ended: the first refused one is tried again within a second (a fixed
    // retry waited 3 s), and no wait grows past the 3 s ceiling. Read from the
    // multiplexer's log, so how long the new app took to start does not count.
    const std::string mux_log = kova_test::read_text(m_dir.file("mux.log"));
    std::vector<long> closed = mux_times_of(mux_log, " tunnel closed ");
    ASSERT_FALSE(closed.empty()) << "the first session's tunnels never closed\n" << mux_log;
    std::vector<long> opened = mux_times_of(mux_log, " tunnel open ");
    auto reopened = std::upper_bound(opened.begin(), opened.end(), closed.front());
    ASSERT_NE(reopened, opened.end()) << "no tunnel opened again\n" << mux_log;
    // The connects from the end of the first session to the first that got through.
    std::vector<long> connects;
    for (long at : mux_times_of(mux_log, " connect tag="))
        if (at > closed.front() && at <= *reopened) connects.push_back(at);
    for (size_t i = 1; i < connects.size(); ++i)
        EXPECT_LE(connects[i] - connects[i - 1], i == 1 ? 1000 : 3500)
            << "retry " << i << " after a refused connect\n" << mux_log;
}

// The agent dies without a word and a new one starts: the device streams on
// and the new agent is told about it.
TEST_F(FaultEndToEndTest, AgentKilledAndRestartedLeavesTheStreamAlone) {
    start_system({"7:E2E-SERIAL"});
    ASSERT_TRUE(wait_for_display_helper()) << daemon_log();
    auto agent = std::make_unique<program>(std::vector<std::string>{kBin + "/kova_agent_cli", "--json", "watch"},
                                           m_dir.file("agent-1.out"));
    ASSERT_TRUE(kova_test::wait_until(
        [&] { return kova_test::read_text(m_dir.file("agent-1.out")).find("\"connect_status\":") != std::string::npos; },
        15s));
    auto device = start_device("device", 12);
    ASSERT_TRUE(wait_streaming("device")) << daemon_log();
    double killed = now_ms();
    ASSERT_EQ(kill(agent->pid(), SIGKILL), 0);
    agent->wait(5s);
    agent = std::make_unique<program>(std::vector<std::string>{kBin + "/kova_agent_cli", "--json", "watch"},
                                      m_dir.file("agent-2.out"));
    const std::string connected = "\"connect_status\":1,\"state\":\"connected\"";
    EXPECT_TRUE(kova_test::wait_until(
        [&] { return kova_test::read_text(m_dir.file("agent-2.out")).find(connected) != std::string::npos; }, 10s))
        << kova_test::read_text(m_dir.file("agent-2.out"));
    double agent_back = now_ms();

    ptree result = device_result(*device, "device");
    std::vector<double> times = frame_times(result);
    ASSERT_FALSE(times.empty());
    double gap = longest_gap_after(times, killed);
    report("agent killed and restarted: new agent told after", agent_back - killed);
    report("agent killed and restarted: longest time without a frame", gap);
    EXPECT_LE(gap, 2000);
    EXPECT_GT(first_frame_after(times, agent_back), 0);
}

// A 1080p session in the x264 mode costs memory while it streams; once it
// ended, the daemon's resident memory is back within 10 MiB of where it was.
TEST_F(FaultEndToEndTest, MemoryGoesBackAfterASession) {
    // Freed memory goes back at once, so that resident memory shows what the daemon keeps.
    kova_test::scoped_env sanitizer("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:quarantine_size_mb=0");
    start_system({"7:E2E-SERIAL"});
    ASSERT_TRUE(wait_for_display_helper()) << daemon_log();
    const resources before = resources_of(m_daemon->pid());
    long during_kib = 0;
    {
        std::vector<std::string> argv = {kBin + "/kova_device_sim", "--control-port", "51112", "--seconds", "4",
                                         "--encode-mode", "8", "--accept-timeout", "30", "--json", "--quiet",
                                         "--dump-stream", m_dir.file("session.stream")};
        program device(argv, m_dir.file("session.log"));
        ASSERT_TRUE(wait_streaming("session")) << daemon_log();
        while (device.wait(std::chrono::milliseconds(200)) == -1)
            during_kib = std::max(during_kib, resources_of(m_daemon->pid()).rss_kib);
    }
    // The session's threads (capture, encode, keep-alive, ...) end once the device has been seen leaving.
    ASSERT_TRUE(kova_test::wait_until([&] { return resources_of(m_daemon->pid()).threads <= before.threads; }, 15s))
        << daemon_log();
    long after_kib = 0;
    kova_test::wait_until(
        [&] {
            after_kib = resources_of(m_daemon->pid()).rss_kib;
            return after_kib <= before.rss_kib + 10 * 1024;
        },
        10s);
    std::printf("[ figure   ] daemon resident memory: %ld KiB before, %ld KiB during, %ld KiB after a session\n",
                before.rss_kib, during_kib, after_kib);
    EXPECT_LE(after_kib, before.rss_kib + 10 * 1024);
}

// Attach and detach a hundred times: the daemon's descriptors, threads and
// resident memory end where they began.
TEST_F(FaultEndToEndTest, HundredAttachDetachCyclesLeaveTheDaemonFlat) {
    // Freed memory goes back at once, so that resident memory shows leaks, not the sanitizer's quarantine.
    kova_test::scoped_env sanitizer("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:quarantine_size_mb=0");
    constexpr int kWarmup = 10;
    constexpr int kCycles = 100;
    constexpr int kStartMs = 3000;
    constexpr int kStepMs = 60;
    std::ostringstream script;
    for (int i = 0; i < kWarmup + kCycles; ++i) {
        int at = kStartMs + i * 2 * kStepMs;
        script << "at " << at << " detach 7\n" << "at " << at + kStepMs << " attach 7 E2E-SERIAL\n";
    }
    start_system({"7:E2E-SERIAL"}, script.str());
    ASSERT_TRUE(wait_for_display_helper()) << daemon_log();
    auto mux_log = [&] { return kova_test::read_text(m_dir.file("mux.log")); };
    auto attaches = [&] { return count_of(mux_log(), " attach DeviceID=7"); };
    // Settled after the warm-up cycles: every client of the last one is listed and connecting.
    ASSERT_TRUE(kova_test::wait_until([&] { return attaches() >= size_t(kWarmup); }, 20s)) << mux_log();
    ASSERT_TRUE(kova_test::wait_until([&] { return count_of(mux_log(), "script line=") >= size_t(2 * kWarmup); }, 5s));
    resources before = resources_of(m_daemon->pid());
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(kova_test::wait_until([&] { return attaches() >= size_t(kWarmup + kCycles); }, 60s)) << mux_log();
    // The last attach is handled: its client is connecting again (tunnel requests reach the multiplexer).
    size_t connects = count_of(mux_log(), "PortNumber=43207");
    ASSERT_TRUE(kova_test::wait_until([&] { return count_of(mux_log(), "PortNumber=43207") > connects; }, 10s));
    resources after = resources_of(m_daemon->pid());
    double cycles_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

    report("100 attach/detach cycles took", cycles_ms);
    std::printf("[ figure   ] daemon before: %zu descriptors, %ld threads, %ld KiB resident\n", before.descriptors,
                before.threads, before.rss_kib);
    std::printf("[ figure   ] daemon after:  %zu descriptors, %ld threads, %ld KiB resident\n", after.descriptors,
                after.threads, after.rss_kib);
    EXPECT_LE(after.descriptors, before.descriptors + 2);
    EXPECT_LE(after.threads, before.threads + 2);
    EXPECT_LE(after.rss_kib, before.rss_kib + 8 * 1024);
    EXPECT_EQ(daemon_log().find("ERROR: AddressSanitizer"), std::string::npos);
}

}  // namespace
