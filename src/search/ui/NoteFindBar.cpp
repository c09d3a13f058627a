/*
 * A find bar over one QTextEdit. Typing in its field parses the text with parseQuery, marks the
 * matches in the body through highlightMatches and keeps the ranges from findMatches for Enter and
 * Shift+Enter to step through. It also shows marks for a search result opened elsewhere;
 * m_resultMarks tells the two kinds apart, so a body edit clears result marks but re-finds the
 * bar's own. Event filters on the body and the field take Ctrl+F, Escape and Enter before the
 * editor sees them.
 */
#include "search/ui/NoteFindBar.h"

#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "base/ui/SymbolIcon.h"
#include "search/ui/SearchHighlight.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

namespace quorvel {

NoteFindBar::NoteFindBar(QTextEdit* body, int refreshDelayMs, QWidget* parent)
    : QWidget(parent)
    , m_body(body)
    , m_field(new QLineEdit(this))
    , m_count(new QLabel(this))
    , m_closeButton(new QToolButton(this))
    , m_refresh(new QTimer(this)) {
    setObjectName(QStringLiteral("noteFindBar"));
    m_field->setObjectName(QStringLiteral("noteFindField"));
    m_field->setClearButtonEnabled(true);
    // The filter turns Escape and Enter in the field into close and step.
    m_field->installEventFilter(this);
    m_count->setObjectName(QStringLiteral("noteFindCount"));
    m_count->setTextFormat(Qt::PlainText);
    m_closeButton->setObjectName(QStringLiteral("noteFindClose"));
    m_closeButton->setAutoRaise(true);
    m_closeButton->setIcon(
        symbolIcon(QStringLiteral("xmark.circle.fill"), palette().color(QPalette::WindowText)));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 4, 6, 4);
    layout->addWidget(m_field, 1);
    layout->addWidget(m_count);
    layout->addWidget(m_closeButton);
    m_refresh->setSingleShot(true);
    m_refresh->setInterval(refreshDelayMs);

    connect(m_field, &QLineEdit::textChanged, this, &NoteFindBar::find);
    connect(m_closeButton, &QToolButton::clicked, this, &NoteFindBar::close);
    connect(m_refresh, &QTimer::timeout, this, &NoteFindBar::find);
    // Reading the whole body on every keystroke would slow typing in a long note: the marks
    // follow an edit once typing pauses. Marks of an opened result simply go.
    connect(m_body, &QTextEdit::textChanged, this, [this] {
        if (m_resultMarks)
            clearMatches();
        else if (isVisible())
            m_refresh->start();
    });
    m_body->installEventFilter(this);
    // The bar starts hidden. refresh fills in the localized texts, and changeEvent calls it again
    // on a language change.
    hide();
    refresh();
}

void NoteFindBar::refresh() {
    m_field->setPlaceholderText(localizedText(QStringLiteral("Find in note")));
    m_closeButton->setToolTip(localizedText(QStringLiteral("Close")));
    QPalette p = m_count->palette();
    p.setColor(QPalette::WindowText, secondaryTextColor(palette()));
    m_count->setPalette(p);
    showCount();
}

void NoteFindBar::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        refresh();
    QWidget::changeEvent(event);
}

void NoteFindBar::open() {
    // The flag is cleared before find, so later edits refresh these marks instead of removing
    // them.
    m_resultMarks = false;
    show();
    m_field->setFocus(Qt::ShortcutFocusReason);
    m_field->selectAll();
    find();
}

void NoteFindBar::close() {
    // The timer is stopped so that a pending timeout cannot mark the body again after the bar has
    // closed.
    m_refresh->stop();
    hide();
    clearMatches();
    m_body->setFocus(Qt::OtherFocusReason);
}

void NoteFindBar::showMatches(const QList<QueryTerm>& terms) {
    mark(terms);
    // mark leaves the flag alone, so it is set afterwards. The field text stays as it is.
    m_resultMarks = true;
}

void NoteFindBar::clearMatches() {
    m_resultMarks = false;
    m_matches.clear();
    m_current = -1;
    m_body->setExtraSelections({});
    showCount();
}

void NoteFindBar::noteChanged() {
    if (isVisible())
        find();
    else
        clearMatches();
}

void NoteFindBar::find() {
    m_resultMarks = false;
    mark(parseQuery(m_field->text()));
}

void NoteFindBar::mark(const QList<QueryTerm>& terms) {
    highlightMatches(m_body, terms);
    // The ranges come from the body's plain text, and step uses them as cursor positions. The
    // current match starts at the first one.
    m_matches = findMatches(m_body->document()->toPlainText(), terms);
    m_current = m_matches.isEmpty() ? -1 : 0;
    showCount();
}

void NoteFindBar::step(int delta) {
    if (m_matches.isEmpty())
        return;
    // Adding the size before the remainder keeps the index non-negative when stepping back. For
    // example, with 3 matches, current 0 and delta -1: (0 - 1 + 3) % 3 = 2.
    m_current = int((m_current + delta + m_matches.size()) % m_matches.size());
    const TextRange r = m_matches.at(m_current);
    QTextCursor cursor(m_body->document());
    cursor.setPosition(int(r.start));
    cursor.setPosition(int(r.end), QTextCursor::KeepAnchor);
    m_body->setTextCursor(cursor);
    m_body->ensureCursorVisible();
    showCount();
}

void NoteFindBar::showCount() {
    // With an empty field no count shows, even while result marks are in the body.
    if (m_field->text().trimmed().isEmpty())
        m_count->clear();
    else if (m_matches.isEmpty())
        m_count->setText(localizedText(QStringLiteral("No matches")));
    else
        m_count->setText(localizedText(QStringLiteral("%1 of %2"))
                             .arg(QString::number(m_current + 1), QString::number(m_matches.size())));
}

bool NoteFindBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_body) {
        // Ctrl+F in the body is this bar's, not the window's search field's.
        if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->matches(QKeySequence::Find)) {
                event->accept();
                if (event->type() == QEvent::KeyPress)
                    open();
                return true;
            }
            // Escape in the body closes the bar only while it is open; otherwise the key goes on
            // to the editor.
            if (event->type() == QEvent::KeyPress && key->key() == Qt::Key_Escape && isVisible()) {
                close();
                return true;
            }
        }
        return QWidget::eventFilter(watched, event);
    }
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            close();
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            step(key->modifiers() & Qt::ShiftModifier ? -1 : 1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace quorvel
