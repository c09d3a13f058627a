#pragma once

#include "notes/ExportDocument.h"
#include "notes/ExportService.h"

#include <QLocale>

namespace quorvel {

class SettingsStore;

// What the save panel lets the user pick for one export, and what it remembers for the next:
// the sections of a document format and the paper of the formats that have pages.
class ExportChoice {
public:
    ExportChoice(SettingsStore& settings, ExportContent content, ExportFormat format,
                 const QLocale& locale = QLocale());

    static QString sectionsKey() { return QStringLiteral("ExportSections"); }
    static QString paperSizeKey() { return QStringLiteral("ExportPaperSize"); }

    const ExportContent& content() const { return m_content; }
    ExportFormat format() const { return m_format; }

    // Sections are offered for the document formats, paper for those with pages.
    bool offersSections() const;
    bool offersPaperSize() const;

    ExportSections sections() const { return m_sections; }
    // A section the note has nothing for cannot be picked.
    bool isAvailable(ExportSection section) const { return m_content.has(section); }
    // Refused (false, nothing changes) when it would leave no content in the file.
    bool setIncluded(ExportSection section, bool included);

    PaperSize paperSize() const { return m_paperSize; }
    void setPaperSize(PaperSize size) { m_paperSize = size; }

    // Stores the choice for the next export (on the user's confirmation).
    void remember();

    std::unique_ptr<QTextDocument> document(const MarkdownRenderer& renderMarkdown = {}) const;
    ExportOptions options() const;

private:
    bool carriesContent(ExportSections sections) const;

    SettingsStore& m_settings;
    ExportContent m_content;
    ExportFormat m_format;
    ExportSections m_sections;
    PaperSize m_localePaperSize;
    PaperSize m_paperSize;
};

} // namespace quorvel
