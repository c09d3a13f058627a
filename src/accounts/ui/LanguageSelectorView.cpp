/*
 * Builds a fixed-size dialog with a header and close button above a scrolling list of language
 * rows, taken once from InterfaceLanguage::languages() when the dialog is made. Each row holds the
 * language's name, and the row whose code is current at construction also gets a check mark.
 * Clicking a row calls choose with that row's code and accepts. Only the header and window title
 * follow later language changes.
 */
#include "accounts/ui/LanguageSelectorView.h"

#include "accounts/InterfaceLanguage.h"
#include "accounts/ui/RowButton.h"
#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "base/ui/SymbolIcon.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvel {

LanguageSelectorView::LanguageSelectorView(InterfaceLanguage& language, QWidget* parent)
    : QDialog(parent)
    , m_language(language)
    , m_header(new QLabel(this))
    , m_close(new QToolButton(this)) {
    setObjectName(QStringLiteral("languageSelector"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(300, 400);

    m_header->setFont(headlineFont());
    m_close->setObjectName(QStringLiteral("languageSelectorClose"));
    m_close->setAutoRaise(true);
    m_close->setIcon(symbolIcon(QStringLiteral("xmark.circle.fill"), secondaryTextColor(palette())));
    m_close->setIconSize(QSize(20, 20));
    connect(m_close, &QToolButton::clicked, this, &QDialog::reject);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 12, 12);
    header->addWidget(m_header, 1);
    header->addWidget(m_close);

    auto* list = new QWidget;
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    const QString chosen = m_language.code();
    const QList<Language>& languages = InterfaceLanguage::languages();
    // Rows are built once, so the tick does not move if the choice changes while the dialog is
    // open.
    for (qsizetype i = 0; i < languages.size(); ++i) {
        const Language& entry = languages.at(i);
        auto* row = new RowButton(RowButton::Role::normal, list);
        row->setObjectName(QStringLiteral("language_") + entry.code);
        auto* name = new QLabel(entry.name, row);
        // Labels let mouse events through, so a click anywhere on the row reaches the RowButton.
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->content()->addWidget(name, 1);
        if (entry.code == chosen) {
            auto* tick = new QLabel(row);
            tick->setObjectName(QStringLiteral("languageTick"));
            tick->setAttribute(Qt::WA_TransparentForMouseEvents);
            tick->setPixmap(symbolIcon(QStringLiteral("checkmark"), QColor(0, 122, 255)).pixmap(16, 16));
            row->content()->addWidget(tick);
        }
        // The code is copied into the lambda, so each row keeps its own value after entry goes out
        // of scope.
        connect(row, &RowButton::clicked, this, [this, code = entry.code] {
            m_language.choose(code);
            accept();
        });
        listLayout->addWidget(row);
        m_rows.append(row);
        // Separators go only between rows: three languages get two lines, and a single language
        // gets none.
        if (i + 1 < languages.size()) {
            auto* line = new QFrame(list);
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Sunken);
            listLayout->addWidget(line);
        }
    }
    // The trailing stretch keeps the rows at the top when the list is shorter than the view.
    listLayout->addStretch(1);
    auto* scroll = new QScrollArea(this);
    scroll->setWidget(list);
    // Resizable, so the list follows the scroll area's width instead of keeping its size hint.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(header);
    layout->addWidget(divider);
    layout->addWidget(scroll, 1);

    m_header->setText(localizedText(QStringLiteral("Select Language")));
    setWindowTitle(m_header->text());
}

void LanguageSelectorView::changeEvent(QEvent* event) {
    // Language names come from the entries and are not retranslated; only the header and title
    // change.
    if (event->type() == QEvent::LanguageChange) {
        m_header->setText(localizedText(QStringLiteral("Select Language")));
        setWindowTitle(m_header->text());
    }
    QDialog::changeEvent(event);
}

} // namespace quorvel
