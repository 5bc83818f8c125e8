/*
 * Holds the counts an export run shares under its RunBox lock, plus a process-wide set of export
 * folders in use. holdFolder and releaseFolder bracket a run's use of a folder. The two report
 * functions hand progress copies to the callback.
 */
#include "photo-engine/export/ExportRunRecords.h"

namespace snapwarden {

ExportProgress ExportRunRecords::RunBox::snapshot() const {
    std::lock_guard<std::mutex> guard(lock);
    return progress;
}

// `exported` grows on every call, while `assets` holds a photo once even when it sits in several
// folders.
void ExportRunRecords::RunBox::record(std::int64_t assetPK, std::int64_t copiedBytes) {
    std::lock_guard<std::mutex> guard(lock);
    ++exported;
    assets.insert(assetPK);
    bytes += copiedBytes;
}

std::unordered_set<std::string>& ExportRunRecords::foldersInUse() {
    static auto* folders = new std::unordered_set<std::string>();  // never destroyed: abandoned runs may outlive main
    return *folders;
}

std::mutex& ExportRunRecords::foldersInUseLock() {
    static auto* lock = new std::mutex();
    return *lock;
}

bool ExportRunRecords::holdFolder(const std::string& path) {
    std::lock_guard<std::mutex> guard(foldersInUseLock());
    // Insert's second value is false when the path is already held, so a second run on the same
    // folder is refused.
    return foldersInUse().insert(path).second;
}

void ExportRunRecords::releaseFolder(const std::string& path) {
    std::lock_guard<std::mutex> guard(foldersInUseLock());
    foldersInUse().erase(path);
}

void ExportRunRecords::reportWaiting(bool waiting, const ExportProgressCallback& progress, RunBox& box) {
    if (!progress) return;
    // The copy is taken under the lock and the callback runs after it is released, so the callback
    // can call snapshot without deadlocking.
    ExportProgress copy;
    {
        std::lock_guard<std::mutex> guard(box.lock);
        box.progress.waitingForDisk = waiting;
        copy = box.progress;
    }
    progress(copy);
}

void ExportRunRecords::reportProgress(const ExportProgress& progress, Clock::time_point& last,
                                      const RunContext& context) {
    const Clock::time_point now = Clock::now();
    // Strictly more than 100 ms is needed: with `last` at 0 ms, a call at 100 ms reports nothing
    // and a call at 101 ms reports.
    if (now <= last + progressInterval) return;
    if (context.progress) context.progress(progress);
    last = now;
}

}  // namespace snapwarden
