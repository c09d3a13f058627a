/*
 * Reads RTF bytes into a fresh QTextDocument, with images taken from an optional package of files
 * or from embedded picture data. The Parser walks the input one byte at a time and keeps a stack
 * of groups, each holding the character and paragraph state in force and the destination its text
 * goes to. Body text collects into runs that share one character format, and each paragraph break
 * writes the pending runs into the document through a single cursor, with the paragraph's block
 * format and list membership. Side destinations such as the font, colour and list tables, field
 * instructions and pictures gather their content first and are applied when their group closes.
 * read() runs one Parser and returns null, with an error message, when the input is not RTF or
 * passes a size limit.
 */
#include "notes/RtfReader.h"

#include "notes/RichTextAttachments.h"
#include "notes/RtfDialect.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

#include <algorithm>
#include <cmath>
#include <optional>

namespace quorvel::rtf {
namespace {

// Bounds that no real note comes near; they keep hostile input from costing unbounded time or
// memory (a text document spends far more per paragraph than the two bytes that make one).
constexpr int kMaxGroupDepth = 200;
constexpr qsizetype kMaxParagraphs = 1'000'000;
constexpr qsizetype kMaxCharacters = 64 * 1024 * 1024;
// Applies to both ways a picture is written: \bin bytes are kept up to this size, and the hex
// buffer up to twice it, since two hex digits make one byte.
constexpr qsizetype kMaxPictureBytes = 64 * 1024 * 1024;

// Where the current group's text and control words go: Text is the body, Skip drops everything
// until the group that opened it closes, and the rest feed m_text or the tables.
enum class Destination {
    Text,
    Skip,
    FontTable,
    ColorTable,
    ExpandedColorTable,
    ListTable,
    LevelMarker,
    ListOverrideTable,
    FieldInstruction,
    Graphic,
    Picture,
};

// Natural leaves the block format without an alignment, so the paragraph follows the document's
// default.
enum class Alignment { Natural, Left, Center, Right, Justify };

// The character formatting in force. Each nested group starts with a copy, so closing the group
// restores the outer state, and appendChar compares states with == to decide when a new run
// begins.
struct CharState {
    int font = -1;
    // Half points: 24 / 2 = 12.0, the default size, so charFormat sets no size for text that never
    // names one.
    int halfPoints = 24;
    int milliPoints = 0; // \fsmilli: the size in thousandths of a point, when given
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    // Indices into the colour tables; 0, the default, gives no colour, because colorAt returns
    // none for any index at or below 0.
    int foreground = 0;
    int background = 0;
    int vertical = 0; // >0 superscript, <0 subscript
    // Link target for text inside a field result; it is copied from the group's fieldHref at
    // \fldrslt.
    QString href;

    bool operator==(const CharState&) const = default;
};

// Paragraph settings, in twips; finishParagraph reads them from the top group when the paragraph
// ends.
struct ParaState {
    Alignment alignment = Alignment::Natural;
    int leftIndent = 0; // twips
    int firstLineIndent = 0;
    int rightIndent = 0;
    int spaceBefore = 0;
    int spaceAfter = 0;
    int list = 0; // \ls, 0 = none
    // Clamped to 0..8 by \ilvl; together with list it picks the QTextList in addToList.
    int listLevel = 0;
};

// One entry per open brace. Pushing copies the parent, so destination, formatting and link state
// are inherited and undone at the closing brace.
struct Group {
    CharState chars;
    ParaState para;
    Destination destination = Destination::Text;
    // This group opened its destination (so its end finishes it).
    bool opensDestination = false;
    int unicodeSkip = 1;
    // Inside the group around an image: the placeholder character that follows it is no text.
    bool attachmentTail = false;
    // The target parsed from a field's instruction, set on the field's group so that its \fldrslt
    // group inherits it.
    QString fieldHref;
};

// An entry written without \red, \green or \blue holds no colour, so text that uses its index gets
// none.
struct ColorEntry {
    std::optional<QColor> color;
};

struct ListLevel {
    QTextListFormat::Style style = QTextListFormat::ListDisc;
    // Set once a \levelmarker chose the style, so a later \levelnfc for the same level does not
    // replace it.
    bool fromMarker = false;
};

struct ListDefinition {
    int id = 0;
    // At most 9 levels are kept, matching the 0..8 range of \ilvl.
    QList<ListLevel> levels;
};

// Consecutive characters sharing one format, held until the paragraph ends and they are inserted.
struct Run {
    QString text;
    QTextCharFormat format;
};

// The first table entry whose name appears anywhere in the marker text wins; a marker naming none
// gives a disc.
QTextListFormat::Style styleFromMarker(const QString& marker) {
    for (const ListStyleName& entry : kListStyles)
        if (marker.contains(QLatin1String(entry.marker)))
            return entry.style;
    return QTextListFormat::ListDisc;
}

// Several styles share a code, so the first one in the table is returned: 23 always gives
// ListDisc, never circle or square.
QTextListFormat::Style styleFromNfc(int nfc) {
    for (const ListStyleName& entry : kListStyles)
        if (entry.nfc == nfc)
            return entry.style;
    return QTextListFormat::ListDisc;
}

// Used once: run() consumes the input and hands over the document it built.
class Parser {
public:
    // m_in refers to the caller's bytes, which must outlive the parser; the cursor starts in the
    // new document's single empty block.
    Parser(const QByteArray& rtf, const rtfd::Package* package)
        : m_in(rtf)
        , m_package(package)
        , m_document(std::make_unique<QTextDocument>())
        , m_cursor(m_document.get()) {}

    std::unique_ptr<QTextDocument> run(QString* error) {
        if (!m_in.startsWith("{\\rtf"))
            return failed(error, QStringLiteral("not RTF"));
        // The base group at index 0 stands for everything outside the document, so the document's
        // own brace pushes index 1 and closeGroup sees its end when two groups are left.
        m_groups.reserve(16);
        m_groups.append(Group());
        // The loop stops at the first error a limit or a bad \bin sets.
        while (m_pos < m_in.size() && m_error.isEmpty())
            step();
        if (!m_error.isEmpty())
            return failed(error, m_error);
        // Input that ends without its closing brace still gets its pending bytes and last
        // paragraph written.
        flushBytes();
        if (!m_finished)
            finishParagraph();
        return std::move(m_document);
    }

private:
    std::unique_ptr<QTextDocument> failed(QString* error, const QString& message) {
        if (error)
            *error = message;
        return nullptr;
    }

    Group& top() { return m_groups.last(); }

    // Dispatches one input byte: braces open or close a group, a backslash starts a control word
    // or symbol, and any other byte is text for the current destination.
    void step() {
        const char c = m_in.at(m_pos);
        if (c == '{') {
            ++m_pos;
            // Bytes waiting for the code page decoder are decoded before the state changes, so
            // they take the formatting of the group that wrote them.
            flushBytes();
            m_fallbackToSkip = 0;
            if (m_groups.size() >= kMaxGroupDepth) {
                m_error = QStringLiteral("groups nested too deeply");
                return;
            }
            // Starts as a copy of the parent; only the group that opens a destination finishes it,
            // and an image's placeholder rule belongs to the group around that image alone.
            Group inner = top();
            inner.opensDestination = false;
            inner.attachmentTail = false;
            m_groups.append(inner);
            // Lets the first control word of the group open a destination.
            m_groupStart = true;
            return;
        }
        if (c == '}') {
            ++m_pos;
            flushBytes();
            m_fallbackToSkip = 0;
            closeGroup();
            return;
        }
        if (c == '\\') {
            controlWord();
            return;
        }
        ++m_pos;
        // Raw line breaks in RTF are only layout of the file; paragraphs end with \par or an
        // escaped line break.
        if (c == '\r' || c == '\n')
            return;
        m_groupStart = false;
        if (m_fallbackToSkip > 0) {
            --m_fallbackToSkip;
            return;
        }
        textByte(uchar(c));
    }

    void closeGroup() {
        if (m_groups.size() <= 1) {
            // The document's closing brace (or a stray one): everything after it is ignored.
            m_pos = m_in.size();
            return;
        }
        if (m_groups.size() == 2) {
            // The document's own group ends: its state decides the last paragraph, and anything
            // after it is no part of the document.
            finishParagraph();
            m_finished = true;
            m_pos = m_in.size();
            return;
        }
        // Popping the group restores the outer group's formatting and destination.
        const Group closing = m_groups.takeLast();
        // Groups nested inside a destination only pop; the destination is finished once, when the
        // group that opened it closes.
        if (closing.opensDestination)
            finishDestination(closing);
        m_groupStart = false;
    }

    // Applies what a destination gathered in m_text and then clears it for the next one.
    void finishDestination(const Group& closing) {
        switch (closing.destination) {
        case Destination::FontTable:
            // The last font entry may end with the group instead of a semicolon.
            commitFont();
            break;
        case Destination::LevelMarker:
            // The marker describes the level most recently added to the last list definition.
            if (!m_lists.isEmpty() && !m_lists.last().levels.isEmpty()) {
                m_lists.last().levels.last().style = styleFromMarker(m_text);
                m_lists.last().levels.last().fromMarker = true;
            }
            break;
        case Destination::FieldInstruction: {
            // Takes a quoted target whole or else the first word after HYPERLINK: `HYPERLINK "a
            // b"` gives a b, and `HYPERLINK target` gives target.
            static const QRegularExpression hyperlink(QStringLiteral("HYPERLINK\\s+(?:\"([^\"]*)\"|(\\S+))"));
            const QRegularExpressionMatch match = hyperlink.match(m_text);
            if (match.hasMatch())
                top().fieldHref = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
            break;
        }
        case Destination::Graphic:
            finishGraphic();
            // Set on the group around the graphic, so the placeholder character written after it
            // is ignored until that group closes.
            top().attachmentTail = true;
            break;
        case Destination::Picture:
            finishPicture();
            break;
        default:
            break;
        }
        m_text.clear();
    }

    // Flushes first so bytes read before the destination still count as body text, and starts the
    // destination with an empty m_text.
    void enterDestination(Destination destination) {
        flushBytes();
        top().destination = destination;
        top().opensDestination = true;
        m_text.clear();
    }

    // --- control words -------------------------------------------------------------------------

    void controlWord() {
        // Reads one control word with its optional signed number and the single space that ends
        // it, or hands a non-letter to controlSymbol.
        ++m_pos; // backslash
        if (m_pos >= m_in.size())
            return;
        const char c = m_in.at(m_pos);
        if (!isAsciiLetter(c)) {
            ++m_pos;
            controlSymbol(c);
            return;
        }
        const qsizetype start = m_pos;
        // At most 32 letters are taken as the word.
        while (m_pos < m_in.size() && m_pos - start < 32 && isAsciiLetter(m_in.at(m_pos)))
            ++m_pos;
        const QByteArray word = m_in.mid(start, m_pos - start);
        std::optional<int> param;
        bool negative = false;
        if (m_pos < m_in.size() && m_in.at(m_pos) == '-') {
            negative = true;
            ++m_pos;
        }
        if (m_pos < m_in.size() && isDigit(m_in.at(m_pos))) {
            qint64 value = 0;
            int digits = 0;
            while (m_pos < m_in.size() && isDigit(m_in.at(m_pos))) {
                // Only the first 10 digits count, and the value is clamped: 99999999999 reads
                // 9999999999 and becomes 2147483647.
                if (digits < 10)
                    value = value * 10 + (m_in.at(m_pos) - '0');
                ++digits;
                ++m_pos;
            }
            value = std::min<qint64>(value, std::numeric_limits<int>::max());
            param = int(negative ? -value : value);
        }
        // One space ends a control word and is no text.
        if (m_pos < m_in.size() && m_in.at(m_pos) == ' ')
            ++m_pos;

        // Both flags apply only to the word right after '{' or \*, so they are read and cleared
        // here.
        const bool atGroupStart = m_groupStart;
        m_groupStart = false;
        const bool optional = m_optionalDestination;
        m_optionalDestination = false;

        // Handled before any skipping, so binary data is stepped over in every destination and its
        // bytes can never be read as braces or control words.
        if (word == "bin") {
            // Binary data follows; it is never text.
            const qint64 length = std::max(0, param.value_or(0));
            // A length past the end of the input is an error rather than a shortened read.
            if (length > m_in.size() - m_pos) {
                m_error = QStringLiteral("binary data longer than the input");
                return;
            }
            // Kept only inside a picture and only while the total stays within the limit;
            // otherwise the bytes are skipped unread.
            if (top().destination == Destination::Picture &&
                m_pictureBytes.size() + length <= kMaxPictureBytes)
                m_pictureBytes += m_in.mid(m_pos, length);
            m_pos += length;
            return;
        }
        if (m_fallbackToSkip > 0 && top().destination == Destination::Text) {
            --m_fallbackToSkip;
            return;
        }
        if (word != "u")
            flushBytes();
        handleWord(word, param, atGroupStart, optional);
    }

    void controlSymbol(char c) {
        m_groupStart = false;
        switch (c) {
        // \* marks the next word as an optional destination, and m_groupStart stays true so that
        // word is still taken as the group's first.
        case '*':
            m_optionalDestination = true;
            m_groupStart = true;
            return;
        case '\'': {
            // An escape without two hex digits is dropped, and the characters after the quote are
            // read again as ordinary input.
            if (m_pos + 1 >= m_in.size())
                return;
            const int high = hexValue(m_in.at(m_pos));
            const int low = hexValue(m_in.at(m_pos + 1));
            if (high < 0 || low < 0)
                return;
            const int value = high * 16 + low;
            m_pos += 2;
            // A hex escape counts as one fallback character.
            if (m_fallbackToSkip > 0) {
                --m_fallbackToSkip;
                return;
            }
            // Goes through textByte, so the byte is decoded with the document's code page.
            textByte(uchar(value));
            return;
        }
        default:
            break;
        }
        // Every other symbol also counts as one fallback character.
        if (m_fallbackToSkip > 0) {
            --m_fallbackToSkip;
            return;
        }
        flushBytes();
        switch (c) {
        case '\\':
        case '{':
        case '}':
            textChar(QChar::fromLatin1(c));
            break;
        // An escaped line break ends the paragraph like \par.
        case '\n':
        case '\r':
            paragraph();
            break;
        case '~':
            textChar(QChar(0x00A0));
            break;
        case '_':
            textChar(QChar(0x2011));
            break;
        case '\t':
            textChar(u'\t');
            break;
        default: // \- (optional hyphen), \| and the rest carry no text
            break;
        }
    }

    // Handles one control word: destinations first when it starts a group, then what the current
    // destination reads, then body formatting.
    void handleWord(const QByteArray& word, std::optional<int> param, bool atGroupStart, bool optional) {
        Group& g = top();
        const int value = param.value_or(0);
        // True without a number or with a non-zero one, so \b sets bold and \b0 clears it.
        const bool on = !param || *param != 0;

        // Nested groups copy Skip, so everything inside a skipped group is ignored, nested
        // destinations included.
        if (g.destination == Destination::Skip)
            return;

        // Destinations open at the start of a group.
        if (atGroupStart) {
            if (word == "fonttbl")
                return enterDestination(Destination::FontTable);
            if (word == "colortbl")
                return enterDestination(Destination::ColorTable);
            if (word == "expandedcolortbl")
                return enterDestination(Destination::ExpandedColorTable);
            if (word == "listtable")
                return enterDestination(Destination::ListTable);
            if (word == "listoverridetable")
                return enterDestination(Destination::ListOverrideTable);
            if (word == "levelmarker" && g.destination == Destination::ListTable)
                return enterDestination(Destination::LevelMarker);
            if (word == "fldinst")
                return enterDestination(Destination::FieldInstruction);
            // Images only count in the body; the size and name of the previous image are reset.
            if (word == "NeXTGraphic" && g.destination == Destination::Text) {
                enterDestination(Destination::Graphic);
                m_graphicWidth = m_graphicHeight = 0;
                m_graphicNameDone = false;
                return;
            }
            if (word == "pict" && g.destination == Destination::Text) {
                enterDestination(Destination::Picture);
                m_picture = PictureState();
                m_pictureBytes.clear();
                m_pictureHex.clear();
                return;
            }
            // Word's pictures: the PNG or JPEG form inside \shppict is read, its older stand-in is not.
            if (word == "shppict" && g.destination == Destination::Text)
                return;
            // The result of a field is its visible text and carries the target parsed from the
            // instruction.
            if (word == "fldrslt") {
                g.chars.href = g.fieldHref;
                return;
            }
            // The field group stays body text so its result shows; the instruction is its own
            // destination.
            if (word == "field")
                return;
            if (word == "list" && g.destination == Destination::ListTable) {
                m_lists.append(ListDefinition());
                return;
            }
            if (word == "listlevel" && g.destination == Destination::ListTable) {
                // Levels past nine are ignored, and a \listlevel before any \list adds nothing.
                if (!m_lists.isEmpty() && m_lists.last().levels.size() < 9)
                    m_lists.last().levels.append(ListLevel());
                return;
            }
            if (word == "listoverride" && g.destination == Destination::ListOverrideTable) {
                // An override without \listid maps to list 0.
                m_overrideListId = 0;
                return;
            }
            // Read only when written after \*; the group's remaining content is skipped, and
            // finishParagraph applies the mark only if the paragraph is in a list.
            if (optional && word == kTaskWord && g.destination == Destination::Text) {
                // Our check-list mark: the paragraph is a task, done when the value is 1.
                m_pendingTask = value != 0;
                flushBytes();
                g.destination = Destination::Skip;
                g.opensDestination = true;
                return;
            }
            // Unknown optional destinations and the known ones with nothing to show are dropped
            // whole.
            if (optional || isSkippedDestination(word)) {
                flushBytes();
                g.destination = Destination::Skip;
                g.opensDestination = true;
                return;
            }
        }

        // Inside a table or image only the words that destination needs are read; in any other
        // destination words are ignored.
        switch (g.destination) {
        case Destination::FontTable:
            if (word == "f") {
                // Each \f begins a new entry, so the name gathered so far belongs to the previous
                // index.
                commitFont();
                m_fontIndex = value;
            }
            return;
        case Destination::ColorTable:
            if (word == "red")
                m_color.setRed(std::clamp(value, 0, 255)), m_colorSet = true;
            else if (word == "green")
                m_color.setGreen(std::clamp(value, 0, 255)), m_colorSet = true;
            else if (word == "blue")
                m_color.setBlue(std::clamp(value, 0, 255)), m_colorSet = true;
            return;
        case Destination::ExpandedColorTable:
            // A colour space word starts a new entry's components.
            if (word == "cssrgb" || word == "csgenericrgb" || word == "csgray") {
                m_expandedGray = word == "csgray";
                m_components.clear();
            } else if (word == "c" && m_components.size() < 4) {
                m_components.append(std::clamp(value, 0, 100000) / 100000.0);
            }
            return;
        case Destination::ListTable:
            if (m_lists.isEmpty())
                return;
            if (word == "listid")
                m_lists.last().id = value;
            else if (word == "levelnfc" && !m_lists.last().levels.isEmpty() &&
                     !m_lists.last().levels.last().fromMarker)
                m_lists.last().levels.last().style = styleFromNfc(value);
            return;
        case Destination::ListOverrideTable:
            // Maps each \ls number to the list id named before it in the same override.
            if (word == "listid")
                m_overrideListId = value;
            else if (word == "ls")
                m_listOverrides.insert(value, m_overrideListId);
            return;
        case Destination::Picture:
            // Only PNG and JPEG data is kept; a later format word can still turn this off.
            if (word == "pngblip" || word == "jpegblip")
                m_picture.readable = true;
            else if (word == "wmetafile" || word == "emfblip" || word == "macpict" || word == "dibitmap" ||
                     word == "wbitmap" || word == "pmmetafile")
                m_picture.readable = false;
            else if (word == "picw")
                m_picture.pixelWidth = std::max(0, value);
            else if (word == "pich")
                m_picture.pixelHeight = std::max(0, value);
            else if (word == "picwgoal")
                m_picture.goalWidth = std::max(0, value);
            else if (word == "pichgoal")
                m_picture.goalHeight = std::max(0, value);
            else if (word == "picscalex")
                m_picture.scaleX = std::clamp(value, 1, 10000);
            else if (word == "picscaley")
                m_picture.scaleY = std::clamp(value, 1, 10000);
            return;
        case Destination::Graphic:
            // The image's name is the text before its first control word.
            m_graphicNameDone = true;
            if (word == "width")
                m_graphicWidth = std::max(0, value);
            else if (word == "height")
                m_graphicHeight = std::max(0, value);
            return;
        case Destination::Text:
            break;
        default:
            return;
        }

        CharState& ch = g.chars;
        ParaState& para = g.para;
        if (word == "u") {
            // Signed 16-bit in the file; some writers give the unsigned value.
            const int unit = value < 0 ? value + 65536 : value;
            flushBytes();
            unicodeUnit(char16_t(std::clamp(unit, 0, 0xFFFF)));
            m_fallbackToSkip = g.unicodeSkip;
        } else if (word == "uc") {
            // Clamped to 0..16 fallback characters.
            g.unicodeSkip = std::clamp(value, 0, 16);
        } else if (word == "ansicpg") {
            setCodePage(value);
        } else if (word == "par") {
            paragraph();
        } else if (word == "line") {
            textChar(QChar(QChar::LineSeparator));
        } else if (word == "tab") {
            textChar(u'\t');
        } else if (word == "emdash") {
            textChar(QChar(0x2014));
        } else if (word == "endash") {
            textChar(QChar(0x2013));
        } else if (word == "bullet") {
            textChar(QChar(0x2022));
        } else if (word == "lquote") {
            textChar(QChar(0x2018));
        } else if (word == "rquote") {
            textChar(QChar(0x2019));
        } else if (word == "ldblquote") {
            textChar(QChar(0x201C));
        } else if (word == "rdblquote") {
            textChar(QChar(0x201D));
        } else if (word == "plain") {
            // Resets character formatting but keeps the link, so text after \plain inside a field
            // result stays linked.
            const QString href = ch.href;
            ch = CharState();
            ch.href = href;
        } else if (word == "f") {
            ch.font = value;
        } else if (word == "fs") {
            // \fs clears any \fsmilli: \fs28 gives 14 points, and a later \fsmilli13500 gives
            // 13.5.
            ch.halfPoints = std::clamp(value, 1, 3276);
            ch.milliPoints = 0;
        } else if (word == "fsmilli") {
            ch.milliPoints = std::clamp(value, 0, 1638000);
        } else if (word == "b") {
            ch.bold = on;
        } else if (word == "i") {
            ch.italic = on;
        } else if (word == "ul" || word == "uld" || word == "uldb" || word == "ulth" || word == "ulw" ||
                   word == "ulwave" || word == "uldash" || word == "uldashd" || word == "uldashdd" ||
                   word == "ulhwave" || word == "ulthd" || word == "ulthdash") {
            ch.underline = on;
        } else if (word == "ulnone") {
            ch.underline = false;
        } else if (word == "strike" || word == "striked") {
            ch.strike = on;
        } else if (word == "cf") {
            ch.foreground = std::max(0, value);
        } else if (word == "cb" || word == "highlight" || word == "chcbpat") {
            ch.background = std::max(0, value);
        } else if (word == "super") {
            ch.vertical = 1;
        } else if (word == "sub") {
            ch.vertical = -1;
        } else if (word == "nosupersub") {
            ch.vertical = 0;
        } else if (word == "up") {
            ch.vertical = value > 0 ? 1 : 0;
        } else if (word == "dn") {
            ch.vertical = value > 0 ? -1 : 0;
        } else if (word == "pard") {
            // Also leaves any list, as list and level belong to the paragraph state.
            para = ParaState();
        } else if (word == "ql") {
            para.alignment = Alignment::Left;
        } else if (word == "qnatural") {
            para.alignment = Alignment::Natural;
        } else if (word == "qc") {
            para.alignment = Alignment::Center;
        } else if (word == "qr") {
            para.alignment = Alignment::Right;
        } else if (word == "qj") {
            para.alignment = Alignment::Justify;
        } else if (word == "li") {
            para.leftIndent = clampTwips(value);
        } else if (word == "fi") {
            para.firstLineIndent = clampTwips(value);
        } else if (word == "ri") {
            para.rightIndent = clampTwips(value);
        } else if (word == "sb") {
            para.spaceBefore = clampTwips(value);
        } else if (word == "sa") {
            para.spaceAfter = clampTwips(value);
        } else if (word == "ls") {
            para.list = std::max(0, value);
        } else if (word == "ilvl") {
            para.listLevel = std::clamp(value, 0, 8);
        }
    }

    static int clampTwips(int value) { return std::clamp(value, -31680, 31680); }

    // Destinations whose content is never shown; pict reaches this list only outside body text,
    // since a picture in the body is taken earlier.
    static bool isSkippedDestination(const QByteArray& word) {
        static const QByteArrayList skipped = {
            "info",         "stylesheet", "pict",     "object",    "header",       "headerl",
            "headerr",      "headerf",    "footer",   "footerl",   "footerr",      "footerf",
            "footnote",     "listtext",   "xmlnstbl", "rsidtbl",   "themedata",    "colorschememapping",
            "latentstyles", "datastore",  "listname", "leveltext", "levelnumbers", "falt",
            "panose",       "fonttbl_",   "filetbl",  "revtbl",    "pntext",       "pntxtb",
            "pntxta",       "operator",   "company",  "nonshppict"};
        return skipped.contains(word);
    }

    // --- text ---------------------------------------------------------------------------------

    void textByte(uchar byte) {
        Group& g = top();
        switch (g.destination) {
        case Destination::Text:
            if (g.attachmentTail)
                return; // the placeholder after an image, in whatever form it was written
            // With a code page other than Windows-1252, high bytes wait so multi-byte characters
            // decode whole; the next ASCII byte, brace or control word flushes them.
            if (m_decoder && byte >= 0x80) {
                m_pendingBytes.append(char(byte));
                return;
            }
            flushBytes();
            // Tabs are kept; other control bytes below 0x20 are dropped.
            if (byte == '\t')
                textChar(u'\t');
            else if (byte >= 0x20)
                textChar(QChar(cp1252ToUnicode(byte)));
            return;
        case Destination::FontTable:
            // Each semicolon ends one font entry; names are capped at 256 characters.
            if (byte == ';')
                commitFont();
            else if (m_text.size() < 256)
                m_text.append(QChar(cp1252ToUnicode(byte)));
            return;
        case Destination::ColorTable:
            // Only the semicolons matter as text here: each one ends an entry, whose components
            // came from control words.
            if (byte == ';')
                commitColor();
            return;
        case Destination::ExpandedColorTable:
            if (byte == ';')
                commitExpandedColor();
            return;
        case Destination::Graphic:
            if (!m_graphicNameDone && m_text.size() < 1024)
                m_text.append(QChar(cp1252ToUnicode(byte)));
            return;
        case Destination::Picture:
            // Whitespace and other non-hex characters between the digits are ignored.
            if (hexValue(char(byte)) >= 0 && m_pictureHex.size() < 2 * kMaxPictureBytes)
                m_pictureHex.append(char(byte));
            return;
        case Destination::LevelMarker:
        case Destination::FieldInstruction:
            if (m_text.size() < 8192)
                m_text.append(QChar(cp1252ToUnicode(byte)));
            return;
        default:
            return;
        }
    }

    // Windows-1252 and a missing code page use the built-in table; otherwise the windows- and then
    // the cp name are tried, and an unknown code page leaves high bytes to the table as well.
    void setCodePage(int codePage) {
        m_decoder.reset();
        if (codePage == 1252 || codePage <= 0)
            return;
        QStringDecoder decoder(QByteArray("windows-") + QByteArray::number(codePage));
        if (!decoder.isValid())
            decoder = QStringDecoder(QByteArray("cp") + QByteArray::number(codePage));
        if (decoder.isValid())
            m_decoder.emplace(std::move(decoder));
    }

    void flushBytes() {
        if (m_pendingBytes.isEmpty())
            return;
        const QString text = m_decoder ? QString(m_decoder->decode(m_pendingBytes)) : QString();
        m_pendingBytes.clear();
        for (QChar c : text)
            textChar(c);
    }

    void unicodeUnit(char16_t unit) {
        Group& g = top();
        if (g.destination != Destination::Text) {
            if ((g.destination == Destination::FontTable || g.destination == Destination::FieldInstruction ||
                 (g.destination == Destination::Graphic && !m_graphicNameDone)) &&
                m_text.size() < 8192)
                m_text.append(QChar(unit));
            return;
        }
        if (g.attachmentTail)
            return;
        if (QChar::isHighSurrogate(unit)) {
            // Two high surrogates in a row: the first becomes a replacement character.
            if (m_highSurrogate)
                appendChar(QChar(QChar::ReplacementCharacter));
            m_highSurrogate = unit;
            return;
        }
        if (QChar::isLowSurrogate(unit)) {
            if (m_highSurrogate) {
                const char16_t high = *m_highSurrogate;
                m_highSurrogate.reset();
                appendChar(QChar(high));
                appendChar(QChar(unit));
            } else {
                // A low surrogate with no high one before it is replaced.
                appendChar(QChar(QChar::ReplacementCharacter));
            }
            return;
        }
        textChar(QChar(unit));
    }

    // Adds one decoded character: outside the body only field text and image names collect it, and
    // in the body it becomes text after filtering.
    void textChar(QChar c) {
        if (top().destination != Destination::Text) {
            if ((top().destination == Destination::FieldInstruction ||
                 (top().destination == Destination::Graphic && !m_graphicNameDone)) &&
                m_text.size() < 8192)
                m_text.append(c);
            return;
        }
        if (top().attachmentTail)
            return;
        // A high surrogate followed by anything but a low one is replaced.
        if (m_highSurrogate) {
            m_highSurrogate.reset();
            appendChar(QChar(QChar::ReplacementCharacter));
        }
        // A lone object character would pose as an image that is not there; control characters
        // (a line feed would even split the paragraph) are no text.
        if (c == QChar::ObjectReplacementCharacter || c == QChar::ParagraphSeparator ||
            (c.unicode() < 0x20 && c != u'\t'))
            return;
        appendChar(c);
    }

    // Counts the character against the limit and appends it to the last run, or to a new run whose
    // format comes from the current state.
    void appendChar(QChar c) {
        if (++m_characters > kMaxCharacters) {
            m_error = QStringLiteral("text too long");
            return;
        }
        const CharState& state = top().chars;
        // A new run starts when the state changed since the last character or the last run holds
        // an image, so an image character always stays a run of its own.
        if (m_runs.isEmpty() || !m_lastRunState || !(*m_lastRunState == state) || m_lastRunWasImage) {
            m_runs.append(Run{QString(), charFormat(state)});
            m_lastRunState = state;
            m_lastRunWasImage = false;
        }
        m_runs.last().text.append(c);
    }

    // --- tables ---------------------------------------------------------------------------------

    void commitFont() {
        const QString name = m_text.trimmed();
        if (m_fontIndex >= 0 && !name.isEmpty() && m_fonts.size() < 4096)
            m_fonts.insert(m_fontIndex, parseFontName(name));
        m_text.clear();
        m_fontIndex = -1;
    }

    // Every semicolon appends an entry, so the first entry has index 0, which colorAt never uses.
    void commitColor() {
        if (m_colorTable.size() < 65536)
            m_colorTable.append(ColorEntry{m_colorSet ? std::optional<QColor>(m_color) : std::nullopt});
        m_color = QColor(0, 0, 0);
        m_colorSet = false;
    }

    // Gray uses its first component for red, green and blue and a second as alpha; RGB needs three
    // components and takes a fourth as alpha. Anything else records no colour so indices stay
    // aligned with the classic table.
    void commitExpandedColor() {
        std::optional<QColor> color;
        if (m_expandedGray && !m_components.isEmpty()) {
            color = QColor::fromRgbF(m_components[0], m_components[0], m_components[0],
                                     m_components.size() > 1 ? m_components[1] : 1.0);
        } else if (m_components.size() >= 3) {
            color = QColor::fromRgbF(m_components[0], m_components[1], m_components[2],
                                     m_components.size() > 3 ? m_components[3] : 1.0);
        }
        if (m_expandedTable.size() < 65536)
            m_expandedTable.append(color);
        m_components.clear();
        m_expandedGray = false;
    }

    // The expanded table wins where it has a colour at the index; otherwise the classic table
    // decides.
    std::optional<QColor> colorAt(int index) const {
        if (index <= 0)
            return std::nullopt;
        if (index < m_expandedTable.size() && m_expandedTable[index])
            return m_expandedTable[index];
        if (index < m_colorTable.size())
            return m_colorTable[index].color;
        return std::nullopt;
    }

    // The default family and size are left unset so such text shows in the editor's default font.
    // Example: a font named Helvetica-Bold sets no family but bold weight, through parseFontName.
    QTextCharFormat charFormat(const CharState& state) const {
        QTextCharFormat format;
        FontName font;
        if (const auto it = m_fonts.constFind(state.font); it != m_fonts.constEnd())
            font = *it;
        if (!font.family.isEmpty() && font.family != kDefaultFamily)
            format.setFontFamilies({font.family});
        const double size = state.milliPoints > 0 ? state.milliPoints / 1000.0 : state.halfPoints / 2.0;
        if (size != kDefaultPointSize)
            format.setFontPointSize(size);
        if (state.bold || font.bold)
            format.setFontWeight(QFont::Bold);
        if (state.italic || font.italic)
            format.setFontItalic(true);
        if (state.underline)
            format.setFontUnderline(true);
        if (state.strike)
            format.setFontStrikeOut(true);
        if (const auto color = colorAt(state.foreground))
            format.setForeground(*color);
        if (const auto color = colorAt(state.background))
            format.setBackground(*color);
        if (state.vertical > 0)
            format.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
        else if (state.vertical < 0)
            format.setVerticalAlignment(QTextCharFormat::AlignSubScript);
        if (!state.href.isEmpty()) {
            format.setAnchor(true);
            format.setAnchorHref(state.href);
        }
        return format;
    }

    // --- images ---------------------------------------------------------------------------------

    void finishGraphic() {
        // The name is the text before the first control word, usually ending with the space before
        // it.
        QString name = m_text;
        if (name.endsWith(u' '))
            name.chop(1);
        if (!m_package || name.isEmpty())
            return;
        // The name is looked up as UTF-8 first, then as Latin-1.
        const rtfd::PackageFile* file = m_package->find(name.toUtf8());
        if (!file)
            file = m_package->find(name.toLatin1());
        // A picture missing from its package is dropped, and so is an empty file: a placeholder
        // for nothing could never be written back.
        if (!file || file->data.isEmpty())
            return;
        // The image character counts as one character against the limit.
        if (++m_characters > kMaxCharacters) {
            m_error = QStringLiteral("text too long");
            return;
        }
        // Twips to points: a width of 2880 gives 144 points; a graphic without sizes gets 0 by 0.
        const QSizeF size(m_graphicWidth / double(kTwipsPerPoint), m_graphicHeight / double(kTwipsPerPoint));
        // The same file shown twice adds one resource, reused through m_resources.
        QString& resource = m_resources[name];
        if (resource.isEmpty())
            resource = attachments::addResource(*m_document, file->data);
        const QTextImageFormat format = attachments::formatFor(resource, size, name);
        // The surrounding character formatting applies to the image character too.
        QTextCharFormat around = charFormat(top().chars);
        around.merge(format);
        m_runs.append(Run{QString(QChar::ObjectReplacementCharacter), around});
        m_lastRunWasImage = true;
    }

    // Builds an image from \bin bytes when the picture had any, otherwise from its hex digits, and
    // appends it as a one-character run.
    void finishPicture() {
        QByteArray data = m_pictureBytes.isEmpty() ? QByteArray::fromHex(m_pictureHex) : m_pictureBytes;
        m_pictureBytes.clear();
        m_pictureHex.clear();
        if (!m_picture.readable || data.isEmpty())
            return;
        const QSize pixels = attachments::imagePixelSize(data);
        if (!pixels.isValid())
            return; // not an image Qt reads: dropped like a picture missing from its package
        if (++m_characters > kMaxCharacters) {
            m_error = QStringLiteral("text too long");
            return;
        }
        // The goal size is what the page shows; without one, the pixels at 72 dpi.
        const double width = m_picture.goalWidth > 0
                                 ? m_picture.goalWidth / double(kTwipsPerPoint)
                                 : double(m_picture.pixelWidth > 0 ? m_picture.pixelWidth : pixels.width());
        const double height =
            m_picture.goalHeight > 0
                ? m_picture.goalHeight / double(kTwipsPerPoint)
                : double(m_picture.pixelHeight > 0 ? m_picture.pixelHeight : pixels.height());
        const QSizeF size(width * m_picture.scaleX / 100.0, height * m_picture.scaleY / 100.0);
        const QTextImageFormat format = attachments::add(*m_document, data, size);
        // The picture's own group has ended: what is in force around it applies to the character.
        QTextCharFormat around = charFormat(top().chars);
        around.merge(format);
        m_runs.append(Run{QString(QChar::ObjectReplacementCharacter), around});
        m_lastRunWasImage = true;
    }

    // --- paragraphs -----------------------------------------------------------------------------

    void paragraph() {
        // \par inside a table, a skipped group or an image's placeholder group ends no paragraph.
        if (top().destination != Destination::Text || top().attachmentTail)
            return;
        finishParagraph();
    }

    // Turns the paragraph state into a block format, twips to points: \li720 gives a 36-point left
    // margin.
    QTextBlockFormat blockFormat(const ParaState& para) const {
        QTextBlockFormat format;
        switch (para.alignment) {
        case Alignment::Natural:
            break;
        case Alignment::Left:
            format.setAlignment(Qt::AlignLeft);
            break;
        case Alignment::Center:
            format.setAlignment(Qt::AlignHCenter);
            break;
        case Alignment::Right:
            format.setAlignment(Qt::AlignRight);
            break;
        case Alignment::Justify:
            format.setAlignment(Qt::AlignJustify);
            break;
        }
        // A list item's indentation comes from its list level.
        if (para.list == 0) {
            if (para.leftIndent)
                format.setLeftMargin(para.leftIndent / double(kTwipsPerPoint));
            if (para.firstLineIndent)
                format.setTextIndent(para.firstLineIndent / double(kTwipsPerPoint));
        }
        if (para.rightIndent)
            format.setRightMargin(para.rightIndent / double(kTwipsPerPoint));
        if (para.spaceBefore)
            format.setTopMargin(para.spaceBefore / double(kTwipsPerPoint));
        if (para.spaceAfter)
            format.setBottomMargin(para.spaceAfter / double(kTwipsPerPoint));
        return format;
    }

    // Writes the paragraph: the first one reuses the document's empty block, later ones insert a
    // block, then list membership, task mark and the pending runs follow.
    void finishParagraph() {
        if (m_highSurrogate) {
            m_highSurrogate.reset();
            appendChar(QChar(QChar::ReplacementCharacter));
        }
        // Counted before writing, so the error stops the parse at the paragraph that passes the
        // limit.
        if (++m_paragraphs > kMaxParagraphs) {
            m_error = QStringLiteral("too many paragraphs");
            return;
        }
        const ParaState& para = top().para;
        const QTextBlockFormat format = blockFormat(para);
        // The block's own character format is the one in force at the paragraph's end.
        const QTextCharFormat blockChars = charFormat(top().chars);
        if (m_firstParagraph) {
            m_cursor.setBlockFormat(format);
            m_cursor.setBlockCharFormat(blockChars);
            m_firstParagraph = false;
        } else {
            m_cursor.insertBlock(format, blockChars);
        }
        if (para.list > 0) {
            addToList(para);
            if (m_pendingTask) {
                QTextBlockFormat task;
                task.setMarker(*m_pendingTask ? QTextBlockFormat::MarkerType::Checked
                                              : QTextBlockFormat::MarkerType::Unchecked);
                m_cursor.mergeBlockFormat(task);
            }
        }
        // Cleared for every paragraph, so a task mark never carries to the next one.
        m_pendingTask.reset();
        for (const Run& run : std::as_const(m_runs))
            m_cursor.insertText(run.text, run.format);
        m_runs.clear();
        m_lastRunState.reset();
    }

    // One QTextList per list number and level: ls 2 at level 1 gives key 2 << 8 | 1 = 513, and
    // later paragraphs with that key join the same list even after paragraphs outside it.
    void addToList(const ParaState& para) {
        const qint64 key = qint64(para.list) << 8 | para.listLevel;
        if (QTextList* list = m_textLists.value(key)) {
            list->add(m_cursor.block());
            return;
        }
        QTextListFormat format;
        format.setStyle(listStyle(para.list, para.listLevel));
        // Level 0 gets indent 1, so a list item is always indented.
        format.setIndent(para.listLevel + 1);
        m_textLists.insert(key, m_cursor.createList(format));
    }

    QTextListFormat::Style listStyle(int override, int level) const {
        // An \ls without an override entry is taken as the list id itself; a missing definition or
        // level gives a disc.
        const int id = m_listOverrides.value(override, override);
        for (const ListDefinition& list : m_lists)
            if (list.id == id && level < list.levels.size())
                return list.levels[level].style;
        return QTextListFormat::ListDisc;
    }

    static bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static int hexValue(char c) {
        if (isDigit(c))
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    const QByteArray& m_in;
    const rtfd::Package* m_package;
    std::unique_ptr<QTextDocument> m_document;
    QTextCursor m_cursor;
    qsizetype m_pos = 0;
    QString m_error;
    QList<Group> m_groups;
    bool m_groupStart = false;
    bool m_optionalDestination = false;
    int m_fallbackToSkip = 0;
    // A high surrogate waiting for its low half.
    std::optional<char16_t> m_highSurrogate;
    std::optional<QStringDecoder> m_decoder;
    QByteArray m_pendingBytes;

    // Text collected by the current special destination (font name, marker, field, image name).
    QString m_text;
    int m_fontIndex = -1;
    QHash<int, FontName> m_fonts;
    QColor m_color = QColor(0, 0, 0);
    bool m_colorSet = false;
    QList<ColorEntry> m_colorTable;
    QList<double> m_components;
    bool m_expandedGray = false;
    QList<std::optional<QColor>> m_expandedTable;
    QList<ListDefinition> m_lists;
    QHash<int, int> m_listOverrides;
    int m_overrideListId = 0;
    // Keyed as in addToList; the pointers belong to m_document.
    QHash<qint64, QTextList*> m_textLists;
    // One resource per file, however often the text shows it.
    QHash<QString, QString> m_resources;
    // What a \pict group declared; reset at each new picture, with scales in percent.
    struct PictureState {
        bool readable = false;
        int pixelWidth = 0;
        int pixelHeight = 0;
        int goalWidth = 0;
        int goalHeight = 0;
        int scaleX = 100;
        int scaleY = 100;
    };
    PictureState m_picture;
    QByteArray m_pictureHex;
    QByteArray m_pictureBytes;
    int m_graphicWidth = 0;
    int m_graphicHeight = 0;
    // Set by the first control word in a graphic group, after which text no longer extends the
    // name.
    bool m_graphicNameDone = false;

    QList<Run> m_runs;
    // Empty after each paragraph, so its first character always starts a new run.
    std::optional<CharState> m_lastRunState;
    bool m_lastRunWasImage = false;
    bool m_firstParagraph = true;
    // The paragraph being read is a check-list task (done or not).
    std::optional<bool> m_pendingTask;
    // Set when the document's group closed, so run() does not write the last paragraph twice.
    bool m_finished = false;
    qsizetype m_paragraphs = 0;
    qsizetype m_characters = 0;
};

// Inserts a space where a lowercase letter is followed by an uppercase one: TimesNewRoman gives
// Times New Roman.
QString splitCamelCase(const QString& name) {
    QString out;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (i > 0 && c.isUpper() && name.at(i - 1).isLower())
            out.append(u' ');
        out.append(c);
    }
    return out;
}

} // namespace

// Names containing a space are taken as they are. Otherwise a style after the last dash sets bold
// or italic and is cut, a PSMT, PS or MT suffix is dropped, and the rest is split at case changes:
// TimesNewRomanPSMT gives Times New Roman, Arial-BoldItalicMT gives Arial, bold and italic.
FontName parseFontName(const QString& name) {
    FontName font;
    if (name.contains(u' ')) {
        font.family = name;
        return font;
    }
    QString base = name;
    const qsizetype dash = name.lastIndexOf(u'-');
    if (dash > 0) {
        const QString style = name.mid(dash + 1);
        base = name.left(dash);
        font.bold = style.contains(QLatin1String("Bold")) || style.contains(QLatin1String("Black")) ||
                    style.contains(QLatin1String("Heavy"));
        font.italic = style.contains(QLatin1String("Italic")) || style.contains(QLatin1String("Oblique"));
    }
    for (const char* suffix : {"PSMT", "PS", "MT"}) {
        // The suffix is removed only when more than one character would remain before it, so a
        // name such as XMT stays whole.
        if (base.size() > int(qstrlen(suffix)) + 1 && base.endsWith(QLatin1String(suffix))) {
            base.chop(qstrlen(suffix));
            break;
        }
    }
    font.family = dash > 0 || base != name ? splitCamelCase(base) : base;
    return font;
}

// Returns the document, or null with the message in error when that pointer is set; package may be
// null, and then graphics that name files are dropped.
std::unique_ptr<QTextDocument> read(const QByteArray& rtf, const rtfd::Package* package, QString* error) {
    return Parser(rtf, package).run(error);
}

} // namespace quorvel::rtf
