#pragma once

#include <functional>
#include <memory>

namespace quorvel {

struct TaskHandleState;

// The handle of a running asynchronous task, kept so that the task can be cancelled. Cancelling
// stops what the task is waiting for (a network reply is aborted, an engine future is cancelled
// so the decoder stops at its next token, a pause ends at once) and the task drops whatever that
// operation still produces. Copies share one state. Use from the thread the task runs on (the
// main thread); isCancelled() may be read from any thread.
class TaskHandle {
public:
    TaskHandle();

    void cancel();
    bool isCancelled() const;

    // While a Binding lives, cancel() calls its stop function (once). Binding to a handle that is
    // already cancelled calls stop at once.
    class Binding {
    public:
        Binding() = default;
        Binding(Binding&& other) noexcept;
        Binding& operator=(Binding&& other) noexcept;
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;
        ~Binding();

    private:
        friend class TaskHandle;
        Binding(std::weak_ptr<TaskHandleState> state, unsigned long long id);
        void release();

        std::weak_ptr<TaskHandleState> m_state;
        unsigned long long m_id = 0;
    };
    [[nodiscard]] Binding bind(std::function<void()> stop) const;

private:
    std::shared_ptr<TaskHandleState> m_state;
};

} // namespace quorvel
