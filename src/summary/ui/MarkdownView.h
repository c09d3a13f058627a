#pragma once

#include <QTextBrowser>

namespace quorvel {

class MarkdownDocument;

// Read-only Markdown, selectable and copyable with mouse and keyboard. Links open in the browser
// only for web and mail addresses; nothing is navigated to inside the view.
class MarkdownView : public QTextBrowser {
    Q_OBJECT

public:
    explicit MarkdownView(QWidget* parent = nullptr);

    void setMarkdown(const QString& markdown);
    QString markdown() const;
    MarkdownDocument* markdownDocument() const { return m_document; }

    // Whether a link with this address is handed to the desktop's browser or mail program.
    static bool opensExternally(const QUrl& url);

private:
    MarkdownDocument* m_document;
};

} // namespace quorvel
