#include "transcription/ui/TranscriptionControlsView.h"

#include "base/TextHelpers.h"
#include "base/ui/CircularProgressView.h"
#include "base/ui/SymbolIcon.h"
#include "notes/NoteWorkspace.h"
#include "transcription/AudioInputNames.h"
#include "transcription/ui/ChatBubbleView.h"
#include "transcription/ui/LanguageComboBox.h"
#include "transcription/ui/TranslationStatusView.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <algorithm>

namespace quorvel {

namespace {

QString text(const char* key) {
    return localizedText(QString::fromUtf8(key));
}

// The end of a long partial text: the words being decoded now, without pushing the transcript
// out of the panel.
QString tail(const QString& text) {
    constexpr qsizetype kShown = 280;
    if (text.size() <= kShown)
        return text;
    const QString end = text.right(kShown);
    const qsizetype space = end.indexOf(QLatin1Char(' '));
    return QStringLiteral("…") + (space >= 0 ? end.mid(space) : end);
}

// Minutes and seconds; hours in front once there are any.
QString elapsedText(double seconds) {
    const qint64 total = qint64(std::max(0.0, seconds));
    const qint64 h = total / 3600, m = total / 60 % 60, s = total % 60;
    return h > 0 ? QString::asprintf("%lld:%02lld:%02lld", h, m, s)
                 : QString::asprintf("%02lld:%02lld", m, s);
}

QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / 1e6, 'f', 1);
}

// A holder that keeps the room of its widget while the widget is hidden: the start panel's rows
// stay where they are whichever mode hides them (form layouts give a hidden row's room away).
QWidget* keepingRoom(QWidget* widget) {
    auto* holder = new QWidget(widget->parentWidget());
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(widget);
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
    holder->setSizePolicy(policy);
    return holder;
}

bool loading(ModelState state) {
    return state == ModelState::downloading || state == ModelState::loading ||
           state == ModelState::prewarming;
}

// Every state change refreshes the view; a new icon is made (and the button repainted) only when
// the symbol or its tint differs from the one shown.
void setSymbol(QAbstractButton* button, const QString& symbol, const QColor& tint) {
    const QString key = symbol + QLatin1Char('@') + tint.name(QColor::HexArgb);
    if (button->property("quorvelSymbol").toString() == key)
        return;
    button->setProperty("quorvelSymbol", key);
    button->setIcon(symbolIcon(symbol, tint));
}

} // namespace

StartControlsView::StartControlsView(TranscriptionParts parts, QWidget* parent)
    : QWidget(parent)
    , m_parts(std::move(parts))
    , m_microphoneLabel(new QLabel(this))
    , m_microphone(new ElidedComboBox(this))
    , m_languageLabel(new QLabel(this))
    , m_language(new QComboBox(this))
    , m_translation(new QCheckBox(this))
    , m_translationCaption(new QLabel(this))
    , m_targetLabel(new QLabel(this))
    , m_target(new QComboBox(this))
    , m_progress(new QProgressBar(this))
    , m_start(new QPushButton(this))
    , m_cancel(new QPushButton(this)) {
    m_start->setObjectName(QStringLiteral("startTranscriptionButton"));
    m_microphone->setObjectName(QStringLiteral("microphonePicker"));
    m_language->setObjectName(QStringLiteral("transcriptionLanguagePicker"));
    m_target->setObjectName(QStringLiteral("translationLanguagePicker"));
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(true);
    auto* layout = new QVBoxLayout(this);
    // Every label above its field: the panel may be as narrow as 300 pixels, and rows that wrap only
    // when long would not line up.
    auto* form = m_form = new QFormLayout;
    form->setRowWrapPolicy(QFormLayout::WrapAllRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // Record hides the caption and Import the microphone, each keeping its room, so that switching
    // modes moves nothing under the pointer.
    form->addRow(keepingRoom(m_microphoneLabel), keepingRoom(m_microphone));
    form->addRow(m_languageLabel, m_language);
    form->addRow(m_translation);
    form->addRow(keepingRoom(m_translationCaption));
    form->addRow(m_targetLabel, m_target);
    layout->addLayout(form);
    m_translationCaption->setWordWrap(true);
    m_microphone->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_microphone->setMinimumContentsLength(12);
    layout->addWidget(m_progress);
    auto* buttons = m_buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_start, 0, Qt::AlignHCenter);
    buttons->addWidget(m_cancel, 0, Qt::AlignHCenter);
    buttons->addStretch();
    layout->addLayout(buttons);

    connect(m_language, &QComboBox::activated, this, [this](int) {
        const QString language = chosenLanguage(m_language);
        m_parts.settings.setSelectedLanguage(language);
        m_parts.changeLanguage(language);
    });
    connect(m_microphone, &QComboBox::activated, this,
            [this](int) { m_parts.settings.setSelectedAudioInput(m_microphone->currentText()); });
    connect(m_target, &QComboBox::activated, this,
            [this](int) { m_parts.settings.setTargetLanguage(chosenLanguage(m_target)); });
    connect(m_translation, &QCheckBox::toggled, this, [this](bool on) { m_parts.setTranslation(on); });
    connect(m_start, &QPushButton::clicked, this, [this] { m_parts.models.startTranscription(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_parts.models.cancelLoad(); });
    connect(&m_parts.models, &ModelLifecycle::changed, this, &StartControlsView::refresh);
    connect(&m_parts.live, &LiveTranscription::changed, this, &StartControlsView::refresh);
    connect(&m_parts.workspace, &NoteWorkspace::selectedCategoryIdChanged, this, &StartControlsView::refresh);
    refresh();
}

void StartControlsView::refresh() {
    const TranscriptionState& s = m_parts.state;
    m_microphoneLabel->setText(text("Select Microphone"));
    // An imported file is not recorded: which microphone means nothing there.
    m_microphoneLabel->setVisible(m_parts.isRecordMode());
    m_microphone->setVisible(m_parts.isRecordMode());
    {
        const QSignalBlocker blocker(m_microphone);
        m_microphone->clear();
        const QList<AudioDevice> devices = s.audioDevices.value_or(QList<AudioDevice>());
        for (const AudioDevice& device : devices)
            m_microphone->addItem(device.name);
        // The microphone recording will use: a stored one that is unplugged stays stored (only
        // the user's pick changes it) while the default input stands in.
        const std::optional<AudioDevice> used =
            recordingInput(devices, m_parts.settings.selectedAudioInput());
        m_microphone->setCurrentIndex(used ? m_microphone->findText(used->name) : -1);
    }
    m_languageLabel->setText(text("Transcription Language"));
    m_translation->setText(text("Real-time Translation"));
    m_translationCaption->setText(text("Translation disabled in Import Files mode."));
    // Imported files are never translated: the switch and its language wait for the record mode.
    m_translationCaption->setVisible(!m_parts.isRecordMode());
    m_translation->setEnabled(m_parts.isRecordMode());
    m_target->setEnabled(m_parts.isRecordMode());
    m_targetLabel->setText(text("Translation Language"));
    fillLanguageBox(m_language, s.targetLanguages, m_parts.settings.selectedLanguage());
    fillLanguageBox(m_target, s.targetLanguages, m_parts.settings.targetLanguage());
    {
        const QSignalBlocker blocker(m_translation);
        m_translation->setChecked(m_parts.settings.enableTranslation());
    }
    const bool busy = loading(s.modelState);
    m_progress->setVisible(busy);
    m_progress->setValue(int(s.loadingProgressValue * 1000));
    // The bar covers download and load together; the caption's percent is of the bytes it names.
    if (s.modelState == ModelState::downloading && s.downloadTotalBytes > 0)
        m_progress->setFormat(
            text("%1 of %2 MB").arg(megabytes(s.downloadCompletedBytes), megabytes(s.downloadTotalBytes)) +
            QStringLiteral(" (%1%)").arg(100 * s.downloadCompletedBytes / s.downloadTotalBytes));
    else
        m_progress->setFormat(QStringLiteral("%p%"));
    m_cancel->setVisible(busy);
    m_cancel->setText(text("Cancel"));
    const SessionPtr note = m_parts.selectedNote();
    if (s.modelState == ModelState::downloading)
        m_start->setText(text("Downloading Model..."));
    else if (s.modelState == ModelState::loading || s.modelState == ModelState::prewarming)
        m_start->setText(text("Loading Model..."));
    else if (m_parts.live.isFinishing())
        // Back left the live view while the last words are still being written into the note.
        m_start->setText(text("Finishing…"));
    else
        m_start->setText(note && note->hasTranscription() ? text("View Content") : text("Start"));
    // The last recording is still being written into the note.
    m_start->setEnabled(!busy && !m_parts.live.isFinishing());
    keepWrappedRowsWhole();
}

void StartControlsView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    keepWrappedRowsWhole();
}

// The panel's layout sizes this view by its unwrapped hint once rows change (the progress row
// appearing), squeezing wrapped rows to slivers; the height the rows need at this width is the floor.
// A long "Downloading Model..." beside Cancel would be cut: then Cancel goes below it.
void StartControlsView::keepWrappedRowsWhole() {
    const int side = m_start->sizeHint().width() +
                     (m_cancel->isVisibleTo(this) ? m_buttons->spacing() + m_cancel->sizeHint().width() : 0);
    const int room =
        contentsRect().width() - layout()->contentsMargins().left() - layout()->contentsMargins().right();
    m_buttons->setDirection(side > room ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    const int needed = layout()->heightForWidth(width());
    if (needed > 0 && needed != minimumHeight())
        setMinimumHeight(needed);
}

LiveTranscriptionView::LiveTranscriptionView(TranscriptionParts parts, QWidget* parent)
    : QWidget(parent)
    , m_parts(std::move(parts))
    , m_recordRow(new QWidget(this))
    , m_importRow(new QWidget(this))
    , m_back(new QToolButton(m_recordRow))
    , m_microphone(new QToolButton(m_recordRow))
    , m_stop(new QToolButton(m_recordRow))
    , m_caption(new QWidget(m_recordRow))
    , m_elapsed(new QLabel(m_caption))
    , m_buffer(new QLabel(m_caption))
    , m_emptyHint(new QLabel(this))
    , m_settings(new QToolButton(m_recordRow))
    , m_finishing(new QWidget(this))
    , m_finishingLabel(new QLabel(m_finishing))
    , m_recordShortcut(new QAction(this))
    , m_current(new QLabel(this))
    , m_import(new QPushButton(m_importRow))
    , m_fileProgress(new QProgressBar(m_importRow))
    , m_cancelImport(new QPushButton(m_importRow))
    , m_importBack(new QToolButton(m_importRow))
    , m_importBalance(new QWidget(m_importRow)) {
    auto* scroll = m_scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    m_messages = new QVBoxLayout(content);
    m_messages->setContentsMargins(8, 8, 8, 8);
    m_messages->setSpacing(8);
    // The words being decoded follow the transcript inside the scrolled area, where a long
    // partial text is never cut to the height left between the transcript and the buttons.
    m_current->setParent(content);
    m_current->setObjectName(QStringLiteral("partialText"));
    m_messages->addWidget(m_current);
    m_messages->addStretch();
    scroll->setWidget(content);
    connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, scroll,
            [scroll](int, int max) { scroll->verticalScrollBar()->setValue(max); });
    m_current->setWordWrap(true);
    m_current->setForegroundRole(QPalette::PlaceholderText);

    auto* record = new QHBoxLayout(m_recordRow);
    record->setContentsMargins(2, 4, 2, 4);
    // Narrow gaps: at the panel's 300 pixels a longer Back ("Zurück", "Indietro") keeps its text
    // beside the buttons and the clock.
    record->setSpacing(0);
    record->addStretch();
    record->addWidget(m_back);
    record->addSpacing(2);
    record->addWidget(m_microphone);
    record->addSpacing(2);
    record->addWidget(m_stop);
    record->addSpacing(2);
    record->addWidget(m_caption);
    record->addSpacing(2);
    record->addWidget(m_settings);
    record->addStretch();
    m_back->setObjectName(QStringLiteral("liveBackButton"));
    m_back->setMinimumWidth(60);
    m_back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_microphone->setObjectName(QStringLiteral("microphoneButton"));
    m_stop->setObjectName(QStringLiteral("stopButton"));
    m_settings->setObjectName(QStringLiteral("liveSettingsButton"));
    for (QToolButton* button : {m_back, m_microphone, m_stop, m_settings})
        button->setAutoRaise(true);
    for (QToolButton* button : {m_microphone, m_stop, m_settings})
        button->setIconSize(QSize(24, 24));
    // The row must fit the panel's 300 pixels with the buffer caption shown: Back keeps its text.
    m_back->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The caption's place is kept while it is hidden: the buttons must not move under the pointer
    // when a recording starts or stops.
    QSizePolicy caption = m_caption->sizePolicy();
    caption.setRetainSizeWhenHidden(true);
    m_caption->setSizePolicy(caption);
    auto* captionLayout = new QVBoxLayout(m_caption);
    captionLayout->setContentsMargins(0, 0, 0, 0);
    captionLayout->setSpacing(0);
    captionLayout->addWidget(m_elapsed);
    captionLayout->addWidget(m_buffer);
    m_elapsed->setObjectName(QStringLiteral("elapsedTime"));
    m_buffer->setObjectName(QStringLiteral("bufferCaption"));
    QFont clock = m_elapsed->font();
    clock.setPointSizeF(clock.pointSizeF() * 1.25);
    clock.setBold(true);
    clock.setStyleHint(QFont::Monospace);
    m_elapsed->setFont(clock);
    QFont small = m_buffer->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_buffer->setFont(small);
    m_buffer->setForegroundRole(QPalette::PlaceholderText);
    for (QLabel* label : {m_elapsed, m_buffer})
        label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    m_emptyHint->setObjectName(QStringLiteral("liveEmptyHint"));
    m_emptyHint->setAlignment(Qt::AlignCenter);
    m_emptyHint->setWordWrap(true);
    m_emptyHint->setForegroundRole(QPalette::PlaceholderText);
    // The shortcuts act like the buttons (and only while they could be pressed), but Ctrl+R always
    // starts or stops: the microphone button would mute a running recording instead.
    m_recordShortcut->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    m_recordShortcut->setShortcutContext(Qt::WindowShortcut);
    addAction(m_recordShortcut);
    connect(m_recordShortcut, &QAction::triggered, this, &LiveTranscriptionView::toggleRecordingByShortcut);

    auto* finishing = new QHBoxLayout(m_finishing);
    finishing->setContentsMargins(2, 0, 2, 0);
    // The final pass reports no fraction: a spinner, not a bar.
    auto* spinner = new CircularProgressView(16, m_finishing);
    finishing->addStretch();
    finishing->addWidget(spinner);
    finishing->addWidget(m_finishingLabel);
    finishing->addStretch();
    m_finishing->setObjectName(QStringLiteral("finishingIndicator"));

    auto* importLayout = new QHBoxLayout(m_importRow);
    // Idle: Back and the Import File button; importing: the progress bar and Cancel.
    importLayout->setContentsMargins(2, 4, 2, 4);
    importLayout->addWidget(m_importBack);
    importLayout->addStretch();
    importLayout->addWidget(m_import);
    importLayout->addWidget(m_fileProgress, 1);
    importLayout->addWidget(m_cancelImport);
    importLayout->addStretch();
    importLayout->addWidget(m_importBalance);
    m_importBack->setAutoRaise(true);
    m_importBack->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_importBack->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_import->setObjectName(QStringLiteral("importFileButton"));
    m_fileProgress->setRange(0, 1000);

    auto* layout = new QVBoxLayout(this);
    if (m_parts.translation) {
        m_translationStatus = new TranslationStatusView(*m_parts.translation, this);
        layout->addWidget(m_translationStatus);
    }
    layout->addWidget(scroll, 1);
    layout->addWidget(m_emptyHint, 1);
    layout->addWidget(m_recordRow);
    layout->addWidget(m_finishing);
    layout->addWidget(m_importRow);

    connect(m_back, &QToolButton::clicked, this, [this] { m_parts.live.leaveLiveView(); });
    connect(m_microphone, &QToolButton::clicked, this, [this] {
        if (m_parts.state.isRecording)
            m_parts.live.toggleMicrophoneMute();
        else
            m_parts.live.toggleRecording();
    });
    connect(m_stop, &QToolButton::clicked, this, [this] {
        if (m_parts.state.isRecording)
            m_parts.live.toggleRecording();
    });
    connect(m_settings, &QToolButton::clicked, this, &LiveTranscriptionView::settingsRequested);
    connect(m_import, &QPushButton::clicked, this, &LiveTranscriptionView::chooseFile);
    connect(m_importBack, &QToolButton::clicked, this,
            [this] { m_parts.workspace.setShowTranscriptionView(false); });
    connect(m_cancelImport, &QPushButton::clicked, this, [this] { m_parts.files.cancel(); });
    connect(&m_parts.live, &LiveTranscription::changed, this, &LiveTranscriptionView::refresh);
    connect(&m_parts.files, &FileTranscription::changed, this, &LiveTranscriptionView::refresh);
    connect(&m_parts.files, &FileTranscription::progressChanged, this,
            &LiveTranscriptionView::showImportProgress);
    connect(&m_parts.models, &ModelLifecycle::changed, this, &LiveTranscriptionView::refresh);
    connect(&m_parts.workspace, &NoteWorkspace::selectedCategoryIdChanged, this,
            &LiveTranscriptionView::refresh);
    refresh();
}

void LiveTranscriptionView::toggleRecordingByShortcut() {
    if (!m_recordRow->isVisible() || !m_recordRow->isEnabled())
        return;
    m_parts.live.toggleRecording();
}

void LiveTranscriptionView::importFromAnywhere() {
    if (m_parts.files.isRunning() || !m_parts.beginImport || !m_parts.beginImport())
        return;
    m_importPending = true;
    // Loaded already: the chooser opens at once; else when refresh sees the model loaded.
    refresh();
}

void LiveTranscriptionView::chooseFile() {
    if (m_parts.files.isRunning() || m_parts.state.modelState != ModelState::loaded)
        return;
    m_parts.state.isFilePickerPresented = true;
    // FFmpeg reads far more than these; the filter only helps find the usual ones.
    const QString path =
        m_chooseFile ? m_chooseFile()
                     : QFileDialog::getOpenFileName(
                           this, text("Import File"), QString(),
                           text("Audio Files") +
                               QStringLiteral(" (*.wav *.mp3 *.m4a *.aac *.flac *.ogg *.oga *.opus *.webm "
                                              "*.mp4 *.mkv *.wma *.aiff *.aif *.amr *.3gp);;") +
                               text("All Files") + QStringLiteral(" (*)"));
    m_parts.state.isFilePickerPresented = false;
    if (!path.isEmpty())
        m_parts.files.handleImportedFile({path});
}

void LiveTranscriptionView::rebuildMessages() {
    // Everything before the partial text and the closing stretch.
    while (m_messages->count() > 2) {
        QLayoutItem* item = m_messages->takeAt(0);
        delete item->widget();
        delete item;
    }
    // A sentence and the translations that follow it form one group; a line parts the groups.
    QVBoxLayout* group = nullptr;
    for (const ChatMessagePtr& message : m_parts.state.chatMessages) {
        if (!group || message->isFromUser()) {
            if (group) {
                auto* line = new QFrame;
                line->setObjectName(QStringLiteral("transcriptDivider"));
                line->setFrameShape(QFrame::HLine);
                line->setFrameShadow(QFrame::Plain);
                line->setForegroundRole(QPalette::Mid);
                m_messages->insertWidget(m_messages->count() - 2, line);
            }
            auto* box = new QWidget;
            box->setObjectName(QStringLiteral("transcriptGroup"));
            group = new QVBoxLayout(box);
            group->setContentsMargins(0, 0, 0, 0);
            group->setSpacing(2);
            m_messages->insertWidget(m_messages->count() - 2, box);
        }
        group->addWidget(new ChatBubbleView(message));
    }
    m_shownMessages = int(m_parts.state.chatMessages.size());
}

void LiveTranscriptionView::retranslate() {
    rebuildMessages();
    refresh();
}

void LiveTranscriptionView::showImportProgress() {
    // While the file is decoded its length is unknown: a busy bar until the first share arrives.
    const std::optional<double> done = m_parts.files.progress();
    m_fileProgress->setRange(0, done ? 1000 : 0);
    m_fileProgress->setValue(done ? int(*done * 1000) : 0);
}

void LiveTranscriptionView::refresh() {
    const TranscriptionState& s = m_parts.state;
    if (m_shownMessages != int(s.chatMessages.size()) || s.chatMessages.isEmpty())
        rebuildMessages();
    m_current->setText(
        m_parts.live.eagerUnsupported()
            ? text("Eager mode requires word timestamps, which are not supported by the current model: %1.")
                  .arg(m_parts.settings.selectedModel())
            : tail(s.currentText));
    m_current->setVisible(!m_current->text().isEmpty());
    const bool record = m_parts.isRecordMode();
    if (m_translationStatus)
        m_translationStatus->setActive(record && s.isRecording && m_parts.settings.enableTranslation());
    m_recordRow->setVisible(record);
    m_importRow->setVisible(!record);
    const QColor tint = palette().color(QPalette::WindowText);
    m_back->setText(text("Back"));
    setSymbol(m_back, QStringLiteral("chevron.left"), tint);
    const bool loaded = s.modelState == ModelState::loaded;
    const bool finishingStop = m_parts.live.isFinishing();
    m_recordRow->setEnabled(loaded && !finishingStop);
    m_finishing->setVisible(record && finishingStop);
    m_finishingLabel->setText(text("Finishing…"));
    setSymbol(m_microphone,
              s.isRecording && !s.isMicrophoneMuted ? QStringLiteral("pause.circle.fill")
                                                    : QStringLiteral("mic.fill"),
              tint);
    // Icons only; the text is what screen readers announce.
    m_microphone->setText(s.isRecording ? text("Mute/Unmute Microphone") : text("Start Recording"));
    m_microphone->setToolTip(s.isRecording ? text("Mute/Unmute Microphone")
                                           : text("Start Recording") + QStringLiteral(" (Ctrl+R)"));
    setSymbol(m_stop, QStringLiteral("stop.circle.fill"), tint);
    m_stop->setText(text("Stop Recording and Save Transcription"));
    m_stop->setToolTip(text("Stop Recording and Save Transcription") + QStringLiteral(" (Ctrl+R)"));
    // Nothing to stop before a recording starts.
    m_stop->setEnabled(s.isRecording);
    setSymbol(m_settings, QStringLiteral("slider.horizontal.3"), tint);
    m_settings->setToolTip(text("Settings"));
    m_recordShortcut->setEnabled(record && loaded && !finishingStop);
    if (m_importPending && !m_parts.models.isLoading()) {
        m_importPending = false;
        // Outside this refresh: the chooser runs an event loop of its own.
        if (loaded && !record)
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_parts.workspace.setShowTranscriptionView(true);
                    m_parts.workspace.setShowTranscriptionShowEditView(false);
                    chooseFile();
                },
                Qt::QueuedConnection);
    }
    m_caption->setVisible(s.isRecording);
    // As wide and high as its widest text in this language, hidden or not: the buttons beside it
    // must not move when a recording starts.
    QFont bold = m_buffer->font();
    bold.setBold(true);
    const QFontMetrics clockMetrics(m_elapsed->font());
    const QFontMetrics captionMetrics(bold);
    m_caption->setFixedSize(
        std::max({clockMetrics.horizontalAdvance(QStringLiteral("00:00:00")),
                  captionMetrics.horizontalAdvance(text("Buffer: %1 s").arg(QStringLiteral("000.0"))),
                  captionMetrics.horizontalAdvance(text("Paused"))}) +
            4,
        clockMetrics.height() + captionMetrics.height());
    m_elapsed->setText(elapsedText(s.recordedSeconds));
    // The buffer is how far transcription lags behind, not a timer: second, and labelled.
    m_buffer->setText(s.isMicrophoneMuted
                          ? text("Paused")
                          : text("Buffer: %1 s").arg(QString::asprintf("%.1f", s.bufferSeconds)));
    m_buffer->setForegroundRole(s.isMicrophoneMuted ? QPalette::WindowText : QPalette::PlaceholderText);
    QFont weight = m_buffer->font();
    weight.setBold(s.isMicrophoneMuted);
    m_buffer->setFont(weight);
    const bool empty =
        record && s.chatMessages.isEmpty() && !s.isRecording && s.currentText.isEmpty() && !finishingStop;
    m_emptyHint->setText(text("Press the microphone to start"));
    m_emptyHint->setVisible(empty);
    m_scroll->setVisible(!empty);
    m_import->setText(text("Import File"));
    m_import->setToolTip(text("Import File") + QStringLiteral(" (Ctrl+O)"));
    const bool importing = m_parts.files.isRunning();
    m_import->setEnabled(loaded && !importing);
    m_import->setVisible(!importing);
    m_importBack->setVisible(!importing);
    m_importBack->setText(text("Back"));
    setSymbol(m_importBack, QStringLiteral("chevron.left"), tint);
    m_importBalance->setFixedSize(m_importBack->sizeHint().width(), 1);
    m_importBalance->setVisible(!importing);
    m_fileProgress->setVisible(importing);
    showImportProgress();
    m_cancelImport->setVisible(m_parts.files.isRunning());
    m_cancelImport->setText(text("Cancel"));
}

} // namespace quorvel
