#pragma once

#include "notes/RichText.h"
#include "notes/RichTextSnapshotter.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QTextCursor>

#include <memory>
#include <optional>

class QTextDocument;

namespace quorvel {

// The kinds of list the editor makes: bullets, numbers, or tasks with a box to tick.
enum class ListKind { bulleted, numbered, checklist };

// The format the toolbar shows for the cursor or selection. A field without a value means the
// selection mixes several (bold and regular text, two sizes, centred and left-aligned lines).
struct SelectionFormat {
    std::optional<bool> bold;
    std::optional<bool> italic;
    std::optional<bool> underline;
    std::optional<bool> superscript;
    std::optional<bool> subscript;
    // As stored, or the document's default font where the text names none.
    std::optional<QString> family;
    std::optional<double> pointSize;
    std::optional<Qt::Alignment> alignment;
    // The kind of list every selected paragraph is in; none when not all are in one kind.
    std::optional<ListKind> list;
    // The colours at the cursor (the start of a selection); invalid where the text sets none.
    QColor textColor;
    QColor backgroundColor;
};

// The editing area's controller: the document being edited, the selection, and the actions the
// formatting toolbar and the image insertion send. A view shows document() and keeps the cursor
// in step both ways; everything that changes the text happens here, so it is testable without
// widgets. Only user actions count as edits: replacing the text programmatically does not.
class RichTextContext : public QObject {
    Q_OBJECT

public:
    explicit RichTextContext(QObject* parent = nullptr);
    ~RichTextContext() override;

    QTextDocument* document() const { return m_document.get(); }
    // A copy of the current text (the "attributed string").
    RichText attributedString() const;
    // The current text as a value that becomes a RichText on any thread (see RichTextSnapshot);
    // cheap for a long note, as only the paragraphs edited since the last one are read.
    RichTextSnapshot snapshot() const;
    bool isEmpty() const;

    QTextCursor cursor() const { return m_cursor; }
    // The view reports its cursor (position, selection, typing format).
    void setCursor(const QTextCursor& cursor);
    int selectionStart() const { return m_cursor.selectionStart(); }

    // How the editing area presents every document it shows: the default font and the margin
    // around the text. Set on each document before it is first read, so presenting it is no edit
    // of its content.
    void setPresentation(const QFont& defaultFont, double documentMargin);

    // Shows another text: a fresh document with no undo history. Not an edit.
    void setAttributedText(const RichText& text);

    // --- actions ---
    // The image file's bytes at `index`, shown at the image's own size; the cursor moves behind
    // it when asked. False when the bytes are no image Qt reads.
    bool pasteImage(const QByteArray& data, int index, bool moveCursorAfter);
    // Another document's text, formats and attachment images at the cursor, replacing a
    // selection; the cursor moves behind it.
    void insertDocument(const QTextDocument& source);
    // Characters in the typing format at the cursor, replacing a selection.
    void insertPlainText(const QString& text);
    void toggleBold();
    void toggleItalic();
    void toggleUnderline();
    void setAlignment(Qt::Alignment alignment);
    void indent();
    void outdent();
    void toggleSuperscript();
    void toggleSubscript();
    void setTextColor(const QColor& color);
    void setBackgroundColor(const QColor& color);
    void setFontFamily(const QString& family);
    void setFontPointSize(double size);
    // The selected paragraphs become items of a list of that kind, or plain paragraphs again
    // when they all are such items already.
    void toggleList(ListKind kind);
    // Tab / Shift+Tab in a list item: one level deeper or higher (out of the list above the
    // first). False when the cursor is in no list, so the key does what it does elsewhere.
    bool changeListLevel(int delta);
    // Typing "- ", "* ", "1. " or "[ ] " at the start of a plain paragraph makes it a list item;
    // called after each typed space. True when it did.
    bool applyListShortcut();
    // Ticks or unticks the task of a check list.
    void toggleTask(int blockPosition);

    QTextCharFormat currentCharFormat() const;
    Qt::Alignment currentAlignment() const;
    // What the toolbar shows: the typing format at a cursor, the common format of a selection.
    SelectionFormat selectionFormat() const;

    // Head indent step of the indent buttons, points.
    static constexpr double kIndentStep = 30;

signals:
    // The document object was replaced (a view must show the new one).
    void documentReplaced(QTextDocument* document);
    // The user changed the text or its formatting.
    void edited();
    // An action moved the cursor or changed the typing format.
    void cursorChanged();
    // The view moved the cursor or changed the selection (the toolbar follows).
    void selectionChanged();

private:
    void mergeCharFormat(const QTextCharFormat& format);
    void mergeBlockFormat(const QTextBlockFormat& format);
    void adoptDocument(std::unique_ptr<QTextDocument> document);
    void useParagraphLayout();
    void useQtLayout();
    void applyPresentation();
    void fixTextDirectionWhileLeftToRight();
    void onContentsChange(int from, int charsRemoved, int charsAdded);

    std::unique_ptr<QTextDocument> m_document;
    // Keeps what snapshots need; refreshing it is part of taking one, hence mutable.
    mutable std::unique_ptr<RichTextSnapshotter> m_snapshotter;
    QTextCursor m_cursor;
    bool m_replacing = false;
    std::optional<QFont> m_defaultFont;
    std::optional<double> m_documentMargin;
    // The document's paragraphs are laid out left to right without looking for their direction
    // (it holds no right-to-left letter): Qt's layout otherwise scans every paragraph after an
    // edit for its direction, which dominates a keystroke in a long note.
    bool m_directionFixed = false;
};

} // namespace quorvel
