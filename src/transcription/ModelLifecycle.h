#pragma once

#include "transcription/LiveTranscription.h"
#include "transcription/TranscriptionSettings.h"
#include "transcription/TranscriptionState.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>

namespace quorvel {

class ModelConfigurationManager;

// Finds the models on disk, creates the engine, downloads a missing model into the model store,
// warms it up and loads it, with progress for the start panel. Main thread only.
class ModelLifecycle : public QObject {
    Q_OBJECT
public:
    using EngineFactory =
        std::function<engine::Expected<std::unique_ptr<engine::SpeechEngine>>(const engine::EngineConfig&)>;
    using DeviceLister = std::function<QList<AudioDevice>()>;

    struct Options {
        // The user's Documents folder; the model store lies inside it.
        QString documentsFolder;
        EngineFactory createEngine;
        DeviceLister listAudioDevices;
        // The outputs, whose names the monitor sources among the inputs take.
        DeviceLister listAudioOutputs;
        // Fresh downloads after failed warm-ups before the failure is shown.
        int maxRedownloads = 2;
        // Step of the progress animation during warm-up.
        std::chrono::milliseconds progressTick{100};
    };

    ModelLifecycle(TranscriptionState& state, TranscriptionSettings& settings,
                   const ModelConfigurationManager& catalogue, TranscriptionHost host,
                   std::function<SessionPtr()> selectedNote, Options options, QObject* parent = nullptr);
    ~ModelLifecycle() override;

    // "huggingface/models/quorvel/<repository folder>" inside the Documents folder.
    QString modelStore() const;

    void refreshAudioDevices();
    void fetchModels();
    void handleLanguageChange(const QString& language);
    // The Start button. Ignored while a model is being loaded.
    void startTranscription();
    QCoro::Task<> loadModel(QString model, bool redownload);
    // Stops a download or load under way; the state returns to unloaded.
    void cancelLoad();
    bool isLoading() const { return m_loading; }
    // Animates loadingProgressValue towards target, reaching it after about maxSeconds.
    QCoro::Task<> updateProgressBar(float target, float maxSeconds, quint64 generation);

signals:
    void changed();

private:
    QCoro::Task<> runLoad(QString model, bool redownload, int redownloads, quint64 generation);
    void setModelState(ModelState state);
    void setProgress(float value);
    // Logs the English message, shows it in the interface language; key holds %1 for detail.
    void fail(const QString& key, const QString& detail);

    TranscriptionState& m_state;
    TranscriptionSettings& m_settings;
    const ModelConfigurationManager& m_catalogue;
    TranscriptionHost m_host;
    std::function<SessionPtr()> m_selectedNote;
    Options m_options;
    bool m_loading = false;
    quint64 m_generation = 0;
    quint64 m_progressGeneration = 0;
    QFuture<engine::Expected<QString>> m_download;
};

} // namespace quorvel
