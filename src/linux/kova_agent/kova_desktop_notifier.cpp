#include "kova_desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "kova_logger.h"

kova_desktop_notifier::kova_desktop_notifier(QSystemTrayIcon* tray, QObject* parent) : QObject(parent), m_tray(tray) {}

void kova_desktop_notifier::show(const QString& title, const QString& detail) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        show_balloon(title, detail);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    QVariantMap hints;
    hints.insert("sound-name", QString("message-new-instant"));  // the theme's default notification sound
    hints.insert("desktop-entry", QString("kova_agent"));
    // app_name (the product name, which is also the title), replaces_id, app_icon, summary, body,
    // actions, hints, expire_timeout (-1: the server's default). The body may
    // hold markup, and the device names in it are the tablet's to choose: it
    // goes as escaped text.
    call << title << uint(0) << QString("kova_agent") << title << detail.toHtmlEscaped() << QStringList() << hints
         << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, title, detail](QDBusPendingCallWatcher* done) {
        QDBusPendingReply<uint> reply = *done;
        if (reply.isError()) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_UI, "notification service: %s; using the tray balloon",
                     qPrintable(reply.error().message()));
            show_balloon(title, detail);
        } else {
            KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_UI, "notification %u shown", reply.value());
        }
        done->deleteLater();
    });
}

void kova_desktop_notifier::show_balloon(const QString& title, const QString& detail) {
    if (m_tray) m_tray->showMessage(title, detail, QSystemTrayIcon::Information);
}
