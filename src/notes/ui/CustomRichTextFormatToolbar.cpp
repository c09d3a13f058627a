#include "notes/ui/CustomRichTextFormatToolbar.h"

#include "base/TextHelpers.h"
#include "base/ui/SymbolIcon.h"
#include "notes/RichTextContext.h"

#include <QButtonGroup>
#include <QColorDialog>
#include <QComboBox>
#include <QFontComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QToolButton>

namespace quorvel {

CustomRichTextFormatToolbar::CustomRichTextFormatToolbar(QWidget* parent)
    : QWidget(parent)
    , m_font(new QFontComboBox(this))
    , m_size(new QComboBox(this)) {
    setObjectName(QStringLiteral("richTextToolbar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->setSpacing(4);

    m_font->setObjectName(QStringLiteral("fontPicker"));
    m_font->setMaximumWidth(180);
    layout->addWidget(m_font);
    m_size->setObjectName(QStringLiteral("fontSizePicker"));
    m_size->setEditable(true);
    for (int size : {9, 10, 11, 12, 13, 14, 16, 18, 20, 24, 28, 36, 48, 64, 72})
        m_size->addItem(QString::number(size));
    m_size->setMaximumWidth(70);
    layout->addWidget(m_size);

    m_bold = addButton(QStringLiteral("boldButton"), QStringLiteral("format-text-bold"), QStringLiteral("B"),
                       true);
    m_italic = addButton(QStringLiteral("italicButton"), QStringLiteral("format-text-italic"),
                         QStringLiteral("I"), true);
    m_underline = addButton(QStringLiteral("underlineButton"), QStringLiteral("format-text-underline"),
                            QStringLiteral("U"), true);
    m_alignLeft = addButton(QStringLiteral("alignLeftButton"), QStringLiteral("format-justify-left"),
                            QStringLiteral("⇤"), true);
    m_alignCenter = addButton(QStringLiteral("alignCenterButton"), QStringLiteral("format-justify-center"),
                              QStringLiteral("↔"), true);
    m_alignRight = addButton(QStringLiteral("alignRightButton"), QStringLiteral("format-justify-right"),
                             QStringLiteral("⇥"), true);
    auto* alignment = new QButtonGroup(this);
    alignment->addButton(m_alignLeft);
    alignment->addButton(m_alignCenter);
    alignment->addButton(m_alignRight);
    QToolButton* outdent = addButton(QStringLiteral("outdentButton"), QStringLiteral("format-indent-less"),
                                     QStringLiteral("⇠"), false);
    QToolButton* indent = addButton(QStringLiteral("indentButton"), QStringLiteral("format-indent-more"),
                                    QStringLiteral("⇢"), false);
    m_superscript = addButton(QStringLiteral("superscriptButton"), QStringLiteral("format-text-superscript"),
                              QStringLiteral("x²"), true);
    m_subscript = addButton(QStringLiteral("subscriptButton"), QStringLiteral("format-text-subscript"),
                            QStringLiteral("x₂"), true);
    QToolButton* textColor = addButton(QStringLiteral("textColorButton"), QStringLiteral("format-text-color"),
                                       QStringLiteral("A"), false);
    QToolButton* backgroundColor = addButton(QStringLiteral("backgroundColorButton"),
                                             QStringLiteral("format-fill-color"), QStringLiteral("▇"), false);
    m_insertImage = addButton(QStringLiteral("insertImageButton"), QString(), QString(), false);
    m_insertImage->setIcon(symbolIcon(QStringLiteral("photo"), palette().color(QPalette::ButtonText)));
    m_insertImage->setMinimumSize(20, 20);
    m_insertImage->setContentsMargins(4, 2, 4, 2);
    layout->addStretch(1);

    connect(m_font, &QFontComboBox::currentFontChanged, this, [this](const QFont& font) {
        if (m_context && !m_showing)
            m_context->setFontFamily(font.family());
    });
    connect(m_size, &QComboBox::textActivated, this, [this](const QString& text) {
        bool ok = false;
        const double size = text.toDouble(&ok);
        if (m_context && ok && !m_showing)
            m_context->setFontPointSize(size);
    });
    auto act = [this](QToolButton* button, auto action) {
        connect(button, &QToolButton::clicked, this, [this, action] {
            if (m_context)
                (m_context.data()->*action)();
        });
    };
    act(m_bold, &RichTextContext::toggleBold);
    act(m_italic, &RichTextContext::toggleItalic);
    act(m_underline, &RichTextContext::toggleUnderline);
    act(indent, &RichTextContext::indent);
    act(outdent, &RichTextContext::outdent);
    act(m_superscript, &RichTextContext::toggleSuperscript);
    act(m_subscript, &RichTextContext::toggleSubscript);
    auto align = [this](QToolButton* button, Qt::Alignment alignment) {
        connect(button, &QToolButton::clicked, this, [this, alignment] {
            if (m_context)
                m_context->setAlignment(alignment);
        });
    };
    align(m_alignLeft, Qt::AlignLeft);
    align(m_alignCenter, Qt::AlignHCenter);
    align(m_alignRight, Qt::AlignRight);
    connect(textColor, &QToolButton::clicked, this, [this] { chooseColor(false); });
    connect(backgroundColor, &QToolButton::clicked, this, [this] { chooseColor(true); });
    connect(m_insertImage, &QToolButton::clicked, this, &CustomRichTextFormatToolbar::insertImageRequested);
    refresh();
}

QToolButton* CustomRichTextFormatToolbar::addButton(const QString& name, const QString& icon,
                                                    const QString& text, bool checkable) {
    auto* button = new QToolButton(this);
    button->setObjectName(name);
    button->setCheckable(checkable);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    if (!icon.isEmpty() && QIcon::hasThemeIcon(icon))
        button->setIcon(QIcon::fromTheme(icon));
    else
        button->setText(text);
    layout()->addWidget(button);
    return button;
}

void CustomRichTextFormatToolbar::refresh() {
    m_insertImage->setToolTip(localizedText(QStringLiteral("Insert Image")));
}

void CustomRichTextFormatToolbar::setContext(RichTextContext* context) {
    if (m_context)
        disconnect(m_context, nullptr, this, nullptr);
    m_context = context;
    if (m_context)
        connect(m_context, &RichTextContext::cursorChanged, this, &CustomRichTextFormatToolbar::showState);
    showState();
}

void CustomRichTextFormatToolbar::showState() {
    if (!m_context)
        return;
    m_showing = true;
    const QTextCharFormat format = m_context->currentCharFormat();
    m_bold->setChecked(format.fontWeight() >= QFont::DemiBold);
    m_italic->setChecked(format.fontItalic());
    m_underline->setChecked(format.fontUnderline());
    m_superscript->setChecked(format.verticalAlignment() == QTextCharFormat::AlignSuperScript);
    m_subscript->setChecked(format.verticalAlignment() == QTextCharFormat::AlignSubScript);
    const Qt::Alignment alignment = m_context->currentAlignment();
    m_alignCenter->setChecked(alignment & Qt::AlignHCenter);
    m_alignRight->setChecked(alignment & Qt::AlignRight);
    m_alignLeft->setChecked(!(alignment & (Qt::AlignHCenter | Qt::AlignRight)));
    const QStringList families = format.fontFamilies().toStringList();
    if (!families.isEmpty())
        m_font->setCurrentFont(QFont(families.first()));
    if (format.hasProperty(QTextFormat::FontPointSize))
        m_size->setEditText(QString::number(format.fontPointSize()));
    m_showing = false;
}

void CustomRichTextFormatToolbar::chooseColor(bool background) {
    auto* dialog = new QColorDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QColorDialog::colorSelected, this, [this, background](const QColor& color) {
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
