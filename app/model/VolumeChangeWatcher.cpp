/*
 * Runs the mount-table watch on a worker thread that waits in 250 ms slices, so it notices a stop
 * request. After a change it lets the table settle, and it posts volumesChanged to the GUI thread
 * only when the volume list differs from the last one. The object and the thread share only a stop
 * flag and an ended signal, held by a shared pointer so either may outlive the other.
 */
#include "app/model/VolumeChangeWatcher.h"

#include <QPointer>

#include "app/model/WorkerRun.h"
#include "photo-engine/disk/VolumeInspector.h"
#include "platform/Mounts.h"
#include "platform/Thread.h"

namespace snapwarden {

struct VolumeChangeWatcher::Shared {
    std::atomic<bool> stop{false};
    platform::Signal ended;
};

VolumeChangeWatcher::VolumeChangeWatcher(QObject* parent, std::chrono::milliseconds settle, VolumeList volumes)
    : QObject(parent), shared_(std::make_shared<Shared>()) {
    if (!volumes) volumes = [] { return VolumeInspector::mountedVolumes(); };
    auto watcher = std::make_shared<platform::MountTableWatcher>();
    // Without a usable mount-table watcher no thread starts. ended is set so the destructor does
    // not wait, and isWatching stays false.
    if (!watcher->valid()) {
        shared_->ended.set();
        return;
    }
    watching_ = true;
    QPointer<VolumeChangeWatcher> weak(this);
    auto shared = shared_;
    startWorkerThread([weak, shared, watcher, settle, volumes] {
        auto last = volumes();
        const auto slice = std::chrono::milliseconds(250);
        while (!shared->stop) {
            if (!watcher->waitForChange(slice)) continue;
            // Let a burst of mounts settle before looking.
            while (!shared->stop && watcher->waitForChange(settle)) {
            }
            if (shared->stop) break;
            auto now = volumes();
            if (now == last) continue;
            last = std::move(now);
            postToMainThread([weak] {
                if (weak) emit weak->volumesChanged();
            });
        }
        shared->ended.set();
    });
}

VolumeChangeWatcher::~VolumeChangeWatcher() {
    shared_->stop = true;
    // The thread notices within one slice; it owns what it uses, so it may
    // also outlive us.
    shared_->ended.waitFor(std::chrono::seconds(1));
}

}  // namespace snapwarden
