#include "kova_no_tray_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "kova_qt_text.h"

kova_no_tray_window::kova_no_tray_window(QMenu* tray_menu, QWidget* parent) : QWidget(parent) {
    setObjectName("no_tray_window");
    setWindowTitle(kova_text("B00001"));
    setWindowIcon(QIcon(":/icons/kova_agent.svg"));
    auto* layout = new QVBoxLayout(this);
    m_message = new QLabel(kova_text("B00201"), this);
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_message);
    m_device = new QLabel(this);
    m_device->setObjectName("no_tray_device");
    layout->addWidget(m_device);
    auto* buttons = new QHBoxLayout;
    // The tray's menu itself: device, displays, scaling, frame rate, settings, About, Quit.
    // Popped up rather than run (as a button's own menu is): no nested event
    // loop, the same as a click on the tray icon.
    m_menu_button = new QPushButton(kova_text("B00218"), this);
    connect(m_menu_button, &QPushButton::clicked, this, [this, tray_menu] {
        tray_menu->popup(m_menu_button->mapToGlobal(QPoint(0, m_menu_button->height())));
    });
    m_quit_button = new QPushButton(kova_text("B00021"), this);
    connect(m_quit_button, &QPushButton::clicked, this, &kova_no_tray_window::quit_requested);
    buttons->addWidget(m_menu_button);
    buttons->addStretch();
    buttons->addWidget(m_quit_button);
    layout->addLayout(buttons);
    setMinimumWidth(420);
}

void kova_no_tray_window::set_device(const QString& text) { m_device->setText(text); }

void kova_no_tray_window::closeEvent(QCloseEvent* event) {
    // Only the user closes it (the application hides it once a tray appears).
    event->accept();
    emit quit_requested();
}
