/*
 * Builds the player controls under a transcript and keeps them in step with a RecordingPlayer. The
 * buttons, slider and speed picker call into the player, while the player's changed and
 * currentLineChanged signals drive showState and highlightLine. A filter on the transcript's
 * viewport turns a left click into playback from the clicked line or word, but only while the
 * transcript is read-only and a recording is available. refresh reapplies texts and icons after a
 * language or palette change.
 */
#include "recordings/ui/RecordingPlayerView.h"

#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "base/ui/SymbolIcon.h"
#include "recordings/AudioPlayback.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QSlider>
#include <QToolButton>

namespace quorvel {

namespace {

QString text(const char* key) {
    return localizedText(QString::fromUtf8(key));
}

// Formats milliseconds as m:ss, or as h:mm:ss from one hour on, counting negative input as zero.
// For example, 65000 ms shows 1:05 and 3725000 ms shows 1:02:05.
QString clock(qint64 milliseconds) {
    const qint64 seconds = std::max<qint64>(milliseconds, 0) / 1000;
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Speeds offered in the picker; each item stores its value as data, which showState compares
// against the player's rate.
constexpr double kSpeeds[] = {0.75, 1.0, 1.25, 1.5, 1.75, 2.0};

} // namespace

RecordingPlayerView::RecordingPlayerView(RecordingPlayer& player, QPlainTextEdit* transcript, QWidget* parent)
    : QWidget(parent)
    , m_player(player)
    , m_transcript(transcript)
    , m_controls(new QWidget(this))
    , m_back(new QToolButton)
    , m_play(new QToolButton)
    , m_forward(new QToolButton)
    , m_slider(new QSlider(Qt::Horizontal))
    , m_time(new QLabel)
    , m_speed(new QComboBox)
    , m_unavailable(new QLabel(this)) {
    setObjectName(QStringLiteral("recordingPlayer"));
    m_back->setObjectName(QStringLiteral("playerBackButton"));
    m_play->setObjectName(QStringLiteral("playerPlayButton"));
    m_forward->setObjectName(QStringLiteral("playerForwardButton"));
    m_slider->setObjectName(QStringLiteral("playerPositionSlider"));
    m_time->setObjectName(QStringLiteral("playerTimeLabel"));
    m_speed->setObjectName(QStringLiteral("playerSpeedPicker"));
    m_unavailable->setObjectName(QStringLiteral("recordingUnavailableLabel"));
    for (QToolButton* button : {m_back, m_play, m_forward}) {
        button->setAutoRaise(true);
        button->setIconSize(QSize(22, 22));
    }
    // Overrides the 22-pixel size set in the loop, so play is drawn larger than the skip buttons.
    m_play->setIconSize(QSize(28, 28));
    for (const double speed : kSpeeds)
        m_speed->addItem(QLocale().toString(speed) + QStringLiteral("×"), speed);
    m_speed->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_time->setFont(captionFont(1));
    // Times read left to right in every language.
    m_time->setLayoutDirection(Qt::LeftToRight);
    m_slider->setLayoutDirection(Qt::LeftToRight);
    QPalette faint = m_unavailable->palette();
    faint.setColor(QPalette::WindowText, secondaryTextColor(faint));
    m_unavailable->setPalette(faint);
    m_unavailable->setAlignment(Qt::AlignCenter);

    // The panel is narrow: the position gets a row of its own above the buttons.
    auto* rows = new QVBoxLayout(m_controls);
    rows->setContentsMargins(8, 4, 8, 4);
    rows->setSpacing(0);
    rows->addWidget(m_slider);
    auto* row = new QHBoxLayout;
    row->addWidget(m_time);
    row->addStretch();
    row->addWidget(m_back);
    row->addWidget(m_play);
    row->addWidget(m_forward);
    row->addStretch();
    row->addWidget(m_speed);
    rows->addLayout(row);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_controls);
    layout->addWidget(m_unavailable);

    connect(m_play, &QToolButton::clicked, &m_player, &RecordingPlayer::togglePlayPause);
    connect(m_back, &QToolButton::clicked, this,
            [this] { m_player.skip(-RecordingPlayer::kSkipMilliseconds); });
    connect(m_forward, &QToolButton::clicked, this,
            [this] { m_player.skip(RecordingPlayer::kSkipMilliseconds); });
    // While the thumb is held, showState stops moving the slider, so player updates do not fight
    // the drag.
    connect(m_slider, &QSlider::sliderPressed, this, [this] { m_dragging = true; });
    connect(m_slider, &QSlider::sliderReleased, this, [this] {
        m_dragging = false;
        m_player.seek(m_slider->value());
    });
    connect(m_slider, &QSlider::actionTriggered, this, [this](int action) {
        // Clicks on the groove and keys move at once; a drag seeks when released.
        if (action != QAbstractSlider::SliderMove)
            m_player.seek(m_slider->sliderPosition());
    });
    connect(m_speed, &QComboBox::activated, this,
            [this](int index) { m_player.setRate(m_speed->itemData(index).toDouble()); });
    connect(&m_player, &RecordingPlayer::changed, this, &RecordingPlayerView::showState);
    connect(&m_player, &RecordingPlayer::currentLineChanged, this, &RecordingPlayerView::highlightLine);
    if (m_transcript) {
        // The viewport is watched because the text edit receives its mouse events there;
        // eventFilter turns releases into seeks.
        m_transcript->viewport()->installEventFilter(this);
        // A new text loses the old highlight's place.
        connect(m_transcript, &QPlainTextEdit::textChanged, this,
                [this] { highlightLine(m_player.currentLine()); });
    }
    // refresh ends in showState, so the view starts out showing the player's current state.
    refresh();
}

void RecordingPlayerView::refresh() {
    m_back->setToolTip(text("Back 10 Seconds"));
    m_forward->setToolTip(text("Forward 10 Seconds"));
    m_speed->setToolTip(text("Playback Speed"));
    m_unavailable->setText(text("Recording unavailable"));
    // Icons are tinted with the palette's button text colour, which is why a palette change reruns
    // refresh.
    const QColor tint = palette().color(QPalette::ButtonText);
    m_back->setIcon(symbolIcon(QStringLiteral("gobackward.10"), tint));
    m_forward->setIcon(symbolIcon(QStringLiteral("goforward.10"), tint));
    showState();
}

void RecordingPlayerView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange)
        refresh();
    QWidget::changeEvent(event);
}

void RecordingPlayerView::showState() {
    const RecordingPlayer::Status status = m_player.status();
    // For any other status the whole view hides, and at most one of the controls or the
    // unavailable label shows.
    setVisible(status == RecordingPlayer::Status::available ||
               status == RecordingPlayer::Status::unavailable);
    m_controls->setVisible(status == RecordingPlayer::Status::available);
    m_unavailable->setVisible(status == RecordingPlayer::Status::unavailable);
    const bool playing = m_player.isPlaying();
    m_play->setIcon(symbolIcon(playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"),
                               palette().color(QPalette::ButtonText)));
    m_play->setToolTip(playing ? text("Pause") : text("Play"));
    const qint64 duration = std::max<qint64>(m_player.duration(), 0);
    // QSlider works in int, so durations past int range are clamped to its maximum.
    m_slider->setRange(0, int(std::min<qint64>(duration, std::numeric_limits<int>::max())));
    if (!m_dragging) {
        // Blocks the slider's signals while the value is set from the player, so this update is
        // not taken as user input.
        const QSignalBlocker blocker(m_slider);
        m_slider->setValue(int(std::min<qint64>(m_player.position(), m_slider->maximum())));
    }
    m_time->setText(clock(m_player.position()) + QStringLiteral(" / ") + clock(duration));
    for (int i = 0; i < m_speed->count(); ++i) {
        // The stored speeds are compared fuzzily with the rate; a rate not in the list leaves the
        // current item as it was.
        if (qFuzzyCompare(m_speed->itemData(i).toDouble(), m_player.rate()))
            m_speed->setCurrentIndex(i);
    }
    // When playback is no longer available, a leftover highlight is cleared.
    if (status != RecordingPlayer::Status::available && m_highlighted.position >= 0)
        highlightLine(-1);
}

bool RecordingPlayerView::transcriptIsBeingEdited() const {
    return m_transcript && !m_transcript->isReadOnly();
}

void RecordingPlayerView::highlightLine(int line) {
    if (!m_transcript)
        return;
    TextSpan span;
    // No highlight is shown while the transcript is editable or no recording is available. Spans
    // are recomputed from the current text each time, so the highlight follows the text as it
    // changes.
    if (line >= 0 && !transcriptIsBeingEdited() && m_player.status() == RecordingPlayer::Status::available) {
        const std::vector<TextSpan> spans = lineSpans(m_transcript->toPlainText(), m_player.lines());
        if (line < int(spans.size()))
            span = spans[size_t(line)];
    }
    m_highlighted = span;
    QList<QTextEdit::ExtraSelection> selections;
    if (span.position >= 0) {
        QTextEdit::ExtraSelection selection;
        selection.cursor = QTextCursor(m_transcript->document());
        selection.cursor.setPosition(span.position);
        selection.cursor.setPosition(span.position + span.length, QTextCursor::KeepAnchor);
        QColor background = palette().color(QPalette::Highlight);
        // The highlight colour is drawn at a quarter opacity so the text stays readable under it.
        background.setAlphaF(0.25f);
        selection.format.setBackground(background);
        selections.append(selection);
        // Kept in sight, unless the person is selecting text to copy.
        if (!m_transcript->textCursor().hasSelection()) {
            // Placing the cursor at the span's end and then at its start scrolls so the line fits
            // in view where it can, and leaves the caret at the line's start.
            QTextCursor end(m_transcript->document());
            end.setPosition(span.position + span.length);
            m_transcript->setTextCursor(end);
            m_transcript->ensureCursorVisible();
            QTextCursor start(m_transcript->document());
            start.setPosition(span.position);
            m_transcript->setTextCursor(start);
            m_transcript->ensureCursorVisible();
        }
    }
    // An empty list removes any earlier highlight.
    m_transcript->setExtraSelections(selections);
}

bool RecordingPlayerView::eventFilter(QObject* watched, QEvent* event) {
    if (m_transcript && watched == m_transcript->viewport() && event->type() == QEvent::MouseButtonRelease &&
        !transcriptIsBeingEdited() && m_player.status() == RecordingPlayer::Status::available) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A selection made by dragging is for copying, not a jump.
        if (mouse->button() == Qt::LeftButton && !m_transcript->textCursor().hasSelection()) {
            // Maps the click point to a character offset in the plain text, which clickTargetAt
            // resolves against the same lines the highlight uses.
            const int offset = m_transcript->cursorForPosition(mouse->position().toPoint()).position();
            const ClickTarget target = clickTargetAt(m_transcript->toPlainText(), m_player.lines(), offset);
            if (target.line >= 0)
                m_player.play(target);
        }
    }
    // The event is passed on, so the text edit still handles the click as usual.
    return QWidget::eventFilter(watched, event);
}

} // namespace quorvel
