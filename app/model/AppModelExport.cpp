// The export side of the application model: planning, the destination and
// its unfinished exports, and the export run with its stop and its outcome.
#include <QTimer>

#include "app/model/AppModel.h"
#include "app/model/WorkerRun.h"
#include "photo-engine/export/Exporter.h"

namespace snapwarden {

namespace fs = std::filesystem;

namespace {
// Takes the last path component; a path ending in a separator, such as "/media/disk/Exports/", has
// an empty filename, so its parent is used and "Exports" still comes out.
std::string folderName(const fs::path& folder) {
    fs::path p = folder;
    if (!p.has_filename()) p = p.parent_path();
    return p.filename().string();
}
}  // namespace

// ---- Planning and destination

void AppModel::exportSheetAppeared() {
    // Replans first. If a destination is already set, it is looked at again instead of the stored
    // one. destinationChanged returns early while no plan exists, and the replan's answer calls it
    // again.
    replan();
    if (exportDestination_) {
        destinationChanged();
        return;
    }
    // Otherwise the destination saved by the last beginExport is offered again. A worker must
    // first find it reachable within the disk limit, and the stored volume identity must match, so
    // the same path landing on another disk is not offered.
    const QString stored = services_.defaults->string(DefaultsKey::exportDestination);
    if (stored.isEmpty()) return;
    const fs::path url(stored.toStdString());
    const std::string volume = services_.defaults->string(DefaultsKey::exportDestinationVolume).toStdString();
    QPointer<AppModel> weak(this);
    auto exporter = services_.exporter;
    const double limit = services_.timings.diskLimit;
    runOnWorker<bool>(
        [exporter, url, volume, limit] {
            if (!exporter->isReachableFolder(url, limit)) return false;
            // Offered only on the disk it was chosen on.
            return volume.empty() || volumeIdentity(url) == volume;
        },
        [weak, url](bool reachable) {
            AppModel* model = weak.data();
            // The answer is dropped if the model is gone, the folder failed the checks, or a
            // destination was set meanwhile, so a slow disk never overrides a fresh choice.
            if (!reachable || !model || model->exportDestination_) return;
            model->exportDestination_ = url;
            model->notify();
            model->destinationChanged();
        });
}

// Without a scan, any old plan is cleared. Otherwise each call bumps planGeneration_, and only the
// answer carrying the current generation is applied: after three quick calls only the third plan
// lands, and isPlanning_ stays true until then.
void AppModel::replan() {
    if (!scan_) {
        if (exportPlan_) {
            exportPlan_.reset();
            notify();
        }
        return;
    }
    const int generation = ++planGeneration_;
    isPlanning_ = true;
    notify();
    QPointer<AppModel> weak(this);
    auto exporter = services_.exporter;
    // The worker plans a shared const copy of the scan, unaffected by later changes to scan_.
    auto scan = std::make_shared<const LibraryScanResult>(*scan_);
    const ExportOptions options = exportOptions_;
    runOnWorker<ExportPlan>([exporter, scan, options] { return exporter->plan(*scan, options); },
                            [weak, generation](ExportPlan plan) {
                                AppModel* model = weak.data();
                                if (!model || model->planGeneration_ != generation) return;
                                model->exportPlan_ = std::move(plan);
                                model->isPlanning_ = false;
                                model->notify();
                                // The look at the destination depends on the plan ID, so it is
                                // repeated for every new plan.
                                model->destinationChanged();
                            });
}

// The picker runs on the GUI thread, and a cancel changes nothing. Clearing adoptedChoicesFrom_
// lets destinationChanged adopt an unfinished export's options in the new folder even if some were
// adopted before.
void AppModel::chooseDestination() {
    if (!services_.picker) return;
    const auto chosen = services_.picker->chooseExportFolder();
    if (!chosen) return;
    exportDestination_ = *chosen;
    adoptedChoicesFrom_.reset();
    notify();
    destinationChanged();
}

void AppModel::destinationChanged() {
    if (!exportDestination_ || !scan_ || !exportPlan_) return;
    const int generation = ++destinationGeneration_;
    QPointer<AppModel> weak(this);
    auto exporter = services_.exporter;
    const fs::path url = *exportDestination_;
    const std::string libraryName = scan_->snapshot.name;
    const std::string planID = exportPlan_->id;
    const double limit = services_.timings.diskLimit;
    runOnWorker<ExportGateway::DestinationLook>(
        [exporter, url, libraryName, planID, limit] { return exporter->lookAt(url, libraryName, planID, limit); },
        [weak, generation, url, planID](ExportGateway::DestinationLook look) {
            AppModel* model = weak.data();
            // Both the generation and the folder must still match, so answers for an earlier look
            // or an earlier destination are dropped.
            if (!model || model->destinationGeneration_ != generation || model->exportDestination_ != url) return;
            model->destinationFacts_ = look.facts;
            // No facts means the disk did not answer within the limit; this is kept as its own
            // flag.
            model->destinationDidNotAnswer_ = !look.facts;
            // An entry of this very plan has already been matched by the gateway to the folder the
            // exporter would continue, so the run resumes it and no options change.
            for (const auto& entry : look.unfinished) {
                if (entry.planID != planID) continue;
                model->adoptedChoicesFrom_ = entry.folder;
                model->unfinishedNote_ = "Continues the unfinished export in \"" + folderName(entry.folder) + "\".";
                model->resumesUnfinished_ = true;
                model->notify();
                return;
            }
            if (look.unfinished.empty()) {
                model->unfinishedNote_.reset();
                model->resumesUnfinished_ = false;
                model->notify();
                return;
            }
            // Otherwise only the first unfinished export, in the exporter's order, is weighed, and
            // the run will make a new folder.
            const UnfinishedExport& first = look.unfinished.front();
            model->resumesUnfinished_ = false;
            // Differing saved options are adopted once and a replan follows. The next look either
            // finds an entry of the new plan and resumes it, or sees adoptedChoicesFrom_ equal to
            // this folder, which stops a second adoption and so a loop.
            if (model->adoptedChoicesFrom_ != first.folder && first.options) {
                ExportOptions candidate = *first.options;
                // Outside files are not adopted silently: the note below asks the user to tick
                // them instead.
                candidate.includeOutsideFiles = model->exportOptions_.includeOutsideFiles;
                // The sheet offers no control for these two, so a state file
                // must not change them behind the user's back.
                candidate.albumPKs = model->exportOptions_.albumPKs;
                candidate.includeRecoveredFiles = model->exportOptions_.includeRecoveredFiles;
                if (!(candidate == model->exportOptions_)) {
                    model->adoptedChoicesFrom_ = first.folder;
                    model->exportOptions_ = candidate;
                    model->notify();
                    model->replan();
                    return;
                }
            }
            // The note asks for outside files only when the unfinished export had them, the sheet
            // does not, and this scan has at least one original outside the library.
            const bool outsideAsk = first.options && first.options->includeOutsideFiles &&
                                    !model->exportOptions_.includeOutsideFiles && model->scan_ &&
                                    model->scan_->originals.outsideLibraryCount() >= 1;
            const std::string name = folderName(first.folder);
            model->unfinishedNote_ =
                outsideAsk ? "The unfinished export in \"" + name +
                                 "\" also saved files stored outside this library. To continue it, tick that here. "
                                 "Otherwise a new folder will be made."
                           : "These choices differ from the unfinished export in \"" + name +
                                 "\", so a new folder will be made.";
            model->notify();
        });
}

// Stores and notifies only; it does not call replan itself.
void AppModel::setExportOptions(const ExportOptions& options) {
    if (options == exportOptions_) return;
    exportOptions_ = options;
    notify();
}

std::optional<std::int64_t> AppModel::neededBytes() const {
    if (!exportPlan_ || !destinationFacts_) return std::nullopt;
    // The destination volume's block size goes into the estimate.
    return Exporter::spaceNeeded(*exportPlan_, destinationFacts_->volume.blockSize, 0);
}

bool AppModel::isShortOfSpace() const {
    const auto needed = neededBytes();
    // A known need implies destinationFacts_ is set. Unknown free space counts as enough, so a
    // disk that will not say does not show a shortage.
    if (!needed || !destinationFacts_->freeBytes) return false;
    return *destinationFacts_->freeBytes < *needed;
}

// ---- The run

void AppModel::beginExport() {
    // Ignored without a scan or destination, or while a run is going. Each run gets a fresh cancel
    // token, and the last run's stop, outcome and progress state is cleared.
    if (!scan_ || !exportDestination_ || isExporting_) return;
    auto token = std::make_shared<CancelToken>();
    exportToken_ = token;
    isExporting_ = true;
    isStoppingExport_ = false;
    stopIsSlow_ = false;
    exportOutcome_.reset();
    outcomeFolderIsThere_ = false;
    exportProgress_ = ExportProgress{};
    // Saved before the run, so that they are there even when it fails.
    try {
        // Encoding may throw; a failure only skips remembering the options and does not stop the
        // export.
        services_.defaults->set(DefaultsKey::exportOptions, QByteArray::fromStdString(exportOptions_.encode()));
    } catch (const std::exception&) {
    }
    // exportSheetAppeared reads this path and volume identity to offer the folder next time.
    services_.defaults->set(DefaultsKey::exportDestination, QString::fromStdString(exportDestination_->string()));
    services_.defaults->set(DefaultsKey::exportDestinationVolume,
                            QString::fromStdString(volumeIdentity(*exportDestination_)));
    // Paired with endActivity in applyOutcome, so the activity also covers the folder check after
    // the run.
    beginActivity(ActivityReason::saving);
    // Linux has no sudden termination to turn off; the quit sequence guards the run.
    notify();

    QPointer<AppModel> weak(this);
    auto exporter = services_.exporter;
    auto scan = std::make_shared<const LibraryScanResult>(*scan_);
    const ExportOptions options = exportOptions_;
    const fs::path destination = *exportDestination_;
    // Reports come from the worker and are posted to the GUI thread. Each is dropped once
    // isExporting_ is false, so a late report cannot overwrite the final state.
    ExportProgressCallback progress = [weak](const ExportProgress& report) {
        postToMainThread([weak, report] {
            AppModel* model = weak.data();
            if (!model || !model->isExporting_) return;
            model->exportProgress_ = report;
            model->notify();
        });
    };
    // The worker holds copies and the shared token, so a stop reaches it through the token even if
    // the model is gone.
    runOnWorker<ExportOutcome>(
        [exporter, scan, options, destination, token, progress] {
            return exporter->exportTo(*scan, options, destination, token, progress);
        },
        [weak](ExportOutcome outcome) {
            if (AppModel* model = weak.data()) model->exportFinished(std::move(outcome));
        });
}

void AppModel::exportFinished(ExportOutcome outcome) {
    if (quitAfterExport_) {
        // Quitting: no folder test, so the quit does not wait for a disk.
        applyOutcome(std::move(outcome), false);
        return;
    }
    QPointer<AppModel> weak(this);
    auto exporter = services_.exporter;
    // The outcome's folder may be absent; then the worker answers false without touching a disk.
    const auto folder = outcome.folder;
    const double limit = services_.timings.diskLimit;
    // The outcome is moved into a shared pointer so the callback can hold it until the
    // reachability check answers.
    auto shared = std::make_shared<ExportOutcome>(std::move(outcome));
    runOnWorker<bool>([exporter, folder, limit] { return folder && exporter->isReachableFolder(*folder, limit); },
                      [weak, shared](bool there) {
                          if (AppModel* model = weak.data()) model->applyOutcome(std::move(*shared), there);
                      });
}

void AppModel::applyOutcome(ExportOutcome outcome, bool folderIsThere) {
    endActivity();
    // The default announcement is "not finished". A finished run without a source limit says
    // finished; with a limit, it says albums were lost or details may be missing.
    QString announcement = QStringLiteral("Export not finished.");
    if (outcome.isFinished()) {
        if (!outcome.sourceLimit)
            announcement = QStringLiteral("Export finished.");
        else if (outcome.lostAllAlbums)
            announcement = QStringLiteral("Files saved, without albums.");
        else
            announcement = QStringLiteral("Export finished, details may be missing.");
    }
    exportOutcome_ = std::move(outcome);
    outcomeFolderIsThere_ = folderIsThere;
    isExporting_ = false;
    isStoppingExport_ = false;
    notify();
    announce(announcement);
    if (quitAfterExport_) {
        // A moved-from std::function is in an unspecified state, so it is also set to null.
        // Clearing it before it runs keeps it from running twice if it re-enters the model.
        auto action = std::move(quitAfterExport_);
        quitAfterExport_ = nullptr;
        action();
    }
}

// A repeated call does nothing. Once stopSlowAfter passes (3000 ms by default) with the stop still
// pending, stopIsSlow_ is set. applyOutcome clears isStoppingExport_, and that makes a later timer
// do nothing.
void AppModel::stopExport() {
    if (isStoppingExport_) return;
    if (exportToken_) exportToken_->cancel();
    isStoppingExport_ = true;
    stopIsSlow_ = false;
    notify();
    QPointer<AppModel> weak(this);
    QTimer::singleShot(services_.timings.stopSlowAfter, this, [weak] {
        AppModel* model = weak.data();
        if (!model || !model->isStoppingExport_) return;
        model->stopIsSlow_ = true;
        model->notify();
    });
}

void AppModel::clearExportOutcome() {
    if (!exportOutcome_) return;
    exportOutcome_.reset();
    notify();
}

// Stores the action that applyOutcome runs after the run's outcome is applied, then cancels the
// run through its token.
void AppModel::setQuitAfterExport(std::function<void()> action) {
    quitAfterExport_ = std::move(action);
    if (exportToken_) exportToken_->cancel();
}

}  // namespace snapwarden
