// The About window: product name and version, the web address, and the
// button that collects the logs into an archive on the Desktop.
#pragma once

#include <QWidget>

class QLabel;
class QProcess;
class QPushButton;

class kova_about_window : public QWidget {
    Q_OBJECT
public:
    // `language`: the application's language code; `version`: the program's
    // version; `resource_dir`: the folder of kova_log_grabber.
    kova_about_window(const QString& language, const QString& version, const QString& resource_dir,
                      QWidget* parent = nullptr);

    QPushButton* address_button() const { return m_btn_address; }
    QPushButton* create_logs_button() const { return m_btn_create_logs; }
    QPushButton* close_button() const { return m_btn_close; }

signals:
    // The collector ended and its alert was closed (tests wait for it).
    void logs_collected(int status);

private slots:
    void on_btn_address();
    void on_btn_create_logs();
    void on_btn_close();

private:
    void show_collect_result(int status);

    QLabel* m_tf_label1;
    QLabel* m_tf_label2;
    QLabel* m_tf_label3;
    QPushButton* m_btn_address;
    QPushButton* m_btn_create_logs;
    QPushButton* m_btn_close;
    QString m_language;
    QString m_resource_dir;
    QProcess* m_collector = nullptr;
};
