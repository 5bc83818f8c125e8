/*
 * Implements the two thread hops: a task queued onto the application object's event loop, and a
 * body run on a detached thread with the worker stack size.
 */
#include "app/model/WorkerRun.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/Thread.h"

namespace snapwarden {

void postToMainThread(std::function<void()> task) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    QMetaObject::invokeMethod(app, [shared] { (*shared)(); }, Qt::QueuedConnection);
}

void startWorkerThread(std::function<void()> body) {
    platform::startDetachedThread(workerStackSize, std::move(body));
}

}  // namespace snapwarden
