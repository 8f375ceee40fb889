// The proc manager's life (init, start, cleanup) and the supervision of the
// display helper process.
#include "kova_server_core_proc_manager.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>

#include "display_capture_producer.h"
#include "kova_logger.h"
#include "kova_procfs.h"
#include "kova_server_core_proc_helper.h"
#include "kova_server_core_proc_identity.h"
#include "kova_server_core_proc_manager_video.h"
#include "kova_settings.h"
#include "kova_tcp_peer.h"
#include "server_header.h"

namespace {

constexpr unsigned kSuperviseIntervalMs = 1000;
constexpr int kHelperAppearChecks = 11;
constexpr unsigned kHelperAppearIntervalMs = 500;
constexpr unsigned kExecuteThreadJoinMs = 1500;
// After a start, how long and how often to look for the helper's listening socket.
constexpr unsigned kListenWaitMs = 5000;
constexpr unsigned kListenPollMs = 10;

// The path as one word for /bin/sh, whatever characters the folder holds.
std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void connect_when_running(const kova_proc_manager_ptr& proc_manager) {
    if (proc_manager->m_proc_state == KOVA_PROC_STATE_CONNECTED) {
        kova_server_core_msleep(kSuperviseIntervalMs);
        return;
    }
    int result = kova_server_core_proc_manager_connect(proc_manager, kova_settings::proc_port());
    if (result != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "kova_server_core_proc_manager_connect, error_code: %d",
                 result);
        kova_server_core_msleep(kSuperviseIntervalMs);
    }
    // Connected: the next round sees the connected state at once.
}

// A started helper is connected to as soon as it listens, not a supervision
// round later: a device may be waiting for the first display list.
void wait_until_listening(uint16_t port) {
    for (unsigned waited = 0; waited < kListenWaitMs; waited += kListenPollMs) {
        if (!kova_tcp_listeners(port).empty()) return;
        kova_server_core_msleep(kListenPollMs);
    }
}

// Calls (outside the lock) whoever waits for the first list.
void release_first_list_waiters(const kova_proc_manager_ptr& proc_manager, bool stored) {
    std::vector<std::weak_ptr<std::function<void()>>> waiters;
    {
        std::lock_guard<std::mutex> lock(proc_manager->m_display_list_lock);
        if (stored) {
            if (proc_manager->m_first_list_stored) return;
            proc_manager->m_first_list_stored = true;
        }
        waiters.swap(proc_manager->m_first_list_waiters);
    }
    proc_manager->m_first_list_condition.notify_all();
    for (const auto& waiter : waiters)
        if (std::shared_ptr<std::function<void()>> ready = waiter.lock()) (*ready)();
}

}  // namespace

kova_proc_supervisor kova_server_core_proc_manager_default_supervisor() {
    return {
        [] { return is_process_running(KOVA_PROC_PROGRAM_NAME); },
        [] { return execute_process(KOVA_PROC_PROGRAM_NAME); },
        [] {
            if (!is_process_running(KOVA_PROC_PROGRAM_NAME)) return;
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "proc is already running, close it");
            close_process_using_filename(KOVA_PROC_PROGRAM_NAME);
        },
        kova_server_core_proc_manager_program_folder() + "/" + KOVA_PROC_PROGRAM_NAME,
    };
}

int kova_server_core_proc_channel_init(kova_proc_notification_handler notification_handler) {
    try {
        auto manager = std::make_shared<__PROC_MANAGER>();
        manager->m_notification_handler = std::move(notification_handler);
        manager->m_event_loop.start();
        g_context.m_proc_manager = manager;
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "proc_manager allocate failed: %s", e.what());
        return -1;
    }
    return 0;
}

int kova_server_core_proc_manager_start(kova_platform& platform) {
    kova_proc_manager_ptr manager = g_context.m_proc_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "proc_manager not allocated");
        return -1;
    }
    try {
        std::atomic_store(&manager->m_producer, std::make_shared<display_capture_producer>(platform, kova_producer_role::core));
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "display_capture_producer failed: %s", e.what());
    }
    kova_server_core_proc_manager_start_service_proc(manager);
    manager->m_supported_encode_modes = kova_server_core_proc_manager_probe_encode_modes();
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "supported_encode_modes: 0x%x",
             manager->m_supported_encode_modes);
    return 0;
}

int kova_server_core_proc_manager_cleanup() {
    kova_proc_manager_ptr manager = g_context.m_proc_manager;
    if (!manager) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "proc_manager not initialized");
        return -1;
    }
    KOVA_LOG_ENTER();
    kova_server_core_proc_manager_stop_service_proc(manager);
    kova_server_core_proc_manager_close_acceptor(manager);
    kova_server_core_proc_manager_close_socket(manager);
    // The read that the close ended reports it on the loop and releases every waiting request.
    manager->m_event_loop.stop(1000);
    kova_server_core_proc_manager_stop_display_changed_thread(manager);
    std::atomic_store(&manager->m_producer, std::shared_ptr<display_capture_producer>());
    g_context.m_proc_manager.reset();
    KOVA_LOG_LEAVE();
    return 0;
}

// ---- supervision

void kova_server_core_proc_manager_start_service_proc(const kova_proc_manager_ptr& proc_manager) {
    KOVA_LOG_ENTER();
    kova_server_core_proc_manager_set_state(proc_manager, KOVA_PROC_STATE_DISCONNECTED);
    kova_server_core_proc_manager_close_socket(proc_manager);
    if (proc_manager->m_supervisor.end_helper) proc_manager->m_supervisor.end_helper();
    proc_manager->m_supervising = true;
    proc_manager->m_execute_thread = std::make_unique<boost::thread>(
        [proc_manager] { kova_server_core_proc_manager_process_execute_thread(proc_manager); });
    KOVA_LOG_LEAVE();
}

void kova_server_core_proc_manager_stop_service_proc(const kova_proc_manager_ptr& proc_manager) {
    proc_manager->m_supervising = false;
    // No list is on its way any more: whoever waits for the first one is answered now.
    release_first_list_waiters(proc_manager, false);
    std::unique_ptr<boost::thread> thread = std::move(proc_manager->m_execute_thread);
    if (!thread) return;
    thread->interrupt();
    if (!thread->try_join_for(boost::chrono::milliseconds(kExecuteThreadJoinMs))) {
        // Left running it would reconnect a manager that is going away.
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "execute thread still busy after %u ms, waiting",
                 kExecuteThreadJoinMs);
        thread->join();
    }
}

void kova_server_core_proc_manager_process_execute_thread(const kova_proc_manager_ptr& proc_manager) {
    KOVA_LOG_ENTER();
    const kova_proc_supervisor& supervisor = proc_manager->m_supervisor;
    try {
        for (;;) {
            boost::this_thread::interruption_point();
            if (supervisor.helper_running()) {
                connect_when_running(proc_manager);
                continue;
            }
            if (supervisor.start_helper()) {
                wait_until_listening(kova_settings::proc_port());
                if (supervisor.helper_running()) continue;
            }
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "execute_process_in_session_0, fRet: %d", 0);
            // A helper that cannot start is often one that cannot listen: name whoever holds its port.
            kova_server_core_proc_identity_report_port_holder(kova_settings::proc_port(), supervisor.helper_path);
            kova_server_core_msleep(kSuperviseIntervalMs);
        }
    } catch (const boost::thread_interrupted&) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "thread interrupted");
    }
    KOVA_LOG_LEAVE();
}

std::string kova_server_core_proc_manager_program_folder() {
    // The library's own file when it is a shared library; the program's when it is linked in.
    Dl_info info = {};
    std::string path;
    if (dladdr(reinterpret_cast<void*>(&kova_server_core_proc_manager_program_folder), &info) && info.dli_fname &&
        info.dli_fname[0] == '/')
        path = info.dli_fname;
    else
        path = kova_procfs_exe_path(getpid());
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool execute_process(const char* name) {
    std::string path = kova_server_core_proc_manager_program_folder() + "/" + name;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return false;
    std::fclose(file);
    // exec: the helper replaces the shell, so the process carries its own name.
    // It logs to its own files; it must not hold our standard streams (a
    // pipe of whoever started us would never see its end).
    launch_command(("exec " + shell_quoted(path) + " </dev/null >/dev/null 2>&1").c_str(), false);
    for (int retry = 0; retry < kHelperAppearChecks; ++retry) {
        if (is_process_running(name)) return true;
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "%s not found, retry_count: %d", name, retry);
        kova_server_core_msleep(kHelperAppearIntervalMs);
    }
    return false;
}

void kova_server_core_proc_manager_terminate_process() { close_process_using_filename(KOVA_PROC_PROGRAM_NAME); }

void kova_server_core_msleep(unsigned milliseconds) {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(milliseconds));
}

void kova_server_core_usleep(unsigned microseconds) {
    boost::this_thread::sleep_for(boost::chrono::microseconds(microseconds));
}

// ---- display list

bool kova_server_core_proc_manager_wait_first_display_list(const kova_proc_manager_ptr& proc_manager,
                                                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(proc_manager->m_display_list_lock);
    if (proc_manager->m_first_list_stored || !proc_manager->m_supervising) return proc_manager->m_first_list_stored;
    return proc_manager->m_first_list_condition.wait_for(lock, timeout,
                                                         [&] { return proc_manager->m_first_list_stored; });
}

bool kova_server_core_proc_manager_first_display_list_or_notify(const kova_proc_manager_ptr& proc_manager,
                                                                std::weak_ptr<std::function<void()>> ready) {
    std::lock_guard<std::mutex> lock(proc_manager->m_display_list_lock);
    if (proc_manager->m_first_list_stored || !proc_manager->m_supervising) return true;
    auto& waiters = proc_manager->m_first_list_waiters;
    waiters.erase(std::remove_if(waiters.begin(), waiters.end(), [](const auto& w) { return w.expired(); }),
                  waiters.end());
    waiters.push_back(std::move(ready));
    return false;
}

void kova_server_core_proc_manager_mark_first_display_list(const kova_proc_manager_ptr& proc_manager) {
    release_first_list_waiters(proc_manager, true);
}

void kova_server_core_proc_manager_stop_display_changed_thread(const kova_proc_manager_ptr& proc_manager) {
    std::unique_ptr<boost::thread> thread = std::move(proc_manager->m_display_changed_thread);
    if (!thread) return;
    thread->interrupt();
    thread->join();
}
