#pragma once

#include <QWidget>

class QComboBox;
class QLabel;

namespace quorvel {

class NoteWorkspace;

// The right panel of a note without a stored transcription: where the user picks how to
// transcribe (record or import).
class StartPanelView : public QWidget {
    Q_OBJECT

public:
    explicit StartPanelView(NoteWorkspace& workspace, QWidget* parent = nullptr);

    QComboBox* modePicker() const { return m_modePicker; }
    void refresh();

private:
    NoteWorkspace& m_workspace;
    QLabel* m_modeLabel;
    QComboBox* m_modePicker;
};

} // namespace quorvel
