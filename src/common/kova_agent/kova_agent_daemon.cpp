/*
 * Drives the server daemon and the display helper through a kova_agent_process_ops table, whose
 * system version wraps the process utilities, kova_agent_start_program and a real sleep. Starting
 * ends any running daemon first and then polls for the new one, and stopping ends the daemon
 * before the helper. Programs are spawned with an argument vector and reaped on a detached thread,
 * and kova_agent_resource_dir finds them beside the running executable.
 */
#include "kova_agent_daemon.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kova_logger.h"
#include "kova_procfs.h"
#include "kova_server_core_proc_helper.h"

const char* const KOVA_AGENT_DAEMON_NAME = "kova_server_daemon";
const char* const KOVA_AGENT_PROC_NAME = "kova_server_proc";

kova_agent_process_ops kova_agent_system_process_ops() {
    kova_agent_process_ops ops;
    ops.is_running = [](const char* name) { return is_process_running(name); };
    ops.close_by_name = [](const char* name) { return close_process_using_filename(name); };
    ops.start = [](const std::string& path) { return kova_agent_start_program(path); };
    ops.sleep_us = [](unsigned microseconds) { std::this_thread::sleep_for(std::chrono::microseconds(microseconds)); };
    return ops;
}

kova_agent_daemon_result kova_agent_start_server_daemon(const kova_agent_process_ops& ops,
                                                        const std::string& resource_dir) {
    if (ops.is_running(KOVA_AGENT_DAEMON_NAME)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "daemon process exists");
        ops.close_by_name(KOVA_AGENT_DAEMON_NAME);
        // With 20 polls of 0.5 s, an old daemon gets up to 21 sleeps, about 10.5 s, before the
        // start gives up with NOT_STOPPED.
        ops.sleep_us(KOVA_AGENT_DAEMON_POLL_US);
        for (int wait = 0; wait < KOVA_AGENT_DAEMON_POLLS && ops.is_running(KOVA_AGENT_DAEMON_NAME); ++wait) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "wait for daemon exit.");
            ops.sleep_us(KOVA_AGENT_DAEMON_POLL_US);
        }
        if (ops.is_running(KOVA_AGENT_DAEMON_NAME)) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "daemon process exists but could not kill it.");
            return KOVA_AGENT_DAEMON_NOT_STOPPED;
        }
    }
    // The start's result is not checked here. A program that fails to start shows up only as
    // NOT_STARTED, after 20 checks and 20 sleeps, about 10 s.
    ops.start(resource_dir + "/" + KOVA_AGENT_DAEMON_NAME);
    for (int retry = 0; retry < KOVA_AGENT_DAEMON_POLLS; ++retry) {
        if (ops.is_running(KOVA_AGENT_DAEMON_NAME)) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "daemon process started");
            return KOVA_AGENT_DAEMON_STARTED;
        }
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL,
                 "daemon process not found, retry_count: %d, wait and retry ...", retry);
        ops.sleep_us(KOVA_AGENT_DAEMON_POLL_US);
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "daemon process not started");
    return KOVA_AGENT_DAEMON_NOT_STARTED;
}

void kova_agent_stop_process(const kova_agent_process_ops& ops, const char* name) {
    if (ops.is_running(name)) ops.close_by_name(name);
}

void kova_agent_stop_server(const kova_agent_process_ops& ops) {
    kova_agent_stop_process(ops, KOVA_AGENT_DAEMON_NAME);
    for (int wait = 0; wait < KOVA_AGENT_DAEMON_POLLS && ops.is_running(KOVA_AGENT_DAEMON_NAME); ++wait) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "wait for daemon exit.");
        ops.sleep_us(KOVA_AGENT_DAEMON_POLL_US);
    }
    // The helper is stopped even when the daemon still runs; that case is only logged.
    if (ops.is_running(KOVA_AGENT_DAEMON_NAME))
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "daemon process exists but could not kill it.");
    kova_agent_stop_process(ops, KOVA_AGENT_PROC_NAME);
}

bool kova_agent_start_program(const std::string& path, const std::vector<std::string>& arguments) {
    // Started directly rather than through a shell command line: the program's
    // folder is not ours to trust with shell syntax (spaces, quotes).
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t pid = kova_spawn(argv, nullptr);
    if (pid < 0) return false;
    // The child is waited for on a detached thread so that it does not stay a zombie; waitpid is
    // retried on EINTR and the status is dropped.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

std::string kova_agent_resource_dir() {
    std::string path = kova_procfs_exe_path(getpid());
    size_t slash = path.rfind('/');
    // /opt/kova/kova_agent gives /opt/kova; a path with no slash, such as an empty one, gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}
