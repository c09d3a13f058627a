/*
 * Keeps the QTextDocument being edited, a cursor into it and a snapshotter that turns the document
 * into RichText values. adoptDocument is the single way a document comes in: it applies font and
 * margin, resets undo, picks a layout, fixes the text direction and connects the change signals;
 * setAttributedText swaps in a clone. m_replacing silences edited() while the context changes the
 * document itself. Editing commands work through m_cursor and announce themselves with
 * cursorChanged; selectionFormat reads back what the selection shares for toolbars, and the list
 * helpers build and restructure QTextLists by kind and level.
 */
#include "notes/RichTextContext.h"

#include "notes/ParagraphLayout.h"
#include "notes/RichTextAttachments.h"

#include <QBuffer>
#include <QImage>
#include <QPointer>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextList>
#include <QUrl>

#include <algorithm>

namespace quorvel {
namespace {

// Walks UTF-16 units and joins a surrogate pair into one code point, so scripts above U+FFFF are
// judged by their real code point; a lone surrogate is checked as it stands.
bool hasRightToLeftLetter(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        const QChar::Direction direction = QChar::direction(c);
        if (direction == QChar::DirR || direction == QChar::DirAL)
            return true;
    }
    return false;
}

// Formats every reader of the stored form knows; anything else Qt reads is stored as PNG.
bool isPortableImageFormat(const QByteArray& type) {
    return type == "png" || type == "jpeg" || type == "gif" || type == "tiff" || type == "bmp";
}

} // namespace

RichTextContext::RichTextContext(QObject* parent)
    : QObject(parent) {
    // Starting with an empty document means m_document, m_cursor and the snapshotter are set from
    // construction on.
    adoptDocument(std::make_unique<QTextDocument>());
}

RichTextContext::~RichTextContext() = default;

// Order matters: the snapshotter goes before the document it reads, the undo stacks are cleared
// after the presentation so the font and margin cannot be undone, and the snapshotter exists
// before fixTextDirectionWhileLeftToRight tells it the stored direction.
void RichTextContext::adoptDocument(std::unique_ptr<QTextDocument> document) {
    // Signals from the outgoing document must not reach this object once it has been replaced.
    if (m_document)
        disconnect(m_document.get(), nullptr, this, nullptr);
    m_snapshotter.reset();
    m_document = std::move(document);
    applyPresentation();
    m_document->setUndoRedoEnabled(true);
    m_document->clearUndoRedoStacks();
    m_cursor = QTextCursor(m_document.get());
    useParagraphLayout();
    m_snapshotter = std::make_unique<RichTextSnapshotter>(*m_document);
    fixTextDirectionWhileLeftToRight();
    connect(m_document.get(), &QTextDocument::contentsChange, this, &RichTextContext::onContentsChange);
    // Changes the context makes itself set m_replacing, so only the user's edits report edited().
    connect(m_document.get(), &QTextDocument::contentsChanged, this, [this] {
        if (!m_replacing)
            emit edited();
    });
    // Listeners switch to the new document here; setAttributedText keeps the old one alive until
    // after this signal.
    emit documentReplaced(m_document.get());
}

void RichTextContext::useParagraphLayout() {
    // Typing in a long note stays fast only with the paragraph layout; notes with structure it
    // does not draw keep Qt's.
    if (!ParagraphLayout::supports(*m_document))
        return;
    // The QPointer notices if this layout is deleted before the queued switch runs.
    auto* layout = new ParagraphLayout(m_document.get());
    const QPointer<ParagraphLayout> guard(layout);
    // Queued: the layout is deleted by the switch and must not be inside its own change then.
    connect(
        layout, &ParagraphLayout::unsupportedContent, this,
        [this, guard] {
            // Only the layout still installed may trigger the switch; a late signal from a layout
            // already replaced, or after the document is gone, does nothing.
            if (guard && m_document && m_document->documentLayout() == guard)
                useQtLayout();
        },
        Qt::QueuedConnection);
    m_document->setDocumentLayout(layout);
}

void RichTextContext::useQtLayout() {
    // The image handler a view installed moves over to the new layout.
    QObject* images =
        dynamic_cast<QObject*>(m_document->documentLayout()->handlerForObject(QTextFormat::ImageObject));
    const bool wasReplacing = std::exchange(m_replacing, true);
    // A null layout makes Qt fall back to its own; the switch counts as the context's own change,
    // so no edited() goes out.
    m_document->setDocumentLayout(nullptr);
    if (images)
        m_document->documentLayout()->registerHandler(QTextFormat::ImageObject, images);
    else
        m_document->documentLayout();
    m_replacing = wasReplacing;
}

void RichTextContext::setPresentation(const QFont& defaultFont, double documentMargin) {
    m_defaultFont = defaultFont;
    m_documentMargin = documentMargin;
    applyPresentation();
}

void RichTextContext::applyPresentation() {
    // The margin is the root frame's format: changing it counts as a change of every paragraph.
    const bool wasReplacing = std::exchange(m_replacing, true);
    // Both settings are optional: until setPresentation runs, the document keeps Qt's own font and
    // margin.
    if (m_defaultFont)
        m_document->setDefaultFont(*m_defaultFont);
    // Compared first, so an unchanged margin does not set off a change of every paragraph.
    if (m_documentMargin && m_document->documentMargin() != *m_documentMargin)
        m_document->setDocumentMargin(*m_documentMargin);
    m_replacing = wasReplacing;
}

void RichTextContext::fixTextDirectionWhileLeftToRight() {
    // With no right-to-left letter every paragraph resolves to left to right anyway, so fixing the
    // direction changes nothing on screen; snapshots keep recording the automatic direction.
    m_directionFixed = m_document->defaultTextOption().textDirection() == Qt::LayoutDirectionAuto &&
                       !hasRightToLeftLetter(m_document->toRawText());
    if (!m_directionFixed)
        return;
    QTextOption option = m_document->defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    m_document->setDefaultTextOption(option);
    // Snapshots record automatic, so the temporary left-to-right setting never reaches a stored
    // body.
    m_snapshotter->setStoredTextDirection(Qt::LayoutDirectionAuto);
}

// Only the added characters are scanned, so the cost follows the size of each insertion, not of
// the note.
void RichTextContext::onContentsChange(int from, int /*charsRemoved*/, int charsAdded) {
    if (!m_directionFixed || charsAdded <= 0)
        return;
    QTextCursor added(m_document.get());
    added.setPosition(from);
    // characterCount includes the final paragraph separator, which no cursor can pass; for "abc"
    // it is 4, so the end is clamped to position 3.
    added.setPosition(std::min(from + charsAdded, m_document->characterCount() - 1), QTextCursor::KeepAnchor);
    if (!hasRightToLeftLetter(added.selectedText()))
        return;
    // The first right-to-left letter: paragraphs find their own direction again (one full layout).
    m_directionFixed = false;
    QTextOption option = m_document->defaultTextOption();
    option.setTextDirection(Qt::LayoutDirectionAuto);
    m_document->setDefaultTextOption(option);
    // Clearing the stored direction lets snapshots record the document's own option again.
    m_snapshotter->setStoredTextDirection(std::nullopt);
}

RichText RichTextContext::attributedString() const {
    return snapshot().toRichText();
}

RichTextSnapshot RichTextContext::snapshot() const {
    return m_snapshotter->snapshot();
}

bool RichTextContext::isEmpty() const {
    return m_document->isEmpty();
}

// A cursor of another document, such as one kept from before setAttributedText, is ignored;
// selectionChanged goes out only when position, anchor or character format really differ.
void RichTextContext::setCursor(const QTextCursor& cursor) {
    if (cursor.document() != m_document.get())
        return;
    const bool moved = cursor.position() != m_cursor.position() || cursor.anchor() != m_cursor.anchor() ||
                       cursor.charFormat() != m_cursor.charFormat();
    m_cursor = cursor;
    if (moved)
        emit selectionChanged();
}

// m_replacing stays set across the swap so the setup of the new document does not count as an
// edit; afterwards it is reset to false, not restored.
void RichTextContext::setAttributedText(const RichText& text) {
    m_replacing = true;
    std::unique_ptr<QTextDocument> old = std::move(m_document);
    adoptDocument(text.cloneDocument());
    m_replacing = false;
    // The view lets go of the old document when it is told of the new one.
    old.reset();
}

// Bytes in a portable format with a readable header are stored unchanged; anything else Qt can
// decode is re-encoded as PNG, and bytes Qt cannot decode insert nothing and return false.
bool RichTextContext::pasteImage(const QByteArray& data, int index, bool moveCursorAfter) {
    QByteArray bytes = data;
    QByteArray type = attachments::fileExtension(bytes);
    QSize pixels = attachments::imagePixelSize(bytes);
    if (!isPortableImageFormat(type) || !pixels.isValid()) {
        const QImage image = QImage::fromData(data);
        if (image.isNull())
            return false;
        bytes.clear();
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        pixels = image.size();
    }
    // Stored at its own size (one point per pixel); views draw it narrower where needed.
    const QTextImageFormat format = attachments::add(*m_document, bytes, QSizeF(pixels));
    QTextCursor cursor(m_document.get());
    // The index is clamped to a valid cursor position, from 0 up to the position before the final
    // paragraph separator.
    cursor.setPosition(std::clamp(index, 0, m_document->characterCount() - 1));
    cursor.insertText(QString(QChar::ObjectReplacementCharacter), format);
    // The caret moves only on request, so inserting at another position can leave it where it was.
    if (moveCursorAfter) {
        m_cursor.setPosition(cursor.position());
        emit cursorChanged();
    }
    return true;
}

void RichTextContext::insertDocument(const QTextDocument& source) {
    // The images' bytes travel as resources of the document, which a fragment does not carry.
    for (QTextBlock block = source.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!attachments::isAttachment(format))
                continue;
            const QTextImageFormat image = format.toImageFormat();
            m_document->addResource(QTextDocument::ImageResource, QUrl(image.name()),
                                    attachments::data(source, image));
        }
    // The fragment copies text and formats; the resources registered above let its image names
    // resolve in this document.
    m_cursor.insertFragment(QTextDocumentFragment(&source));
    emit cursorChanged();
}

void RichTextContext::insertPlainText(const QString& text) {
    // Inserts with the cursor's current character format and replaces any selection.
    m_cursor.insertText(text);
    emit cursorChanged();
}

QTextCharFormat RichTextContext::currentCharFormat() const {
    return m_cursor.charFormat();
}

Qt::Alignment RichTextContext::currentAlignment() const {
    return m_cursor.blockFormat().alignment();
}

namespace {

// A block marker, checked or unchecked, makes any list a checklist whatever its style; numbered
// styles map to numbered, every other style to bulleted.
std::optional<ListKind> listKindOf(const QTextBlock& block) {
    const QTextList* list = block.textList();
    if (!list)
        return std::nullopt;
    if (block.blockFormat().marker() != QTextBlockFormat::MarkerType::NoMarker)
        return ListKind::checklist;
    switch (list->format().style()) {
    case QTextListFormat::ListDecimal:
    case QTextListFormat::ListLowerAlpha:
    case QTextListFormat::ListUpperAlpha:
    case QTextListFormat::ListLowerRoman:
    case QTextListFormat::ListUpperRoman:
        return ListKind::numbered;
    default:
        return ListKind::bulleted;
    }
}

// Deeper levels change their marker, as writers of outlines do.
QTextListFormat::Style styleFor(ListKind kind, int level) {
    static constexpr QTextListFormat::Style bullets[] = {
        QTextListFormat::ListDisc, QTextListFormat::ListCircle, QTextListFormat::ListSquare};
    static constexpr QTextListFormat::Style numbers[] = {
        QTextListFormat::ListDecimal, QTextListFormat::ListLowerAlpha, QTextListFormat::ListLowerRoman};
    // Level 1 and below take the first style and styles repeat every three levels: level 2 gets
    // circle or lower alpha, level 4 the first style again.
    const int i = std::max(0, level - 1) % 3;
    return kind == ListKind::numbered ? numbers[i] : bullets[i];
}

QTextListFormat listFormat(ListKind kind, int level) {
    QTextListFormat format;
    format.setStyle(styleFor(kind, level));
    // The list's indent is the level; changeListLevel and toggleList read levels back from it.
    format.setIndent(level);
    return format;
}

} // namespace

namespace {

// One value while every part agrees, none once two differ.
template <typename T> void agree(std::optional<T>& common, bool first, const T& value) {
    // E.g. bold, bold, plain gives bold after two parts and nothing after the third; once reset it
    // stays empty, since the comparison needs a value.
    if (first)
        common = value;
    else if (common && *common != value)
        common.reset();
}

Qt::Alignment horizontal(Qt::Alignment alignment) {
    const Qt::Alignment h = alignment & Qt::AlignHorizontal_Mask;
    // Leading, left and "none" all read as left in a left-to-right line.
    return h & (Qt::AlignHCenter | Qt::AlignRight | Qt::AlignJustify) ? h : Qt::Alignment(Qt::AlignLeft);
}

} // namespace

SelectionFormat RichTextContext::selectionFormat() const {
    // Properties a format leaves unset fall back to the document's default font, so unset and
    // explicitly default values agree.
    const QFont defaults = m_document->defaultFont();
    SelectionFormat result;
    const auto addChars = [&](const QTextCharFormat& f, bool first) {
        const QStringList families = f.fontFamilies().toStringList();
        agree(result.bold, first, f.fontWeight() >= QFont::DemiBold);
        agree(result.italic, first, f.fontItalic());
        agree(result.underline, first, f.fontUnderline());
        agree(result.superscript, first, f.verticalAlignment() == QTextCharFormat::AlignSuperScript);
        agree(result.subscript, first, f.verticalAlignment() == QTextCharFormat::AlignSubScript);
        agree(result.family, first, families.isEmpty() ? defaults.family() : families.first());
        agree(result.pointSize, first,
              f.hasProperty(QTextFormat::FontPointSize) ? f.fontPointSize() : defaults.pointSizeF());
    };
    // Without a selection the values come from the cursor's format, which is what typing would
    // use; colors are set only where the format has a brush.
    if (!m_cursor.hasSelection()) {
        addChars(m_cursor.charFormat(), true);
        const QTextCharFormat f = m_cursor.charFormat();
        if (f.foreground().style() != Qt::NoBrush)
            result.textColor = f.foreground().color();
        if (f.background().style() != Qt::NoBrush)
            result.backgroundColor = f.background().color();
        result.alignment = horizontal(m_cursor.blockFormat().alignment());
        result.list = listKindOf(m_cursor.block());
        return result;
    }
    const int start = m_cursor.selectionStart();
    const int end = m_cursor.selectionEnd();
    bool first = true;
    bool firstBlock = true;
    for (QTextBlock block = m_document->findBlock(start); block.isValid() && block.position() < end;
         block = block.next()) {
        // Alignment and list kind are compared per paragraph, character properties per fragment.
        agree(result.alignment, firstBlock, horizontal(block.blockFormat().alignment()));
        const std::optional<ListKind> kind = listKindOf(block);
        if (firstBlock)
            result.list = kind;
        else if (result.list != kind)
            result.list.reset();
        firstBlock = false;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // Fragments of the first and last paragraph lying outside the selection are skipped;
            // one partly inside counts as a whole.
            if (fragment.position() + fragment.length() <= start || fragment.position() >= end)
                continue;
            const QTextCharFormat f = fragment.charFormat();
            // Colors come from the first selected fragment only and are not compared with the
            // rest.
            if (first) {
                if (f.foreground().style() != Qt::NoBrush)
                    result.textColor = f.foreground().color();
                if (f.background().style() != Qt::NoBrush)
                    result.backgroundColor = f.background().color();
            }
            addChars(f, first);
            first = false;
        }
    }
    if (first)
        addChars(m_cursor.charFormat(), true); // only paragraph ends selected
    return result;
}

void RichTextContext::mergeCharFormat(const QTextCharFormat& format) {
    // Without a selection the format applies to what is typed next.
    m_cursor.mergeCharFormat(format);
    emit cursorChanged();
}

void RichTextContext::mergeBlockFormat(const QTextBlockFormat& format) {
    m_cursor.mergeBlockFormat(format);
    emit cursorChanged();
}

void RichTextContext::toggleBold() {
    QTextCharFormat format;
    // Any weight from DemiBold up counts as bold, so toggling a semi-bold selection sets Normal.
    format.setFontWeight(currentCharFormat().fontWeight() >= QFont::DemiBold ? QFont::Normal : QFont::Bold);
    mergeCharFormat(format);
}

void RichTextContext::toggleItalic() {
    QTextCharFormat format;
    format.setFontItalic(!currentCharFormat().fontItalic());
    mergeCharFormat(format);
}

void RichTextContext::toggleUnderline() {
    QTextCharFormat format;
    format.setFontUnderline(!currentCharFormat().fontUnderline());
    mergeCharFormat(format);
}

void RichTextContext::toggleSuperscript() {
    QTextCharFormat format;
    // Superscript and subscript share the vertical alignment, so turning one on replaces the
    // other.
    format.setVerticalAlignment(currentCharFormat().verticalAlignment() == QTextCharFormat::AlignSuperScript
                                    ? QTextCharFormat::AlignNormal
                                    : QTextCharFormat::AlignSuperScript);
    mergeCharFormat(format);
}

void RichTextContext::toggleSubscript() {
    QTextCharFormat format;
    format.setVerticalAlignment(currentCharFormat().verticalAlignment() == QTextCharFormat::AlignSubScript
                                    ? QTextCharFormat::AlignNormal
                                    : QTextCharFormat::AlignSubScript);
    mergeCharFormat(format);
}

void RichTextContext::setTextColor(const QColor& color) {
    QTextCharFormat format;
    format.setForeground(color);
    mergeCharFormat(format);
}

void RichTextContext::setBackgroundColor(const QColor& color) {
    QTextCharFormat format;
    format.setBackground(color);
    mergeCharFormat(format);
}

void RichTextContext::setFontFamily(const QString& family) {
    QTextCharFormat format;
    format.setFontFamilies({family});
    mergeCharFormat(format);
}

void RichTextContext::setFontPointSize(double size) {
    // Zero and negative sizes are ignored.
    if (size <= 0)
        return;
    QTextCharFormat format;
    format.setFontPointSize(size);
    mergeCharFormat(format);
}

// Collects the paragraphs from the selection start through the one holding its end; without a
// selection that is the cursor's paragraph alone.
void RichTextContext::toggleList(ListKind kind) {
    const int start = m_cursor.selectionStart();
    const int end = m_cursor.selectionEnd();
    QList<QTextBlock> blocks;
    for (QTextBlock block = m_document->findBlock(start); block.isValid(); block = block.next()) {
        blocks.append(block);
        if (block.contains(end) || block.position() > end)
            break;
    }
    // If every paragraph already has this kind the list is removed; otherwise all of them become
    // one list of it, so a mixed selection is converted, not cleared.
    const bool allOfKind = std::all_of(blocks.cbegin(), blocks.cend(),
                                       [kind](const QTextBlock& b) { return listKindOf(b) == kind; });
    // A copy of m_cursor, so one edit block makes a single undo step without moving the caret.
    QTextCursor edit(m_cursor);
    edit.beginEditBlock();
    if (allOfKind) {
        for (const QTextBlock& block : std::as_const(blocks)) {
            if (QTextList* list = block.textList())
                list->remove(block);
            QTextCursor at(block);
            QTextBlockFormat plain = block.blockFormat();
            // Indent and marker are cleared so a paragraph leaving a list keeps neither the list's
            // indent nor a checkbox.
            plain.setIndent(0);
            plain.setMarker(QTextBlockFormat::MarkerType::NoMarker);
            at.setBlockFormat(plain);
        }
    } else {
        // One list for the whole selection, at the level of the first item already in one.
        int level = 1;
        for (const QTextBlock& block : std::as_const(blocks))
            if (block.textList()) {
                // The level comes from the first paragraph already in a list; with none the new
                // list starts at level 1.
                level = block.textList()->format().indent();
                break;
            }
        QTextList* list = nullptr;
        for (const QTextBlock& block : std::as_const(blocks)) {
            if (QTextList* old = block.textList())
                old->remove(block);
            QTextCursor at(block);
            QTextBlockFormat format = block.blockFormat();
            format.setIndent(0);
            format.setMarker(kind == ListKind::checklist ? QTextBlockFormat::MarkerType::Unchecked
                                                         : QTextBlockFormat::MarkerType::NoMarker);
            at.setBlockFormat(format);
            if (list)
                list->add(at.block());
            else
                list = at.createList(listFormat(kind, level));
        }
    }
    edit.endEditBlock();
    emit cursorChanged();
}

bool RichTextContext::changeListLevel(int delta) {
    const QTextBlock block = m_cursor.block();
    QTextList* list = block.textList();
    const std::optional<ListKind> kind = listKindOf(block);
    // Paragraphs outside a list, and a zero delta, report false so indent and outdent fall back to
    // margins.
    if (!list || !kind || delta == 0)
        return false;
    const int level = list->format().indent() + delta;
    QTextCursor edit(block);
    edit.beginEditBlock();
    list->remove(block);
    // Taken out of a list, a paragraph keeps the list's indent as its own; in a list of another
    // level that indent would add to the list's, and the item would sit a level too deep until
    // the note is read back.
    QTextBlockFormat plain = block.blockFormat();
    plain.setIndent(0);
    // At level 0 or below the paragraph leaves the lists altogether.
    if (level < 1) {
        plain.setMarker(QTextBlockFormat::MarkerType::NoMarker);
        edit.setBlockFormat(plain);
    } else {
        edit.setBlockFormat(plain);
        // Joins the list of that level just above it, so numbering goes on, else starts one.
        QTextList* joined = nullptr;
        // Searches only upward through adjacent list items; a shallower item ends the search so an
        // item never joins a list past its parent. E.g. moving an item from level 1 to 2 right
        // below a level-2 bullet continues that bullet list.
        for (QTextBlock above = block.previous(); above.isValid() && above.textList();
             above = above.previous()) {
            const int aboveLevel = above.textList()->format().indent();
            if (aboveLevel < level)
                break;
            if (aboveLevel == level && listKindOf(above) == kind) {
                joined = above.textList();
                break;
            }
        }
        if (joined)
            joined->add(block);
        else
            edit.createList(listFormat(*kind, level));
    }
    edit.endEditBlock();
    emit cursorChanged();
    return true;
}

bool RichTextContext::applyListShortcut() {
    if (m_cursor.hasSelection())
        return false;
    const QTextBlock block = m_cursor.block();
    if (block.textList())
        return false;
    // Only the characters before the caret count, so "- " must be typed at the start of the
    // paragraph with the caret right after it.
    const QString typed = block.text().left(m_cursor.position() - block.position());
    std::optional<ListKind> kind;
    if (typed == QLatin1String("- ") || typed == QLatin1String("* "))
        kind = ListKind::bulleted;
    else if (typed == QLatin1String("1. "))
        kind = ListKind::numbered;
    else if (typed == QLatin1String("[ ] ") || typed == QLatin1String("[] "))
        kind = ListKind::checklist;
    if (!kind)
        return false;
    // One step for undo together with the characters typed.
    QTextCursor edit(m_cursor);
    // Joining the previous edit block puts the list change in the same undo step as the typed
    // prefix.
    edit.joinPreviousEditBlock();
    edit.setPosition(block.position());
    edit.setPosition(block.position() + int(typed.size()), QTextCursor::KeepAnchor);
    edit.removeSelectedText();
    QTextBlockFormat format = block.blockFormat();
    format.setMarker(*kind == ListKind::checklist ? QTextBlockFormat::MarkerType::Unchecked
                                                  : QTextBlockFormat::MarkerType::NoMarker);
    edit.setBlockFormat(format);
    edit.createList(listFormat(*kind, 1));
    edit.endEditBlock();
    // With the prefix removed, m_cursor takes the position the edit cursor ended at.
    m_cursor.setPosition(edit.position());
    emit cursorChanged();
    return true;
}

// Flips the checkbox of the paragraph at that position; paragraphs without a marker stay
// unchanged. Works on its own cursor, so the caret stays put and no cursorChanged is emitted.
void RichTextContext::toggleTask(int blockPosition) {
    const QTextBlock block = m_document->findBlock(blockPosition);
    const QTextBlockFormat::MarkerType marker = block.blockFormat().marker();
    if (!block.isValid() || marker == QTextBlockFormat::MarkerType::NoMarker)
        return;
    QTextBlockFormat format;
    format.setMarker(marker == QTextBlockFormat::MarkerType::Checked ? QTextBlockFormat::MarkerType::Unchecked
                                                                     : QTextBlockFormat::MarkerType::Checked);
    // Merging touches only the marker and keeps the paragraph's other block properties.
    QTextCursor(block).mergeBlockFormat(format);
}

void RichTextContext::setAlignment(Qt::Alignment alignment) {
    QTextBlockFormat format;
    format.setAlignment(alignment);
    mergeBlockFormat(format);
}

void RichTextContext::indent() {
    // In a list the item moves one level deeper, as Tab does.
    if (changeListLevel(1))
        return;
    // Head indent and first-line indent move together.
    QTextBlockFormat format;
    format.setLeftMargin(m_cursor.blockFormat().leftMargin() + kIndentStep);
    mergeBlockFormat(format);
}

void RichTextContext::outdent() {
    if (changeListLevel(-1))
        return;
    QTextBlockFormat format;
    // Clamped at zero, so outdenting a margin smaller than one step ends at 0, never below.
    format.setLeftMargin(std::max(0.0, m_cursor.blockFormat().leftMargin() - kIndentStep));
    mergeBlockFormat(format);
}

} // namespace quorvel
