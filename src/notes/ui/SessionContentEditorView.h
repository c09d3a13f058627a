#pragma once

#include "notes/Session.h"

#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <memory>

class QLineEdit;

namespace quorvel {

class AttachmentImageHandler;
class CustomRichTextFormatToolbar;
class NoteStore;
class NoteWorkspace;
class RichTextContext;
class SessionContentEditor;

// The editing area: shows the context's document, draws images no wider than itself, and turns
// pasted or dropped images into attachments.
class RichTextEditorView : public QTextEdit {
    Q_OBJECT

public:
    explicit RichTextEditorView(QWidget* parent = nullptr);
    void setContext(RichTextContext* context);
    // Ctrl+Shift+V: the clipboard's characters without their formatting or images.
    void pastePlainText();

protected:
    QMimeData* createMimeDataFromSelection() const override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showDocument(QTextDocument* document);
    double imageWidthLimit() const;

    RichTextContext* m_context = nullptr;
    QTextDocument m_placeholder;
    AttachmentImageHandler* m_images = nullptr;
    bool m_syncing = false;
};

// The note editor of the detail area: title field, formatting toolbar and the body. A fresh
// editor (SessionContentEditor) serves each note the store selects.
class SessionContentEditorView : public QWidget {
    Q_OBJECT

public:
    SessionContentEditorView(NoteStore& store, NoteWorkspace& workspace, QWidget* parent = nullptr);
    ~SessionContentEditorView() override;

    SessionPtr session() const { return m_session; }
    SessionContentEditor* editor() const { return m_editor.get(); }
    RichTextEditorView* body() const { return m_body; }
    CustomRichTextFormatToolbar* toolbar() const { return m_toolbar; }
    void refresh();
    // Pause and bound of the editors' commits (SessionContentEditor), for this and later notes.
    void setCommitDelays(int pauseMilliseconds, int maxMilliseconds);

    // Opens the image chooser (non-blocking); the chosen file is inserted at the cursor.
    void chooseImage();

signals:
    // The editor of a newly shown note loaded its text (the context export reads).
    void contextChanged(QObject* context);

private:
    void load(const SessionPtr& session);
    void showTitle();

    NoteStore& m_store;
    NoteWorkspace& m_workspace;
    SessionPtr m_session;
    std::unique_ptr<SessionContentEditor> m_editor;
    bool m_loading = false;
    int m_commitDelayMs;
    int m_maxCommitDelayMs;
    QLineEdit* m_title;
    CustomRichTextFormatToolbar* m_toolbar;
    RichTextEditorView* m_body;
};

} // namespace quorvel
