/*
 * Keeps the interface language in step with the appLanguage setting. The constructor installs Qt's
 * own translation and sets the layout direction; after that, each change of the key reaches apply.
 * apply reinstalls the translation, sets the direction, tells every window to retranslate and
 * emits changed. choose only writes the setting, so a choice takes effect through the store's
 * valueChanged signal and not by calling apply directly.
 */
#include "accounts/InterfaceLanguage.h"

#include "base/SettingsStore.h"
#include "base/TextHelpers.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace quorvel {

namespace {
const QString kAppLanguageKey = QStringLiteral("appLanguage");
}

InterfaceLanguage::InterfaceLanguage(SettingsStore& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings) {
    // Changes to other keys are ignored; only appLanguage re-runs apply.
    connect(&m_settings, &SettingsStore::valueChanged, this, [this](const QString& key) {
        if (key == kAppLanguageKey)
            apply();
    });
    // At construction no LanguageChange event is sent and changed is not emitted.
    installQtTranslator();
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        app->setLayoutDirection(isRightToLeft(interfaceLanguageCode()) ? Qt::RightToLeft : Qt::LeftToRight);
}

InterfaceLanguage::~InterfaceLanguage() {
    if (m_qtTranslator)
        QCoreApplication::removeTranslator(m_qtTranslator.get());
}

void InterfaceLanguage::installQtTranslator() {
    // The previous translator is taken out first, so at most one qtbase translator is installed at
    // any time.
    if (m_qtTranslator) {
        QCoreApplication::removeTranslator(m_qtTranslator.get());
        m_qtTranslator.reset();
    }
    const QString code = interfaceLanguageCode();
    // "en" and "en-GB" both return here with no translator, leaving Qt's built-in English.
    if (code == QLatin1String("en") || code.startsWith(QLatin1String("en-")))
        return;
    // QLocale maps our codes onto Qt's file names (zh-Hans → zh_CN, zh-Hant → zh_TW, pt → pt_BR).
    // Without the file (qt6-translations-l10n not installed) Qt's dialogs simply stay in English.
    auto translator = std::make_unique<QTranslator>();
    if (translator->load(QLocale(code), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator.get());
        // Kept only when loading worked; otherwise m_qtTranslator stays empty and the destructor
        // has nothing to remove.
        m_qtTranslator = std::move(translator);
    }
}

const QList<Language>& InterfaceLanguage::languages() {
    // Built once, on the first call, and shared by every later call.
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
        // Exact match only: "pt" gives "Português", but "pt-BR" is not listed and falls through to
        // "English".
        if (language.code == code)
            return language.name;
    }
    return QStringLiteral("English");
}

bool InterfaceLanguage::isRightToLeft(const QString& code) {
    // "ar" and "ar-EG" are right to left; "arn" is not, because the prefix must be followed by
    // '-'.
    return code == QLatin1String("ar") || code.startsWith(QLatin1String("ar-"));
}

QString InterfaceLanguage::code() const {
    return m_settings.string(kAppLanguageKey, QStringLiteral("en"));
}

void InterfaceLanguage::choose(const QString& code) {
    m_settings.setString(kAppLanguageKey, code);
}

void InterfaceLanguage::apply() {
    // The translator goes in before the event, so windows that re-read their texts in response
    // already get Qt's new strings.
    installQtTranslator();
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Widgets without a direction of their own follow the application's at once.
        app->setLayoutDirection(isRightToLeft(interfaceLanguageCode()) ? Qt::RightToLeft : Qt::LeftToRight);
        // The event Qt sends when translations change: every window re-reads its texts.
        QEvent event(QEvent::LanguageChange);
        // sendEvent delivers synchronously, so every window has retranslated before changed is
        // emitted.
        QCoreApplication::sendEvent(app, &event);
    }
    emit changed();
}

} // namespace quorvel
