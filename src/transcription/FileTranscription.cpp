#include "transcription/FileTranscription.h"

#include "base/DebugLog.h"
#include "base/TextHelpers.h"

#include "transcription/FutureAwait.h"
#include "transcription/SpeakerLabelling.h"

#include "engine/audio/AudioFileInfo.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUuid>
#include <QtConcurrentRun>

#include <algorithm>

namespace quorvel {

FileTranscription::FileTranscription(LiveTranscription& live, QString privateFolder, QObject* parent)
    : QObject(parent)
    , m_live(live)
    , m_privateFolder(std::move(privateFolder)) {
    m_shares = LatestValue<Share>::create(
        [self = QPointer<FileTranscription>(this)](Share share) {
            if (self && self->m_running && self->m_generation == share.generation)
                self->reportProgress(share.fraction);
        },
        // Pieces decoded in parallel report in any order: the furthest share of the latest import.
        [](Share& pending, Share incoming) {
            if (incoming.generation != pending.generation || incoming.fraction > pending.fraction)
                pending = incoming;
        });
    m_leftoversCleared = QtConcurrent::run([folder = m_privateFolder, own = m_ownFolders] {
        // An import registers its folder before making it, so any folder listed here that is not
        // registered was left by an earlier run.
        const QFileInfoList entries =
            QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& entry : entries) {
            {
                const QMutexLocker lock(&own->mutex);
                if (own->names.contains(entry.fileName()))
                    continue;
            }
            debugLog(QStringLiteral("[Import] Removing a copy left by an earlier run: ") + entry.fileName());
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.absoluteFilePath()).removeRecursively();
            else
                QFile::remove(entry.absoluteFilePath());
        }
    });
}

FileTranscription::~FileTranscription() {
    ++m_generation;
    m_pass.cancel();
}

void FileTranscription::fail(const QString& cause) {
    debugLog(QStringLiteral("File selection error: ") + cause);
    TranscriptionState& state = m_live.state();
    state.isTranscribing = false;
    emit changed();
    if (m_live.host().presentError)
        m_live.host().presentError(localizedText(QStringLiteral("File selection error: %1")).arg(cause));
}

void FileTranscription::end(const QString& copyToRemove, QFuture<void> stillRead) {
    if (!copyToRemove.isEmpty()) {
        const QString folder = QFileInfo(copyToRemove).absolutePath();
        if (stillRead.isValid() && !stillRead.isFinished()) {
            // Whoever still reads the copy finishes on a worker; the copy goes there when it is
            // done, and the import, whose end is announced below, says so once more.
            ++m_copiesOnDisk;
            stillRead.then([folder] { QDir(folder).removeRecursively(); }).then(this, [this] {
                --m_copiesOnDisk;
                emit changed();
            });
        } else {
            QDir(folder).removeRecursively();
        }
    }
    m_running = false;
    m_progress.reset();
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
    const QString folderName = QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        const QMutexLocker lock(&m_ownFolders->mutex);
        m_ownFolders->names.insert(folderName);
    }
    const QString folder = QDir(m_privateFolder).filePath(folderName);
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
    m_pass.cancel();
    if (m_speakerCancel)
        m_speakerCancel->store(true);
    // The words decoded so far belong to nothing now: they must not look like a result.
    TranscriptionState& state = m_live.state();
    state.isTranscribing = false;
    state.currentText.clear();
    state.currentChunks.clear();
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
    m_progress.reset();
    // The note the import began in receives its text, even if another one is selected by then.
    m_live.setTarget(m_live.selectedNoteTarget());
    state.isTranscribing = true;
    emit changed();

    debugLog(QStringLiteral("Loading audio file: ") + path);
    engine->debugLog(QStringLiteral("Loading audio file: ") + path);
    m_clock.start();
    // A live pass's options with the beams of a file; the clip starts at 0 after the reset.
    const engine::DecodingOptions options =
        m_live.settings().decodingOptionsFor(DecodingVariant::file, state.lastConfirmedSegmentEndSeconds);
    const int window = m_live.settings().compressionCheckWindow();
    const float compressionThreshold = options.compressionRatioThreshold.value_or(2.4f);
    const float logProbThreshold = options.logProbThreshold.value_or(-1.0f);
    const std::weak_ptr<engine::SpeechEngine> weakEngine = engine;
    m_pass = engine->transcribeFile(
        path, options,
        [shares = m_shares, partial = m_live.partialTexts(), weakEngine, generation, window,
         compressionThreshold, logProbThreshold](const engine::TranscriptionProgress& p) {
            // On the engine's threads, per token: the window takes the latest share once per turn,
            // and an import that was cancelled or replaced meanwhile drops it.
            shares->report(Share{generation, p.fractionDone});
            return LiveTranscription::progressOfPass(partial, weakEngine, p, false, window,
                                                     compressionThreshold, logProbThreshold);
        });
    // The file's length, read from its container meanwhile: segment times are kept within it.
    QFuture<std::optional<double>> length = QtConcurrent::run(&engine::audioFileSeconds, path);
    QCoro::Task<engine::Expected<TranscriptionResult>> pass = awaitEngine(m_pass);
    const engine::Expected<TranscriptionResult> result = co_await pass;
    if (!self)
        co_return;
    QCoro::Task<std::optional<std::optional<double>>> measured = awaitResult(length);
    const std::optional<std::optional<double>> seconds = co_await measured;
    if (!self)
        co_return;
    m_audioSeconds = seconds.value_or(std::nullopt);
    if (!current() || (!result && result.error().kind == engine::EngineErrorKind::cancelled)) {
        // Cancelled, or the window moved on: nothing is written anywhere.
        end(copyToRemove);
        co_return;
    }
    if (!result) {
        // The person knows the file they picked, not our private copy of it.
        QString cause = result.error().message;
        if (!m_pickedPath.isEmpty() && path == copyToRemove)
            cause.replace(path, m_pickedPath);
        fail(cause);
        end(copyToRemove);
        co_return;
    }
    reportProgress(1.0);
    // With speakers on, the file is diarised after its transcription: every line gets a speaker
    // and lines where the speaker changes are split.
    std::optional<Transcript> labelled;
    if (m_live.settings().enableSpeakers()) {
        m_speakerCancel = std::make_shared<std::atomic<bool>>(false);
        QCoro::Task<std::optional<std::optional<diarization::SpeakerSegments>>> labelling = awaitResult(
            labelSpeakers(path, result->segments, m_live.settings().speakerCount(), m_speakerCancel));
        const std::optional<std::optional<diarization::SpeakerSegments>> speakers = co_await labelling;
        if (!self)
            co_return;
        if (!current()) {
            end(copyToRemove);
            co_return;
        }
        if (speakers && *speakers) {
            labelled = transcriptOf((*speakers)->segments, (*speakers)->speakers);
            labelled->audioSeconds = m_audioSeconds.value_or(-1);
            *labelled = labelled->clampedToAudio();
            TranscriptTextOptions options;
            options.timestamps = m_live.settings().enableTimestamps();
            state.currentText.clear();
            state.confirmedSegments = (*speakers)->segments;
            state.chatMessages.append(ChatMessagePtr::create(transcriptText(*labelled, options), true));
            emit changed();
        } else {
            debugLog(QStringLiteral("Speaker labels failed; the transcript has none"));
        }
    }
    if (labelled)
        m_transcript = *labelled;
    else
        showFileResult(*result);
    m_live.saveTranscript(m_transcript);
    QFuture<void> keeping;
    if (const auto target = m_live.target(); target && m_live.host().keepImportedAudio)
        keeping = m_live.host().keepImportedAudio(target->noteId, path);
    if (m_live.host().setShowTranscriptionView)
        m_live.host().setShowTranscriptionView(false);
    if (m_live.host().setShowTranscriptionShowEditView)
        m_live.host().setShowTranscriptionShowEditView(true);
    state.isTranscribing = false;
    end(copyToRemove, keeping);
}

void FileTranscription::reportProgress(double fraction) {
    if (!m_progress)
        debugLog(QStringLiteral("First words of the file after %1 seconds")
                     .arg(double(m_clock.elapsed()) / 1000.0));
    // Pieces decoded in parallel report in any order; the bar only moves forward.
    m_progress = std::max(m_progress.value_or(0.0), std::clamp(fraction, 0.0, 1.0));
    emit progressChanged();
}

void FileTranscription::showFileResult(const std::optional<TranscriptionResult>& result) {
    TranscriptionState& state = m_live.state();
    state.currentText.clear();
    if (!result) {
        emit changed();
        return;
    }
    state.confirmedSegments = result->segments;
    // The engine's times as the model decoded them may run past the end of the file: what is
    // shown and stored keeps them within it.
    Transcript transcript;
    for (const TranscriptionSegment& segment : result->segments) {
        TranscriptLine line;
        line.start = segment.start;
        line.end = segment.end;
        line.text = QString::fromStdString(segment.text).trimmed();
        for (const WordTiming& word : segment.words.value_or(std::vector<WordTiming>()))
            line.words.append({word.start, word.end, QString::fromStdString(word.word)});
        if (!line.text.isEmpty())
            transcript.lines.append(line);
    }
    transcript.audioSeconds = m_audioSeconds.value_or(-1);
    m_transcript = transcript.clampedToAudio();
    TranscriptTextOptions options;
    options.timestamps = m_live.settings().enableTimestamps();
    const QString text = transcriptText(m_transcript, options);
    if (!text.trimmed().isEmpty())
        state.chatMessages.append(ChatMessagePtr::create(text, true));
    emit changed();
}

} // namespace quorvel
