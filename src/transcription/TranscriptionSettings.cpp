#include "transcription/TranscriptionSettings.h"

#include "base/SettingsStore.h"
#include "base/TextHelpers.h"

#include <QThread>

namespace quorvel {

QString TranscriptionSettings::selectedTab() const {
    return m_store.string(TranscriptionSettingKeys::selectedTab,
                          localizedText(QStringLiteral("Import Files")));
}

void TranscriptionSettings::setSelectedTab(const QString& name) {
    m_store.setString(TranscriptionSettingKeys::selectedTab, name);
}

bool TranscriptionSettings::enableTranslation() const {
    return m_store.boolean(TranscriptionSettingKeys::enableTranslation, false);
}

void TranscriptionSettings::setEnableTranslation(bool enabled) {
    m_store.setBool(TranscriptionSettingKeys::enableTranslation, enabled);
}

qint64 TranscriptionSettings::concurrentWorkerCount() const {
    return m_store.integer(TranscriptionSettingKeys::concurrentWorkerCount,
                           2 * qint64(std::max(1, QThread::idealThreadCount())));
}

} // namespace quorvel
