#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <optional>

#include "translation/ApertiumText.h"

class QProcess;
class QTimer;

namespace quorvel::server {

// One translation direction of Apertium. In warm mode the mode's programs run as a long-lived chain of
// processes in null-flush mode: a block of text followed by NUL goes in, its translation followed by NUL
// comes out, so each request costs only the translation itself. Requests are served one at a time in
// arrival order. When the chain cannot be built or dies, the request falls back to one
// "apertium -u -f none" process; a chain that fails three times in a row is given up for good.
// A chain that holds one block longer than the stall limit is restarted and that block alone goes
// to its own process, so one bad request does not hold up the ones queued behind it.
class ApertiumPipeline : public QObject {
    Q_OBJECT
public:
    struct Outcome {
        bool ok = false;
        bool timedOut = false;
        QString text;  // plain text on success
        QString error; // for the log, never shown to clients
    };
    using Callback = std::function<void(const Outcome&)>;

    // stallMs 0: a quarter of the request timeout, between 250 ms and 5 s.
    ApertiumPipeline(QString mode, QString apertiumDir, bool warm, int timeoutMs, QObject* parent = nullptr,
                     int stallMs = 0);
    ~ApertiumPipeline() override;

    // Starts the warm chain ahead of the first request; harmless when it runs already.
    void warmUp();
    // Translates plain text (no NUL); done is called once, in this object's thread.
    void submit(const QString& text, Callback done);

    bool isWarmRunning() const { return m_state == State::Running; }
    const QString& mode() const { return m_mode; }

private:
    enum class State { Stopped, Resolving, Starting, Running, Disabled };
    struct Job {
        quint64 id = 0;
        QString stream;
        Callback done;
        QTimer* timer = nullptr;
    };

    void resolveStages();
    void startChain(const QList<apertium::Stage>& stages);
    void stopChain();
    void chainFailed(const QString& why);
    void dispatch();
    void readOutput();
    void jobTimedOut(quint64 id);
    void chainStalled();
    void finish(Job& job, const Outcome& outcome);
    void runOnce(Job job);

    QString m_mode;
    QString m_apertiumDir;
    int m_timeoutMs;
    QTimer* m_stall;
    State m_state;
    int m_failures = 0;
    QList<QProcess*> m_chain;
    qsizetype m_started = 0;
    QByteArray m_output;
    std::deque<Job> m_queue;
    std::optional<Job> m_current;
    quint64 m_lastJobId = 0;
};

} // namespace quorvel::server
