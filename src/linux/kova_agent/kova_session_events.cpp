/*
 * Turns the ways a session ends into two Qt signals. SIGTERM and SIGINT reach the event loop
 * through a process-wide self-pipe and a socket notifier. Those signals and the session manager's
 * commit request emit session_ending. logind's PrepareForShutdown(true) emits
 * preparing_for_shutdown. The pipe is made once per process and is shared by every instance.
 */
#include "kova_session_events.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDBusConnection>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include "kova_logger.h"

namespace {

// A signal handler may only write to a pipe; the event loop reads it.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int number) {
    unsigned char byte = static_cast<unsigned char>(number);
    // When the pipe is full, the write fails and is ignored, because the bytes already waiting
    // will wake the loop anyway.
    ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
    (void)ignored;
}

}  // namespace

kova_session_events::kova_session_events(QObject* parent) : QObject(parent) {
    // The pipe is created only once. Non-blocking ends keep the handler from stalling and let the
    // drain loop stop when the pipe is empty.
    if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "signal pipe: %s", strerror(errno));
    } else {
        m_notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &kova_session_events::on_signal_pipe);
        struct sigaction action = {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART resumes restartable system calls that a signal interrupts, so the rest of the
        // program sees no EINTR from them.
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "session ends");
            emit session_ending();
        });
    }
    QDBusConnection system = QDBusConnection::systemBus();
    // A missing bus or a failed match is only logged, and the other end events still work.
    if (system.isConnected() &&
        system.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                       "PrepareForShutdown", this, SLOT(on_prepare_for_shutdown(bool)))) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "watching logind for shutdown");
    } else {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "no system bus: power-off is not watched");
    }
}

// Default handling comes back, so a later signal ends the process instead of writing to a pipe
// that nothing reads.
kova_session_events::~kova_session_events() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void kova_session_events::on_signal_pipe() {
    unsigned char byte = 0;
    bool ending = false;
    // Every pending byte is drained, so signals that arrive together produce one session_ending.
    while (read(g_signal_pipe[0], &byte, 1) == 1) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "signal %d: quitting", byte);
        ending = true;
    }
    if (ending) emit session_ending();
}

void kova_session_events::on_prepare_for_shutdown(bool start) {
    // Only the start of a shutdown (true) is passed on.
    if (start) emit preparing_for_shutdown();
}
