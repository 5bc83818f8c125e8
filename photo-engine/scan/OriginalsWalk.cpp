/*
 * Walks a library's originals for a list of assets. Assets are grouped by directory and each
 * directory is handled in turn. The three original roots are listed and indexed, each asset is
 * matched, referenced files outside the library are checked in batches, and each decision is
 * stored in the shared report under its lock. Every disk access runs under `DiskPatience` with the
 * walk's heartbeat and cancel token. Stalls shorten later time limits, and six silent listings in
 * a row stop the walk. Assets claim their UUIDs during this pass. `secondPass` then sorts the
 * claims and lists "originals" again, reporting UUID-named files that no asset claimed.
 */
#include "photo-engine/scan/OriginalsWalk.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace snapwarden {

namespace {

using Status = OriginalEntry::Status;
using Reason = OriginalEntry::MissingReason;

// A name that starts with a UUID: 36 bytes with "-" at 8, 13, 18 and 23 and
// hexadecimal digits elsewhere.
bool isUUIDNamed(std::string_view name) {
    // Only the first 36 bytes are checked, so "<uuid>.heic" passes.
    if (name.size() < 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Returns -1 for a non-hex character; the callers pass only text already checked.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 128 bits of 36 bytes already known to form a UUID (either case).
std::array<std::uint64_t, 2> bitsOfUUID(std::string_view text) {
    // The first 16 hex digits fill `bits[0]` and the next 16 fill `bits[1]`, with dashes skipped.
    // Upper and lower case give the same bits, so either spelling of a UUID compares equal.
    std::array<std::uint64_t, 2> bits{0, 0};
    int digits = 0;
    for (char c : text.substr(0, 36)) {
        if (c == '-') continue;
        auto& half = bits[digits < 16 ? 0 : 1];
        half = (half << 4) | static_cast<std::uint64_t>(hexValue(c));
        ++digits;
    }
    return bits;
}

// The 128 bits of a text that is exactly a UUID.
std::optional<std::array<std::uint64_t, 2>> uuidBits(std::string_view text) {
    if (text.size() != 36 || !isUUIDNamed(text)) return std::nullopt;
    return bitsOfUUID(text);
}

// `realpath` with a null buffer allocates the result, which is freed here. On failure the input
// path is returned unchanged.
std::string realPathOr(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string resolved(real);
    std::free(real);
    return resolved;
}

void report(const OriginalsInspector::Progress& progress, int done, int total) {
    if (progress) progress(ScanProgress{ScanStage::checkingFiles, done, total, false});
}

}  // namespace

OriginalsInspector::Walk::Walk(std::string base, std::shared_ptr<Shared> shared, std::shared_ptr<Heartbeat> beat,
                               std::shared_ptr<CancelToken> cancel, Settings settings)
    : base(std::move(base)),
      shared(std::move(shared)),
      beat(std::move(beat)),
      cancel(std::move(cancel)),
      settings(std::move(settings)) {
    // `realBase` is the target of every escape check, and `mountParts` is split once for
    // `placeOf`.
    watch = std::make_shared<const VolumeWatch>(this->base);
    realBase = realPathOr(this->base);
    mountParts.reserve(this->settings.mountPoints.size());
    for (const std::string& point : this->settings.mountPoints) mountParts.push_back(pathComponents(point));
}

// This is the keep-going test passed to every disk run. It beats the outer heartbeat on each call.
bool OriginalsInspector::Walk::keepGoing() {
    beat->beat();
    if (cancelled()) return false;
    return !beat->hasGivenUp();
}

// After two stalls the limit drops to `slowLookLimit`, but only if that is lower. For example,
// limit 10 and slow limit 3 give 3 from the second stall on.
double OriginalsInspector::Walk::lookLimit() const {
    if (stalls >= 2 && settings.limit > settings.slowLookLimit) return settings.slowLookLimit;
    return settings.limit;
}

// Builds base/root[/directory][/name] and leaves out empty parts. The three extra bytes reserved
// are for the separators.
std::string OriginalsInspector::Walk::path(std::string_view root, const std::string& directory,
                                           const std::string& name) const {
    std::string p;
    p.reserve(base.size() + root.size() + directory.size() + name.size() + 3);
    p += base;
    p += '/';
    p += root;
    if (!directory.empty()) {
        p += '/';
        p += directory;
    }
    if (!name.empty()) {
        p += '/';
        p += name;
    }
    return p;
}

// The escape check runs before listing, and only when asked for. `box` collects entries while they
// are read, so a run that did not finish still yields a partial, name-sorted listing marked
// `stoppedEarly`. A finished run resets `silentInARow`; an unfinished one that was not cancelled
// counts a stall and a silent look.
OriginalsInspector::Looked OriginalsInspector::Walk::look(const std::string& folder, bool checkEscape) {
    auto box = std::make_shared<FS::ListBox>();
    auto outcome = DiskPatience::run(
        lookLimit(), [this] { return keepGoing(); }, {},
        [box, folder, checkEscape, realBase = realBase, hook = settings.beforeListing,
         hooks = settings.listHooks](const std::shared_ptr<Heartbeat>& innerBeat) -> Looked {
            if (hook) hook(folder);
            Looked looked;
            if (checkEscape && !FS::isWithin(folder, realBase)) {
                looked.kind = Looked::Kind::escapes;
                return looked;
            }
            auto listed = FS::partialList(folder, innerBeat, box, hooks);
            if (auto* list = std::get_if<FS::PartialList>(&listed)) {
                looked.kind = Looked::Kind::list;
                looked.list = std::move(*list);
            } else {
                looked.kind = Looked::Kind::failed;
                looked.failure = std::get<FS::ListFailure>(listed);
            }
            return looked;
        },
        settings.timing);
    if (outcome.isFinished()) {
        silentInARow = 0;
        return std::move(outcome).value();
    }
    if (!cancelled()) {
        ++stalls;
        ++silentInARow;
    }
    Looked partial;
    partial.kind = Looked::Kind::list;
    partial.list = box->snapshot();
    FS::sortByName(partial.list.entries);
    partial.list.stoppedEarly = true;
    return partial;
}

// True only when the check finished and found the volume absent. A check that did not finish
// counts as not gone.
bool OriginalsInspector::Walk::volumeGone() {
    auto outcome = DiskPatience::run(
        settings.volumeCheckLimit, [this] { return keepGoing(); }, {},
        [watch = watch](const std::shared_ptr<Heartbeat>&) { return watch->isStillThere(); }, settings.timing);
    return outcome.isFinished() && !outcome.value();
}

// `complete` requires no bad or denied entries and no early stop. Bad entries or an early stop
// mean gone or incomplete, depending on the volume. A missing folder leaves an empty index and is
// flagged only when the volume is gone.
OriginalsInspector::IndexedLook OriginalsInspector::Walk::lookAndIndex(const std::string& folder) {
    IndexedLook result;
    Looked looked = look(folder, true);
    switch (looked.kind) {
        case Looked::Kind::list: {
            auto& list = looked.list;
            result.index = DirIndex(std::move(list.entries));
            result.denied = list.deniedEntries > 0;
            result.complete = list.badEntries <= 0 && !list.stoppedEarly && list.deniedEntries <= 0;
            if (list.badEntries > 0 || list.stoppedEarly) {
                if (volumeGone()) {
                    result.gone = true;
                } else {
                    result.incomplete = true;
                }
            }
            break;
        }
        case Looked::Kind::failed:
            switch (looked.failure.kind) {
                case FS::ListFailure::Kind::denied:
                    result.denied = true;
                    break;
                case FS::ListFailure::Kind::missing:
                    result.gone = volumeGone();
                    break;
                case FS::ListFailure::Kind::unavailable:
                    if (volumeGone()) {
                        result.gone = true;
                    } else {
                        result.incomplete = true;
                    }
                    break;
            }
            break;
        case Looked::Kind::escapes:
            result.escapes = true;
            break;
    }
    return result;
}

void OriginalsInspector::Walk::keep(const std::string& d, std::vector<FS::Entry> files, std::size_t groupSize) {
    // Only files that may belong to no photo are kept: a file claimed by a
    // photo of this folder stays claimed, so the second pass would pass it
    // over anyway. This folder's claims are among the last `groupSize` made.
    std::vector<UUIDBits> ownClaims(claimedUUIDs.end() - static_cast<std::ptrdiff_t>(std::min(groupSize, claimedUUIDs.size())),
                                    claimedUUIDs.end());
    std::sort(ownClaims.begin(), ownClaims.end());
    std::erase_if(files, [&](const FS::Entry& file) {
        // Non-regular and non-UUID names are dropped too, since the second pass skips them.
        return file.kind != FS::Kind::regular || !isUUIDNamed(file.name) ||
               std::binary_search(ownClaims.begin(), ownClaims.end(), bitsOfUUID(file.name));
    });
    keptOriginals.insert_or_assign(d, std::move(files));
}

void OriginalsInspector::Walk::claim(const Asset& asset) {
    // The key is the upper-cased first 36 characters of the UUID; a key that
    // is not a UUID can never match a file name of the second pass.
    bool ascii = true;
    // An all-ASCII UUID gives its first 36 bytes directly, while any other UUID goes through
    // `uuidKey`. When neither forms a UUID nothing is claimed, so there can be fewer claims than
    // assets.
    for (char c : asset.uuid) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        if (auto bits = uuidBits(std::string_view(asset.uuid).substr(0, 36))) claimedUUIDs.push_back(*bits);
    } else if (auto bits = uuidBits(uuidKey(asset.uuid))) {
        claimedUUIDs.push_back(*bits);
    }
}

bool OriginalsInspector::Walk::isClaimed(std::string_view prefix) const {
    // Requires `claimedUUIDs` to be sorted, which `secondPass` does first.
    return std::binary_search(claimedUUIDs.begin(), claimedUUIDs.end(), bitsOfUUID(prefix));
}

void OriginalsInspector::Walk::storeFolderLists(const std::vector<std::string>& unreadableList,
                                                const std::vector<std::string>& deniedList) {
    // Sorting and deduplication happen before the lock is taken, so the lock only covers the
    // assignments. The stored lists are replaced, not merged.
    auto sortedUnique = [](std::vector<std::string> list) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        return list;
    };
    auto u = sortedUnique(unreadableList);
    auto d = sortedUnique(deniedList);
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->report.unreadableFolders = std::move(u);
    shared->report.deniedFolders = std::move(d);
}

void OriginalsInspector::Walk::store(std::int64_t pk, OriginalEntry entry) {
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->decided.emplace_back(pk, std::move(entry));
}

// Lists the three smaller-copy roots of one directory and applies the same stop checks as the
// originals. The directory is remembered in `smallerCopyIncomplete` or `smallerCopyDenied` for
// `decide`. `facts.smallerCopies` is set only when all three roots were listed without a stop.
std::optional<OriginalsInspector::StopReason> OriginalsInspector::Walk::makeSmallerCopies(const std::string& d,
                                                                                          DirFacts& facts) {
    std::array<DirIndex, 3> indexes;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string_view root = smallerCopyRoots()[i];
        IndexedLook looked = lookAndIndex(path(root, d));
        if (cancelled()) return StopReason::cancelled;
        if (looked.gone) return StopReason::gone;
        if (silentInARow >= 6) return StopReason::silent;
        const std::string relative = std::string(root) + "/" + d;
        if (looked.incomplete) {
            smallerCopyIncomplete.insert(d);
            unreadable.push_back(relative);
        }
        if (looked.denied) {
            smallerCopyDenied.insert(d);
            denied.push_back(relative);
        }
        indexes[i] = std::move(looked.index);
    }
    facts.smallerCopies = std::move(indexes);
    return std::nullopt;
}

// Checks in order: a matched original; a referenced path, checked outside the library; and
// escaping roots with nothing incomplete or denied, which gives `refusedLocation`. Otherwise it
// searches the smaller copies, which are listed at most once per directory because `facts` is
// shared by the group. Without a copy, an incomplete listing gives `unchecked`, denial gives
// `accessDenied`, and otherwise the missing entry is kept as is.
std::optional<OriginalsInspector::StopReason> OriginalsInspector::Walk::decide(const Asset& asset,
                                                                               const std::string& d, DirFacts& facts,
                                                                               std::optional<OriginalEntry> found,
                                                                               bool sawEmptyFile, OriginalEntry& entry) {
    if (found) {
        entry = std::move(*found);
        return std::nullopt;
    }
    if (asset.referencedPath) {
        entry = checkOutsideFile(asset, *asset.referencedPath);
        return std::nullopt;
    }
    if (facts.anyEscapes && !facts.anyIncomplete && !facts.anyDenied) {
        entry = OriginalEntry::bare(Status::missing, Reason::refusedLocation);
        return std::nullopt;
    }
    const bool deniedLike = facts.anyDenied || (facts.anyEscapes && !facts.anyIncomplete);
    if (!facts.smallerCopies) {
        if (auto stop = makeSmallerCopies(d, facts)) return stop;
    }
    OriginalEntry copy = matchSmallerCopy(asset, d, *facts.smallerCopies, sawEmptyFile);
    if (!copy.file) {
        if (facts.anyIncomplete || smallerCopyIncomplete.count(d)) {
            entry = OriginalEntry::bare(Status::unchecked, Reason::folderUnreadable);
        } else if (deniedLike || smallerCopyDenied.count(d)) {
            entry = OriginalEntry::bare(Status::missing, Reason::accessDenied);
        } else {
            entry = std::move(copy);
        }
        return std::nullopt;
    }
    // Only `notFound` is refined. For example, an incomplete originals listing plus a found copy
    // gives `derivativeOnly` with `folderUnreadable`.
    if (copy.reason == Reason::notFound) {
        if (facts.anyIncomplete) {
            copy.reason = Reason::folderUnreadable;
        } else if (deniedLike) {
            copy.reason = Reason::accessDenied;
        }
    }
    entry = std::move(copy);
    return std::nullopt;
}

std::optional<OriginalsInspector::StopReason> OriginalsInspector::Walk::run(const std::vector<Asset>& assets,
                                                                            const Progress& progress) {
    // The ordered map makes directories run in ascending order, starting with "" when present.
    std::map<std::string, std::vector<const Asset*>> byDirectory;
    for (const Asset& asset : assets) byDirectory[asset.directory].push_back(&asset);
    const int total = static_cast<int>(assets.size());
    claimedUUIDs.reserve(assets.size());
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->decided.reserve(assets.size());
    }
    int done = 0;
    report(progress, 0, total);

    for (const auto& [d, group] : byDirectory) {
        if (cancelled()) return StopReason::cancelled;
        if (beat->hasGivenUp()) return StopReason::abandoned;

        // A directory with a leading '/' lies outside the library, so each of its files is checked
        // as an outside file. They are planned together first so that files sharing a place are
        // batched.
        if (!d.empty() && d.front() == '/') {
            std::vector<std::pair<const Asset*, std::string>> outside;
            outside.reserve(group.size());
            for (const Asset* asset : group) outside.emplace_back(asset, d + "/" + asset->fileName);
            planOutsideChecks(outside);
            for (auto& [asset, filePath] : outside) {
                claim(*asset);
                if (cancelled()) return StopReason::cancelled;
                store(asset->pk, checkOutsideFile(*asset, filePath));
                beat->beat();
            }
            done += static_cast<int>(group.size());
            continue;
        }

        DirFacts facts;
        bool originalsComplete = false;
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string_view root = originalRoots()[i];
            // A stop from any root ends the whole walk. Only root 0 decides `originalsComplete`,
            // because only its index is kept for the second pass.
            IndexedLook looked = lookAndIndex(path(root, d));
            if (cancelled()) return StopReason::cancelled;
            if (looked.gone) return StopReason::gone;
            if (silentInARow >= 6) return StopReason::silent;
            // For the empty directory the relative name is the root alone.
            const std::string relative = d.empty() ? std::string(root) : std::string(root) + "/" + d;
            if (looked.denied) {
                denied.push_back(relative);
                facts.anyDenied = true;
            }
            if (looked.incomplete) {
                unreadable.push_back(relative);
                facts.anyIncomplete = true;
            }
            if (looked.escapes) facts.anyEscapes = true;
            if (i == 0) originalsComplete = looked.complete;
            facts.indexes[i] = std::move(looked.index);
        }

        // The originals are matched first (from the listings alone), so the
        // files that must be looked for outside the library are known before
        // the first of them is checked.
        std::vector<std::optional<OriginalEntry>> found(group.size());
        std::vector<char> sawEmpty(group.size(), 0);
        std::vector<std::pair<const Asset*, std::string>> outside;
        // Matching every asset before deciding lets the plan hold every referenced path of this
        // directory before the first outside check runs.
        for (std::size_t k = 0; k < group.size(); ++k) {
            bool empty = false;
            found[k] = matchOriginal(*group[k], d, facts.indexes, empty);
            sawEmpty[k] = empty;
            if (!found[k] && group[k]->referencedPath) outside.emplace_back(group[k], *group[k]->referencedPath);
        }
        planOutsideChecks(std::move(outside));

        for (std::size_t k = 0; k < group.size(); ++k) {
            const Asset* asset = group[k];
            if (cancelled()) return StopReason::cancelled;
            if (beat->hasGivenUp()) return StopReason::abandoned;
            // Each asset is claimed before its decision, so the claims of this group are the last
            // ones made when `keep` runs.
            claim(*asset);
            OriginalEntry entry;
            if (auto stop = decide(*asset, d, facts, std::move(found[k]), sawEmpty[k] != 0, entry)) return stop;
            store(asset->pk, std::move(entry));
            beat->beat();
            ++done;
            // Progress is reported every 500 assets and once more at the end of each directory.
            if (done % 500 == 0) report(progress, done, total);
        }
        report(progress, done, total);
        // Only a non-empty directory whose root-0 listing was complete is kept for reuse in the
        // second pass.
        if (originalsComplete && !d.empty()) keep(d, facts.indexes[0].takeEntries(), group.size());
    }
    report(progress, total, total);
    return secondPass();
}

// `entries` is cleared first, so a failed look leaves it empty. A partial listing is still used,
// with its folder recorded as unreadable. A missing folder is recorded nowhere unless the volume
// is gone, in which case the pass stops.
std::optional<OriginalsInspector::StopReason> OriginalsInspector::Walk::passLook(const std::string& fullPath,
                                                                                 const std::string& relative,
                                                                                 std::vector<FS::Entry>& entries) {
    entries.clear();
    Looked looked = look(fullPath, false);
    if (looked.kind == Looked::Kind::list) {
        const auto& list = looked.list;
        if (list.badEntries > 0 || list.stoppedEarly) {
            if (volumeGone()) return StopReason::gone;
            unreadable.push_back(relative);
        }
        if (list.deniedEntries > 0) denied.push_back(relative);
        entries = std::move(looked.list.entries);
        return std::nullopt;
    }
    if (looked.kind == Looked::Kind::failed) {
        switch (looked.failure.kind) {
            case FS::ListFailure::Kind::denied:
                denied.push_back(relative);
                break;
            case FS::ListFailure::Kind::missing:
                if (volumeGone()) return StopReason::gone;
                break;
            case FS::ListFailure::Kind::unavailable:
                if (volumeGone()) return StopReason::gone;
                unreadable.push_back(relative);
                break;
        }
    }
    return std::nullopt;
}

// Sorts the claims first so `isClaimed` can use binary search. Each stop path, and each normal
// exit, stores the folder lists, so they are written however the pass ends.
std::optional<OriginalsInspector::StopReason> OriginalsInspector::Walk::secondPass() {
    std::sort(claimedUUIDs.begin(), claimedUUIDs.end());
    auto stopWith = [&](StopReason reason) {
        storeFolderLists(unreadable, denied);
        return std::optional<StopReason>(reason);
    };

    const std::string originals = base + "/originals";
    auto within = DiskPatience::run(
        lookLimit(), [this] { return keepGoing(); }, {},
        [originals, realBase = realBase](const std::shared_ptr<Heartbeat>&) { return FS::isWithin(originals, realBase); },
        settings.timing);
    // When "originals" resolves outside the library, the unknown-file search is skipped. A check
    // that did not finish does not skip it.
    if (within.isFinished() && !within.value()) {
        storeFolderLists(unreadable, denied);
        return std::nullopt;
    }

    std::vector<FS::Entry> top;
    if (auto stop = passLook(originals, "originals", top)) return stopWith(*stop);
    if (cancelled()) return stopWith(StopReason::cancelled);

    std::vector<OriginalsReport::UnknownFile> unknownFiles;
    std::vector<OriginalsReport::UnknownFile> emptyUnknownFiles;
    std::vector<FS::Entry> entries;
    for (const FS::Entry& folder : top) {
        if (folder.kind != FS::Kind::directory) continue;
        if (cancelled()) return stopWith(StopReason::cancelled);
        if (beat->hasGivenUp()) return stopWith(StopReason::abandoned);
        const std::string folderPath = originals + "/" + folder.rawName.native();
        if (auto kept = keptOriginals.find(folder.rawName.native()); kept != keptOriginals.end()) {
            // Listed in full by the first pass: the same folder, no need to ask the disk again.
            entries = std::move(kept->second);
            keptOriginals.erase(kept);
        } else {
            if (auto stop = passLook(folderPath, "originals/" + folder.name, entries)) return stopWith(*stop);
            if (cancelled()) return stopWith(StopReason::cancelled);
        }
        beat->beat();

        // Keys point into `entries`, which is reassigned only on the next folder, so the views
        // stay valid through this folder's grouping.
        std::map<std::string_view, std::vector<const FS::Entry*>> groups;
        for (const FS::Entry& entry : entries) {
            if (entry.kind != FS::Kind::regular || !isUUIDNamed(entry.name)) continue;
            const std::string_view key(entry.name.data(), 36);
            if (isClaimed(key)) continue;
            groups[key].push_back(&entry);
        }
        for (auto& [key, files] : groups) {
            std::vector<const FS::Entry*> nonEmpty;
            for (const FS::Entry* file : files)
                if (file->size > 0) nonEmpty.push_back(file);
            auto resolved = [&](const FS::Entry& file) {
                return ResolvedFile{folderPath + "/" + file.rawName.native(), file.size};
            };
            OriginalsReport::UnknownFile record;
            record.uuid = std::string(key);
            record.directory = folder.name;
            // When every file of the group is empty, the first one found becomes `main` and there
            // are no companions.
            if (nonEmpty.empty()) {
                record.main = resolved(*files.front());
                record.modified = files.front()->modified;
                emptyUnknownFiles.push_back(std::move(record));
                continue;
            }
            // A name with '.' right after the prefix comes first, and the rest follow by name. For
            // example, "<uuid>.heic" becomes `main` and "<uuid>_1.mov" becomes a companion.
            std::stable_sort(nonEmpty.begin(), nonEmpty.end(), [](const FS::Entry* a, const FS::Entry* b) {
                const bool aPlain = a->name.size() > 36 && a->name[36] == '.';
                const bool bPlain = b->name.size() > 36 && b->name[36] == '.';
                if (aPlain != bPlain) return aPlain;
                return a->name < b->name;
            });
            record.main = resolved(*nonEmpty.front());
            record.modified = nonEmpty.front()->modified;
            for (std::size_t i = 1; i < nonEmpty.size(); ++i) record.companions.push_back(resolved(*nonEmpty[i]));
            unknownFiles.push_back(std::move(record));
        }
    }

    {
        // Both lists replace the report's lists under the shared lock.
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->report.unknownFiles = std::move(unknownFiles);
        shared->report.emptyUnknownFiles = std::move(emptyUnknownFiles);
    }
    storeFolderLists(unreadable, denied);
    return std::nullopt;
}

}  // namespace snapwarden
