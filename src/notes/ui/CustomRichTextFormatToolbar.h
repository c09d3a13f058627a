#pragma once

#include <QPointer>
#include <QWidget>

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
    QToolButton* addButton(const QString& name, const QString& icon, const QString& text, bool checkable);
    void showState();
    void chooseColor(bool background);

    QPointer<RichTextContext> m_context;
    QFontComboBox* m_font;
    QComboBox* m_size;
    QToolButton* m_bold;
    QToolButton* m_italic;
    QToolButton* m_underline;
    QToolButton* m_alignLeft;
    QToolButton* m_alignCenter;
    QToolButton* m_alignRight;
    QToolButton* m_superscript;
    QToolButton* m_subscript;
    QToolButton* m_insertImage;
    bool m_showing = false;
};

} // namespace quorvel
