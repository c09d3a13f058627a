/*
 * Wraps Qt's network-information backend as a ConnectivityMonitor that re-emits reachability
 * changes as onlineChanged. It hands out one shared instance, which lives while any holder keeps
 * it.
 */
#include "backend/ConnectivityMonitor.h"

#include <QNetworkInformation>

namespace quorvel {

namespace {

class SystemConnectivityMonitor : public ConnectivityMonitor {
public:
    SystemConnectivityMonitor() {
        if (!QNetworkInformation::instance())
            QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
        if (QNetworkInformation* info = QNetworkInformation::instance())
            connect(info, &QNetworkInformation::reachabilityChanged, this,
                    [this] { emit onlineChanged(isOnline()); });
    }

    bool isOnline() const override {
        const QNetworkInformation* info = QNetworkInformation::instance();
        // With no backend loaded, or reachability Unknown, Local, Site or Online, this is true;
        // only Disconnected gives false.
        return !info || info->reachability() != QNetworkInformation::Reachability::Disconnected;
    }
};

} // namespace

std::shared_ptr<ConnectivityMonitor> systemConnectivityMonitor() {
    // Held weakly: once every holder lets go, the next call builds a new monitor.
    static std::weak_ptr<ConnectivityMonitor> shared;
    std::shared_ptr<ConnectivityMonitor> monitor = shared.lock();
    if (!monitor) {
        monitor = std::make_shared<SystemConnectivityMonitor>();
        shared = monitor;
    }
    return monitor;
}

} // namespace quorvel
