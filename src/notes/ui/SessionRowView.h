#pragma once

#include "notes/Session.h"

#include <QLocale>
#include <QWidget>

#include <functional>

class QLabel;

namespace quorvel {

// One row of the note list: title (or "Untitled"), an optional two-line preview and the time of
// the last change in the interface language's short date and time style.
class SessionRowView : public QWidget {
    Q_OBJECT

public:
    SessionRowView(SessionPtr session, std::function<QLocale()> locale, QWidget* parent = nullptr);

    SessionPtr session() const { return m_session; }
    void setSelected(bool selected);
    // Re-reads the note and the interface language.
    void refresh();

    QString titleText() const;
    QString previewText() const;
    QString dateText() const;

signals:
    void heightChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyColors();
    void elide();
    // One keystroke changes a note several times (body, rich body, time); the row redraws once.
    void scheduleRefresh();
    bool m_refreshScheduled = false;

    SessionPtr m_session;
    std::function<QLocale()> m_locale;
    bool m_selected = false;
    int m_previewLines = -1;
    QString m_title;
    QString m_preview;
    QLabel* m_titleLabel;
    QLabel* m_previewLabel;
    QLabel* m_dateLabel;
};

} // namespace quorvel
