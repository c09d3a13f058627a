#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace quorvel {

class AISummaryGenerator;
class CircularProgressView;
class MarkdownView;

// While a generation runs: a turning indicator with "Generating AI Summary..." over whatever text
// the generation has produced so far.
class AISummaryGeneratingView : public QWidget {
    Q_OBJECT

public:
    explicit AISummaryGeneratingView(QWidget* parent = nullptr);
    void setContent(const QString& markdown);
    void refresh();
    QLabel* label() const { return m_label; }
    MarkdownView* content() const { return m_content; }

private:
    CircularProgressView* m_progress;
    QLabel* m_label;
    MarkdownView* m_content;
};

// A note without summary: the notice and the button that generates one.
class NoAISummaryView : public QWidget {
    Q_OBJECT

public:
    explicit NoAISummaryView(QWidget* parent = nullptr);
    void refresh();
    QLabel* label() const { return m_label; }
    QPushButton* generateButton() const { return m_generate; }

signals:
    void generateRequested();

private:
    QLabel* m_label;
    QPushButton* m_generate;
};

// The "AI Summary" tab of a note with a transcription: the generating view while a generation
// runs, else the note's summary as Markdown, else the generate button.
class AISummaryTabView : public QWidget {
    Q_OBJECT

public:
    enum class Page { generating, summary, noSummary };

    explicit AISummaryTabView(AISummaryGenerator& generator, QWidget* parent = nullptr);

    // The note's stored summary (Markdown); empty when it has none.
    void setSummaryContent(const QString& aiSummaryContent);
    void refresh();

    Page currentPage() const;
    AISummaryGeneratingView* generatingView() const { return m_generating; }
    MarkdownView* summaryView() const { return m_summary; }
    NoAISummaryView* noSummaryView() const { return m_noSummary; }

private:
    void showPage();

    AISummaryGenerator& m_generator;
    QString m_summaryContent;
    QStackedWidget* m_pages;
    AISummaryGeneratingView* m_generating;
    MarkdownView* m_summary;
    NoAISummaryView* m_noSummary;
};

} // namespace quorvel
