#pragma once

#include <QDialog>

class QLabel;
class QToolButton;

namespace quorvel {

class InterfaceLanguage;
class RowButton;

// The language picker: one row per interface language, a tick at the chosen one. A row writes
// the choice and closes; the close button closes without a change.
class LanguageSelectorView : public QDialog {
    Q_OBJECT

public:
    explicit LanguageSelectorView(InterfaceLanguage& language, QWidget* parent = nullptr);

    QList<RowButton*> rows() const { return m_rows; }
    QToolButton* closeButton() const { return m_close; }

protected:
    void changeEvent(QEvent* event) override;

private:
    InterfaceLanguage& m_language;
    QLabel* m_header;
    QToolButton* m_close;
    QList<RowButton*> m_rows;
};

} // namespace quorvel
