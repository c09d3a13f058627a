// Helpers shared by the engine tests: waiting for futures while the event loop runs, and making
// audio fixtures with the command-line tools at test time.
#pragma once

#include "engine/EngineTypes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFuture>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quorvel::engine::test {

// Runs the event loop until the future finishes (the app's way of waiting), or the deadline passes.
template <typename T> bool waitFor(const QFuture<T>& future, int timeoutMs = 60000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!future.isFinished() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return future.isFinished();
}

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return condition();
}

// The single result of a finished future.
template <typename T> T resultOf(QFuture<T> future, int timeoutMs = 60000) {
    if (!waitFor(future, timeoutMs)) {
        ADD_FAILURE() << "the operation did not finish in time";
        return T{};
    }
    if (future.isCanceled() || future.resultCount() == 0) {
        ADD_FAILURE() << "the operation ended without a result";
        return T{};
    }
    return future.takeResult();
}

inline bool haveTool(const QString& name) {
    return !QStandardPaths::findExecutable(name).isEmpty();
}

// Runs a tool to completion; fails the test with its error output otherwise.
inline bool runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << arguments.join(' ').toStdString()
                      << " failed: " << process.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

inline bool ffmpeg(const QStringList& arguments) {
    return runTool(QStringLiteral("ffmpeg"),
                   QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                               QStringLiteral("error"), QStringLiteral("-y")} +
                       arguments);
}

} // namespace quorvel::engine::test
