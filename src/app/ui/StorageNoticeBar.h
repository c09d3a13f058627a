#pragma once

#include <QFrame>

class QLabel;
class QPushButton;

namespace quorvel {

class NoteStore;
class SettingsStore;

// A persistent, non-modal strip above the window's content: says that notes could not be saved
// (with the cause and "Try again"), or that a damaged settings file was kept aside and where.
class StorageNoticeBar : public QFrame {
    Q_OBJECT

public:
    StorageNoticeBar(NoteStore& notes, const SettingsStore& settings, QWidget* parent = nullptr);

    QString text() const;
    QPushButton* retryButton() const { return m_retry; }
    void retranslate();

private:
    void update();

    NoteStore& m_notes;
    const SettingsStore& m_settings;
    QLabel* m_label;
    QPushButton* m_retry;
    QPushButton* m_dismiss;
    bool m_damageNoticeDismissed = false;
};

} // namespace quorvel
