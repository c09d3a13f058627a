/*
 * Implements cancellation with stop callbacks. bind registers a callback under a fresh id and
 * returns a Binding that unregisters it when released, reassigned or destroyed; cancel sets the
 * shared flag once and runs every callback still registered. The state lives in a shared
 * TaskHandleState, which Bindings hold only weakly.
 */
#include "base/TaskHandle.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <map>
#include <utility>
#include <vector>

namespace quorvel {

struct TaskHandleState {
    std::atomic_bool cancelled{false};
    QMutex mutex;
    std::map<unsigned long long, std::function<void()>> stops;
    unsigned long long nextId = 1;
};

TaskHandle::TaskHandle()
    : m_state(std::make_shared<TaskHandleState>()) {}

void TaskHandle::cancel() {
    std::map<unsigned long long, std::function<void()>> stops;
    {
        QMutexLocker lock(&m_state->mutex);
        // exchange makes only the first cancel run the stops; later calls return at once.
        if (m_state->cancelled.exchange(true))
            return;
        stops.swap(m_state->stops);
    }
    // Outside the lock: a stop may finish the operation at once, and its awaiting task may bind
    // or release while this loop runs.
    for (auto& [id, stop] : stops)
        stop();
}

bool TaskHandle::isCancelled() const {
    return m_state->cancelled.load();
}

TaskHandle::Binding TaskHandle::bind(std::function<void()> stop) const {
    {
        QMutexLocker lock(&m_state->mutex);
        if (!m_state->cancelled.load()) {
            const unsigned long long id = m_state->nextId++;
            m_state->stops.emplace(id, std::move(stop));
            return Binding(m_state, id);
        }
    }
    // Binding after cancellation runs stop at once on the caller's thread and returns an empty
    // Binding.
    stop();
    return {};
}

TaskHandle::Binding::Binding(std::weak_ptr<TaskHandleState> state, unsigned long long id)
    : m_state(std::move(state))
    , m_id(id) {}

TaskHandle::Binding::Binding(Binding&& other) noexcept
    : m_state(std::move(other.m_state))
    , m_id(std::exchange(other.m_id, 0)) {}

TaskHandle::Binding& TaskHandle::Binding::operator=(Binding&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

TaskHandle::Binding::~Binding() {
    release();
}

void TaskHandle::Binding::release() {
    // If every handle is gone the state has expired, and there is nothing to unregister.
    if (const auto state = m_state.lock(); state && m_id != 0) {
        QMutexLocker lock(&state->mutex);
        state->stops.erase(m_id);
    }
    m_state.reset();
    m_id = 0;
}

} // namespace quorvel
