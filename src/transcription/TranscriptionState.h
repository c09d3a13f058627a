#pragma once

#include "base/TaskHandle.h"
#include "transcription/ChatMessage.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvel {

// What a transcription pass returns, as far as the main window keeps it.
struct WordTiming {
    QString word;
    QList<int> tokens;
    float start = 0;
    float end = 0;
    float probability = 0;
};

struct TranscriptionSegment {
    int id = 0;
    int seek = 0;
    float start = 0;
    float end = 0;
    QString text;
    QList<int> tokens;
    QList<float> tokenLogProbs;
    float temperature = 0;
    float avgLogprob = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    std::optional<QList<WordTiming>> words;
};

struct TranscriptionResult {
    QString text;
    QList<TranscriptionSegment> segments;
    QString language;
};

struct ChunkProgress {
    QStringList chunkText;
    int fallbacks = 0;
};

struct AudioDevice {
    QString id;
    QString name;
};

// Model states in the order of their codes.
enum class ModelState {
    unloading,
    unloaded,
    loading,
    loaded,
    prewarming,
    prewarmed,
    downloading,
    downloaded
};

// The transient recording and transcription state of the main window. Plain data: the parts that
// record, load models and transcribe read and write it; resetToIdle brings it back to rest.
struct TranscriptionState {
    std::optional<QList<AudioDevice>> audioDevices;
    bool isRecording = false;
    bool isTranscribing = false;
    bool isMicrophoneMuted = false;
    QString currentText;
    QMap<int, ChunkProgress> currentChunks;
    double appStartTime = 0;
    ModelState modelState = ModelState::unloaded;
    QStringList localModels;
    QString localModelPath;
    QStringList availableModels;
    QStringList targetLanguages;
    QStringList disabledModels;
    float loadingProgressValue = 0;
    float specializationProgressRatio = 0.7f;
    bool isFilePickerPresented = false;
    int currentFallbacks = 0;
    int lastBufferSize = 0;
    float lastConfirmedSegmentEndSeconds = 0;
    int requiredSegmentsForConfirmation = 4;
    double bufferSeconds = 0;
    QList<TranscriptionSegment> confirmedSegments;
    QList<TranscriptionSegment> unconfirmedSegments;
    QList<std::optional<TranscriptionResult>> eagerResults;
    std::optional<TranscriptionResult> prevResult;
    float lastAgreedSeconds = 0;
    QList<WordTiming> prevWords;
    QList<WordTiming> lastAgreedWords;
    QList<WordTiming> confirmedWords;
    QString confirmedText;
    QList<WordTiming> hypothesisWords;
    QString hypothesisText;
    bool showComputeUnits = false;
    bool showAdvancedOptions = false;
    std::optional<TaskHandle> transcriptionTask;
    std::optional<TaskHandle> transcribeTask;
    QList<ChatMessagePtr> chatMessages;
    ChatMessagePtr currentTranscriptionMessage;
    ChatMessagePtr currentAIMessage;
    QString aiResponseText;
    QString lastCurrentTranscription;
};

} // namespace quorvel
