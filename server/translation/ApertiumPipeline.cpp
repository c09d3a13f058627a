/*
 * Translates text through an Apertium mode, by preference with a warm chain of long-running
 * processes, otherwise with one apertium process per request. submit queues a job with its own
 * timeout timer and calls dispatch, which drives a state machine. From Stopped, resolveStages asks
 * apertium-wblank-mode for the mode's null-flush pipeline. startChain then launches the stages,
 * each piped into the next. Once all stages have started, the chain is Running: it takes one
 * NUL-terminated block at a time, and readOutput hands each NUL-terminated answer to m_current.
 * Failures, stalls and timeouts kill the chain and give the affected job to runOnce.
 */
#include "translation/ApertiumPipeline.h"

#include <QDir>
#include <QLoggingCategory>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

Q_LOGGING_CATEGORY(lcApertium, "quorvel.server.apertium")

namespace quorvel::server {

namespace {

// Incremented by chainFailed and reset by every answer read. Reaching it leaves the pipeline
// Disabled, a state nothing leaves again.
constexpr int kMaxChainFailures = 3;

QProcessEnvironment apertiumEnvironment() {
    // The analysers read UTF-8 only under a UTF-8 locale, whatever the server itself was started with.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    return env;
}

} // namespace

ApertiumPipeline::ApertiumPipeline(QString mode, QString apertiumDir, bool warm, int timeoutMs,
                                   QObject* parent, int stallMs)
    : QObject(parent)
    , m_mode(std::move(mode))
    , m_apertiumDir(std::move(apertiumDir))
    , m_timeoutMs(timeoutMs)
    , m_stall(new QTimer(this))
    , m_state(warm ? State::Stopped : State::Disabled) {
    m_stall->setSingleShot(true);
    // Without an explicit stallMs, the limit is a quarter of the job timeout, kept between 250 and
    // 5000 ms. A 120000 ms timeout gives 5000, and a 2000 ms timeout gives 500.
    m_stall->setInterval(stallMs > 0 ? stallMs : qBound(250, timeoutMs / 4, 5000));
    connect(m_stall, &QTimer::timeout, this, &ApertiumPipeline::chainStalled);
}

ApertiumPipeline::~ApertiumPipeline() {
    // Copied because stopChain clears m_chain. Waiting afterwards lets the killed processes be
    // reaped before their objects go.
    const QList<QProcess*> chain = m_chain;
    stopChain();
    for (QProcess* proc : chain)
        proc->waitForFinished(1000); // SIGKILL: a matter of milliseconds
    // Waiting callers get a failure rather than never hearing back.
    for (Job& job : m_queue)
        if (job.done)
            job.done(Outcome{false, false, {}, QStringLiteral("service stopped")});
    if (m_current && m_current->done)
        m_current->done(Outcome{false, false, {}, QStringLiteral("service stopped")});
}

void ApertiumPipeline::warmUp() {
    if (m_state == State::Stopped)
        resolveStages();
}

void ApertiumPipeline::submit(const QString& text, Callback done) {
    // Ids start at 1 and tie each timer to its job, since the job itself moves between the queue,
    // m_current and runOnce.
    const quint64 id = ++m_lastJobId;
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, id] { jobTimedOut(id); });
    timer->start(m_timeoutMs);
    // The timer is already running, so time spent waiting in the queue counts against the job.
    m_queue.push_back(Job{id, apertium::toStream(text), std::move(done), timer});
    dispatch();
}

void ApertiumPipeline::resolveStages() {
    m_state = State::Resolving;
    // apertium-wblank-mode rewrites the mode's pipeline with every program in null-flush mode, the same
    // rewriting the apertium command itself uses.
    auto* proc = new QProcess(this);
    proc->setProcessEnvironment(apertiumEnvironment());
    connect(proc, &QProcess::finished, this, [this, proc](int exitCode, QProcess::ExitStatus status) {
        proc->deleteLater();
        // Drops a result that arrives once the state has already left Resolving.
        if (m_state != State::Resolving)
            return;
        const QString line = QString::fromUtf8(proc->readAllStandardOutput()).trimmed();
        std::optional<QList<apertium::Stage>> stages;
        // Only a clean exit is parsed, and parsePipeline may still reject the line. Either way the
        // fallback is Disabled, without counting a chain failure.
        if (status == QProcess::NormalExit && exitCode == 0)
            stages = apertium::parsePipeline(line, QStringLiteral("-n"));
        if (!stages) {
            m_state = State::Disabled;
            qCWarning(lcApertium) << "no warm pipeline for" << m_mode << "- one process per request";
            // Jobs that queued up during resolution now go through runOnce.
            dispatch();
            return;
        }
        startChain(*stages);
    });
    connect(proc, &QProcess::errorOccurred, this, [this, proc](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        proc->deleteLater();
        m_state = State::Disabled;
        qCWarning(lcApertium) << "apertium-wblank-mode unavailable; one process per request for" << m_mode;
        dispatch();
    });
    proc->start(
        QStringLiteral("apertium-wblank-mode"),
        {QStringLiteral("-z"), QDir(m_apertiumDir).filePath(QStringLiteral("modes/%1.mode").arg(m_mode))});
}

void ApertiumPipeline::startChain(const QList<apertium::Stage>& stages) {
    m_state = State::Starting;
    m_started = 0;
    m_output.clear();
    const QProcessEnvironment env = apertiumEnvironment();
    // Every process is created and piped to the next before any is started, because
    // setStandardOutputProcess has to be set up before start.
    for (qsizetype i = 0; i < stages.size(); ++i) {
        auto* proc = new QProcess(this);
        proc->setProcessEnvironment(env);
        proc->setStandardErrorFile(QProcess::nullDevice());
        if (!m_chain.isEmpty())
            m_chain.last()->setStandardOutputProcess(proc);
        m_chain.append(proc);
    }
    for (qsizetype i = 0; i < stages.size(); ++i) {
        QProcess* proc = m_chain.at(i);
        connect(proc, &QProcess::started, this, [this] {
            // The chain counts as Running only when every stage has started. dispatch then sends
            // the first queued block.
            if (++m_started == m_chain.size()) {
                m_state = State::Running;
                dispatch();
            }
        });
        connect(proc, &QProcess::errorOccurred, this, [this, i](QProcess::ProcessError error) {
            chainFailed(QStringLiteral("stage %1 error %2").arg(i).arg(int(error)));
        });
        // Any stage ending, even with code 0, is a failure. stopChain disconnects these handlers
        // before it kills, so its own kills are not counted.
        connect(proc, &QProcess::finished, this, [this, i](int code, QProcess::ExitStatus) {
            chainFailed(QStringLiteral("stage %1 exited %2").arg(i).arg(code));
        });
        // Only the last stage's output is read; every earlier stage feeds the next.
        if (i == stages.size() - 1)
            connect(proc, &QProcess::readyReadStandardOutput, this, &ApertiumPipeline::readOutput);
        proc->start(stages.at(i).program, stages.at(i).arguments);
    }
}

void ApertiumPipeline::chainStalled() {
    if (!m_current)
        return;
    qCWarning(lcApertium) << "warm pipeline of" << m_mode << "held a block for" << m_stall->interval()
                          << "ms; restarting it";
    // Whatever the chain still holds would be read as the next answer: start it afresh. The block
    // itself gets its own process with the rest of its time; the queue moves on.
    Job job = std::move(*m_current);
    m_current.reset();
    stopChain();
    // A stall is not counted in m_failures. The next dispatch resolves and starts a fresh chain.
    if (m_state == State::Running || m_state == State::Starting)
        m_state = State::Stopped;
    // runOnce keeps the job's timer, so only the job's remaining time applies.
    runOnce(std::move(job));
    dispatch();
}

void ApertiumPipeline::stopChain() {
    m_stall->stop();
    for (QProcess* proc : std::as_const(m_chain)) {
        // Disconnecting first keeps the kill from reaching chainFailed through the finished and
        // errorOccurred handlers.
        disconnect(proc, nullptr, this, nullptr);
        // Deleted once reaped, so that no process object outlives or blocks on its process.
        connect(proc, &QProcess::finished, proc, &QObject::deleteLater);
        proc->kill();
    }
    m_chain.clear();
    m_started = 0;
    // Partial output of the killed chain is dropped so it cannot be read as the start of the next
    // answer.
    m_output.clear();
}

void ApertiumPipeline::chainFailed(const QString& why) {
    // Only a live chain counts; a report after the state has moved on changes nothing.
    if (m_state != State::Starting && m_state != State::Running)
        return;
    stopChain();
    ++m_failures;
    m_state = m_failures >= kMaxChainFailures ? State::Disabled : State::Stopped;
    qCWarning(lcApertium) << "warm pipeline of" << m_mode << "failed:" << why
                          << (m_state == State::Disabled ? "- giving up on it" : "");
    if (m_current) {
        // The sentence was not at fault: give it the one-process path instead.
        Job job = std::move(*m_current);
        m_current.reset();
        runOnce(std::move(job));
    }
    dispatch();
}

void ApertiumPipeline::dispatch() {
    if (m_queue.empty())
        return;
    switch (m_state) {
    case State::Disabled:
        while (!m_queue.empty()) {
            Job job = std::move(m_queue.front());
            m_queue.pop_front();
            runOnce(std::move(job));
        }
        return;
    case State::Stopped:
        resolveStages();
        return;
    case State::Resolving:
    case State::Starting:
        return;
    case State::Running:
        break;
    }
    // Only one block is in the chain at a time, because answers are matched to jobs purely by the
    // order of NUL terminators.
    if (m_current)
        return;
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    // The analyser holds back a block's last word until it sees what follows; a closing empty blank
    // lets the NUL flush everything.
    QByteArray block = m_current->stream.toUtf8();
    // A stream S is written as S, then "[]", then one NUL byte.
    block.append("[]", 2).append('\0');
    m_chain.first()->write(block);
    // Timed per block; readOutput stops it when that block's answer arrives.
    m_stall->start();
}

void ApertiumPipeline::readOutput() {
    if (m_chain.isEmpty())
        return;
    // Output may come in pieces or hold several answers at once. Bytes accumulate, each complete
    // NUL-terminated block is taken in turn, and a trailing partial block waits for the next read.
    m_output += m_chain.last()->readAllStandardOutput();
    qsizetype end;
    while ((end = m_output.indexOf('\0')) >= 0) {
        const QByteArray block = m_output.left(end);
        m_output.remove(0, end + 1);
        if (!m_current)
            continue; // stray flush from a stage; nothing is waiting for it
        m_stall->stop();
        m_failures = 0;
        Job job = std::move(*m_current);
        m_current.reset();
        finish(job, Outcome{true, false, apertium::fromStream(QString::fromUtf8(block)), {}});
    }
    dispatch();
}

void ApertiumPipeline::jobTimedOut(quint64 id) {
    const Outcome timedOut{false, true, {}, QStringLiteral("timed out")};
    // Only the job inside the chain forces a restart. A queued job is simply removed, and a job
    // already handed to runOnce is in neither place.
    if (m_current && m_current->id == id) {
        // Whatever the chain still holds would be read as the next answer: start it afresh.
        Job job = std::move(*m_current);
        m_current.reset();
        stopChain();
        if (m_state == State::Running || m_state == State::Starting)
            m_state = State::Stopped;
        finish(job, timedOut);
        dispatch();
        return;
    }
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        if (it->id == id) {
            Job job = std::move(*it);
            m_queue.erase(it);
            finish(job, timedOut);
            return;
        }
    }
    // Otherwise the job runs as its own process, which watches its own time.
}

void ApertiumPipeline::finish(Job& job, const Outcome& outcome) {
    // The timer is stopped and released before the callback runs. The callback is moved out, so it
    // runs at most once even if finish is reached again for the same job.
    if (job.timer) {
        job.timer->stop();
        job.timer->deleteLater();
        job.timer = nullptr;
    }
    Callback done = std::move(job.done);
    if (done)
        done(outcome);
}

void ApertiumPipeline::runOnce(Job job) {
    auto* proc = new QProcess(this);
    proc->setProcessEnvironment(apertiumEnvironment());
    // The job moves to the heap, shared by both handlers, since either may be the one that
    // finishes it.
    auto shared = std::make_shared<Job>(std::move(job));
    if (shared->timer) {
        // From now on the process's own end decides; the job timer kills it if it overstays.
        disconnect(shared->timer, nullptr, this, nullptr);
        connect(shared->timer, &QTimer::timeout, proc, [proc] { proc->kill(); });
    }
    // Lets the finished handler tell a kill for overstaying from any other failure. proc is the
    // connection's context, so the link goes once the process object is deleted.
    auto timedOut = std::make_shared<bool>(false);
    if (shared->timer)
        connect(shared->timer, &QTimer::timeout, proc, [timedOut] { *timedOut = true; });
    connect(
        proc, &QProcess::finished, this,
        [this, proc, shared, timedOut](int code, QProcess::ExitStatus status) {
            proc->deleteLater();
            Outcome outcome;
            if (*timedOut) {
                outcome = Outcome{false, true, {}, QStringLiteral("timed out")};
            } else if (status == QProcess::NormalExit && code == 0) {
                outcome = Outcome{
                    true, false, apertium::fromStream(QString::fromUtf8(proc->readAllStandardOutput())), {}};
            } else {
                // Up to 500 bytes of the process's error output become the message.
                outcome = Outcome{
                    false, false, {}, QString::fromUtf8(proc->readAllStandardError().left(500)).trimmed()};
            }
            finish(*shared, outcome);
        });
    connect(proc, &QProcess::errorOccurred, this, [this, proc, shared](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        proc->deleteLater();
        finish(*shared, Outcome{false, false, {}, QStringLiteral("apertium could not be started")});
    });
    proc->start(QStringLiteral("apertium"), {QStringLiteral("-d"), m_apertiumDir, QStringLiteral("-u"),
                                             QStringLiteral("-f"), QStringLiteral("none"), m_mode});
    // Writes only when the process did not fail at once. Closing the write channel gives apertium
    // the end of input it needs to finish.
    if (proc->state() != QProcess::NotRunning) {
        // Without a closing blank the engine turns the end of input into a stray character.
        proc->write(shared->stream.toUtf8() + "[]");
        proc->closeWriteChannel();
    }
}

} // namespace quorvel::server
