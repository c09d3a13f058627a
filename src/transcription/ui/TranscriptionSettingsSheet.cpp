/*
 * Builds a window-modal settings dialog in which each control writes its TranscriptionSettings
 * value as soon as the user changes it, with no apply step. refresh copies the stored settings and
 * localized texts back into the controls with their signals blocked, so filling them never counts
 * as a user change. present first starts an asynchronous count of the recordings' size, refreshes,
 * sets showAdvancedOptions and emits the live part's change, then opens the dialog. Closing it by
 * any path clears the flag and emits again, and the size label stays hidden until a count has
 * finished.
 */
#include "transcription/ui/TranscriptionSettingsSheet.h"

#include "transcription/AudioInputNames.h"
#include "transcription/ui/LanguageComboBox.h"

#include "base/DataSize.h"
#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "base/ui/SymbolIcon.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace quorvel {

namespace {

// Looks up the localized form of a UTF-8 key.
QString text(const char* key) {
    return localizedText(QString::fromUtf8(key));
}

// Fills a picker without reporting it as a choice of the user.
void fill(QComboBox* box, const QStringList& items, const QString& current) {
    const QSignalBlocker blocker(box);
    box->clear();
    box->addItems(items);
    // If current isn't among the items, findText gives -1 and nothing is selected.
    box->setCurrentIndex(box->findText(current));
}

} // namespace

TranscriptionSettingsSheet::TranscriptionSettingsSheet(TranscriptionParts parts, QWidget* parent)
    : QDialog(parent)
    , m_parts(std::move(parts))
    , m_microphoneLabel(new QLabel(this))
    , m_microphone(new ElidedComboBox(this))
    , m_translation(new QCheckBox(this))
    , m_targetLabel(new QLabel(this))
    , m_target(new QComboBox(this))
    , m_translateSpeech(new QCheckBox(this))
    , m_speakers(new QCheckBox(this))
    , m_speakerCountLabel(new QLabel(this))
    , m_speakerCount(new QComboBox(this))
    , m_keepRecordings(new QCheckBox(this))
    , m_recordingsSize(new QLabel(this))
    , m_advanced(new QGroupBox(this))
    , m_timestamps(new QCheckBox(m_advanced))
    , m_useVAD(new QCheckBox(m_advanced))
    , m_silenceThresholdLabel(new QLabel(m_advanced))
    , m_silenceThreshold(new QDoubleSpinBox(m_advanced))
    , m_realtimeDelayLabel(new QLabel(m_advanced))
    , m_realtimeDelay(new QDoubleSpinBox(m_advanced))
    , m_eager(new QCheckBox(m_advanced))
    , m_tokenConfirmationsLabel(new QLabel(m_advanced))
    , m_tokenConfirmations(new QSpinBox(m_advanced))
    , m_beamSizeLabel(new QLabel(m_advanced))
    , m_beamSize(new QSpinBox(m_advanced))
    , m_done(new QPushButton(this)) {
    setObjectName(QStringLiteral("transcriptionSettingsSheet"));
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(380);
    m_microphone->setObjectName(QStringLiteral("settingsMicrophonePicker"));
    // The picker's width follows a minimum of 18 characters instead of the longest device name.
    m_microphone->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_microphone->setMinimumContentsLength(18);
    m_target->setObjectName(QStringLiteral("settingsTranslationLanguagePicker"));
    m_translateSpeech->setObjectName(QStringLiteral("settingsTranslateSpeechSwitch"));
    m_beamSize->setObjectName(QStringLiteral("settingsBeamSizeField"));
    m_done->setObjectName(QStringLiteral("settingsDoneButton"));
    m_speakers->setObjectName(QStringLiteral("settingsSpeakersSwitch"));
    m_speakerCount->setObjectName(QStringLiteral("settingsSpeakerCountPicker"));

    using Settings = TranscriptionSettings;
    // Ranges come from TranscriptionSettings, so the fields cannot hold values outside the
    // settings' own limits.
    m_silenceThreshold->setRange(Settings::kSilenceThresholdRange.minimum,
                                 Settings::kSilenceThresholdRange.maximum);
    m_silenceThreshold->setDecimals(2);
    m_silenceThreshold->setSingleStep(0.05);
    m_realtimeDelay->setRange(Settings::kRealtimeDelayRange.minimum, Settings::kRealtimeDelayRange.maximum);
    m_realtimeDelay->setDecimals(1);
    m_realtimeDelay->setSingleStep(0.1);
    m_realtimeDelay->setSuffix(QStringLiteral(" s"));
    m_tokenConfirmations->setRange(int(Settings::kTokenConfirmationsRange.minimum),
                                   int(Settings::kTokenConfirmationsRange.maximum));
    m_beamSize->setRange(int(Settings::kBeamSizeRange.minimum), int(Settings::kBeamSizeRange.maximum));
    for (QAbstractSpinBox* field :
         {static_cast<QAbstractSpinBox*>(m_silenceThreshold), static_cast<QAbstractSpinBox*>(m_realtimeDelay),
          static_cast<QAbstractSpinBox*>(m_tokenConfirmations), static_cast<QAbstractSpinBox*>(m_beamSize)}) {
        // Typing writes once the value is complete, not at every keystroke.
        field->setKeyboardTracking(false);
        // With CorrectToNearestValue, a typed value that is out of range is clamped to the nearest
        // end instead of reverting to the previous value.
        field->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    }

    auto* form = new QFormLayout;
    form->addRow(m_microphoneLabel, m_microphone);
    form->addRow(m_translation);
    form->addRow(m_targetLabel, m_target);
    form->addRow(m_translateSpeech);
    form->addRow(m_speakers);
    form->addRow(m_speakerCountLabel, m_speakerCount);
    form->addRow(m_keepRecordings);
    form->addRow(m_recordingsSize);
    m_keepRecordings->setObjectName(QStringLiteral("settingsKeepRecordingsSwitch"));
    m_recordingsSize->setObjectName(QStringLiteral("settingsRecordingsSizeLabel"));
    m_recordingsSize->setFont(captionFont(1));
    {
        QPalette faint = m_recordingsSize->palette();
        faint.setColor(QPalette::WindowText, secondaryTextColor(faint));
        m_recordingsSize->setPalette(faint);
    }

    // The tuning fields sit in their own group below the main form.
    auto* advanced = new QFormLayout(m_advanced);
    advanced->addRow(m_timestamps);
    advanced->addRow(m_useVAD);
    advanced->addRow(m_silenceThresholdLabel, m_silenceThreshold);
    advanced->addRow(m_realtimeDelayLabel, m_realtimeDelay);
    advanced->addRow(m_eager);
    advanced->addRow(m_tokenConfirmationsLabel, m_tokenConfirmations);
    advanced->addRow(m_beamSizeLabel, m_beamSize);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_done);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_advanced);
    layout->addLayout(buttons);

    // The lambdas capture this reference into m_parts. Each connection has this sheet as its
    // context, so none outlives the member it writes.
    TranscriptionSettings& settings = m_parts.settings;
    // Pickers use activated, which fires only on a user choice. Check boxes use toggled, which
    // also fires on setChecked, so refresh blocks their signals.
    connect(m_microphone, &QComboBox::activated, this,
            [this, &settings](int) { settings.setSelectedAudioInput(m_microphone->currentText()); });
    connect(m_translation, &QCheckBox::toggled, this, [this](bool on) { m_parts.setTranslation(on); });
    connect(m_target, &QComboBox::activated, this,
            [this, &settings](int) { settings.setTargetLanguage(chosenLanguage(m_target)); });
    connect(m_translateSpeech, &QCheckBox::toggled, this,
            [&settings](bool on) { settings.setTranslateToEnglish(on); });
    connect(m_beamSize, &QSpinBox::valueChanged, this,
            [&settings](int value) { settings.setBeamSize(value); });
    // The count picker is usable only while speakers are on. refresh applies the same rule itself,
    // because its blocked signals skip this handler.
    connect(m_speakers, &QCheckBox::toggled, this, [this, &settings](bool on) {
        settings.setEnableSpeakers(on);
        m_speakerCount->setEnabled(on);
    });
    // Entry 0 is "Automatic", entry i the count i + 1.
    connect(m_speakerCount, &QComboBox::activated, this,
            [&settings](int index) { settings.setSpeakerCount(index > 0 ? index + 1 : 0); });
    connect(m_keepRecordings, &QCheckBox::toggled, this,
            [&settings](bool on) { settings.setKeepRecordings(on); });
    connect(m_timestamps, &QCheckBox::toggled, this,
            [&settings](bool on) { settings.setEnableTimestamps(on); });
    connect(m_useVAD, &QCheckBox::toggled, this, [&settings](bool on) { settings.setUseVAD(on); });
    connect(m_eager, &QCheckBox::toggled, this,
            [&settings](bool on) { settings.setEnableEagerDecoding(on); });
    connect(m_silenceThreshold, &QDoubleSpinBox::valueChanged, this,
            [&settings](double value) { settings.setSilenceThreshold(value); });
    connect(m_realtimeDelay, &QDoubleSpinBox::valueChanged, this,
            [&settings](double value) { settings.setRealtimeDelayInterval(value); });
    connect(m_tokenConfirmations, &QSpinBox::valueChanged, this,
            [&settings](int value) { settings.setTokenConfirmationsNeeded(value); });
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    // Runs on Done, Escape or a window close alike and undoes what present set, so
    // showAdvancedOptions is true only while the sheet is open.
    connect(this, &QDialog::finished, this, [this] {
        m_parts.state.showAdvancedOptions = false;
        emit m_parts.live.changed();
    });
    // Fills the controls with the stored values; the size label stays hidden because no count
    // exists yet.
    refresh();
}

// countRecordings goes first so its asynchronous result can arrive after refresh; until then the
// label shows the previous count, if there is one. open() returns at once and leaves the dialog
// window-modal.
void TranscriptionSettingsSheet::present() {
    countRecordings();
    refresh();
    m_parts.state.showAdvancedOptions = true;
    emit m_parts.live.changed();
    open();
}

void TranscriptionSettingsSheet::refresh() {
    const TranscriptionSettings& settings = m_parts.settings;
    setWindowTitle(text("Settings"));
    m_microphoneLabel->setText(text("Select Microphone"));
    QStringList devices;
    // When the device list has no value, the list is empty and the picker ends up empty too.
    const QList<AudioDevice> inputs = m_parts.state.audioDevices.value_or(QList<AudioDevice>());
    for (const AudioDevice& device : inputs)
        devices.append(device.name);
    // The one recording will use, as in the start controls.
    const std::optional<AudioDevice> used = recordingInput(inputs, settings.selectedAudioInput());
    // The picker selects by name, so of two devices with the same name the first is chosen.
    fill(m_microphone, devices, used ? used->name : QString());
    m_translation->setText(text("Translation"));
    m_targetLabel->setText(text("Translation Language"));
    fillLanguageBox(m_target, m_parts.state.targetLanguages, settings.targetLanguage());
    m_translateSpeech->setText(text("Translate speech into English"));
    m_speakers->setText(text("Speakers"));
    m_speakerCountLabel->setText(text("Number of Speakers"));
    {
        // Rebuilt on each refresh so the labels follow the current locale: "Automatic", then 2 to
        // 8 in locale digits.
        QStringList counts{text("Automatic")};
        for (int n = 2; n <= 8; ++n)
            counts.append(QLocale().toString(n));
        const QSignalBlocker blocker(m_speakerCount);
        m_speakerCount->clear();
        m_speakerCount->addItems(counts);
        const int count = settings.speakerCount();
        // Maps a stored count back to an entry. A count of 3 gives index 2, the entry "3", while
        // 0, 1 or anything below 2 selects "Automatic".
        m_speakerCount->setCurrentIndex(count >= 2 ? count - 1 : 0);
    }

    m_keepRecordings->setText(text("Keep recordings"));
    // Shown only once a count has finished; dataSizeText formats the bytes for the dialog's
    // locale.
    m_recordingsSize->setVisible(m_recordingsBytes.has_value());
    if (m_recordingsBytes)
        m_recordingsSize->setText(text("Recordings use %1").arg(dataSizeText(*m_recordingsBytes, locale())));
    m_advanced->setTitle(text("Advanced"));
    m_timestamps->setText(text("Show Timestamps"));
    m_useVAD->setText(text("Voice Activity Detection"));
    m_silenceThresholdLabel->setText(text("Silence Threshold"));
    m_realtimeDelayLabel->setText(text("Realtime Delay Interval"));
    m_eager->setText(text("Eager Decoding"));
    m_tokenConfirmationsLabel->setText(text("Token Confirmations"));
    m_beamSizeLabel->setText(text("Beam size"));
    // The fields show what the loop will use: a stored value out of range shows as its nearest end.
    const QList<QWidget*> fields{
        m_keepRecordings,   m_translation,   m_translateSpeech,    m_timestamps, m_useVAD,  m_eager,
        m_silenceThreshold, m_realtimeDelay, m_tokenConfirmations, m_beamSize,   m_speakers};
    // Blocking keeps the writes below from running the toggled and valueChanged handlers. Those
    // would write each value back to the settings, a clamped one in place of an out-of-range
    // stored value.
    for (QWidget* field : fields)
        field->blockSignals(true);
    m_translation->setChecked(settings.enableTranslation());
    m_keepRecordings->setChecked(settings.keepRecordings());
    m_timestamps->setChecked(settings.enableTimestamps());
    m_useVAD->setChecked(settings.useVAD());
    m_speakers->setChecked(settings.enableSpeakers());
    // Set directly because the blocked m_speakers won't run its toggled handler.
    m_speakerCount->setEnabled(settings.enableSpeakers());
    m_eager->setChecked(settings.enableEagerDecoding());
    m_silenceThreshold->setValue(settings.silenceThreshold());
    m_realtimeDelay->setValue(settings.realtimeDelayInterval());
    m_tokenConfirmations->setValue(settings.tokenConfirmationsNeeded());
    m_translateSpeech->setChecked(settings.translateToEnglish());
    m_beamSize->setValue(settings.beamSize());
    for (QWidget* field : fields)
        field->blockSignals(false);

    m_done->setText(text("Done"));
    // Done keeps what was chosen: a check mark, not the cancel cross.
    m_done->setIcon(symbolIcon(QStringLiteral("checkmark"), palette().color(QPalette::ButtonText)));
    // As the default button, Done is pressed by Enter in the dialog, which accepts it.
    m_done->setDefault(true);
}

// Does nothing when the parts give no counter. The result arrives later: the QPointer check skips
// it if the sheet is gone, and otherwise it stores the bytes and refreshes, which makes the size
// label visible.
void TranscriptionSettingsSheet::countRecordings() {
    if (!m_parts.recordingsBytes)
        return;
    QPointer<TranscriptionSettingsSheet> self(this);
    m_parts.recordingsBytes().then(this, [self](qint64 bytes) {
        if (!self)
            return;
        self->m_recordingsBytes = bytes;
        self->refresh();
    });
}

} // namespace quorvel
