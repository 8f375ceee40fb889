// The Update window: the offer of a new version with its summary lines, and
// the yes and no buttons. The update checker fills it and acts on the answer.
#pragma once

#include <QStringList>
#include <QWidget>

class QLabel;
class QPushButton;
class QTextEdit;

class kova_update_window : public QWidget {
    Q_OBJECT
public:
    explicit kova_update_window(const QString& language, QWidget* parent = nullptr);

    // Fills the details with the version and one line per summary, shows the
    // window and brings it to the front. An offer without a verified package
    // (`link_only`) asks to open its page in the browser instead of installing.
    void show_offer(const QString& version, const QStringList& summaries, bool link_only = false);

    QPushButton* yes_button() const { return m_btn_yes; }
    QPushButton* no_button() const { return m_btn_no; }
    QString details() const;
    QString question() const;  // the second label

signals:
    void yes_chosen();  // the window is hidden: install
    void no_chosen();   // the window is hidden: the download stays for next time

private slots:
    void on_btn_yes();
    void on_btn_no();

private:
    QLabel* m_tf_label1;
    QLabel* m_tf_label2;
    QLabel* m_tf_label3;
    QPushButton* m_btn_yes;
    QPushButton* m_btn_no;
    QTextEdit* m_tv_details;
    QString m_language;
};
