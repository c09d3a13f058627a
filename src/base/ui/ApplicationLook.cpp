/*
 * Sets up the application's look once, at construction: the Fusion style, the window icon and a
 * saved copy of the platform palette, followed by a question to the desktop portal on the session
 * D-Bus. The asynchronous Read reply and every later SettingChanged signal both end in setDark,
 * unless fixScheme has set m_fixed. After that, neither touches the palette again. setDark only
 * switches between darkPalette and the saved platform palette, so that palette must be saved
 * before the first setDark call; the constructor saves it before askPortal.
 */
#include "base/ui/ApplicationLook.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QStyleFactory>
#include <QWidget>

namespace quorvel {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The portal's value: 1 prefers dark, 2 prefers light, 0 has no preference.
bool prefersDark(const QVariant& value) {
    // The value may arrive wrapped in one or more QDBusVariant layers, so each layer is peeled off
    // before reading the number. For example, a variant holding a variant holding uint 1 gives
    // true. Anything that does not convert to a number reads as 0, which means light.
    QVariant inner = value;
    while (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>())
        inner = inner.value<QDBusVariant>().variant();
    return inner.toUInt() == 1;
}

} // namespace

QIcon applicationIcon() {
    return QIcon::fromTheme(QStringLiteral("app.quorvel.Quorvel"),
                            QIcon(QStringLiteral(":/quorvel/icons/app.quorvel.Quorvel.svg")));
}

// Compares lightness alone. A window at 45 under text at 232 counts as dark. Equal lightness
// counts as light.
bool isDarkPalette(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QPalette darkPalette() {
    const QColor window(45, 45, 48);
    const QColor base(30, 30, 32);
    const QColor text(232, 232, 232);
    const QColor disabled(128, 128, 128);
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(40, 40, 43));
    p.setColor(QPalette::ToolTipBase, QColor(60, 60, 64));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(58, 58, 62));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor(255, 110, 100));
    p.setColor(QPalette::Light, QColor(75, 75, 80));
    p.setColor(QPalette::Midlight, QColor(62, 62, 66));
    p.setColor(QPalette::Mid, QColor(80, 80, 85));
    p.setColor(QPalette::Dark, QColor(25, 25, 27));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0));
    p.setColor(QPalette::Highlight, QColor(38, 110, 210));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(100, 170, 255));
    p.setColor(QPalette::LinkVisited, QColor(170, 140, 255));
    // Only these three text roles and Highlight get a disabled colour; every other role keeps the
    // same colour in the disabled group.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(70, 70, 75));
    return p;
}

ApplicationLook::ApplicationLook(QApplication& application)
    : QObject(&application) {
    // Fusion draws the same on every desktop and takes any palette, light or dark.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Saved after Fusion is set and before any setDark, so it stays the platform's own palette to
    // return to when switching back to light.
    m_platformPalette = QApplication::palette();
    QApplication::setWindowIcon(applicationIcon());
    askPortal();
}

void ApplicationLook::setDark(bool dark) {
    // Stored even when the palette does not change, so isDark reports what was asked for.
    m_dark = dark;
    // A platform palette that is dark already is the desktop's own: it stays.
    const bool ownDark = dark && !isDarkPalette(m_platformPalette);
    QApplication::setPalette(ownDark ? darkPalette() : m_platformPalette);
}

void ApplicationLook::fixScheme(bool dark) {
    // Set before setDark, so a portal reply or signal arriving afterwards is ignored.
    m_fixed = true;
    setDark(dark);
}

void ApplicationLook::askPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus no question is asked and the palette set in the constructor stays.
    if (!bus.isConnected())
        return;
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface,
                                                       QStringLiteral("Read"));
    read << kAppearance << kColorScheme;
    // Asked without waiting: a desktop without a portal must not hold up the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<QVariant> reply = *call;
        // An error, including a timeout or a missing portal, leaves the palette as it is.
        if (!reply.isError() && !m_fixed)
            setDark(prefersDark(reply.value()));
        call->deleteLater();
    });
}

void ApplicationLook::onPortalSettingChanged(const QString& group, const QString& key,
                                             const QDBusVariant& value) {
    // Every other appearance key and group is ignored.
    if (group == kAppearance && key == kColorScheme && !m_fixed)
        setDark(prefersDark(value.variant()));
}

} // namespace quorvel
