// Desktop notifications: the freedesktop notification service on the session
// bus, or the tray icon's own message balloon where none answers.
#pragma once

#include <QObject>
#include <QString>

class QSystemTrayIcon;

class kova_desktop_notifier : public QObject {
    Q_OBJECT
public:
    kova_desktop_notifier(QSystemTrayIcon* tray, QObject* parent = nullptr);

    // Raises a notification with the default sound; returns at once.
    void show(const QString& title, const QString& detail);

private:
    void show_balloon(const QString& title, const QString& detail);

    QSystemTrayIcon* m_tray;
};
