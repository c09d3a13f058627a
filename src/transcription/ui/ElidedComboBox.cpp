#include "transcription/ui/ElidedComboBox.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace quorvel {

QString ElidedComboBox::shownText() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    const int room = field.width() - (option.currentIcon.isNull() ? 0 : option.iconSize.width() + 4);
    // Elided in logical order: the end of the text goes, whichever side of the box that is on.
    QString shown = fontMetrics().elidedText(option.currentText, Qt::ElideRight, std::max(0, room));
    // In a right-to-left box the "…" after a left-to-right name would take the box's direction and
    // move to the name's start; a left-to-right mark keeps it at the end.
    if (shown != option.currentText && layoutDirection() == Qt::RightToLeft && !shown.isRightToLeft())
        shown += QChar(0x200E);
    return shown;
}

void ElidedComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    option.currentText = shownText();
    // The name keeps its own direction and starts on the box's reading side.
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

} // namespace quorvel
