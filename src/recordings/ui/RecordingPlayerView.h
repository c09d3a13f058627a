#pragma once

#include "recordings/RecordingPlayer.h"

#include <QPointer>
#include <QWidget>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QSlider;
class QToolButton;

namespace quorvel {

// The player under a note's transcription: skip back, play / pause, skip forward, the position,
// the speed; or "Recording unavailable". It highlights the line being played in the transcript view
// and keeps it in sight, and a click on a line (or a timed word) of it plays from there.
class RecordingPlayerView : public QWidget {
    Q_OBJECT
public:
    RecordingPlayerView(RecordingPlayer& player, QPlainTextEdit* transcript, QWidget* parent = nullptr);

    void refresh();

    QToolButton* playButton() const { return m_play; }
    QToolButton* backButton() const { return m_back; }
    QToolButton* forwardButton() const { return m_forward; }
    QSlider* positionSlider() const { return m_slider; }
    QLabel* timeLabel() const { return m_time; }
    QComboBox* speedPicker() const { return m_speed; }
    QLabel* unavailableLabel() const { return m_unavailable; }
    // The transcript's characters highlighted as being played (position -1: none).
    TextSpan highlightedSpan() const { return m_highlighted; }

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showState();
    void highlightLine(int line);
    bool transcriptIsBeingEdited() const;

    RecordingPlayer& m_player;
    QPointer<QPlainTextEdit> m_transcript;
    QWidget* m_controls;
    QToolButton* m_back;
    QToolButton* m_play;
    QToolButton* m_forward;
    QSlider* m_slider;
    QLabel* m_time;
    QComboBox* m_speed;
    QLabel* m_unavailable;
    TextSpan m_highlighted;
    bool m_dragging = false;
};

} // namespace quorvel
