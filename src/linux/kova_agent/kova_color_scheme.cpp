/*
 * Decides whether the desktop is dark and emits changed() only when that answer flips. The
 * constructor takes the palette's answer first, then, on a session bus, subscribes to the portal's
 * SettingChanged signal and reads its current color-scheme. Once the portal has answered, its
 * value decides and palette changes are ignored. Until then, an application-wide event filter
 * re-reads the palette on each palette change.
 */
#include "kova_color_scheme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEvent>
#include <QPalette>

#include "kova_logger.h"

namespace {

const char* const kPortalService = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";
const char* const kSettingsInterface = "org.freedesktop.portal.Settings";
const char* const kAppearance = "org.freedesktop.appearance";
const char* const kColorScheme = "color-scheme";
// Only 1 counts as dark, so "no preference" (0) is taken as light rather than left to the palette.
constexpr uint kPreferDark = 1;  // 0 no preference, 1 dark, 2 light

// Read() answers the value inside one variant, some portal versions inside two.
QVariant unwrap(QVariant value) {
    // The loop strips any depth of QDBusVariant nesting and stops at the first plain value.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

}  // namespace

kova_color_scheme::kova_color_scheme(QObject* parent) : QObject(parent) {
    // Sets the starting value without a signal, so is_dark() has an answer even when no portal
    // exists.
    m_dark = palette_is_dark();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        if (!bus.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
                         SLOT(on_setting_changed(QDBusMessage))))
            KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_UI, "cannot watch the portal's settings: %s",
                     qPrintable(bus.lastError().message()));
        read_portal();
    }
    qApp->installEventFilter(this);
}

void kova_color_scheme::read_portal() {
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
    call << QString(kAppearance) << QString(kColorScheme);
    // Blocks the GUI thread for up to 2000 ms if the portal is slow.
    QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_UI, "no desktop portal colour scheme (%s); using the palette",
                 qPrintable(reply.errorName()));
        return;
    }
    // Never cleared, so one answer from the portal switches the palette fallback off for good.
    m_portal = true;
    uint scheme = unwrap(reply.arguments().first()).toUInt();
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_UI, "desktop portal colour scheme: %u", scheme);
    update(scheme == kPreferDark);
}

void kova_color_scheme::on_setting_changed(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // Every other setting change from the portal is ignored.
    if (arguments.size() != 3 || arguments[0].toString() != kAppearance || arguments[1].toString() != kColorScheme)
        return;
    m_portal = true;
    uint scheme = unwrap(arguments[2]).toUInt();
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_UI, "colour scheme changed: %u", scheme);
    update(scheme == kPreferDark);
}

bool kova_color_scheme::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && !m_portal) update(palette_is_dark());
    return QObject::eventFilter(watched, event);
}

bool kova_color_scheme::palette_is_dark() const {
    // Lightness runs from 0 to 255, so a window lightness of 127 reads as dark and 128 as light.
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

void kova_color_scheme::update(bool dark) {
    if (dark == m_dark) return;
    m_dark = dark;
    emit changed(dark);
}
