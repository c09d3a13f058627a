#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel {

// Carries values reported on any thread to a receiver's thread with at most one queued delivery:
// values reported while one is pending are folded into it (the latest wins unless a merge is
// given), so a flood of reports costs the receiver one update, not one per report.
// Delivery runs on the main thread; reporters hold the shared_ptr, so reporting stays safe after
// the receiver is gone (deliver checks that it still exists).
template <typename T> class LatestValue : public std::enable_shared_from_this<LatestValue<T>> {
public:
    using Deliver = std::function<void(T)>;
    using Merge = std::function<void(T& pending, T incoming)>;

    static std::shared_ptr<LatestValue> create(Deliver deliver, Merge merge = {}) {
        return std::shared_ptr<LatestValue>(new LatestValue(std::move(deliver), std::move(merge)));
    }

    // Any thread.
    void report(T value) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_pending) {
                if (m_merge)
                    m_merge(*m_pending, std::move(value));
                else
                    *m_pending = std::move(value);
                return;
            }
            m_pending = std::move(value);
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self = this->shared_from_this()] { self->deliverPending(); },
            Qt::QueuedConnection);
    }

    // Forgets a value not yet delivered (a new task must not show the last one's).
    void discard() {
        const std::lock_guard lock(m_mutex);
        m_pending.reset();
    }

private:
    LatestValue(Deliver deliver, Merge merge)
        : m_deliver(std::move(deliver))
        , m_merge(std::move(merge)) {}

    void deliverPending() {
        std::optional<T> value;
        {
            const std::lock_guard lock(m_mutex);
            value.swap(m_pending);
        }
        if (value)
            m_deliver(std::move(*value));
    }

    Deliver m_deliver;
    Merge m_merge;
    std::mutex m_mutex;
    std::optional<T> m_pending;
};

} // namespace quorvel
