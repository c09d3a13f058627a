#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QUuid>

#include <optional>

namespace quorvel {

// One line of the live transcript: a transcribed sentence (isFromUser) or its translation, whose
// text arrives later and is observed by the view drawing it.
class ChatMessage : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool isFromUser READ isFromUser CONSTANT)
    Q_PROPERTY(QString failureReason READ failureReason NOTIFY textChanged)

public:
    ChatMessage(const QString& text, bool isFromUser, QObject* parent = nullptr)
        : QObject(parent)
        , m_id(QUuid::createUuid())
        , m_text(text)
        , m_isFromUser(isFromUser) {}

    QUuid id() const { return m_id; }
    QString text() const { return m_text; }
    bool isFromUser() const { return m_isFromUser; }

    void setText(const QString& text) {
        if (m_text == text)
            return;
        m_text = text;
        emit textChanged();
    }

    // Where a transcribed sentence lies in the recording, seconds from its start (none when not
    // known, and for translations).
    std::optional<double> startSeconds() const { return m_start; }
    std::optional<double> endSeconds() const { return m_end; }
    void setSpan(double start, double end) {
        m_start = start;
        m_end = end;
    }

    // Who said a transcribed sentence (0-based); -1 while not known. Revised as the recording goes
    // on, so the view observes it like the text.
    int speaker() const { return m_speaker; }
    void setSpeaker(int speaker) {
        if (m_speaker == speaker)
            return;
        m_speaker = speaker;
        emit textChanged();
    }

    // Why a translation never came; shown in its place, never part of the transcript text.
    QString failureReason() const { return m_failureReason; }
    void setFailureReason(const QString& reason) {
        if (m_failureReason == reason)
            return;
        m_failureReason = reason;
        emit textChanged();
    }

signals:
    void textChanged();

private:
    QUuid m_id;
    QString m_text;
    bool m_isFromUser;
    QString m_failureReason;
    std::optional<double> m_start;
    std::optional<double> m_end;
    int m_speaker = -1;
};

using ChatMessagePtr = QSharedPointer<ChatMessage>;

} // namespace quorvel
