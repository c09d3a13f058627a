#pragma once

#include "transcription/ui/ElidedComboBox.h"

#include "transcription/ui/TranscriptionControlsView.h"

#include <QDialog>

#include <optional>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace quorvel {

// The transcription settings sheet: microphone, translation and its language, and the tuning of
// the live loop. Every control writes its setting at once; "Done" closes the sheet.
class TranscriptionSettingsSheet : public QDialog {
    Q_OBJECT
public:
    TranscriptionSettingsSheet(TranscriptionParts parts, QWidget* parent = nullptr);

    // Shows the sheet with the stored values (showAdvancedOptions follows it).
    void present();
    void refresh();

    QComboBox* microphonePicker() const { return m_microphone; }
    QCheckBox* translationSwitch() const { return m_translation; }
    QComboBox* translationLanguagePicker() const { return m_target; }
    QCheckBox* translateSpeechSwitch() const { return m_translateSpeech; }
    QSpinBox* beamSizeField() const { return m_beamSize; }
    QCheckBox* timestampsSwitch() const { return m_timestamps; }
    QCheckBox* voiceDetectionSwitch() const { return m_useVAD; }
    QDoubleSpinBox* silenceThresholdField() const { return m_silenceThreshold; }
    QDoubleSpinBox* realtimeDelayField() const { return m_realtimeDelay; }
    QCheckBox* eagerDecodingSwitch() const { return m_eager; }
    QCheckBox* keepRecordingsSwitch() const { return m_keepRecordings; }
    QLabel* recordingsSizeLabel() const { return m_recordingsSize; }
    QSpinBox* tokenConfirmationsField() const { return m_tokenConfirmations; }
    QCheckBox* speakersSwitch() const { return m_speakers; }
    QComboBox* speakerCountPicker() const { return m_speakerCount; }
    QPushButton* doneButton() const { return m_done; }

private:
    TranscriptionParts m_parts;
    QLabel* m_microphoneLabel;
    ElidedComboBox* m_microphone;
    QCheckBox* m_translation;
    QLabel* m_targetLabel;
    QComboBox* m_target;
    QCheckBox* m_translateSpeech;
    QCheckBox* m_speakers;
    QLabel* m_speakerCountLabel;
    QComboBox* m_speakerCount;
    QCheckBox* m_keepRecordings;
    QLabel* m_recordingsSize;
    // Bytes of the last count of the recordings, once one finished.
    std::optional<qint64> m_recordingsBytes;
    void countRecordings();
    QGroupBox* m_advanced;
    QCheckBox* m_timestamps;
    QCheckBox* m_useVAD;
    QLabel* m_silenceThresholdLabel;
    QDoubleSpinBox* m_silenceThreshold;
    QLabel* m_realtimeDelayLabel;
    QDoubleSpinBox* m_realtimeDelay;
    QCheckBox* m_eager;
    QLabel* m_tokenConfirmationsLabel;
    QSpinBox* m_tokenConfirmations;
    QLabel* m_beamSizeLabel;
    QSpinBox* m_beamSize;
    QPushButton* m_done;
};

} // namespace quorvel
