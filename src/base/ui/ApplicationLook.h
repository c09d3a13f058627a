#pragma once

#include <QIcon>
#include <QObject>
#include <QPalette>

class QApplication;
class QDBusVariant;

namespace quorvel {

// The application's icon: the icon theme's (installed in hicolor by the package), else the one
// bundled with the program.
QIcon applicationIcon();

// A dark palette with the roles of the light one (for desktops whose platform theme gives none).
QPalette darkPalette();
// True when the palette draws light text on dark ground.
bool isDarkPalette(const QPalette& palette);

// The look of every window: the Fusion style, the application icon, and the platform's palette,
// in its dark form while the desktop asks for dark (the freedesktop appearance setting, read
// from the desktop portal without waiting for it and followed when it changes).
class ApplicationLook : public QObject {
    Q_OBJECT
public:
    explicit ApplicationLook(QApplication& application);

    // Light or dark from now on (also what a change of the desktop's setting does).
    void setDark(bool dark);
    bool isDark() const { return m_dark; }
    // Light or dark for good: the desktop's setting and its changes are ignored from now on.
    void fixScheme(bool dark);

private slots:
    void onPortalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void askPortal();

    QPalette m_platformPalette;
    bool m_dark = false;
    bool m_fixed = false;
};

} // namespace quorvel
