// The ends of a session as the tray sees them: SIGTERM and SIGINT (how a
// session or a service manager ends a program), the session manager's
// commit request, and logind's PrepareForShutdown on the system bus.
#pragma once

#include <QObject>

class QSocketNotifier;

class kova_session_events : public QObject {
    Q_OBJECT
public:
    explicit kova_session_events(QObject* parent = nullptr);
    ~kova_session_events() override;

signals:
    void session_ending();         // quit: stop the daemon and the helper, end
    void preparing_for_shutdown(); // the machine powers off: stop the two, keep running

private slots:
    void on_signal_pipe();
    void on_prepare_for_shutdown(bool start);

private:
    QSocketNotifier* m_notifier = nullptr;
};
