#pragma once

#include "base/TaskHandle.h"
#include "transcription/ChatMessage.h"

#include "engine/EngineTypes.h"
#include "engine/SpeechEngine.h"
#include "engine/whisper/Results.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quorvel {

// What a pass returns and what the engine reports are the engine's own types.
using engine::AudioDevice;
using engine::ModelState;
using engine::TranscriptionResult;
using engine::TranscriptionSegment;
using engine::WordTiming;

// Text so far of one decoding window (one entry of currentChunks) and its fallback count.
struct ChunkProgress {
    QStringList chunkText;
    int fallbacks = 0;
};

// The transient recording and transcription state of the main window. Plain data: the parts that
// record, load models and transcribe read and write it; resetToIdle brings it back to rest.
struct TranscriptionState {
    // Back to idle: nothing recording or transcribing, no partial text, segments, words or messages.
    // Devices, models, the loading progress and the settings-sheet flags are left as they are.
    void resetToIdle();

    // Shared so a pass still running keeps the engine it started on when a load replaces it.
    std::shared_ptr<engine::SpeechEngine> speechEngine;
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
    // Bytes of the model download under way (total 0 while unknown).
    qint64 downloadCompletedBytes = 0;
    qint64 downloadTotalBytes = 0;
    float specializationProgressRatio = 0.7f;
    bool isFilePickerPresented = false;
    int currentFallbacks = 0;
    int lastBufferSize = 0;
    float lastConfirmedSegmentEndSeconds = 0;
    int requiredSegmentsForConfirmation = 4;
    double bufferSeconds = 0;
    // Audio the recording under way has captured so far: its elapsed time without the pauses.
    double recordedSeconds = 0;
    std::vector<TranscriptionSegment> confirmedSegments;
    std::vector<TranscriptionSegment> unconfirmedSegments;
    std::vector<std::optional<TranscriptionResult>> eagerResults;
    std::optional<TranscriptionResult> prevResult;
    float lastAgreedSeconds = 0;
    std::vector<WordTiming> prevWords;
    std::vector<WordTiming> lastAgreedWords;
    std::vector<WordTiming> confirmedWords;
    QString confirmedText;
    std::vector<WordTiming> hypothesisWords;
    QString hypothesisText;
    bool showComputeUnits = false;
    bool showAdvancedOptions = false;
    std::optional<TaskHandle> transcribeTask;
    QList<ChatMessagePtr> chatMessages;
    ChatMessagePtr currentTranscriptionMessage;
    ChatMessagePtr currentAIMessage;
    QString aiResponseText;
    QString lastCurrentTranscription;
};

} // namespace quorvel
