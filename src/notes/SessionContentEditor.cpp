#include "notes/SessionContentEditor.h"

#include "base/DebugLog.h"
#include "notes/RichText.h"

#include <QFile>
#include <QFutureWatcher>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

namespace quorvel {
namespace {

struct Serialised {
    RichText text;
    std::optional<QByteArray> base64;
    QString characters;
    QByteArray charactersJson;
};

} // namespace

SessionContentEditor::SessionContentEditor(SessionPtr session, PersistCallback onPersist,
                                           ContextCallback onContextChange, const RichTextCodec* codec,
                                           QObject* parent)
    : QObject(parent)
    , m_session(std::move(session))
    , m_onPersist(std::move(onPersist))
    , m_onContextChange(std::move(onContextChange))
    , m_codec(codec) {
    m_commitTimer.setSingleShot(true);
    m_commitTimer.setInterval(kDefaultCommitDelayMs);
    connect(&m_commitTimer, &QTimer::timeout, this, &SessionContentEditor::commit);
    m_deadlineTimer.setSingleShot(true);
    m_deadlineTimer.setInterval(kDefaultMaxCommitDelayMs);
    connect(&m_deadlineTimer, &QTimer::timeout, this, [this] {
        if (m_committing)
            m_deadlinePassed = true;
        else
            commit();
    });
    connect(&m_context, &RichTextContext::edited, this, &SessionContentEditor::onEdited);
}

SessionContentEditor::~SessionContentEditor() {
    storeOnClose();
}

void SessionContentEditor::appear() {
    loadIntoEditor();
    if (m_onContextChange)
        m_onContextChange(&m_context);
}

void SessionContentEditor::loadIntoEditor() {
    if (!m_session)
        return;
    // Older notes, and notes whose stored body could not be read, get a body from their text.
    if (m_session->richContent().isEmpty() && !m_session->content().isEmpty())
        m_session->setRichContent(RichText::fromPlainText(m_session->content()));
    const RichText text = m_session->richContent().isEmpty() ? RichText::fromPlainText(m_session->content())
                                                             : m_session->richContent();
    m_context.setAttributedText(text);
    m_dirty = false;
}

void SessionContentEditor::onEdited() {
    if (m_closed)
        return;
    m_dirty = true;
    // Several keystrokes make one commit: it waits for a pause in the typing, but never longer
    // than the bound counted from the first edit it will carry.
    if (!m_committing)
        m_commitTimer.start();
    if (!m_deadlineTimer.isActive() && !m_deadlinePassed)
        m_deadlineTimer.start();
}

void SessionContentEditor::commit() {
    if (!m_dirty || m_committing || m_closed || !m_session)
        return;
    m_dirty = false;
    m_committing = true;
    m_commitTimer.stop();
    m_deadlineTimer.stop();
    m_deadlinePassed = false;
    const quint64 generation = ++m_generation;
    // Taking the snapshot reads only the paragraphs edited since the last one; the copy of the
    // body, its serialisation and the JSON of its text are made on a worker.
    const RichTextSnapshot snapshot = m_context.snapshot();
    const RichTextCodec* codec = m_codec;
    auto* watcher = new QFutureWatcher<Serialised>(this);
    connect(watcher, &QFutureWatcher<Serialised>::finished, this, [this, watcher, codec, generation] {
        watcher->deleteLater();
        // The body was stored directly meanwhile; this copy is older.
        if (generation != m_generation)
            return;
        m_committing = false;
        if (m_closed)
            return;
        Serialised result = watcher->result();
        bodyChanged(codec && result.base64 ? result.text.withStoredForm(codec, *result.base64) : result.text,
                    result.characters, std::move(result.charactersJson));
        if (m_dirty && m_deadlinePassed)
            commit();
        else if (m_dirty)
            m_commitTimer.start();
    });
    watcher->setFuture(QtConcurrent::run([snapshot, codec] {
        Serialised result;
        result.text = snapshot.toRichText();
        if (codec)
            result.base64 = codec->encodeBase64(result.text);
        result.characters = result.text.toPlainText();
        result.charactersJson = jsonString(result.characters);
        return result;
    }));
}

void SessionContentEditor::bodyChanged(const RichText& text, const QString& characters,
                                       QByteArray charactersJson) {
    m_session->setRichContent(text);
    m_session->touch();
    m_session->setContent(characters, std::move(charactersJson));
    if (m_onPersist)
        m_onPersist();
    emit bodyCommitted();
}

void SessionContentEditor::storeOnClose() {
    if (m_closed)
        return;
    m_closed = true;
    storeNow();
}

void SessionContentEditor::commitNow() {
    if (m_closed)
        return;
    storeNow();
}

void SessionContentEditor::storeNow() {
    m_commitTimer.stop();
    m_deadlineTimer.stop();
    m_deadlinePassed = false;
    // Only a real edit is stored; an unedited note keeps its body and its "updated" time.
    if (!m_session || !hasUncommittedEdits() || m_context.isEmpty())
        return;
    // A commit still on its worker carries an older body than the one stored here.
    ++m_generation;
    m_committing = false;
    m_dirty = false;
    const RichText text = m_context.attributedString();
    m_session->setRichContent(text);
    m_session->setContent(text.toPlainText());
    m_session->touch();
    if (m_onPersist)
        m_onPersist();
}

bool SessionContentEditor::insertImage(const QString& path) {
    const QString url = QUrl::fromLocalFile(path).toString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        debugLog(QStringLiteral("Failed to load image from URL: ") + url);
        return false;
    }
    if (!m_context.pasteImage(file.readAll(), m_context.selectionStart(), true)) {
        debugLog(QStringLiteral("Failed to load image from URL: ") + url);
        return false;
    }
    debugLog(QStringLiteral("Image inserted successfully"));
    return true;
}

} // namespace quorvel
