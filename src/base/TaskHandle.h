#pragma once

#include <atomic>
#include <memory>

namespace quorvel {

// Handle of a running asynchronous task: the task polls isCancelled() at its suspension points
// and drops its result once cancelled. Copies share one flag.
class TaskHandle {
public:
    TaskHandle()
        : m_cancelled(std::make_shared<std::atomic_bool>(false)) {}

    void cancel() { m_cancelled->store(true); }
    bool isCancelled() const { return m_cancelled->load(); }

private:
    std::shared_ptr<std::atomic_bool> m_cancelled;
};

} // namespace quorvel
