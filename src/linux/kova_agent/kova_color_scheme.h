// Whether the desktop is dark: the freedesktop appearance setting read through
// the desktop portal's Settings interface where a portal answers, else the
// palette's window colour. Emits changed() when either says otherwise.
#pragma once

#include <QObject>
#include <QDBusMessage>
#include <QVariant>

class kova_color_scheme : public QObject {
    Q_OBJECT
public:
    explicit kova_color_scheme(QObject* parent = nullptr);

    bool is_dark() const { return m_dark; }

signals:
    void changed(bool dark);

private slots:
    // SettingChanged(namespace, key, value); taken as the whole message so
    // that a portal sending the value in another form is still read.
    void on_setting_changed(const QDBusMessage& message);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void read_portal();
    void update(bool dark);
    bool palette_is_dark() const;

    bool m_portal = false;  // the portal answered: its setting decides
    bool m_dark = false;
};
