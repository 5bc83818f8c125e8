#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/sqlite/Cancelled.h"

// How the message library runs. Its state belongs to one serial executor (the
// main executor): either a thread the library owns runs it, or the caller
// pumps it (a user interface from its event loop, tests step by step to stage
// interleavings exactly). Public operations are coroutine tasks whose steps
// run on that executor; disk and database work leaves it through
// runDetached(), which runs on a worker thread with the task's cancel token
// bound as the thread's current task token and comes back to the executor.
namespace courtleaf::runtime {

class Executor {
public:
    Executor() = default;
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Queues a job; jobs run one at a time, in the order posted.
    void post(std::function<void()> job);
    // Runs the next job when there is one; false otherwise.
    bool runOne();
    // Runs jobs until none is left; the number run.
    std::size_t drain();
    // Waits for a job and runs it (for pumping callers).
    void runOneWaiting();
    // Runs the executor on a thread of its own until stop().
    void start();
    void stop();
    // Whether the calling thread is running this executor's job.
    bool isCurrent() const;
    std::size_t pending() const;

private:
    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
    bool stopping_ = false;
};

// A few worker threads for detached work.
class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    void submit(std::function<void()> job);
    static WorkerPool& shared();

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

struct PromiseBase {
    Executor* executor = nullptr;
    std::shared_ptr<TaskCancelFlag> token;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    std::function<void()> onDone;  // a started task's completion
};

template <class T>
struct ValuePromise : PromiseBase {
    std::optional<T> value;
    void return_value(T v) { value = std::move(v); }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct ValuePromise<void> : PromiseBase {
    void return_void() {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

template <class T>
class Task;

// Awaiting a task inside another hands it the awaiting task's executor and
// cancel token: cancelling the outer task cancels what it awaits.
template <class T>
class Task {
public:
    struct promise_type : ValuePromise<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct Final {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                // The completion may let its waiter destroy this frame at
                // once: take what is needed out of it first.
                auto& p = h.promise();
                const std::coroutine_handle<> next = p.continuation;
                if (p.onDone) {
                    const std::function<void()> done = std::move(p.onDone);
                    done();
                }
                if (next) return next;
                return std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        void unhandled_exception() { this->error = std::current_exception(); }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) {
        auto& mine = handle_.promise();
        const PromiseBase& theirs = awaiting.promise();
        mine.executor = theirs.executor;
        mine.token = theirs.token;
        mine.continuation = awaiting;
        return handle_;
    }
    T await_resume() { return handle_.promise().take(); }

    // Starts a top-level task on the executor with its own token; `done`
    // runs on the executor when it finishes.
    void start(Executor& executor, std::shared_ptr<TaskCancelFlag> token, std::function<void()> done = {}) {
        auto& p = handle_.promise();
        p.executor = &executor;
        p.token = std::move(token);
        p.onDone = std::move(done);
        executor.post([h = handle_] { h.resume(); });
    }
    bool isDone() const { return handle_.done(); }
    T result() { return handle_.promise().take(); }

private:
    explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
};

// Runs `work` on a worker thread with the awaiting task's cancel token bound
// as the thread's current task token, then resumes the task on its executor.
// A task already cancelled does not start the work and gets Cancelled.
template <class F>
class Detached {
public:
    using Result = std::invoke_result_t<F&>;
    explicit Detached(F work, WorkerPool* pool) : work_(std::move(work)), pool_(pool) {}

    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> awaiting) {
        const PromiseBase& p = awaiting.promise();
        Executor* executor = p.executor;
        std::shared_ptr<const TaskCancelFlag> token = p.token;
        pool_->submit([this, awaiting, executor, token]() mutable {
            {
                CurrentTask::Binding binding(token);
                try {
                    if (token && token->isCancelled()) throw Cancelled();
                    if constexpr (std::is_void_v<Result>) {
                        work_();
                    } else {
                        result_.emplace(work_());
                    }
                } catch (...) {
                    error_ = std::current_exception();
                }
            }
            executor->post([awaiting] { awaiting.resume(); });
        });
    }
    Result await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<Result>) return std::move(*result_);
    }

private:
    F work_;
    WorkerPool* pool_;
    std::conditional_t<std::is_void_v<Result>, char, std::optional<Result>> result_{};
    std::exception_ptr error_;
};

template <class F>
Detached<F> runDetached(F work, WorkerPool& pool = WorkerPool::shared()) {
    return Detached<F>(std::move(work), &pool);
}

// The awaiting task's cancel check: throws Cancelled once its token is set.
struct CheckCancellation {
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> awaiting) {
        const PromiseBase& p = awaiting.promise();
        cancelled = p.token && p.token->isCancelled();
        return false;
    }
    void await_resume() const {
        if (cancelled) throw Cancelled();
    }
    bool cancelled = false;
};

// Runs a task to its end for a caller without an event loop: pumps the
// executor when no thread of its own runs it, else waits.
template <class T>
T blockingWait(Executor& executor, Task<T> task, std::shared_ptr<TaskCancelFlag> token = nullptr,
               bool executorHasThread = false) {
    if (!token) token = std::make_shared<TaskCancelFlag>();
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    task.start(executor, token, [state, finished] {
        std::lock_guard guard(state->first);
        *finished = true;
        state->second.notify_all();
    });
    if (executorHasThread) {
        std::unique_lock guard(state->first);
        state->second.wait(guard, [&] { return *finished; });
    } else {
        for (;;) {
            {
                std::lock_guard guard(state->first);
                if (*finished) break;
            }
            executor.runOneWaiting();
        }
    }
    return task.result();
}

// A property of the library's state. Observers are told on the executor just
// before each change, with the value about to be set.
template <class T>
class Published {
public:
    using Observer = std::function<void(const T& next)>;

    explicit Published(T initial = T{}) : value_(std::move(initial)) {}
    const T& get() const { return value_; }
    void set(T next) {
        for (const auto& [id, observer] : observers_) observer(next);
        value_ = std::move(next);
    }
    int observe(Observer observer) {
        observers_.emplace(nextID_, std::move(observer));
        return nextID_++;
    }
    void unobserve(int id) { observers_.erase(id); }

private:
    T value_;
    std::map<int, Observer> observers_;
    int nextID_ = 1;
};

}  // namespace courtleaf::runtime
