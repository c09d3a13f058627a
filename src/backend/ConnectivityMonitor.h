#pragma once

#include <QObject>

#include <memory>

namespace quorvel {

// Whether the machine has a network. A backend client that finds the machine offline waits for
// it to come back (within the request's time limit) instead of failing at once.
class ConnectivityMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // True unless the system positively reports no network (an unknown state counts as online).
    virtual bool isOnline() const = 0;

signals:
    void onlineChanged(bool online);
};

// The system's view (NetworkManager where it runs); one per process, on the main thread.
std::shared_ptr<ConnectivityMonitor> systemConnectivityMonitor();

} // namespace quorvel
