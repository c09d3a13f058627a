/*
 * Formatting toolbar for the note editor: font and size pickers plus tool buttons for styles,
 * alignment, indent, lists, scripts, colours and images, laid out in wrapping rows. Each control
 * acts directly on the current RichTextContext and does nothing while there is none. setContext
 * subscribes to the context's cursor, selection and document signals, and showState mirrors the
 * format at the cursor back into the controls. m_showing is set while showState runs, so the
 * picker signals it triggers are not written back into the text. The image button only emits
 * insertImageRequested and leaves the insertion to its listener.
 */
#include "notes/ui/CustomRichTextFormatToolbar.h"

#include "base/TextHelpers.h"
#include "base/ui/FlowLayout.h"
#include "base/ui/SymbolIcon.h"
#include "notes/RichTextContext.h"

#include <QButtonGroup>
#include <QColorDialog>
#include <QComboBox>
#include <QDoubleValidator>
#include <QEvent>
#include <QFontComboBox>
#include <QFontInfo>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QScopedValueRollback>
#include <QToolButton>

namespace quorvel {

CustomRichTextFormatToolbar::CustomRichTextFormatToolbar(QWidget* parent)
    : QWidget(parent)
    , m_font(new QFontComboBox(this))
    , m_size(new QComboBox(this)) {
    setObjectName(QStringLiteral("richTextToolbar"));
    // Rows that wrap: the editor pane may be narrower than every control side by side.
    auto* layout = new FlowLayout(this, 4);
    layout->setContentsMargins(10, 0, 10, 0);

    m_font->setObjectName(QStringLiteral("fontPicker"));
    // Only installed families can be chosen: typed text would become a family of its own.
    m_font->setEditable(false);
    m_font->setMaximumWidth(170);
    m_font->setMinimumContentsLength(10);
    m_font->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    layout->addWidget(m_font);
    m_size->setObjectName(QStringLiteral("fontSizePicker"));
    // Editable, so any size can be typed. The validator allows 1 to 1638 with one decimal, and
    // NoInsert keeps typed sizes out of the list.
    m_size->setEditable(true);
    for (int size : {9, 10, 11, 12, 13, 14, 16, 18, 20, 24, 28, 36, 48, 64, 72})
        m_size->addItem(QString::number(size));
    m_size->setValidator(new QDoubleValidator(1, 1638, 1, m_size));
    m_size->setInsertPolicy(QComboBox::NoInsert);
    m_size->setMaximumWidth(70);
    layout->addWidget(m_size);
    // Tab reaches the toolbar at its font box, then its size box.
    setFocusProxy(m_font);
    setTabOrder(m_font, m_size);

    // Tooltips name the shortcut where there is one.
    const auto tip = [](const char* key, const QKeySequence& keys = {}) {
        // The label is localised first. NativeText writes the shortcut the way the platform shows
        // it.
        const QString text = localizedText(QString::fromUtf8(key));
        return keys.isEmpty() ? text
                              : QStringLiteral("%1 (%2)").arg(text, keys.toString(QKeySequence::NativeText));
    };
    // addButton appends through layout(), so the FlowLayout must already be set, and the buttons
    // follow the two pickers in creation order.
    m_bold = addButton(QStringLiteral("boldButton"), QStringLiteral("bold"), true);
    m_italic = addButton(QStringLiteral("italicButton"), QStringLiteral("italic"), true);
    m_underline = addButton(QStringLiteral("underlineButton"), QStringLiteral("underline"), true);
    m_alignLeft = addButton(QStringLiteral("alignLeftButton"), QStringLiteral("text.alignleft"), true);
    m_alignCenter = addButton(QStringLiteral("alignCenterButton"), QStringLiteral("text.aligncenter"), true);
    m_alignRight = addButton(QStringLiteral("alignRightButton"), QStringLiteral("text.alignright"), true);
    // The group is exclusive by default, so checking one alignment unchecks the others; showState
    // lifts this briefly.
    m_alignment = new QButtonGroup(this);
    m_alignment->addButton(m_alignLeft);
    m_alignment->addButton(m_alignCenter);
    m_alignment->addButton(m_alignRight);
    m_outdent = addButton(QStringLiteral("outdentButton"), QStringLiteral("decrease.indent"), false);
    m_indent = addButton(QStringLiteral("indentButton"), QStringLiteral("increase.indent"), false);
    m_bulletList = addButton(QStringLiteral("bulletListButton"), QStringLiteral("list.bullet"), true);
    m_numberedList = addButton(QStringLiteral("numberedListButton"), QStringLiteral("list.number"), true);
    m_checkList = addButton(QStringLiteral("checkListButton"), QStringLiteral("checklist"), true);
    m_superscript = addButton(QStringLiteral("superscriptButton"), QStringLiteral("superscript"), true);
    m_subscript = addButton(QStringLiteral("subscriptButton"), QStringLiteral("subscript"), true);
    // No symbol: the colour buttons get their icons from colorIcon in showState and are left out
    // of m_symbols.
    m_textColor = addButton(QStringLiteral("textColorButton"), QString(), false);
    m_backgroundColor = addButton(QStringLiteral("backgroundColorButton"), QString(), false);
    m_insertImage = addButton(QStringLiteral("insertImageButton"), QStringLiteral("photo"), false);
    m_insertImage->setMinimumSize(20, 20);
    m_insertImage->setContentsMargins(4, 2, 4, 2);
    // Kept as a function so that refresh can apply the localised tooltips again. It captures tip
    // by copy.
    m_tooltips = [=, this] {
        m_bold->setToolTip(tip("Bold", QKeySequence::Bold));
        m_italic->setToolTip(tip("Italic", QKeySequence::Italic));
        m_underline->setToolTip(tip("Underline", QKeySequence::Underline));
        m_alignLeft->setToolTip(tip("Align Left"));
        m_alignCenter->setToolTip(tip("Center"));
        m_alignRight->setToolTip(tip("Align Right"));
        m_outdent->setToolTip(tip("Decrease Indent"));
        m_indent->setToolTip(tip("Increase Indent"));
        // The typing shortcut is named like a key: what starts a line to make it.
        m_bulletList->setToolTip(tip("Bulleted List") + QStringLiteral(" (- )"));
        m_numberedList->setToolTip(tip("Numbered List") + QStringLiteral(" (1. )"));
        m_checkList->setToolTip(tip("Check List") + QStringLiteral(" ([ ] )"));
        m_superscript->setToolTip(tip("Superscript"));
        m_subscript->setToolTip(tip("Subscript"));
        m_textColor->setToolTip(tip("Text Color"));
        m_backgroundColor->setToolTip(tip("Background Color"));
        m_insertImage->setToolTip(tip("Insert Image"));
        m_font->setToolTip(tip("Font"));
        m_size->setToolTip(tip("Font Size"));
    };

    // While showState moves the picker to the cursor's family, m_showing is set, so that
    // programmatic change is not written back into the text.
    connect(m_font, &QFontComboBox::currentFontChanged, this, [this](const QFont& font) {
        if (m_context && !m_showing)
            m_context->setFontFamily(font.family());
    });
    const auto applySize = [this](const QString& text) {
        bool ok = false;
        // Parsed in the current locale, so a decimal comma works where the locale uses one. Text
        // that does not parse changes nothing.
        const double size = QLocale().toDouble(text, &ok);
        if (m_context && ok && !m_showing)
            m_context->setFontPointSize(size);
    };
    // textActivated fires only when the user picks from the list, not on programmatic changes.
    connect(m_size, &QComboBox::textActivated, this, applySize);
    // A typed size that is not in the list applies on Enter too (the list itself never grows).
    connect(m_size->lineEdit(), &QLineEdit::returnPressed, this,
            [this, applySize] { applySize(m_size->lineEdit()->text()); });
    // Binds a click to a RichTextContext member that takes no arguments. It is called through the
    // member pointer on whichever context is current at click time.
    auto act = [this](QToolButton* button, auto action) {
        connect(button, &QToolButton::clicked, this, [this, action] {
            if (m_context)
                (m_context.data()->*action)();
        });
    };
    act(m_bold, &RichTextContext::toggleBold);
    act(m_italic, &RichTextContext::toggleItalic);
    act(m_underline, &RichTextContext::toggleUnderline);
    act(m_indent, &RichTextContext::indent);
    act(m_outdent, &RichTextContext::outdent);
    act(m_superscript, &RichTextContext::toggleSuperscript);
    act(m_subscript, &RichTextContext::toggleSubscript);
    // A click toggles that list kind on the context; showState then shows whether it is on.
    auto list = [this](QToolButton* button, ListKind kind) {
        connect(button, &QToolButton::clicked, this, [this, kind] {
            if (m_context)
                m_context->toggleList(kind);
        });
    };
    list(m_bulletList, ListKind::bulleted);
    list(m_numberedList, ListKind::numbered);
    list(m_checkList, ListKind::checklist);
    auto align = [this](QToolButton* button, Qt::Alignment alignment) {
        connect(button, &QToolButton::clicked, this, [this, alignment] {
            if (m_context)
                m_context->setAlignment(alignment);
        });
    };
    align(m_alignLeft, Qt::AlignLeft);
    align(m_alignCenter, Qt::AlignHCenter);
    align(m_alignRight, Qt::AlignRight);
    connect(m_textColor, &QToolButton::clicked, this, [this] { chooseColor(false); });
    connect(m_backgroundColor, &QToolButton::clicked, this, [this] { chooseColor(true); });
    // Only forwards the click as a signal; the toolbar never inserts the image itself.
    connect(m_insertImage, &QToolButton::clicked, this, &CustomRichTextFormatToolbar::insertImageRequested);
    refresh();
}

QToolButton* CustomRichTextFormatToolbar::addButton(const QString& name, const QString& symbol,
                                                    bool checkable) {
    auto* button = new QToolButton(this);
    button->setObjectName(name);
    button->setCheckable(checkable);
    button->setAutoRaise(true);
    // Buttons never take keyboard focus, so clicking one leaves focus where it was.
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(18, 18));
    // Only buttons with a symbol are recorded in m_symbols, the map that changeEvent walks to
    // redraw icons.
    if (!symbol.isEmpty()) {
        m_symbols.insert(button, symbol);
        button->setIcon(symbolIcon(symbol, palette().color(QPalette::ButtonText)));
    }
    layout()->addWidget(button);
    return button;
}

QIcon CustomRichTextFormatToolbar::colorIcon(bool background, const QColor& color) const {
    // The symbol over a bar in the colour at the cursor; text without a colour of its own shows
    // the palette's.
    const QColor ink = palette().color(QPalette::ButtonText);
    // An invalid colour means the text has no colour of its own: the bar then shows Base for the
    // background and Text for the text colour.
    const QColor shown =
        color.isValid() ? color : palette().color(background ? QPalette::Base : QPalette::Text);
    QIcon icon;
    // Drawn at several sizes, so the icon stays sharp at whatever size the button asks for.
    for (int size : {16, 18, 24, 32, 36}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        // The bar takes a fifth of the size but at least 3 px (16 gives 3, 24 gives 4, 36 gives
        // 7), and the symbol fills the rest above it.
        const int bar = std::max(3, size / 5);
        symbolIcon(background ? QStringLiteral("highlighter") : QStringLiteral("character"), ink)
            .paint(&painter, QRect(0, 0, size, size - bar));
        painter.setPen(QPen(palette().color(QPalette::Mid), 1));
        painter.setBrush(shown);
        // The half-pixel offsets put the 1 px outline on whole pixels.
        painter.drawRect(QRectF(1.5, size - bar + 0.5, size - 3, bar - 1.5));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void CustomRichTextFormatToolbar::refresh() {
    // Only the tooltips are rebuilt here; the icons follow the palette in changeEvent.
    m_tooltips();
}

void CustomRichTextFormatToolbar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Light and dark: the drawn symbols take the new text colour.
    if (event->type() == QEvent::PaletteChange) {
        for (auto it = m_symbols.cbegin(); it != m_symbols.cend(); ++it)
            it.key()->setIcon(symbolIcon(it.value(), palette().color(QPalette::ButtonText)));
        // Forces showState to redraw the colour icons, whose outline and default colours come from
        // the palette, even when the colours at the cursor are unchanged.
        m_colorsShown = false;
        showState();
    }
}

void CustomRichTextFormatToolbar::setContext(RichTextContext* context) {
    // Drops every connection from the old context to this toolbar before switching.
    if (m_context)
        disconnect(m_context, nullptr, this, nullptr);
    m_context = context;
    if (m_context) {
        connect(m_context, &RichTextContext::cursorChanged, this, &CustomRichTextFormatToolbar::showState);
        connect(m_context, &RichTextContext::selectionChanged, this, &CustomRichTextFormatToolbar::showState);
        connect(m_context, &RichTextContext::documentReplaced, this, &CustomRichTextFormatToolbar::showState);
    }
    // Shows the new context's state at once. With a null context showState returns early, and the
    // controls keep what they last showed.
    showState();
}

void CustomRichTextFormatToolbar::showState() {
    if (!m_context)
        return;
    // m_showing stays true until this method returns, on every path.
    const QScopedValueRollback guard(m_showing, true);
    const SelectionFormat format = m_context->selectionFormat();
    // A mixed selection shows the toggle off: pressing it applies the style to all of it.
    m_bold->setChecked(format.bold.value_or(false));
    m_italic->setChecked(format.italic.value_or(false));
    m_underline->setChecked(format.underline.value_or(false));
    m_superscript->setChecked(format.superscript.value_or(false));
    m_bulletList->setChecked(format.list == ListKind::bulleted);
    m_numberedList->setChecked(format.list == ListKind::numbered);
    m_checkList->setChecked(format.list == ListKind::checklist);
    m_subscript->setChecked(format.subscript.value_or(false));
    // Lines of different alignments: no button is pressed.
    m_alignment->setExclusive(false);
    // With a known alignment only the matching button is checked. A mixed alignment (nullopt)
    // leaves all three off.
    const Qt::Alignment alignment = format.alignment.value_or(Qt::Alignment());
    m_alignLeft->setChecked(format.alignment && (alignment & Qt::AlignLeft));
    m_alignCenter->setChecked(format.alignment && (alignment & Qt::AlignHCenter));
    m_alignRight->setChecked(format.alignment && (alignment & Qt::AlignRight));
    m_alignment->setExclusive(true);
    // Looked up and drawn only when they change: this runs at every keystroke.
    if (format.family != m_shownFamily || m_font->currentIndex() < 0) {
        m_shownFamily = format.family;
        int index = -1;
        if (format.family) {
            // A family that is not installed shows as the one drawn in its place.
            index = m_font->findText(*format.family, Qt::MatchFixedString);
            if (index < 0)
                index = m_font->findText(QFontInfo(QFont(*format.family)).family(), Qt::MatchFixedString);
        }
        // -1 blanks the picker for a mixed selection or a family with no match. m_showing keeps
        // the resulting currentFontChanged from reaching the context.
        m_font->setCurrentIndex(index);
    }
    // Shows up to four significant digits in the locale's format, so 12 shows as 12 and 10.5 as
    // 10.5. A mixed size shows an empty box.
    const QString size = format.pointSize ? QLocale().toString(*format.pointSize, 'g', 4) : QString();
    if (m_size->currentText() != size) {
        // Index -1 detaches the box from its list entries, so any size, listed or not, shows as
        // plain edit text.
        m_size->setCurrentIndex(-1);
        m_size->setEditText(size);
    }
    // Icons are rebuilt only when a colour changed or a palette change cleared m_colorsShown.
    if (!m_colorsShown || format.textColor != m_shownTextColor ||
        format.backgroundColor != m_shownBackground) {
        m_colorsShown = true;
        m_shownTextColor = format.textColor;
        m_shownBackground = format.backgroundColor;
        m_textColor->setIcon(colorIcon(false, format.textColor));
        m_backgroundColor->setIcon(colorIcon(true, format.backgroundColor));
    }
}

void CustomRichTextFormatToolbar::chooseColor(bool background) {
    // Opens on the colour at the cursor; text without a colour of its own is drawn in the
    // palette's, so OK alone changes nothing visible.
    QColor initial;
    // initial stays invalid when there is no context, or when the text at the cursor has no colour
    // of its own.
    if (m_context) {
        const SelectionFormat format = m_context->selectionFormat();
        initial = background ? format.backgroundColor : format.textColor;
    }
    if (!initial.isValid())
        initial = palette().color(background ? QPalette::Base : QPalette::Text);
    // Opened without blocking and deleted when closed. colorSelected fires only when the user
    // accepts a colour.
    auto* dialog = new QColorDialog(initial, this);
    dialog->setObjectName(background ? QStringLiteral("backgroundColorDialog")
                                     : QStringLiteral("textColorDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QColorDialog::colorSelected, this, [this, background](const QColor& color) {
        // The context is read when the colour is chosen, so a context changed or cleared while the
        // dialog was open is respected.
        if (!m_context)
            return;
        if (background)
            m_context->setBackgroundColor(color);
        else
            m_context->setTextColor(color);
    });
    dialog->open();
}

} // namespace quorvel
