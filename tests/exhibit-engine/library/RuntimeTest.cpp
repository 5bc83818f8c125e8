/*
 * Checks the library's coroutine runtime. An Executor holds a queue of jobs run only when pumped,
 * or on its own thread after start(). Tasks are started on an executor with a cancellation token.
 * runDetached does work off the executor and resumes the awaiting task there, and blockingWait and
 * Published values with observers are covered too. The helpers inner and outer log where each step
 * runs, so tests can see that resumption comes back to the executor and that a cancelled token
 * reaches detached work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "exhibit-engine/library/LibraryRuntime.h"

using namespace courtleaf;
using namespace courtleaf::runtime;

namespace {

// inner logs whether it starts on the executor and awaits detached work that may signal started
// and block on go. It returns 7, or -1 when the current task's token is already cancelled inside
// that work.
Task<int> inner(std::vector<std::string>& log, Executor& executor, std::promise<void>* started,
                std::shared_future<void>* go) {
    log.push_back(executor.isCurrent() ? "inner on executor" : "inner elsewhere");
    const int value = co_await runDetached([&, started, go] {
        if (started) started->set_value();
        if (go) go->wait();
        return CurrentTask::isCancelled() ? -1 : 7;
    });
    log.push_back(executor.isCurrent() ? "inner resumed on executor" : "inner resumed elsewhere");
    co_return value;
}

// outer doubles inner's value, giving 7 × 2 = 14, but checks cancellation first. A cancelled run
// therefore ends its log at inner's resumption and throws instead of logging "outer end".
Task<int> outer(std::vector<std::string>& log, Executor& executor, std::promise<void>* started = nullptr,
                std::shared_future<void>* go = nullptr) {
    log.push_back("outer start");
    const int v = co_await inner(log, executor, started, go);
    co_await CheckCancellation{};
    log.push_back("outer end");
    co_return v * 2;
}

// The exception thrown in detached work reaches whoever waits on the task, as the blockingWait
// test below expects.
Task<void> failing() {
    co_await runDetached([] { throw std::runtime_error("disk"); });
}

}  // namespace

// Jobs run first in, first out, and a job posted from inside a job goes to the back. runOne runs
// 0, then drain runs 1 to 4 and the 10 that job 1 posted, returning the 5 it ran.
TEST(Runtime, ExecutorRunsJobsInOrderWhenPumped) {
    Executor executor;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) executor.post([&, i] {
        order.push_back(i);
        if (i == 1) executor.post([&] { order.push_back(10); });
    });
    EXPECT_EQ(executor.pending(), 5u);
    EXPECT_TRUE(executor.runOne());
    EXPECT_EQ(order, std::vector<int>{0});
    EXPECT_EQ(executor.drain(), 5u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 10}));
    EXPECT_FALSE(executor.runOne());
}

TEST(Runtime, TasksStepOnTheExecutorAndWorkOffIt) {
    Executor executor;
    std::vector<std::string> log;
    auto task = outer(log, executor);
    auto token = std::make_shared<TaskCancelFlag>();
    // start only schedules the task: the first runOne runs outer up to inner's detached await.
    task.start(executor, token);
    EXPECT_TRUE(log.empty());  // nothing runs until the executor is pumped
    executor.runOne();
    EXPECT_EQ(log, (std::vector<std::string>{"outer start", "inner on executor"}));
    while (!task.isDone()) executor.runOneWaiting();
    EXPECT_EQ(task.result(), 14);
    EXPECT_EQ(log.back(), "outer end");
    // The third log entry shows that after the detached work, inner resumed back on the executor
    // rather than on the work's thread.
    EXPECT_EQ(log[2], "inner resumed on executor");
}

TEST(Runtime, CancellingATaskCancelsWhatItAwaits) {
    Executor executor;
    std::vector<std::string> log;
    std::promise<void> started, go;
    std::shared_future<void> goFuture = go.get_future().share();
    auto token = std::make_shared<TaskCancelFlag>();
    auto task = outer(log, executor, &started, &goFuture);
    task.start(executor, token);
    executor.runOne();
    started.get_future().wait();  // the detached work is running
    // The cancel comes after the work has started but before it returns. The work sees it and
    // returns -1, inner still resumes and logs, and then outer's CheckCancellation throws.
    token->cancel();
    go.set_value();
    while (!task.isDone()) executor.runOneWaiting();
    EXPECT_THROW(task.result(), Cancelled);  // the work saw the token, the outer check threw
    EXPECT_EQ(log.back(), "inner resumed on executor");

    // Cancelled before the work starts: the work never runs.
    std::vector<std::string> log2;
    auto token2 = std::make_shared<TaskCancelFlag>();
    token2->cancel();
    // log2 holds only "outer start" and "inner on executor": neither resumption line appears, so
    // the task stopped at the detached await.
    EXPECT_THROW(blockingWait(executor, outer(log2, executor), token2), Cancelled);
    EXPECT_EQ(log2.size(), 2u);
}

TEST(Runtime, BlockingWaitWithAndWithoutAThread) {
    Executor pumped;
    std::vector<std::string> log;
    // Without start() the executor is pumped through blockingWait itself, and the error thrown by
    // failing() comes out of the wait.
    EXPECT_EQ(blockingWait(pumped, outer(log, pumped)), 14);
    EXPECT_THROW(blockingWait(pumped, failing()), std::runtime_error);

    Executor threaded;
    threaded.start();
    std::vector<std::string> log2;
    // Once started, the executor runs jobs on its own thread. Inner's first step still reports
    // being on the executor.
    EXPECT_EQ(blockingWait(threaded, outer(log2, threaded), nullptr, true), 14);
    EXPECT_EQ(log2[1], "inner on executor");
    threaded.stop();
}

TEST(Runtime, ObserversHearJustBeforeEachChange) {
    Published<int> count(0);
    std::vector<std::pair<int, int>> heard;  // (value then, value coming)
    // Observers run before the value changes, so get() inside one still returns the old value, and
    // each entry pairs old with new. After unobserve, set(3) is not heard.
    const int id = count.observe([&](const int& next) { heard.emplace_back(count.get(), next); });
    count.set(1);
    count.set(2);
    count.unobserve(id);
    count.set(3);
    EXPECT_EQ(heard, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}}));
    EXPECT_EQ(count.get(), 3);
}
