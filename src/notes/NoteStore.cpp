#include "notes/NoteStore.h"

#include "notes/RtfdCodec.h"

#include "base/DebugLog.h"
#include "base/SettingsStore.h"

#include <QDateTime>

namespace quorvel {

NoteStore::NoteStore(SettingsStore& settings, CurrentUserIdProvider currentUser, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_currentUser(currentUser ? std::move(currentUser) : guestUserIdProvider())
    , m_codec(std::make_shared<RtfdCodec>()) {
    qRegisterMetaType<quorvel::SessionPtr>();
    connect(
        &m_settings, &SettingsStore::writeFailed, this,
        [](const QString& key, const QString& error) {
            if (key.startsWith(QLatin1String("SavedNotes_")))
                debugLog(QStringLiteral("Failed to save notes: ") + error);
        },
        Qt::DirectConnection);
    // Outcomes of background writes arrive from the writer thread; queued onto this thread.
    connect(&m_settings, &SettingsStore::writeFailed, this, [this](const QString& key, const QString& error) {
        if (key == m_pendingSaveKey)
            setSaveError(error);
    });
    connect(&m_settings, &SettingsStore::valueChanged, this, [this](const QString& key) {
        if (key == m_pendingSaveKey)
            setSaveError({});
    });
}

void NoteStore::setSaveError(const QString& error) {
    if (error == m_saveError)
        return;
    m_saveError = error;
    emit saveErrorChanged();
}

NoteStore::~NoteStore() = default;

void NoteStore::setHooks(Hooks hooks) {
    m_hooks = std::move(hooks);
}

void NoteStore::setCurrentUserProvider(CurrentUserIdProvider provider) {
    m_currentUser = provider ? std::move(provider) : guestUserIdProvider();
}

void NoteStore::setRichTextCodec(std::shared_ptr<const RichTextCodec> codec) {
    m_codec = codec ? std::move(codec) : std::make_shared<RtfdCodec>();
    // Encodings made with the previous codec are stale.
    for (const SessionPtr& session : std::as_const(m_sessions))
        session->setCachedEncoding({});
}

int NoteStore::indexOf(const QUuid& id) const {
    for (int i = 0; i < m_sessions.size(); ++i) {
        if (m_sessions.at(i)->id() == id)
            return i;
    }
    return -1;
}

void NoteStore::setLastLoadedUserId(const std::optional<QString>& userId) {
    if (userId == m_lastLoadedUserId)
        return;
    m_lastLoadedUserId = userId;
    emit lastLoadedUserIdChanged();
}

std::optional<QString> NoteStore::currentUserId() const {
    return m_currentUser();
}

namespace {
QString keyForUser(const std::optional<QString>& user) {
    if (!user)
        return QStringLiteral("SavedNotes_Guest");
    return QStringLiteral("SavedNotes_") + *user;
}
} // namespace

QString NoteStore::storageKey() const {
    return keyForUser(currentUserId());
}

QString NoteStore::saveKey() const {
    return m_sessionsOwner ? keyForUser(*m_sessionsOwner) : QString();
}

void NoteStore::replaceSessions(SessionList sessions) {
    m_sessions = std::move(sessions);
    emit sessionsReset();
    emit sessionsChanged();
}

bool NoteStore::keepUnreadableValueAside(const QString& key, const QByteArray& value) {
    const QString base = key + QStringLiteral(".unreadable.") +
                         QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzzZ"));
    // Never replace an earlier copy made within the same millisecond.
    QString asideKey = base;
    for (int n = 2; m_settings.contains(asideKey); ++n)
        asideKey = base + QLatin1Char('-') + QString::number(n);
    if (!m_settings.setBytes(asideKey, value))
        return false;
    m_lastKeptAsideKey = asideKey;
    debugLog(QStringLiteral("[NoteStore] Unreadable notes under \"%1\" kept as \"%2\"").arg(key, asideKey));
    return true;
}

void NoteStore::loadSessions() {
    SelectionBatch batch(*this);
    const std::optional<QString> user = currentUserId();
    const QString key = keyForUser(user);
    m_sessionsOwner = user;

    if (!m_settings.contains(key)) {
        // A read that failed is not an empty list: what is stored may still be there.
        if (m_settings.isUnreadable(key))
            m_protectedKey = key;
        replaceSessions({});
        setSelectedSession(nullptr);
        return;
    }

    // A value of another type (not a byte string) is as unreadable as bad JSON.
    const std::optional<SettingsStore::ValueType> type = m_settings.typeOf(key);
    QByteArray data;
    QString error;
    std::optional<SessionList> decoded;
    if (type == SettingsStore::ValueType::Bytes) {
        data = m_settings.bytes(key);
        decoded = decodeSessions(data, *m_codec, &error);
    } else if (type == SettingsStore::ValueType::String) {
        data = m_settings.string(key).toUtf8();
        error = QStringLiteral("The stored value is text, not data.");
    } else {
        error = QStringLiteral("The stored value is not data.");
    }

    if (!decoded) {
        debugLog(QStringLiteral("Failed to load sessions: ") + error);
        // Whatever the user wrote stays recoverable: copy it aside before any save replaces it;
        // if even that fails, saves under this key are refused.
        if (type == SettingsStore::ValueType::Bytes || type == SettingsStore::ValueType::String) {
            if (keepUnreadableValueAside(key, data))
                m_protectedKey.clear();
            else
                m_protectedKey = key;
        } else {
            // Not text or data: nothing a user wrote, so a save may replace it.
            m_protectedKey.clear();
        }
        replaceSessions({});
        setSelectedSession(nullptr);
    } else {
        if (m_protectedKey == key)
            m_protectedKey.clear();
        replaceSessions(std::move(*decoded));
        if (!m_sessions.isEmpty()) {
            setSelectedSession(m_sessions.first());
            if (m_hooks.applySelection)
                m_hooks.applySelection(m_sessions.first());
        } else {
            setSelectedSession(nullptr);
        }
    }
    setLastLoadedUserId(user);
}

bool NoteStore::saveSessions() {
    // Never the live account state: a user who just signed out or in must not receive the notes
    // of the one before.
    const QString key = saveKey();
    if (key.isEmpty())
        return true;
    if (!m_protectedKey.isEmpty() && key == m_protectedKey) {
        const QString error =
            QStringLiteral("the stored notes could not be read or kept aside, so they are not replaced");
        debugLog(QStringLiteral("Failed to save notes: ") + error);
        m_pendingSaveKey = key;
        setSaveError(error);
        return false;
    }
    m_pendingSaveKey = key;
    const QByteArrayList parts = encodeSessionsInParts(m_sessions, *m_codec);
    // Every keystroke saves the whole list; the disk write (and joining the parts) happens on
    // the store's writer thread so the window never waits for it. Failures are logged then.
    m_settings.setBytesInBackground(key, parts);
    qint64 bytes = 0;
    for (const QByteArray& part : parts)
        bytes += part.size();
    m_lastSavedBytes = bytes;
    return true;
}

bool NoteStore::flushPendingSaves() {
    emit flushRequested();
    const bool handedOver = saveSessions();
    return m_settings.flush() && handedOver;
}

void NoteStore::createNewSession() {
    SelectionBatch batch(*this);
    if (m_hooks.resetTranscriptionState)
        m_hooks.resetTranscriptionState();
    if (m_hooks.hideTranscriptionPanels)
        m_hooks.hideTranscriptionPanels();
    // A note made now belongs to whoever is signed in.
    if (!m_sessionsOwner)
        m_sessionsOwner = currentUserId();
    auto session = SessionPtr::create();
    m_sessions.insert(0, session);
    emit sessionInserted(0);
    emit sessionsChanged();
    setSelectedSession(session);
    saveSessions();
}

void NoteStore::deleteSelectedSession() {
    if (!m_selected)
        return;
    const int index = indexOf(m_selected->id());
    if (index < 0)
        return;
    SelectionBatch batch(*this);
    const QUuid deletedId = m_selected->id();
    m_sessions.removeAt(index);
    emit sessionRemoved(index);
    emit sessionDeleted(deletedId);
    emit sessionsChanged();
    if (!m_sessions.isEmpty()) {
        setSelectedSession(index < m_sessions.size() ? m_sessions.at(index) : m_sessions.last());
    } else {
        setSelectedSession(nullptr);
        if (m_hooks.resetTranscriptionState)
            m_hooks.resetTranscriptionState();
    }
    saveSessions();
}

void NoteStore::setSelectedSession(const SessionPtr& session) {
    if (session == m_selected)
        return;
    const SessionPtr previous = m_selected;
    const bool changed = !sameSession(previous, session);
    m_selected = session;
    emit selectedSessionChanged(m_selected);
    if (!changed)
        return;
    if (m_batchDepth > 0) {
        m_batchHasChange = true;
        return;
    }
    handleSelectionChange(previous, session);
}

void NoteStore::clearSessions() {
    SelectionBatch batch(*this);
    m_sessionsOwner.reset();
    replaceSessions({});
    setSelectedSession(nullptr);
}

bool NoteStore::isLeftEmpty(const Session& session) {
    return session.title().trimmed().isEmpty() && session.content().trimmed().isEmpty() &&
           session.transcriptionContent().trimmed().isEmpty() &&
           session.aiSummaryContent().trimmed().isEmpty();
}

void NoteStore::removeIfLeftEmpty(const SessionPtr& left, const SessionPtr& current) {
    // Only when another note takes its place: the list never ends up empty this way.
    if (!left || !current || sameSession(left, current) || !isLeftEmpty(*left))
        return;
    if (m_hooks.isBeingFilled && m_hooks.isBeingFilled(left))
        return;
    const int index = indexOf(left->id());
    if (index < 0)
        return;
    m_sessions.removeAt(index);
    emit sessionRemoved(index);
    emit sessionsChanged();
    saveSessions();
}

void NoteStore::handleSelectionChange(const SessionPtr& previous, const SessionPtr& current) {
    saveSessions();
    // First: leaving the note stops a recording in it, which may fill it.
    if (m_hooks.applySelection)
        m_hooks.applySelection(current);
    removeIfLeftEmpty(previous, current);
    if (current)
        emit scrollToSessionRequested(current);
}

void NoteStore::beginBatch() {
    if (m_batchDepth++ == 0) {
        m_batchHasChange = false;
        m_selectedAtBatchStart = m_selected;
    }
}

void NoteStore::endBatch() {
    if (--m_batchDepth > 0)
        return;
    const SessionPtr previous = std::exchange(m_selectedAtBatchStart, nullptr);
    const bool hadChange = std::exchange(m_batchHasChange, false);
    // Selecting away and back within one action is no change.
    if (hadChange && !sameSession(previous, m_selected))
        handleSelectionChange(previous, m_selected);
}

NoteStore::SelectionBatch::SelectionBatch(NoteStore& store)
    : m_store(store) {
    m_store.beginBatch();
}

NoteStore::SelectionBatch::~SelectionBatch() {
    m_store.endBatch();
}

} // namespace quorvel
