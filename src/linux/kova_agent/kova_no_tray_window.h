// The window shown while the desktop has no tray to hold the icon (Debian's
// GNOME without the AppIndicator extension): it says how to get one and
// carries the tray's own menu, so every control stays within reach. Closing
// it quits the application, so that nothing is left running unseen.
#pragma once

#include <QWidget>

class QLabel;
class QMenu;
class QPushButton;

class kova_no_tray_window : public QWidget {
    Q_OBJECT
public:
    explicit kova_no_tray_window(QMenu* tray_menu, QWidget* parent = nullptr);

    // The connected tablet's name, or the text for none.
    void set_device(const QString& text);
    QPushButton* menu_button() const { return m_menu_button; }
    QPushButton* quit_button() const { return m_quit_button; }
    QLabel* message() const { return m_message; }

signals:
    // The user closed the window or chose Quit.
    void quit_requested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* m_message = nullptr;
    QLabel* m_device = nullptr;
    QPushButton* m_menu_button = nullptr;
    QPushButton* m_quit_button = nullptr;
};
