#pragma once

#include <QHash>
#include <QIcon>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QButtonGroup;
class QComboBox;
class QFontComboBox;
class QToolButton;

namespace quorvel {

class RichTextContext;

// The formatting toolbar of the note editor: font, size, bold / italic / underline, alignment
// (left, centre, right), indent / outdent, superscript / subscript, text and background colour,
// and "Insert Image". Every control acts on the editor's context; the controls follow the cursor.
class CustomRichTextFormatToolbar : public QWidget {
    Q_OBJECT

public:
    explicit CustomRichTextFormatToolbar(QWidget* parent = nullptr);

    void setContext(RichTextContext* context);
    void refresh();

signals:
    // The "Insert Image" button: the editor opens the image chooser.
    void insertImageRequested();

private:
    QToolButton* addButton(const QString& name, const QString& symbol, bool checkable);
    QIcon colorIcon(bool background, const QColor& color) const;
    void showState();
    void chooseColor(bool background);

protected:
    void changeEvent(QEvent* event) override;

private:
    QPointer<RichTextContext> m_context;
    QFontComboBox* m_font;
    QComboBox* m_size;
    QToolButton* m_bold;
    QToolButton* m_italic;
    QToolButton* m_underline;
    QToolButton* m_alignLeft;
    QToolButton* m_alignCenter;
    QToolButton* m_alignRight;
    QButtonGroup* m_alignment;
    QToolButton* m_bulletList;
    QToolButton* m_numberedList;
    QToolButton* m_checkList;
    QToolButton* m_outdent;
    QToolButton* m_indent;
    QToolButton* m_textColor;
    QToolButton* m_backgroundColor;
    QToolButton* m_superscript;
    QToolButton* m_subscript;
    QToolButton* m_insertImage;
    bool m_showing = false;
    QHash<QToolButton*, QString> m_symbols;
    // What the font box and the colour buttons show now.
    std::optional<QString> m_shownFamily;
    bool m_colorsShown = false;
    QColor m_shownTextColor;
    QColor m_shownBackground;
    std::function<void()> m_tooltips;
};

} // namespace quorvel
