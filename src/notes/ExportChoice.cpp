#include "notes/ExportChoice.h"

#include "base/SettingsStore.h"

#include <QTextDocument>

namespace quorvel {

ExportChoice::ExportChoice(SettingsStore& settings, ExportContent content, ExportFormat format,
                           const QLocale& locale)
    : m_settings(settings)
    , m_content(std::move(content))
    , m_format(format)
    , m_localePaperSize(defaultPaperSize(locale))
    , m_paperSize(m_localePaperSize) {
    // The remembered sections serve while they bring something of this note; a note that has only
    // what the user left out last time gets the default instead of an empty file.
    const ExportSections remembered =
        ExportSections::fromInt(int(m_settings.integer(sectionsKey(), 0) & 0xF));
    m_sections = carriesContent(remembered) ? remembered : defaultExportSections(m_content);
    const QString paper = m_settings.string(paperSizeKey());
    if (paper == QLatin1String("a4"))
        m_paperSize = PaperSize::a4;
    else if (paper == QLatin1String("letter"))
        m_paperSize = PaperSize::usLetter;
}

bool ExportChoice::offersSections() const {
    return !isSubtitleFormat(m_format);
}

bool ExportChoice::offersPaperSize() const {
    return m_format == ExportFormat::pdf || m_format == ExportFormat::doc || m_format == ExportFormat::rtf ||
           m_format == ExportFormat::docx;
}

bool ExportChoice::carriesContent(ExportSections sections) const {
    for (ExportSection section : {ExportSection::body, ExportSection::transcription, ExportSection::summary})
        if (sections.testFlag(section) && m_content.has(section))
            return true;
    return false;
}

bool ExportChoice::setIncluded(ExportSection section, bool included) {
    ExportSections next = m_sections;
    next.setFlag(section, included);
    if (!carriesContent(next))
        return false;
    m_sections = next;
    return true;
}

void ExportChoice::remember() {
    if (offersSections())
        m_settings.setInt64(sectionsKey(), qint64(m_sections.toInt()));
    // Paper is remembered only as a departure from the locale's, so a move to another country
    // brings that country's paper.
    if (!offersPaperSize())
        return;
    if (m_paperSize == m_localePaperSize)
        m_settings.remove(paperSizeKey());
    else
        m_settings.setString(paperSizeKey(),
                             m_paperSize == PaperSize::a4 ? QStringLiteral("a4") : QStringLiteral("letter"));
}

std::unique_ptr<QTextDocument> ExportChoice::document(const MarkdownRenderer& renderMarkdown) const {
    return buildExportDocument(m_content, m_sections, renderMarkdown);
}

ExportOptions ExportChoice::options() const {
    return ExportOptions{m_content.title, m_paperSize};
}

} // namespace quorvel
