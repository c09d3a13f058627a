#include "transcription/FileTranscription.h"

#include "base/DebugLog.h"
#include "base/TextHelpers.h"

#include "transcription/FutureAwait.h"

#include <QCoroFuture>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUuid>

#include <cmath>

namespace quorvel {

namespace {
// Seconds of audio in one decoding window.
constexpr double kWindowSeconds = 30.0;
} // namespace

FileTranscription::FileTranscription(LiveTranscription& live, QString privateFolder, QObject* parent)
    : QObject(parent)
    , m_live(live)
    , m_privateFolder(std::move(privateFolder)) {}

FileTranscription::~FileTranscription() {
    ++m_generation;
    m_loading.cancel();
}

void FileTranscription::fail(const QString& cause) {
    debugLog(QStringLiteral("File selection error: ") + cause);
    TranscriptionState& state = m_live.state();
    state.isTranscribing = false;
    emit changed();
    if (m_live.host().presentError)
        m_live.host().presentError(localizedText(QStringLiteral("File selection error: %1")).arg(cause));
}

void FileTranscription::end(const QString& copyToRemove) {
    if (!copyToRemove.isEmpty())
        QDir(QFileInfo(copyToRemove).absolutePath()).removeRecursively();
    m_running = false;
    m_progress = 0;
    emit changed();
    emit finished();
}

void FileTranscription::handleImportedFile(const QStringList& paths, const QString& pickerError) {
    if (!pickerError.isEmpty()) {
        fail(pickerError);
        return;
    }
    if (paths.isEmpty() || m_running)
        return;
    const QFileInfo picked(paths.first());
    // A folder of our own, readable by this user only, for this one import.
    const QString folder = QDir(m_privateFolder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        fail(localizedText(QStringLiteral("the temporary folder %1 could not be created")).arg(folder));
        return;
    }
    QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (!picked.suffix().isEmpty())
        name += QLatin1Char('.') + picked.suffix();
    const QString copy = QDir(folder).filePath(name);
    QFile source(picked.absoluteFilePath());
    if (!source.exists()) {
        QDir(folder).removeRecursively();
        fail(localizedText(QStringLiteral("%1 does not exist")).arg(picked.absoluteFilePath()));
        return;
    }
    if (!source.copy(copy)) {
        QDir(folder).removeRecursively();
        fail(source.errorString());
        return;
    }
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);
    debugLog(QStringLiteral("File saved to temporary directory: ") + copy);
    m_pickedPath = picked.absoluteFilePath();
    transcribeFile(copy, copy);
}

void FileTranscription::cancel() {
    if (!m_running)
        return;
    ++m_generation;
    m_loading.cancel();
    m_live.cancelPass();
    m_live.state().isTranscribing = false;
    debugLog(QStringLiteral("File transcription cancelled"));
    emit changed();
}

QCoro::Task<> FileTranscription::transcribeFile(QString path, QString copyToRemove) {
    QPointer<FileTranscription> self(this);
    TranscriptionState& state = m_live.state();
    m_live.resetForNewTask();
    const std::shared_ptr<engine::SpeechEngine> engine = state.speechEngine;
    if (!engine) {
        fail(localizedText(QStringLiteral("no speech model is loaded")));
        end(copyToRemove);
        co_return;
    }
    engine->resetAudioProcessor();
    const quint64 generation = ++m_generation;
    const auto current = [&] { return self && generation == m_generation; };
    m_running = true;
    m_progress = 0;
    // The note the import began in receives its text, even if another one is selected by then.
    m_live.setTarget(m_live.selectedNoteTarget());
    state.isTranscribing = true;
    emit changed();

    debugLog(QStringLiteral("Loading audio file: ") + path);
    engine->debugLog(QStringLiteral("Loading audio file: ") + path);
    QElapsedTimer clock;
    clock.start();
    m_loading = engine->loadAudioFile(path);
    QCoro::Task<engine::Expected<std::vector<float>>> loading = awaitEngine(m_loading);
    engine::Expected<std::vector<float>> samples = co_await loading;
    if (!self)
        co_return;
    if (!current()) {
        end(copyToRemove);
        co_return;
    }
    if (!samples) {
        // The person knows the file they picked, not our private copy of it.
        QString cause = samples.error().message;
        if (!m_pickedPath.isEmpty() && path == copyToRemove)
            cause.replace(path, m_pickedPath);
        fail(cause);
        end(copyToRemove);
        co_return;
    }
    debugLog(QStringLiteral("Loaded audio file in %1 seconds").arg(double(clock.elapsed()) / 1000.0));

    const double windows =
        std::max(1.0, std::ceil(double(samples->size()) / engine::kEngineSampleRate / kWindowSeconds));
    const QMetaObject::Connection progress =
        connect(&m_live, &LiveTranscription::changed, this, [this, windows] {
            const auto& chunks = m_live.state().currentChunks;
            if (!chunks.isEmpty()) {
                // The window being decoded counts half: done ones are whole, the rest nothing.
                m_progress = std::min(1.0, (double(chunks.lastKey()) + 0.5) / windows);
                emit changed();
            }
        });
    QString error;
    // Moved, not copied: an hour of audio is over 200 MB of samples.
    QCoro::Task<std::optional<TranscriptionResult>> pass =
        m_live.transcribeAudioSamples(std::move(*samples), &error);
    const std::optional<TranscriptionResult> result = co_await pass;
    if (!self)
        co_return;
    disconnect(progress);
    if (!current()) {
        // Cancelled, or the window moved on: nothing is written anywhere.
        end(copyToRemove);
        co_return;
    }
    if (!error.isEmpty()) {
        fail(error);
        end(copyToRemove);
        co_return;
    }
    showFileResult(result);
    m_live.saveTranscriptionToNote();
    if (m_live.host().setShowTranscriptionView)
        m_live.host().setShowTranscriptionView(false);
    if (m_live.host().setShowTranscriptionShowEditView)
        m_live.host().setShowTranscriptionShowEditView(true);
    state.isTranscribing = false;
    end(copyToRemove);
}

void FileTranscription::showFileResult(const std::optional<TranscriptionResult>& result) {
    TranscriptionState& state = m_live.state();
    state.currentText.clear();
    if (!result) {
        emit changed();
        return;
    }
    state.confirmedSegments = result->segments;
    const QString text = engine::formatSegments(result->segments, m_live.settings().enableTimestamps())
                             .join(QLatin1Char('\n'));
    if (!text.trimmed().isEmpty())
        state.chatMessages.append(ChatMessagePtr::create(text, true));
    emit changed();
}

} // namespace quorvel
