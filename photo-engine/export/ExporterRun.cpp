// The export run: makes the export folder and its records, deals with every
// planned item (the journal's first, failed ones once more at the end), and
// ends finished with its report and READ ME, or unfinished.
#include "photo-engine/export/ExporterRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "photo-engine/disk/FS.h"
#include "photo-engine/export/SafeNames.h"
#include "platform/UUID.h"

namespace snapwarden {

namespace fs = std::filesystem;

namespace {

// Flushes a folder's entries to the medium (errors ignored).
void flushFolder(const fs::path& folder) {
    // Opening a folder read-only and calling fsync on its descriptor makes its entries durable,
    // such as files just created, removed or renamed in it. If the open fails, nothing is flushed
    // and the caller is not told.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Empties a folder of files (no recursion; errors ignored). The folder is
// opened without following a link and emptied through its descriptor: a link
// put in its place never leads the removal elsewhere.
void emptyFolder(const fs::path& folder) {
    // If the folder is a link, O_NOFOLLOW makes the open fail, so the function returns without
    // removing anything.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    // All the names are collected before any is removed. Whether readdir returns entries removed
    // after the stream was opened is unspecified, so unlinking while reading could skip or repeat
    // names.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // With flags 0, unlinkat removes only non-folders. Subfolders fail and stay, and each failure
    // is ignored.
    for (const auto& name : names) ::unlinkat(::dirfd(dir), name.c_str(), 0);
    ::closedir(dir);
}

// The error_code overload keeps a failed removal from throwing, and whatever could not be removed
// stays on disk.
void removeTree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace

// ---- Exporter's parts of the run ----

std::string Exporter::currentName(const PlannedItem& item) {
    // An item with no files shows an empty name. Otherwise the name is the last path component of
    // its first file.
    if (item.files.empty()) return "";
    return SafeNames::lastPathComponent(item.files.front().relativePath);
}

// Returns 0 or an error number, and ELOOP stands for a link or non-folder found where a folder
// should be. `made` records the prefixes already made, so repeated calls with shared prefixes make
// each folder only once per run.
std::int32_t Exporter::makeFolders(const fs::path& base, std::string_view relative,
                                   std::unordered_set<std::string>& made) {
    std::string prefix;
    std::size_t position = 0;
    // The test `<=` and the npos case together reach the last component. For "a/b": the first pass
    // finds slash 1, takes "a" and sets position 2. The second finds no slash, so slash is 3, it
    // takes "b" and sets position 4, which ends the loop.
    while (position <= relative.size()) {
        std::size_t slash = relative.find('/', position);
        if (slash == std::string_view::npos) slash = relative.size();
        const std::string_view component = relative.substr(position, slash - position);
        position = slash + 1;
        // Empty components come from leading, doubled or trailing slashes and are skipped. So
        // "a//b/" makes "a" and then "a/b".
        if (component.empty()) continue;
        prefix += prefix.empty() ? std::string(component) : "/" + std::string(component);
        if (made.count(prefix)) continue;
        const fs::path path = base / prefix;
        // Made in its parent reached without following any link: a folder
        // swapped for a link on the way never leads the new folder elsewhere.
        const platform::UniqueFD parent(FS::openFolderWithoutLinks(path.parent_path()));
        // ENOTDIR is mapped to ELOOP, so callers treat a non-folder on the path the same way as a
        // link.
        if (!parent) return errno == ENOTDIR ? ELOOP : errno;
        if (::mkdirat(parent.get(), path.filename().c_str(), 0755) != 0) {
            const int error = errno;
            // A folder that is already there counts as made. An existing entry that FS::kind does
            // not report as a directory is refused as a link.
            if (error != EEXIST) return error;
            if (FS::kind(path, false) != FS::Kind::directory) return ELOOP;
        }
        // A prefix is recorded only after it succeeds, so a failed prefix is tried again on a
        // later call.
        made.insert(prefix);
    }
    return 0;
}

ExportOutcome Exporter::linkRefusal(const fs::path& root) {
    // The message names only the root folder's last component, not its full path.
    return ExportOutcome::cannotStart("\"" + root.filename().string() +
                                      "\" holds a link where a folder should be, so Snapwarden does not write "
                                      "through it. Choose another folder");
}

ExportOutcome Exporter::run(RunContext context, const std::shared_ptr<Heartbeat>& beat, const ExportTuning& tuning) {
    // The whole run lives in this local object and ends within this call.
    ExportRun run(std::move(context), beat, tuning);
    return run.run();
}

// ---- ExportRun ----

ExportRun::ExportRun(Exporter::RunContext givenContext, std::shared_ptr<Heartbeat> givenBeat,
                     const ExportTuning& givenTuning)
    : context(std::move(givenContext)), beat(std::move(givenBeat)), tuning(givenTuning) {
    // A missing heartbeat is replaced by a fresh one, so every later `beat->` call has an object
    // to use.
    if (!beat) beat = std::make_shared<Heartbeat>();
}

void ExportRun::step(std::string_view name) const {
    if (tuning.onStep) tuning.onStep(name);
}

bool ExportRun::cancelled() const { return context.cancel && context.cancel->isCancelled(); }

ExportOutcome ExportRun::ending(const ExportOutcome::State& state) {
    // A group handed over for flushing may still be in work on its own thread. Its future is
    // waited on first, and any exception it stored is swallowed, because the run is ending anyway.
    if (verifying) {
        // Its flush and read-back end first; its items were never journaled.
        if (verifying->done.valid()) {
            try {
                verifying->done.get();
            } catch (...) {
            }
        }
        // The verifying items came before the pending ones in the order, so they go to the front.
        // discardGroup then removes both sets of temporaries.
        group.insert(group.begin(), std::make_move_iterator(verifying->items.begin()),
                     std::make_move_iterator(verifying->items.end()));
        verifying.reset();
    }
    // The item in work is discarded first, then all pending groups, and only then is the
    // unfinished ending written.
    discardParts();
    discardGroup();
    return Exporter::unfinishedEnding(state, journal, context, root, tmp, rows, beat);
}

ExportOutcome ExportRun::endingForWriteError(std::int32_t code) {
    return ending(Exporter::classifyWriteError(code, context.destWatch, beat, tuning));
}

void ExportRun::reportCurrent() {
    ExportProgress copy;
    {
        // The progress is copied under the lock, and the report is made after the lock is
        // released, so the report never runs while the lock is held.
        std::lock_guard<std::mutex> guard(context.box->lock);
        copy = context.box->progress;
    }
    Exporter::reportProgress(copy, lastReport, context);
}

// Returns an outcome when the run ends before any item, and nullopt when the item loop may begin.
std::optional<ExportOutcome> ExportRun::start() {
    root = context.root;
    libraryFolder = std::make_shared<platform::UniqueFD>(
        ::open(context.scan.snapshot.libraryURL.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    hidden = root / Exporter::hiddenFolderName;
    tmp = hidden / Exporter::tmpFolderName;
    // The map holds pointers into the snapshot's asset vector. They stay valid while `context`,
    // which this object owns, keeps that vector unchanged.
    for (const auto& asset : context.scan.snapshot.assets) assetsByPK.emplace(asset.pk, &asset);
    albumsByPK = context.scan.snapshot.albumsByPK();
    beat->beat();

    // The export folder and its hidden records.
    int error = 0;
    // An existing root is accepted only when it is a directory. Any other existing entry keeps
    // EEXIST as its error.
    if (::mkdir(root.c_str(), 0755) != 0) {
        error = errno;
        if (error == EEXIST && FS::kind(root, false) == FS::Kind::directory) error = 0;
    }
    // A single call makes both the hidden folder and its tmp folder beneath it, and records them
    // in madeFolders.
    if (error == 0)
        error = Exporter::makeFolders(root, std::string(Exporter::hiddenFolderName) + "/" + Exporter::tmpFolderName,
                                      madeFolders);
    if (error != 0) {
        if (error == ELOOP) return Exporter::linkRefusal(root);
        // Before any other error is blamed, the destination volume is checked. A vanished volume
        // returns destinationGone directly, without going through ending.
        if (!Exporter::volumeStillThere(context.destWatch, beat, tuning.volumeWatchWindow, tuning)) {
            ExportOutcome gone;
            gone.state = ExportOutcome::State::of(Kind::destinationGone);
            return gone;
        }
        // A full disk takes the unfinished ending, while any other error gives a plain failure
        // naming strerror's text.
        if (error == ENOSPC) return ending(Kind::destinationFull);
        ExportOutcome failed;
        failed.state = ExportOutcome::State::failed(std::string("the output folder could not be created: ") +
                                                    std::strerror(error));
        return failed;
    }
    step("folder");

    // Temporaries of a run that died never survive into this one.
    emptyFolder(tmp);
    flushHandle.reset(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // syncfs is used only if the handle opened, tuning does not ask for per-file fsync, and the
    // probe shows that syncfs reaches the medium. Otherwise flushBySyncfs stays false.
    flushBySyncfs = flushHandle && !tuning.groupFlushWithFsync && syncfsReachesTheMedium(flushHandle.get());

    // Only a fresh run writes the state file, and a resumed run keeps the one it found.
    if (!context.resumed) {
        const fs::path statePath = hidden / Exporter::stateFileName;
        ::unlink(statePath.c_str());
        Exporter::State state{context.plan.id, context.plan.libraryName, Exporter::stateVersion, context.options};
        std::string encoded;
        try {
            encoded = state.encode();
        } catch (...) {
            encoded.clear();
        }
        if (const auto code = Exporter::writeWholeFile(encoded, statePath); code != 0) return endingForWriteError(code);
        step("state");
    }

    // The "not finished" READ ME is rewritten on every start, resumed runs included.
    const fs::path readMe = root / Exporter::notFinishedReadMeName;
    ::unlink(readMe.c_str());
    if (const auto code = Exporter::writeWholeFile(Exporter::startReadMeText(context.plan.libraryName), readMe);
        code != 0)
        return endingForWriteError(code);
    step("readme-start");

    // Album folders; a name the disk refuses gets a plain replacement.
    int refused = 0;
    for (const auto& folder : context.plan.folders) {
        if (cancelled()) return ending(Kind::cancelled);
        std::int32_t code = Exporter::makeFolders(root, folder, madeFolders);
        // Only these three codes count as a name the disk refuses. Any other error is not retried
        // under a replacement name.
        if (code == EINVAL || code == ENAMETOOLONG || code == EILSEQ) {
            ++refused;
            const std::string replacement = "Folders with names this disk refused/Folder " + std::to_string(refused);
            code = Exporter::makeFolders(root, replacement, madeFolders);
            // The mapping is recorded only when the replacement folder was made. If it fails,
            // `code` now holds the replacement's error.
            if (code == 0) folderReplacements[folder] = replacement;
        }
        if (code == ELOOP) return Exporter::linkRefusal(root);
        if (code != 0) return endingForWriteError(code);
        beat->beat();
    }
    if (refused >= 1)
        runNotes.push_back(std::to_string(refused) +
                           " album folders had names this disk refuses. Their photos are in \"Folders with names "
                           "this disk refused\", and the report gives each file's album.");

    // The journal is opened only once every folder exists.
    if (const auto code = journal.open(hidden / Exporter::journalFileName); code != 0) {
        if (code == ELOOP) return Exporter::linkRefusal(root);
        return endingForWriteError(code);
    }
    lastReport = Exporter::distantPast;

    // claimsScan returns false only on cancellation.
    if (!claimsScan()) return ending(Kind::cancelled);

    beat->beat();
    // Items listed to try last come only from the records of an earlier run, so a fresh run starts
    // with an empty set.
    if (context.resumed) tryLast = Exporter::readTryLast(hidden);

    // Items not in tryLast come first in plan order, then the tryLast ones, and firstPart marks
    // the boundary. For plan items A, B, C with B in tryLast, order is [0, 2, 1] and firstPart is
    // 2.
    const auto& items = context.plan.items;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!tryLast.count(items[i].key())) order.push_back(i);
    firstPart = order.size();
    for (std::size_t i = 0; i < items.size(); ++i)
        if (tryLast.count(items[i].key())) order.push_back(i);
    return std::nullopt;
}

void ExportRun::skipItem(const PlannedItem& item, const Asset* asset, int index, const std::string& reason,
                         bool unread) {
    // Whatever the item in work had copied is taken back and removed before it is recorded as
    // skipped.
    takeBackParts();
    discardParts();
    SkippedItem skipped;
    skipped.assetPK = item.assetPK;
    // The name shown is the original file name when it is present and non-empty, and otherwise
    // fileName. With no asset, the name is left empty.
    if (asset)
        skipped.name = asset->originalFileName && !asset->originalFileName->empty() ? *asset->originalFileName
                                                                                    : asset->fileName;
    if (item.albumPath) skipped.albumPaths.push_back(*item.albumPath);
    skipped.reason = reason;
    runSkips.push_back(skipped);
    ExportProgress copy;
    {
        std::lock_guard<std::mutex> guard(context.box->lock);
        context.box->skips.push_back(skipped);
        // A skip counts as done as well as skipped, so itemsDone still reaches the plan's total.
        ++context.box->progress.itemsDone;
        ++context.box->progress.skipped;
        copy = context.box->progress;
    }
    Exporter::reportProgress(copy, lastReport, context);
    if (context.settings.hooks.afterItem) context.settings.hooks.afterItem(index);
    // Unread skips are counted for finish, where any of them turns the ending into "some not
    // read".
    if (unread) ++unreadItems;
}

ExportOutcome ExportRun::run() {
    if (auto early = start()) return std::move(*early);

    const auto& items = context.plan.items;
    // `order` can grow inside the loop, because dealtWith appends deferred items, so its size is
    // read again on each pass.
    for (std::size_t i = 0; i < order.size(); ++i) {
        const PlannedItem& item = items[order[i]];
        const int index = static_cast<int>(i);
        // An item is tried last when it sits past firstPart with tryLast non-empty, or when it was
        // deferred earlier in this run.
        const bool isTryLast = (!tryLast.empty() && i >= firstPart) || deferredKeys.count(item.key()) > 0;

        if (cancelled()) return ending(Kind::cancelled);
        if (beat->hasGivenUp()) return ending(Kind::stalled);

        {
            std::lock_guard<std::mutex> guard(context.box->lock);
            context.box->progress.currentName = Exporter::currentName(item);
        }
        reportCurrent();

        // A journaled item whose check passes is taken as it is, after everything pending. If the
        // check fails, the item is copied afresh below, and its entry is passed to staleFiles.
        const auto journaled = context.done.find(item.key());
        if (journaled != context.done.end()) {
            std::vector<std::uint64_t> inodes;
            if (journalCheckPasses(item, journaled->second, inodes)) {
                // Items end in order: what is pending goes first.
                if (auto outcome = drainGroups()) return std::move(*outcome);
                takeFromJournal(item, journaled->second, inodes);
                continue;
            }
        }

        const auto found = assetsByPK.find(item.assetPK);
        // An item whose asset is not in the snapshot is passed over with no skip record and no
        // progress count.
        if (found == assetsByPK.end()) continue;
        const Asset& asset = *found->second;

        // Items tried last are skipped outright once more than 7 failures have come in a row, for
        // example 8, or once two or more tried-last items have stalled.
        if (isTryLast && (failuresInARow > 7 || tryLastStalls >= 2)) {
            if (auto outcome = drainGroups()) return std::move(*outcome);
            skipItem(item, &asset, index,
                     "Not tried again: the disk kept failing on the files before this one. Run the export again to "
                     "try it",
                     true);
            continue;
        }

        // oldPaths starts empty for each item, and staleFiles is called only for an item whose
        // journal entry failed its check.
        oldPaths.clear();
        if (journaled != context.done.end()) staleFiles(journaled->second);

        // A group's time runs from the start of its first copy: a copy that
        // takes longer is flushed as soon as it is done.
        if (group.empty()) groupStart = std::chrono::steady_clock::now();
        // Read-ahead starts from the next position, so later originals are fetched while this item
        // is being written.
        readAheadFrom(i + 1);
        std::string sidecarData;
        auto end = prepareItem(item, asset, isTryLast, sidecarData);
        if (!end) {
            // Copied: it waits for its group's flush.
            Pending pending;
            pending.item = &item;
            pending.asset = &asset;
            pending.index = index;
            pending.isTryLast = isTryLast;
            pending.parts = std::move(parts);
            pending.sidecarTemporary = std::move(sidecarTemporary);
            pending.sidecarData = std::move(sidecarData);
            pending.oldPaths = std::move(oldPaths);
            // The moved-from members are reset explicitly, so the next item starts from a known
            // empty state.
            parts.clear();
            sidecarTemporary.reset();
            oldPaths.clear();
            group.push_back(std::move(pending));
            // With an afterItem hook set, each copied item is drained at once instead of waiting
            // in a group.
            if (context.settings.hooks.afterItem) {
                if (auto outcome = drainGroups()) return std::move(*outcome);
            } else if (group.size() >= std::max<std::size_t>(1, tuning.groupItems) ||
                       std::chrono::steady_clock::now() - groupStart >=
                           std::chrono::duration<double>(tuning.groupSeconds)) {
                if (auto outcome = commitGroup()) return std::move(*outcome);
            }
            continue;
        }
        // Not copied: what is pending goes first, so that items end in order.
        // This item's own temporaries wait aside meanwhile.
        {
            // The item's own parts are held aside while earlier items are drained, so that no
            // discard during the drain can remove them. They are then restored, or discarded if
            // the run ends.
            std::vector<Part> ownParts = std::move(parts);
            auto ownSidecar = std::move(sidecarTemporary);
            parts.clear();
            sidecarTemporary.reset();
            auto outcome = drainGroups();
            parts = std::move(ownParts);
            sidecarTemporary = std::move(ownSidecar);
            if (outcome) {
                discardParts();
                return std::move(*outcome);
            }
        }
        if (auto outcome = dealtWith(item, asset, index, isTryLast, std::move(*end))) return std::move(*outcome);
    }
    if (auto outcome = drainGroups()) return std::move(*outcome);
    return finish();
}

std::optional<ExportOutcome> ExportRun::dealtWith(const PlannedItem& item, const Asset& asset, int index,
                                                  bool isTryLast, ItemEnd end) {
    {
        switch (end.kind) {
            // A saved item adds its report row and counts as done. It has no skip count.
            case ItemEnd::Kind::saved: {
                rows.push_back(std::move(end.row));
                ExportProgress copy;
                {
                    std::lock_guard<std::mutex> guard(context.box->lock);
                    ++context.box->progress.itemsDone;
                    copy = context.box->progress;
                }
                Exporter::reportProgress(copy, lastReport, context);
                if (context.settings.hooks.afterItem) context.settings.hooks.afterItem(index);
                break;
            }
            case ItemEnd::Kind::skipped:
                skipItem(item, &asset, index, end.reason, end.countsAsUnread);
                break;
            case ItemEnd::Kind::diskFailure:
                // On a second failure the item is skipped as unread. Reasons starting "The disk
                // stopped" also add to stoppedOnRetry, which feeds a note in finish.
                if (isTryLast) {
                    if (end.reason.rfind("The disk stopped", 0) == 0) ++stoppedOnRetry;
                    skipItem(item, &asset, index, end.reason, true);
                } else {
                    // On a first failure the item's copies are taken back, and the item is queued
                    // again at the end of the order. It is then tried last.
                    takeBackParts();
                    discardParts();
                    deferredKeys.insert(item.key());
                    // `index` is the item's position in `order`, so order[index] is its plan
                    // index. For an item at position 4 with plan index 9, the value 9 is appended.
                    order.push_back(order[std::size_t(index)]);
                }
                break;
            case ItemEnd::Kind::ending:
                return ending(end.state);
        }
    }
    return std::nullopt;
}

ExportOutcome ExportRun::finish() {
    // The final progress snapshot is sent before any ending is decided.
    if (context.progress) context.progress(context.box->snapshot());
    if (beat->hasGivenUp()) return ending(Kind::stalled);

    if (renamedItems >= 1)
        runNotes.push_back(std::to_string(renamedItems) +
                           " items were saved under another name than the plan's, because a file already had that "
                           "name, this disk treats it as one already in use, or refuses it. The report gives the "
                           "name each one got.");
    if (setAsideFiles >= 1)
        runNotes.push_back(std::to_string(setAsideFiles) +
                           " files from the earlier, unfinished run no longer matched what was saved then, so a fresh "
                           "copy was saved and they were kept with \"(not used)\" in their names. They are not in the "
                           "report.");
    if (stoppedOnRetry >= 1)
        runNotes.push_back("The disk stopped answering on " + std::to_string(stoppedOnRetry) +
                           " files, also when they were tried again, and the export went on without them. The report "
                           "names them. Run the export again to try them.");

    const auto& originals = context.scan.originals;
    // A scan gap is an original missing because its folder was unreadable or access was denied.
    const int scanGaps = originals.count(OriginalEntry::MissingReason::folderUnreadable) +
                         originals.count(OriginalEntry::MissingReason::accessDenied);

    // The plan's notes come first, followed by those of this run.
    std::vector<std::string> notes = context.plan.notes;
    notes.insert(notes.end(), runNotes.begin(), runNotes.end());

    // Any unread item or scan gap keeps the folder unfinished. For 3 unread items and 2 gaps, n is
    // 5, and the READ ME is rewritten with that count. The folder keeps its name.
    if (unreadItems > 0 || scanGaps >= 1) {
        const std::int64_t n = std::int64_t(unreadItems) + scanGaps;
        const fs::path readMe = root / Exporter::notFinishedReadMeName;
        ::unlink(readMe.c_str());
        Exporter::writeWholeFile(Exporter::notFinishedReadMeText(context.plan.libraryName, n, scanGaps > 0), readMe);
        ExportOutcome outcome = ending(ExportOutcome::State::someNotRead(n));
        outcome.scanGaps = scanGaps;
        outcome.notes = std::move(notes);
        return outcome;
    }

    ExportOutcome outcome(*context.box, ExportOutcome::State::of(Kind::finished), root);
    outcome.skipped = context.plan.skipped;
    outcome.skipped.insert(outcome.skipped.end(), runSkips.begin(), runSkips.end());
    outcome.notes = std::move(notes);
    outcome.sourceLimit = Exporter::sourceLimitNote(context.scan.snapshot.damage);
    outcome.lostAllAlbums = context.scan.snapshot.damage.severity == DamageReport::Severity::databaseLost;

    // The journal is closed before the report is written.
    journal.close();

    auto finalWriteFailed = [&](std::int32_t code) {
        return Exporter::failedFinalWrite(code, beat, journal, context, root, tmp, rows, outcome, tuning);
    };

    try {
        Report::write(root, Report::finishedName, tmp, rows, outcome.skipped, context.scan.snapshot,
                      context.scan.originals, beat);
    } catch (const Report::WriteError& error) {
        // A write error with code 0 is treated as a stall rather than a write failure.
        if (error.code() == 0) return ending(Kind::stalled);
        return finalWriteFailed(error.code());
    } catch (...) {
        return finalWriteFailed(EIO);
    }
    step("report");
    if (beat->hasGivenUp()) return ending(Kind::stalled);

    {
        // The READ ME is written under tmp and then renamed into the root, so its final name
        // appears only once its text is complete.
        const fs::path temporary = tmp / Exporter::temporaryName();
        const std::string text = Exporter::readMeText(context.plan, outcome, context.scan, context.options);
        if (const auto code = Exporter::writeWholeFile(text, temporary); code != 0) return finalWriteFailed(code);
        if (::rename(temporary.c_str(), (root / Exporter::readMeName).c_str()) != 0) {
            const int code = errno;
            ::unlink(temporary.c_str());
            return finalWriteFailed(code);
        }
    }
    step("readme");
    beat->beat();
    if (beat->hasGivenUp()) return ending(Kind::stalled);

    ::unlink((root / Exporter::notFinishedReadMeName).c_str());
    ::unlink((root / Report::unfinishedName).c_str());
    flushFolder(root);

    // The finished name: without " (incomplete)", or the base name with the next free number.
    std::string name = root.filename().string();
    // The suffix is stripped only when the name ends with it. For example, "Photos (incomplete)"
    // becomes "Photos".
    const std::string_view suffix = Exporter::incompleteSuffix;
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    fs::path target = context.parent / name;
    std::uint64_t n = 2;
    std::int32_t renamed = 0;
    for (;;) {
        // While the target exists, the next name is tried: finalBase plus " 2", then " 3", and so
        // on. `n` carries over between retries, so no number is tried twice.
        while (FS::kind(target, false) != FS::Kind::missing)
            target = context.parent / (context.finalBase + " " + std::to_string(n++));
        if (beat->hasGivenUp()) return ending(Kind::stalled);
        // Never onto anything that appeared meanwhile (an empty folder would be replaced).
        renamed = Exporter::place(root, target);
        // EEXIST means something appeared between the check and the placing, so the loop searches
        // again.
        if (renamed != EEXIST) break;
    }
    // Any other failure leaves the folder under its working name, with a READ ME saying the rename
    // failed.
    if (renamed != 0) {
        const fs::path readMe = root / Exporter::notFinishedReadMeName;
        ::unlink(readMe.c_str());
        Exporter::writeWholeFile(Exporter::renameFailedReadMeText(context.plan.libraryName), readMe);
        return finalWriteFailed(renamed);
    }
    step("renamed");
    {
        std::lock_guard<std::mutex> guard(context.box->lock);
        context.box->folder = target;
    }
    // The hidden records are removed from the folder's new place. Then both it and its parent are
    // flushed, so the rename and the removal reach the medium.
    removeTree(target / Exporter::hiddenFolderName);
    flushFolder(target);
    flushFolder(context.parent);

    outcome.folder = target;
    outcome.reportCSV = target / Report::finishedName;
    return outcome;
}

}  // namespace snapwarden
