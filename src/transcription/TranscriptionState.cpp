/*
 * Puts the live recording and transcription fields back to their resting values after cancelling
 * any running task.
 */
#include "transcription/TranscriptionState.h"

namespace quorvel {

void TranscriptionState::resetToIdle() {
    // Cancels before the fields below are cleared. transcribeTask itself is not reset and keeps
    // holding the cancelled handle.
    if (transcribeTask)
        transcribeTask->cancel();
    isRecording = false;
    isTranscribing = false;
    isMicrophoneMuted = false;
    currentText.clear();
    currentChunks.clear();
    currentFallbacks = 0;
    lastBufferSize = 0;
    lastConfirmedSegmentEndSeconds = 0;
    // Reset to 2, not the 4 the field is declared with, so a state brought back to idle confirms
    // after two segments where a fresh one needs four.
    requiredSegmentsForConfirmation = 2;
    bufferSeconds = 0;
    recordedSeconds = 0;
    confirmedSegments.clear();
    unconfirmedSegments.clear();
    eagerResults.clear();
    prevResult.reset();
    lastAgreedSeconds = 0;
    prevWords.clear();
    lastAgreedWords.clear();
    confirmedWords.clear();
    confirmedText.clear();
    hypothesisWords.clear();
    hypothesisText.clear();
    aiResponseText.clear();
    chatMessages.clear();
    currentTranscriptionMessage.reset();
    currentAIMessage.reset();
    lastCurrentTranscription.clear();
}

} // namespace quorvel
