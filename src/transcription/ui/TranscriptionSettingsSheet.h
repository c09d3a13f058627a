#pragma once

#include "transcription/ui/ElidedComboBox.h"

#include "transcription/ui/TranscriptionControlsView.h"

#include <QDialog>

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
    QSpinBox* tokenConfirmationsField() const { return m_tokenConfirmations; }
    QPushButton* doneButton() const { return m_done; }

private:
    TranscriptionParts m_parts;
    QLabel* m_microphoneLabel;
    ElidedComboBox* m_microphone;
    QCheckBox* m_translation;
    QLabel* m_targetLabel;
    QComboBox* m_target;
    QCheckBox* m_translateSpeech;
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
