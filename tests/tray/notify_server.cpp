// A stand-in for the desktop's D-Bus services, for whole-application tests:
// the freedesktop notification service (every Notify call is written as one
// JSON line to --out), optionally the desktop portal's Settings with the
// colour scheme (SIGUSR1 switches it to dark and signals the change), and
// optionally logind's manager (SIGUSR2 signals PrepareForShutdown(true)).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

namespace {

// Self-pipe: the signal handler writes to end 1 and the Qt event loop reads end 0, so the work for
// a signal runs outside the handler.
int g_pipe[2];

// Only write(), which is async-signal-safe, runs here. The signal number, cut to one byte, is what
// the reader dispatches on.
void on_signal(int number) {
    unsigned char byte = static_cast<unsigned char>(number);
    ssize_t ignored = write(g_pipe[1], &byte, 1);
    (void)ignored;
}

QString json_string(const QString& text) {
    QString out = "\"";
    for (QChar c : text) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else if (c.unicode() < 0x20) out += QString("\\u%1").arg(c.unicode(), 4, 16, QChar('0'));
        else out += c;
    }
    return out + "\"";
}

class notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit notifications(const QString& out_path) : m_out(out_path) {}

public slots:
    // Each call reopens the file and appends one line, so every line is on disk before the reply.
    // The id still advances when the file cannot be opened. replaces_id is ignored, so ids simply
    // run 1, 2, 3 in call order.
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout) {
        (void)replaces_id;
        (void)actions;
        (void)expire_timeout;
        QFile file(m_out);
        if (file.open(QIODevice::Append)) {
            QString line = QString("{\"app_name\":%1,\"app_icon\":%2,\"summary\":%3,\"body\":%4,\"sound\":%5}\n")
                               .arg(json_string(app_name), json_string(app_icon), json_string(summary),
                                    json_string(body), json_string(hints.value("sound-name").toString()));
            file.write(line.toUtf8());
        }
        return ++m_id;
    }
    QStringList GetCapabilities() { return {"body", "sound"}; }
    void CloseNotification(uint) {}
    // In a QtDBus slot, non-const reference parameters become extra reply arguments, so this
    // answers with four strings.
    QString GetServerInformation(QString& vendor, QString& version, QString& spec_version) {
        vendor = "kova-tests";
        version = "1";
        spec_version = "1.2";
        return "kova_test_notify_server";
    }

private:
    QString m_out;
    uint m_id = 0;
};

class portal_settings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Public so that main's signal handler lambda can switch it. Read always reports the current
    // value, with 1 for dark and 2 for light.
    uint m_scheme = 2;  // light

public slots:
    // The value comes inside a variant inside a variant, as portals before version 2 answer.
    QDBusVariant Read(const QString& name_space, const QString& key) {
        if (name_space == "org.freedesktop.appearance" && key == "color-scheme")
            return QDBusVariant(QVariant::fromValue(QDBusVariant(m_scheme)));
        // Any other key still gets a double-wrapped value, an empty string.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
    }
};

// Has no slots; it only takes the object path and service name, so that PrepareForShutdown is sent
// from the claimed login1 name.
class login_manager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QStringList args = application.arguments();
    // Without --out no notification service runs.
    const qsizetype out_at = args.indexOf("--out");
    // "--out" as the last argument gives an empty path, which acts the same as leaving it out.
    const QString out = out_at >= 0 ? args.value(out_at + 1) : QString();
    const bool portal = args.contains("--portal");
    const bool login = args.contains("--login1");  // on the bus of DBUS_SYSTEM_BUS_ADDRESS

    // The pipe exists before the handlers are installed, so a signal never writes to an unset
    // descriptor.
    if (pipe(g_pipe) != 0) return 1;
    signal(SIGUSR1, on_signal);
    signal(SIGUSR2, on_signal);

    QDBusConnection session = QDBusConnection::sessionBus();
    notifications notify(out);
    portal_settings settings;
    login_manager manager;
    if (!out.isEmpty()) {
        if (!session.registerObject("/org/freedesktop/Notifications", &notify, QDBusConnection::ExportAllSlots) ||
            !session.registerService("org.freedesktop.Notifications")) {
            std::fprintf(stderr, "cannot serve notifications\n");
            return 1;
        }
    }
    // The || only runs when --portal is given, so without it nothing is registered.
    if (portal && (!session.registerObject("/org/freedesktop/portal/desktop", &settings,
                                           QDBusConnection::ExportAllSlots) ||
                   !session.registerService("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "cannot serve the portal\n");
        return 1;
    }
    QDBusConnection system = QDBusConnection::systemBus();
    if (login && (!system.registerObject("/org/freedesktop/login1", &manager, QDBusConnection::ExportAllSlots) ||
                  !system.registerService("org.freedesktop.login1"))) {
        std::fprintf(stderr, "cannot serve login1\n");
        return 1;
    }

    QSocketNotifier notifier(g_pipe[0], QSocketNotifier::Read);
    // Each activation reads one byte. If several signals arrived, the notifier fires again for the
    // bytes left in the pipe.
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        unsigned char number = 0;
        if (read(g_pipe[0], &number, 1) != 1) return;
        if (number == SIGUSR1) {
            // Set before the signal goes out, so a client that reads again on SettingChanged sees
            // 1. The signal carries a single variant, not the double wrapping that Read returns.
            settings.m_scheme = 1;  // dark
            QDBusMessage changed = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                              "org.freedesktop.portal.Settings", "SettingChanged");
            changed << QString("org.freedesktop.appearance") << QString("color-scheme")
                    << QVariant::fromValue(QDBusVariant(uint(1)));
            session.send(changed);
        } else if (number == SIGUSR2) {
            QDBusMessage shutdown = QDBusMessage::createSignal("/org/freedesktop/login1",
                                                               "org.freedesktop.login1.Manager", "PrepareForShutdown");
            // True announces that shutdown is about to begin.
            shutdown << true;
            system.send(shutdown);
        }
    });
    // Printed only after every requested service is registered, so a parent can wait for this line
    // before using them.
    std::printf("ready\n");
    std::fflush(stdout);
    return application.exec();
}

#include "notify_server.moc"
