/*
 * Shows one combo box of transcription modes, labelled above it and centred vertically between two
 * stretches. A user's pick hands the entry's id to the workspace; the constructor and the
 * workspace's category signal both call refresh, which rebuilds the list and reselects the
 * workspace's current mode.
 */
#include "transcription/ui/StartPanelView.h"

#include "base/TextHelpers.h"
#include "base/ui/SymbolIcon.h"
#include "notes/NoteWorkspace.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace quorvel {

StartPanelView::StartPanelView(NoteWorkspace& workspace, QWidget* parent)
    : QWidget(parent)
    , m_workspace(workspace)
    , m_modeLabel(new QLabel(this))
    , m_modePicker(new QComboBox(this)) {
    setObjectName(QStringLiteral("startPanel"));
    m_modePicker->setObjectName(QStringLiteral("transcriptionModePicker"));
    m_modePicker->setMinimumWidth(150);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    // Every label above its field, as in the controls below: the panel may be as narrow as 300
    // pixels, and rows that wrap only when long would not line up.
    auto* row = new QFormLayout;
    row->setRowWrapPolicy(QFormLayout::WrapAllRows);
    row->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    row->setContentsMargins(9, 0, 9, 0);
    row->addRow(m_modeLabel, m_modePicker);
    layout->addLayout(row);
    layout->addStretch();

    connect(m_modePicker, &QComboBox::activated, this,
            [this](int index) { m_workspace.selectMode(m_modePicker->itemData(index).toUuid()); });
    connect(&m_workspace, &NoteWorkspace::selectedCategoryIdChanged, this, &StartPanelView::refresh);
    refresh();
}

void StartPanelView::refresh() {
    m_modeLabel->setText(localizedText(QStringLiteral("Transcription Mode")));
    // Clearing and refilling change the current index, and blocking the picker's signals keeps
    // those changes silent.
    const QSignalBlocker blocker(m_modePicker);
    m_modePicker->clear();
    const QColor tint = palette().color(QPalette::WindowText);
    for (const MenuItem& item : transcriptionModeMenuItems())
        m_modePicker->addItem(symbolIcon(item.image, tint), item.name, item.id);
    // An id missing from the list gives -1, so nothing is shown selected.
    m_modePicker->setCurrentIndex(m_modePicker->findData(m_workspace.currentModeId()));
}

} // namespace quorvel
