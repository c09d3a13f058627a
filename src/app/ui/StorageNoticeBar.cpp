/*
 * Shows a tinted strip with one label and two buttons whose content is recomputed by update() from
 * two sources: the note store's current save error and the settings' path of a damaged copy.
 * update() runs on every saveErrorChanged signal, on a dismiss, and on retranslate, so the bar
 * hides itself once neither notice applies.
 */
#include "app/ui/StorageNoticeBar.h"

#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "notes/NoteStore.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace quorvel {

StorageNoticeBar::StorageNoticeBar(NoteStore& notes, const SettingsStore& settings, QWidget* parent)
    : QFrame(parent)
    , m_notes(notes)
    , m_settings(settings)
    , m_label(new QLabel(this))
    , m_retry(new QPushButton(this))
    , m_dismiss(new QPushButton(this)) {
    setObjectName(QStringLiteral("storageNoticeBar"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    QPalette pal = palette();
    // Fixed light and dark colours set through the palette; autoFillBackground makes the window
    // colour paint the frame.
    pal.setColor(QPalette::Window, QColor(255, 243, 205));
    pal.setColor(QPalette::WindowText, QColor(60, 45, 0));
    setPalette(pal);

    m_label->setWordWrap(true);
    // Causes come from the system (file paths, database messages): never rich text.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->addWidget(m_label, 1);
    layout->addWidget(m_retry);
    layout->addWidget(m_dismiss);

    // The store signals saveErrorChanged after retrying, which refreshes the bar.
    connect(m_retry, &QPushButton::clicked, this, [this] { m_notes.retrySave(); });
    connect(m_dismiss, &QPushButton::clicked, this, [this] {
        // The dismissal is held only in this object, so the damage notice returns with a new bar.
        m_damageNoticeDismissed = true;
        update();
    });
    connect(&m_notes, &NoteStore::saveErrorChanged, this, &StorageNoticeBar::update);
    retranslate();
}

QString StorageNoticeBar::text() const {
    return m_label->text();
}

void StorageNoticeBar::retranslate() {
    m_retry->setText(localizedText(QStringLiteral("Try again")));
    m_dismiss->setText(localizedText(QStringLiteral("OK")));
    update();
}

// Example: save error "disk full" with a damaged copy kept gives two lines, shows "Try again", and
// hides "OK" until the save error clears; with neither, the bar hides itself.
void StorageNoticeBar::update() {
    const QString saveError = m_notes.saveError();
    const bool damaged = !m_settings.damagedCopyPath().isEmpty() && !m_damageNoticeDismissed;
    QStringList lines;
    if (!saveError.isEmpty())
        lines.append(localizedText(QStringLiteral("Your notes could not be saved: %1")).arg(saveError));
    if (damaged) {
        lines.append(localizedText(QStringLiteral("The notes database was damaged. A copy was kept at %1 and "
                                                  "Quorvel started with an empty one."))
                         .arg(m_settings.damagedCopyPath()));
    }
    m_label->setText(lines.join(QLatin1Char('\n')));
    m_retry->setVisible(!saveError.isEmpty());
    m_dismiss->setVisible(damaged && saveError.isEmpty());
    setVisible(!lines.isEmpty());
}

} // namespace quorvel
