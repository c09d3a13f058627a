// Value types shared by the speech engine's interface and its parts: error values, the model
// states, devices, compute options and the engine's creation settings.
#pragma once

#include "engine/Result.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace quorvel::engine {

// All audio the engine hands out or takes in is mono float at this rate.
constexpr int kEngineSampleRate = 16000;

// Audio files below this rate are refused: no recording uses one, and converting such a rate up
// multiplies a small file into gigabytes.
constexpr int kMinAudioFileSampleRate = 1000;
// Longest audio file decoded by default (24 h); a day of 16 kHz float samples is 5.5 GB.
constexpr double kDefaultMaxAudioFileSeconds = 24.0 * 3600.0;

enum class EngineErrorKind {
    invalidArgument,
    microphoneUnavailable,
    recordPermissionDenied,
    captureFailed,
    invalidModelIdentifier,
    unknownModel,
    invalidEndpoint,
    modelNotFoundOnHub,
    httpError,
    networkError,
    diskFull,
    fileSystemError,
    truncatedDownload,
    digestMismatch,
    modelFolderMissing,
    modelCorrupt,
    modelNotLoaded,
    audioFileNotFound,
    noAudioStream,
    corruptAudio,
    transcriptionFailed,
    cancelled,
    audioTooLong,
};

// A failure as a value: the kind for code that reacts to it, the message for people.
struct EngineError {
    EngineErrorKind kind = EngineErrorKind::invalidArgument;
    QString message;

    // Stable integer code of the kind (for error values that carry one).
    int code() const { return static_cast<int>(kind); }

    // What a result holds before one is assigned.
    static EngineError noResult() { return {EngineErrorKind::invalidArgument, QStringLiteral("No result")}; }
};

// Either a value or an EngineError.
template <typename T> using Expected = Result<T, EngineError>;

inline EngineError makeError(EngineErrorKind kind, QString message) {
    return EngineError{kind, std::move(message)};
}

// Model states in the order of their codes.
enum class ModelState {
    unloading = 0,
    unloaded = 1,
    loading = 2,
    loaded = 3,
    prewarming = 4,
    prewarmed = 5,
    downloading = 6,
    downloaded = 7,
};

QString modelStateName(ModelState state);

// Told every model state change, in order.
using ModelStateCallback = std::function<void(ModelState state)>;

struct AudioDevice {
    QString id;
    QString name;
    bool operator==(const AudioDevice&) const = default;
};

// Compute-unit raw values as the settings store them. This machine has no accelerators: the values
// are kept and logged, and everything runs on the CPU.
enum class ComputeUnits { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

QString computeUnitsName(int rawValue);

struct ComputeOptions {
    int melCompute = static_cast<int>(ComputeUnits::cpuAndGPU);
    int audioEncoderCompute = static_cast<int>(ComputeUnits::cpuAndNeuralEngine);
    int textDecoderCompute = static_cast<int>(ComputeUnits::cpuAndNeuralEngine);
    int prefillCompute = static_cast<int>(ComputeUnits::cpuOnly);
};

enum class LogLevel { none = 0, error = 1, info = 2, debug = 3 };

// A file played as the only microphone, for machines without one and for tests.
struct FakeMicrophone {
    QString file;       // empty: real devices
    double speed = 1.0; // times real time
};

// Settings for creating an engine. Nothing is loaded, warmed up or downloaded on creation. The
// engine reads no configuration of its own: programs fill this from theirs.
struct EngineConfig {
    QString modelFolder;
    // A model file used instead of the one in the model folder (command-line tools); empty: the folder's.
    QString modelFile;
    ComputeOptions computeOptions;
    LogLevel logLevel = LogLevel::info;
    // Threads for inference; 0 = every core.
    int threads = 0;
    // Audio files longer than this are refused instead of decoded.
    double maxAudioFileSeconds = kDefaultMaxAudioFileSeconds;
    // Model hub for downloads; empty: the public hub.
    QString hubEndpoint;
    FakeMicrophone fakeMicrophone;
    // Highest instruction set for the kernels: "generic", "avx2" or "avx512"; empty: the best the
    // processor has. Process-wide, applied when the engine is created.
    QString cpuLevel;
};

// One row of a model-support configuration: which models suit devices whose hardware identifier
// starts with one of the prefixes.
struct DeviceSupportRow {
    std::optional<QString> chipFamily;
    QStringList identifierPrefixes;
    QString defaultModel;
    QStringList supportedModels;
};

struct ModelSupport {
    QString defaultModel;
    QStringList supported;
    QStringList disabled;
    bool operator==(const ModelSupport&) const = default;
};

} // namespace quorvel::engine
