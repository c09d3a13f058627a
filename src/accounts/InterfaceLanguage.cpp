#include "accounts/InterfaceLanguage.h"

#include "base/SettingsStore.h"
#include "base/TextHelpers.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>

namespace quorvel {

namespace {
const QString kAppLanguageKey = QStringLiteral("appLanguage");
}

InterfaceLanguage::InterfaceLanguage(SettingsStore& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings) {
    connect(&m_settings, &SettingsStore::valueChanged, this, [this](const QString& key) {
        if (key == kAppLanguageKey)
            apply();
    });
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        app->setLayoutDirection(isRightToLeft(interfaceLanguageCode()) ? Qt::RightToLeft : Qt::LeftToRight);
}

const QList<Language>& InterfaceLanguage::languages() {
    static const QList<Language> table = {
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("ja"), QStringLiteral("日本語")},
        {QStringLiteral("ko"), QStringLiteral("한국어")},
        {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("ru"), QStringLiteral("Русский")},
        {QStringLiteral("es"), QStringLiteral("Español")},
        {QStringLiteral("it"), QStringLiteral("Italiano")},
        {QStringLiteral("pt"), QStringLiteral("Português")},
        {QStringLiteral("ar"), QStringLiteral("العربية")},
        {QStringLiteral("zh-Hans"), QStringLiteral("中文(简体)")},
        {QStringLiteral("zh-Hant"), QStringLiteral("中文(繁體)")},
    };
    return table;
}

QString InterfaceLanguage::displayName(const QString& code) {
    for (const Language& language : languages()) {
        if (language.code == code)
            return language.name;
    }
    return QStringLiteral("English");
}

bool InterfaceLanguage::isRightToLeft(const QString& code) {
    return code == QLatin1String("ar") || code.startsWith(QLatin1String("ar-"));
}

QString InterfaceLanguage::code() const {
    return m_settings.string(kAppLanguageKey, QStringLiteral("en"));
}

void InterfaceLanguage::choose(const QString& code) {
    m_settings.setString(kAppLanguageKey, code);
}

void InterfaceLanguage::apply() {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Widgets without a direction of their own follow the application's at once.
        app->setLayoutDirection(isRightToLeft(interfaceLanguageCode()) ? Qt::RightToLeft : Qt::LeftToRight);
        // The event Qt sends when translations change: every window re-reads its texts.
        QEvent event(QEvent::LanguageChange);
        QCoreApplication::sendEvent(app, &event);
    }
    emit changed();
}

} // namespace quorvel
