#pragma once

#include "notes/NoteWorkspace.h"

#include <QAbstractButton>
#include <QList>
#include <QPropertyAnimation>
#include <QWidget>

namespace quorvel {

// One tab of the tab bar: a label, blue when selected, with a 2-pixel bar beneath it.
class TranscriptionTabButton : public QAbstractButton {
    Q_OBJECT
    // 0 = unselected look, 1 = selected look; animated between the two.
    Q_PROPERTY(qreal selectionLook READ selectionLook WRITE setSelectionLook)

public:
    TranscriptionTabButton(TranscriptionViewSegment segment, QWidget* parent = nullptr);

    TranscriptionViewSegment segment() const { return m_segment; }
    void setSelectedTab(bool selected);
    bool isSelectedTab() const { return m_selected; }
    qreal selectionLook() const { return m_look; }
    void setSelectionLook(qreal look);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TranscriptionViewSegment m_segment;
    bool m_selected = false;
    qreal m_look = 0;
    QPropertyAnimation* m_animation;
};

// The tab bar over a note's stored transcription and summary: equal shares of the width and a
// thin grey line along the bottom.
class TranscriptionTabBar : public QWidget {
    Q_OBJECT

public:
    explicit TranscriptionTabBar(QWidget* parent = nullptr);

    void setSelected(TranscriptionViewSegment segment);
    void refresh();
    TranscriptionTabButton* button(TranscriptionViewSegment segment) const;

signals:
    void tabClicked(quorvel::TranscriptionViewSegment segment);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<TranscriptionTabButton*> m_buttons;
};

} // namespace quorvel
