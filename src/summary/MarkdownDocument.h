#pragma once

#include <QTextDocument>

namespace quorvel {

// A text document filled from GitHub-flavoured Markdown (tables, strikethrough, autolinks, task
// lists). Summaries come from a server, so the document is built node by node rather than through
// HTML: raw HTML in the Markdown appears as the literal text it is, and nothing is ever fetched —
// an image shows as a link with its description, and resource loading is refused outright.
class MarkdownDocument : public QTextDocument {
    Q_OBJECT

public:
    explicit MarkdownDocument(QObject* parent = nullptr);

    // Replaces the whole content with the rendering of `markdown`.
    void render(const QString& markdown);
    // The Markdown last rendered.
    QString markdownSource() const { return m_source; }

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    QString m_source;
};

} // namespace quorvel
