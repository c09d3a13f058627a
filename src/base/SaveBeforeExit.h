#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace quorvel {

// Runs the save flush when the process is asked to end: on SIGTERM, SIGINT and SIGHUP it flushes
// and then quits the application's event loop (exit status 128 + the signal), and when the desktop
// session logs out (the session manager's commit-data request) it flushes and lets the session
// decide. One instance per process, made on the main thread after the application object; the
// signals' former handlers return when it goes.
class SaveBeforeExit : public QObject {
    Q_OBJECT

public:
    explicit SaveBeforeExit(std::function<void()> flush, QObject* parent = nullptr);
    ~SaveBeforeExit() override;

    SaveBeforeExit(const SaveBeforeExit&) = delete;
    SaveBeforeExit& operator=(const SaveBeforeExit&) = delete;

signals:
    // After the flush, before the quit.
    void terminationRequested(int signal);

private:
    void readSignal();

    std::function<void()> m_flush;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace quorvel
