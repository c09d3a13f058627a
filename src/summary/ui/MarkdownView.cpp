/*
 * A QTextBrowser that owns a MarkdownDocument and has its own navigation turned off. Link clicks
 * arrive only through anchorClicked, and the handler passes http, https and mailto addresses to
 * QDesktopServices.
 */
#include "summary/ui/MarkdownView.h"

#include "summary/MarkdownDocument.h"

#include <QDesktopServices>
#include <QUrl>

namespace quorvel {

MarkdownView::MarkdownView(QWidget* parent)
    : QTextBrowser(parent)
    , m_document(new MarkdownDocument(this)) {
    setDocument(m_document);
    // With both options off, a click only emits anchorClicked, and the view keeps showing the same
    // document.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                            Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    setFrameShape(QFrame::NoFrame);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        if (opensExternally(url))
            QDesktopServices::openUrl(url);
    });
}

void MarkdownView::setMarkdown(const QString& markdown) {
    // Rendering is skipped for an unchanged source. An empty document is still rendered again, so
    // an empty first call also goes through render.
    if (markdown == m_document->markdownSource() && !m_document->isEmpty())
        return;
    m_document->render(markdown);
}

QString MarkdownView::markdown() const {
    return m_document->markdownSource();
}

bool MarkdownView::opensExternally(const QUrl& url) {
    // The scheme is lowercased, so "HTTPS" also counts. Invalid URLs are refused whatever their
    // scheme.
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http") ||
                             scheme == QLatin1String("mailto"));
}

} // namespace quorvel
