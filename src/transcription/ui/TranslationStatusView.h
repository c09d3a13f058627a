#pragma once

#include <QWidget>

class QLabel;

namespace quorvel {

class TranslationManager;

// A small status line of live translation in the live view: how many sentences wait, whether one
// is being translated, and why the last one failed.
class TranslationStatusView : public QWidget {
    Q_OBJECT

public:
    explicit TranslationStatusView(TranslationManager& manager, QWidget* parent = nullptr);

    // Shown only while live translation runs; a stopped recording leaves nothing to report.
    void setActive(bool active);
    QString progressText() const;
    QString errorText() const;
    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    TranslationManager& m_manager;
    bool m_active = false;
    QLabel* m_progress;
    QLabel* m_error;
};

} // namespace quorvel
