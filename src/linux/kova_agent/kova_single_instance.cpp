#include "kova_single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusReply>

#include "kova_logger.h"

const char* const KOVA_AGENT_BUS_NAME = "com.corvane.Slatework.Agent";

kova_single_instance::~kova_single_instance() {
    if (m_lock_fd >= 0) close(m_lock_fd);
}

bool kova_single_instance::claim() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDBusError error = bus.lastError();
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "no session bus (%s: %s), one per user by lock file",
                 qPrintable(error.name()), qPrintable(error.message()));
        return claim_lock_file();
    }
    // The session bus is the session's own: its name is per session, not per machine.
    QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        KOVA_AGENT_BUS_NAME, QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        // A broken bus says nothing about another tray: only a name owned by
        // someone else does. Refusing here would keep the tray from ever starting.
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL,
                 "cannot claim %s on the session bus (%s: %s), one per user by lock file", KOVA_AGENT_BUS_NAME,
                 qPrintable(reply.error().name()), qPrintable(reply.error().message()));
        return claim_lock_file();
    }
    return reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

bool kova_single_instance::claim_lock_file() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime && *runtime ? runtime : "/tmp";
    std::string path = folder + "/kova_agent-" + std::to_string(getuid()) + ".lock";
    m_lock_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (m_lock_fd < 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "cannot open %s: %s", path.c_str(), strerror(errno));
        return true;  // nothing to share the lock with: run
    }
    // Where the folder is shared (/tmp), another user may have made the file
    // first and may hold its lock: such a file says nothing about our trays.
    struct stat info = {};
    if (fstat(m_lock_fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "lock file %s belongs to uid %ld, not to us (or is no regular file): not used, running", path.c_str(),
                 static_cast<long>(info.st_uid));
        close(m_lock_fd);
        m_lock_fd = -1;
        return true;
    }
    // Ours, but once readable by others, who may have it open: no longer.
    if (info.st_mode & 077) fchmod(m_lock_fd, 0600);
    return flock(m_lock_fd, LOCK_EX | LOCK_NB) == 0;
}
