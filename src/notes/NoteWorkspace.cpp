/*
 * Holds the state of the note detail view (whether the transcription and tab panels show, which
 * tab is chosen, a transcription edit in progress, the delete prompt, the chosen transcription
 * mode) and turns user actions into changes on the note that NoteStore has selected. Every action
 * reads the selected note from the store at the moment it runs. Edits write into that note and
 * then call saveSessions, so each change is saved at once. The free functions nearby supply tab
 * labels, the two mode menu entries, list preview text and timestamps.
 */
#include "notes/NoteWorkspace.h"

#include "base/DebugLog.h"
#include "base/TextHelpers.h"
#include "notes/NoteStore.h"

#include <QClipboard>
#include <QGuiApplication>

namespace quorvel {

// Gives the visible label for each tab; a value outside the enum falls through to an empty string.
QString rawValue(TranscriptionViewSegment segment) {
    switch (segment) {
    case TranscriptionViewSegment::transcription:
        return QStringLiteral("Transcription");
    case TranscriptionViewSegment::aiSummary:
        return QStringLiteral("AI Summary");
    }
    return {};
}

QList<TranscriptionViewSegment> allTranscriptionViewSegments() {
    return {TranscriptionViewSegment::transcription, TranscriptionViewSegment::aiSummary};
}

// Built once on first call, so every caller compares against the same id; selectMode and
// currentModeId match menu entries by these ids.
QUuid recordAudioModeId() {
    static const QUuid id(QStringLiteral("22222222-2222-2222-2222-222222222222"));
    return id;
}

QUuid importFilesModeId() {
    static const QUuid id(QStringLiteral("11111111-1111-1111-1111-111111111111"));
    return id;
}

// Order matters: currentModeId falls back to the first entry, so recording is the default mode.
QList<MenuItem> transcriptionModeMenuItems() {
    return {
        {recordAudioModeId(), localizedText(QStringLiteral("Record an Audio")),
         QStringLiteral("waveform.badge.mic")},
        {importFilesModeId(), localizedText(QStringLiteral("Import Files")), QStringLiteral("book.pages")},
    };
}

// A transcription wins over the body only when it is flagged and non-empty; a flagged but empty
// transcription falls back to the body. Entities are decoded only for transcription text. Nullopt
// when both are empty.
std::optional<QString> sessionPreviewText(const Session& session) {
    if (session.hasTranscription() && !session.transcriptionContent().isEmpty())
        return decodeHTMLEntities(session.transcriptionContent());
    if (!session.content().isEmpty())
        return session.content();
    return std::nullopt;
}

// Converts to local time first, so a UTC timestamp shows in the user's zone; date and time are
// joined with one space.
QString formatSessionTimestamp(const QDateTime& when, const QLocale& locale) {
    const QDateTime local = when.toLocalTime();
    return locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(local.time(), QLocale::ShortFormat);
}

NoteWorkspace::NoteWorkspace(NoteStore& store, QObject* parent)
    : QObject(parent)
    , m_store(store) {}

void NoteWorkspace::setShowTranscriptionShowEditView(bool value) {
    if (m_showTranscriptionShowEditView == value)
        return;
    m_showTranscriptionShowEditView = value;
    // The tab panel appearing abandons any edit in progress, so an edit never carries over to
    // another note or outlives the panel it was made in.
    if (value)
        cancelTranscriptionEdit();
    emit panelStateChanged();
}

void NoteWorkspace::setShowTranscriptionView(bool value) {
    if (m_showTranscriptionView == value)
        return;
    m_showTranscriptionView = value;
    emit panelStateChanged();
}

void NoteWorkspace::setSelectedTranscriptionSegment(TranscriptionViewSegment segment) {
    if (m_selectedSegment == segment)
        return;
    m_selectedSegment = segment;
    emit selectedTranscriptionSegmentChanged();
}

void NoteWorkspace::setEditableTranscriptionText(const QString& text) {
    if (m_editableTranscriptionText == text)
        return;
    m_editableTranscriptionText = text;
    emit editableTranscriptionTextChanged();
}

void NoteWorkspace::setShowDeleteConfirmation(bool value) {
    if (m_showDeleteConfirmation == value)
        return;
    m_showDeleteConfirmation = value;
    emit showDeleteConfirmationChanged();
}

void NoteWorkspace::setEditing(bool editing) {
    if (m_isEditingTranscription == editing)
        return;
    m_isEditingTranscription = editing;
    emit editingChanged();
}

// The transcription view is always hidden. The tab panel shows only for a note with non-empty
// transcription, and a null session hides both panels. Showing the panel also drops any edit in
// progress.
void NoteWorkspace::applySelection(const SessionPtr& session) {
    if (m_hooks.resetTranscriptionState)
        m_hooks.resetTranscriptionState();
    setShowTranscriptionView(false);
    setShowTranscriptionShowEditView(session && session->hasTranscription() &&
                                     !session->transcriptionContent().isEmpty());
}

// Choosing the summary tab starts generation only when the note has a transcription but no
// summary, and no generation is already running.
void NoteWorkspace::selectTab(TranscriptionViewSegment segment) {
    setSelectedTranscriptionSegment(segment);
    if (segment != TranscriptionViewSegment::aiSummary)
        return;
    const SessionPtr session = m_store.selectedSession();
    if (!session || session->transcriptionContent().isEmpty() || !session->aiSummaryContent().isEmpty())
        return;
    if (m_hooks.isGeneratingAISummary && m_hooks.isGeneratingAISummary())
        return;
    if (m_hooks.startSummaryGeneration)
        m_hooks.startSummaryGeneration(session);
}

void NoteWorkspace::startTranscriptionEdit() {
    const SessionPtr session = m_store.selectedSession();
    if (!session)
        return;
    // The edit starts from decoded text, so saving stores the decoded form rather than the
    // original entities.
    setEditableTranscriptionText(decodeHTMLEntities(session->transcriptionContent()));
    setEditing(true);
}

void NoteWorkspace::saveTranscriptionEdit() {
    const SessionPtr session = m_store.selectedSession();
    // Without an edit in progress the text under edit is empty; storing it would wipe the
    // transcription.
    if (!session || !m_isEditingTranscription)
        return;
    session->setTranscriptionContent(m_editableTranscriptionText);
    session->touch();
    // Saving happens while the edit state is still set; the editor text is cleared only
    // afterwards.
    m_store.saveSessions();
    setEditing(false);
    setEditableTranscriptionText(QString());
}

void NoteWorkspace::cancelTranscriptionEdit() {
    setEditing(false);
    setEditableTranscriptionText(QString());
}

void NoteWorkspace::copyTranscription() {
    const SessionPtr session = m_store.selectedSession();
    if (!session)
        return;
    // A clipboard exists only under a QGuiApplication; a core-only process logs and copies
    // nothing.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        debugLog(QStringLiteral("[NoteWorkspace] No clipboard without a GUI application"));
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(decodeHTMLEntities(session->transcriptionContent()));
}

// Requires the tab panel to be showing and the selected note to have a non-empty transcription.
bool NoteWorkspace::transcriptionActionsAvailable() const {
    const SessionPtr session = m_store.selectedSession();
    return m_showTranscriptionShowEditView && session && !session->transcriptionContent().isEmpty();
}

QUuid NoteWorkspace::currentModeId() const {
    // The fallback is not stored, so isModeSelected returns false for the default mode until
    // selectMode is called.
    return m_selectedCategoryId.value_or(transcriptionModeMenuItems().first().id);
}

void NoteWorkspace::selectMode(const std::optional<QUuid>& id) {
    if (!id)
        return;
    const QList<MenuItem> items = transcriptionModeMenuItems();
    const auto entry =
        std::find_if(items.begin(), items.end(), [&](const MenuItem& item) { return item.id == *id; });
    if (entry == items.end())
        return;
    // Unknown ids and nullopt are ignored. The modeSelected hook runs even when the same mode is
    // chosen again, but the signal fires only on a real change.
    const bool changed = m_selectedCategoryId != *id;
    m_selectedCategoryId = *id;
    if (m_hooks.modeSelected)
        m_hooks.modeSelected(*entry);
    if (changed)
        emit selectedCategoryIdChanged();
}

bool NoteWorkspace::isModeSelected(const QUuid& id) const {
    return m_selectedCategoryId.has_value() && *m_selectedCategoryId == id;
}

void NoteWorkspace::requestDeleteSelectedSession() {
    if (m_store.selectedSession())
        setShowDeleteConfirmation(true);
}

void NoteWorkspace::confirmDelete() {
    // Hides the prompt before deleting; deleteSelectedSession itself returns if nothing is
    // selected by then.
    setShowDeleteConfirmation(false);
    m_store.deleteSelectedSession();
}

void NoteWorkspace::cancelDelete() {
    setShowDeleteConfirmation(false);
}

void NoteWorkspace::editTitle(const SessionPtr& session, const QString& title) {
    // An unchanged title returns early, so the modification time is not touched and no save is
    // made.
    if (!session || session->title() == title)
        return;
    session->setTitle(title);
    session->touch();
    m_store.saveSessions();
}

void NoteWorkspace::editBody(const SessionPtr& session, const QString& text) {
    if (!session || session->content() == text)
        return;
    // The rich content is rebuilt from the plain text, so any formatting it held before is
    // replaced. Both fields are set before touch and save.
    session->setRichContent(RichText::fromPlainText(text));
    session->setContent(text);
    session->touch();
    m_store.saveSessions();
}

} // namespace quorvel
