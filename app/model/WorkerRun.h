#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace snapwarden {

// Worker threads get 8 MiB of stack: the engines recurse through folder
// trees and property lists deeper than a default secondary thread allows.
inline constexpr std::size_t workerStackSize = 8u * 1024u * 1024u;

// Runs `task` on the GUI thread's event loop, from any thread. Answers are
// posted to the application object, never to a view that may be gone; the
// task itself reaches the model through a QPointer. Dropped when the
// application object no longer exists.
void postToMainThread(std::function<void()> task);

// Starts `work` on a new detached thread with an 8 MiB stack and hands its
// answer to `apply` on the GUI thread. Nobody joins the thread: a call that
// never returns keeps its thread, and the caller's token or generation check
// drops an answer nobody wants any more. `work` owns what it captures.
template <class T>
void runOnWorker(std::function<T()> work, std::function<void(T)> apply);

void startWorkerThread(std::function<void()> body);

template <class T>
void runOnWorker(std::function<T()> work, std::function<void(T)> apply) {
    auto applyShared = std::make_shared<std::function<void(T)>>(std::move(apply));
    startWorkerThread([work = std::move(work), applyShared]() mutable {
        auto answer = std::make_shared<T>(work());
        postToMainThread([applyShared, answer] { (*applyShared)(std::move(*answer)); });
    });
}

}  // namespace snapwarden
