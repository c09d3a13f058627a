/*
 * Turns termination signals into event-loop work. A signal handler writes the signal number as one
 * byte into a socket pair; a notifier on the other end calls readSignal on the main thread, which
 * flushes, emits and exits. The pair and the saved former handlers are file-level globals shared
 * by whichever instance exists. Session-manager commit requests flush without quitting.
 */
#include "base/SaveBeforeExit.h"

#include "base/DebugLog.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel {
namespace {

constexpr std::array kSignals{SIGTERM, SIGINT, SIGHUP};

// A handler may only write to a descriptor; the event loop reads the other end.
int g_signalPipe[2] = {-1, -1};
// Indexed like kSignals; the destructor puts each former handler back from here.
struct sigaction g_previous[kSignals.size()];

void onSignal(int signal) {
    // write may change errno under code the signal interrupted, so errno is restored before
    // returning.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // The writing end is non-blocking, so when the buffer is full the byte is dropped and the
    // handler never blocks.
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &number, 1);
    errno = saved;
}

} // namespace

SaveBeforeExit::SaveBeforeExit(std::function<void()> flush, QObject* parent)
    : QObject(parent)
    , m_flush(std::move(flush)) {
    // On failure no handlers are installed and m_notifier stays null, so the destructor undoes
    // nothing; the session hook below is still connected.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        debugLog(QStringLiteral("[SaveBeforeExit] Cannot watch termination signals: %1")
                     .arg(QString::fromLocal8Bit(strerror(errno))));
    } else {
        ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
        // The notifier calls readSignal only when data is waiting, so the read there does not
        // block.
        m_notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &SaveBeforeExit::readSignal);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            struct sigaction action = {};
            action.sa_handler = onSignal;
            sigemptyset(&action.sa_mask);
            // With SA_RESTART, slow system calls interrupted by the signal resume instead of
            // failing with EINTR.
            action.sa_flags = SA_RESTART;
            ::sigaction(kSignals[i], &action, &g_previous[i]);
        }
    }
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // The session may still be cancelled; the application keeps running, its notes saved.
        connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
            debugLog(QStringLiteral("[SaveBeforeExit] The desktop session ends: saving"));
            if (m_flush)
                m_flush();
        });
    }
}

SaveBeforeExit::~SaveBeforeExit() {
    if (!m_notifier)
        return;
    // Handlers are restored before the pair is closed, so a late signal cannot write to a closed
    // descriptor.
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    delete m_notifier;
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
}

void SaveBeforeExit::readSignal() {
    unsigned char number = 0;
    // Reads one byte per activation; further queued bytes keep the notifier active and trigger
    // another call.
    if (::read(g_signalPipe[0], &number, 1) != 1)
        return;
    debugLog(QStringLiteral("[SaveBeforeExit] Signal %1: saving, then quitting").arg(int(number)));
    if (m_flush)
        m_flush();
    emit terminationRequested(number);
    // Example: SIGTERM, signal 15, gives exit status 143. This only leaves the event loop; the
    // destructor runs later.
    QCoreApplication::exit(128 + number);
}

} // namespace quorvel
