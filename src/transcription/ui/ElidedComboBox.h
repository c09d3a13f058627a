#pragma once

#include <QComboBox>

namespace quorvel {

// A picker whose long entries (microphone names) are cut at their end, in their own reading
// direction, with "…": the start of a name tells which device it is. The plain box would clip a
// left-to-right name at its start in a right-to-left window.
class ElidedComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

    // The current entry as the box draws it at its present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quorvel
