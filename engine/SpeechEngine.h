// The speech engine as the application sees it: every operation it uses, in one interface.
//
// Long operations (download, warm-up, load, transcription, audio files, opening a capture device)
// return a QFuture that resolves on the engine's own threads; the caller never waits on the main
// thread. Cancelling such a future stops the work at its next check (next network chunk, next
// decoded token, next audio packet). Failures come back as EngineError values.
#pragma once

#include "engine/EngineTypes.h"
#include "engine/ModelSupportConfig.h"
#include "engine/audio/AudioProcessor.h"
#include "engine/hub/ModelDownloader.h"

#include "engine/whisper/DecodingOptions.h"
#include "engine/whisper/Results.h"

#include <QFuture>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::engine {

using DecodingOptions = whisper::DecodingOptions;
using TranscriptionResult = whisper::TranscriptionResult;
using TranscriptionSegment = whisper::TranscriptionSegment;
using TranscriptionProgress = whisper::TranscriptionProgress;
using WordTiming = whisper::WordTiming;
// Per decoded token; returning false ends the current window early.
using DecodingProgressCallback = whisper::ProgressCallback;
using SegmentDiscoveryCallback = whisper::SegmentCallback;

struct LanguageTable {
    QMap<QString, QString> codes; // lower-case language name → code
    QString defaultCode;
};

// Everything here touches a model, a device or the engine's threads; the pure algorithms the
// application uses on results are the free functions below, so a test double stays small.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;

    // The machine's hardware model identifier.
    virtual QString deviceName() const = 0;

    // Model lifecycle.
    virtual QFuture<Expected<QString>> downloadModel(const QString& model, const QString& downloadBase,
                                                     const QString& repository,
                                                     DownloadProgressCallback progress) = 0;
    virtual void setModelFolder(const QString& folder) = 0;
    virtual QFuture<Expected<void>> prewarmModels() = 0;
    virtual QFuture<Expected<void>> loadModels() = 0;
    virtual ModelState modelState() const = 0;
    // Called once per state change, in the order of the changes, on the thread that made it (often
    // a worker): hand the value on, do not call back into the engine from it.
    virtual void setModelStateCallback(ModelStateCallback callback) = 0;

    // Audio capture.
    virtual QList<AudioDevice> audioDevices() const = 0;
    virtual bool requestRecordPermission() const = 0;
    // Replaces the capture component by a fresh one with an empty buffer.
    virtual void resetAudioProcessor() = 0;
    virtual QFuture<Expected<void>> startLiveCapture(std::optional<QString> deviceId,
                                                     BufferCallback callback) = 0;
    virtual void pauseCapture() = 0;
    virtual QFuture<Expected<void>> resumeCapture(std::optional<QString> deviceId,
                                                  BufferCallback callback) = 0;
    virtual void stopCapture() = 0;
    // The oldest samples of the capture buffer, at most maxCount of them.
    virtual std::vector<float> capturedSamples(std::size_t maxCount = kAllSamples) const = 0;
    virtual std::size_t capturedSampleCount() const = 0;
    virtual std::vector<float> relativeEnergy() const = 0;
    // Drops the oldest `count` samples of the capture buffer (see AudioProcessor::dropSamples).
    virtual void dropSamples(std::size_t count) = 0;

    // Transcription.
    virtual QFuture<Expected<std::vector<TranscriptionResult>>>
    transcribeSamples(std::vector<float> samples, DecodingOptions options,
                      DecodingProgressCallback progress) = 0;
    // An audio file from start to end: decoded, cut into windows (or pieces, with chunking "vad"),
    // transcribed, and the pieces merged in order with their times in the whole file. Errors: those of
    // loadAudioFile and transcribeSamples; options the model cannot honour (a language other than
    // English on an English-only model, for one) are invalidArgument.
    virtual QFuture<Expected<TranscriptionResult>>
    transcribeFile(const QString& path, DecodingOptions options, DecodingProgressCallback progress) = 0;
    virtual void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) = 0;
    virtual bool textDecoderSupportsWordTimestamps() const = 0;
    // Text of token ids in the loaded model's vocabulary (special tokens skipped); empty without a model.
    virtual std::string tokensText(std::span<const int> tokens) const = 0;

    // Audio files: 16 kHz mono float samples.
    virtual QFuture<Expected<std::vector<float>>> loadAudioFile(const QString& path) = 0;

    // Written through the log sink when the engine's log level admits debug lines.
    virtual void debugLog(const QString& text) const = 0;
};

// The engine's language table: lower-case language name → code, and the default code.
LanguageTable languageTable();
// (default, supported, disabled) models of the engine's own configuration for a machine.
ModelSupport recommendedModels(const QString& deviceName);
// One result from several, words after the confirmed ones (see whisper::mergeTranscriptionResults).
TranscriptionResult mergeResults(const std::vector<std::optional<TranscriptionResult>>& results,
                                 const std::vector<WordTiming>& confirmedWords);
// Text bytes over their compressed size; above about 2.4 the decoder is repeating itself.
float compressionRatio(std::string_view text);
std::vector<WordTiming> longestCommonPrefix(const std::vector<WordTiming>& previous,
                                            const std::vector<WordTiming>& next);
std::vector<WordTiming> longestDifferentSuffix(const std::vector<WordTiming>& previous,
                                               const std::vector<WordTiming>& next);
// One line per segment; with timestamps each starts with "[start --> end] ".
QStringList formatSegments(const std::vector<TranscriptionSegment>& segments, bool withTimestamps);

// Creates the engine with nothing loaded, warmed up or downloaded.
Expected<std::unique_ptr<SpeechEngine>> createSpeechEngine(const EngineConfig& config);

} // namespace quorvel::engine
