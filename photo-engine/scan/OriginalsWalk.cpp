#include "photo-engine/scan/OriginalsWalk.h"

#include <cstdlib>
#include <map>

namespace snapwarden {

namespace {

using Status = OriginalEntry::Status;
using Reason = OriginalEntry::MissingReason;

// A name that starts with a UUID: 36 bytes with "-" at 8, 13, 18 and 23 and
// hexadecimal digits elsewhere.
bool isUUIDNamed(std::string_view name) {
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

std::string upperASCII(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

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
    watch = std::make_shared<const VolumeWatch>(this->base);
    realBase = realPathOr(this->base);
}

bool OriginalsInspector::Walk::keepGoing() {
    beat->beat();
    if (cancelled()) return false;
    return !beat->hasGivenUp();
}

double OriginalsInspector::Walk::lookLimit() const {
    if (stalls >= 2 && settings.limit > settings.slowLookLimit) return settings.slowLookLimit;
    return settings.limit;
}

std::string OriginalsInspector::Walk::path(std::string_view root, const std::string& directory,
                                           const std::string& name) const {
    std::string p = base;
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

bool OriginalsInspector::Walk::volumeGone() {
    auto outcome = DiskPatience::run(
        settings.volumeCheckLimit, [this] { return keepGoing(); }, {},
        [watch = watch](const std::shared_ptr<Heartbeat>&) { return watch->isStillThere(); }, settings.timing);
    return outcome.isFinished() && !outcome.value();
}

OriginalsInspector::IndexedLook OriginalsInspector::Walk::lookAndIndex(const std::string& folder) {
    IndexedLook result;
    Looked looked = look(folder, true);
    switch (looked.kind) {
        case Looked::Kind::list: {
            const auto& list = looked.list;
            result.index = DirIndex(list.entries);
            result.denied = list.deniedEntries > 0;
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

void OriginalsInspector::Walk::storeFolderLists(const std::vector<std::string>& unreadableList,
                                                const std::vector<std::string>& deniedList) {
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
    shared->report.entries.insert_or_assign(pk, std::move(entry));
}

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

std::optional<OriginalsInspector::StopReason> OriginalsInspector::Walk::decide(const Asset& asset,
                                                                               const std::string& d, DirFacts& facts,
                                                                               OriginalEntry& entry) {
    bool sawEmptyFile = false;
    if (auto found = matchOriginal(asset, d, facts.indexes, sawEmptyFile)) {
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
    std::map<std::string, std::vector<const Asset*>> byDirectory;
    for (const Asset& asset : assets) byDirectory[asset.directory].push_back(&asset);
    const int total = static_cast<int>(assets.size());
    int done = 0;
    report(progress, 0, total);

    for (const auto& [d, group] : byDirectory) {
        if (cancelled()) return StopReason::cancelled;
        if (beat->hasGivenUp()) return StopReason::abandoned;

        if (!d.empty() && d.front() == '/') {
            for (const Asset* asset : group) {
                claimedUUIDs.insert(uuidKey(asset->uuid));
                if (cancelled()) return StopReason::cancelled;
                store(asset->pk, checkOutsideFile(*asset, d + "/" + asset->fileName));
                beat->beat();
            }
            done += static_cast<int>(group.size());
            continue;
        }

        DirFacts facts;
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string_view root = originalRoots()[i];
            IndexedLook looked = lookAndIndex(path(root, d));
            if (cancelled()) return StopReason::cancelled;
            if (looked.gone) return StopReason::gone;
            if (silentInARow >= 6) return StopReason::silent;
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
            facts.indexes[i] = std::move(looked.index);
        }

        for (const Asset* asset : group) {
            if (cancelled()) return StopReason::cancelled;
            if (beat->hasGivenUp()) return StopReason::abandoned;
            claimedUUIDs.insert(uuidKey(asset->uuid));
            OriginalEntry entry;
            if (auto stop = decide(*asset, d, facts, entry)) return stop;
            store(asset->pk, std::move(entry));
            beat->beat();
            ++done;
            if (done % 500 == 0) report(progress, done, total);
        }
        report(progress, done, total);
    }
    report(progress, total, total);
    return secondPass();
}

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

std::optional<OriginalsInspector::StopReason> OriginalsInspector::Walk::secondPass() {
    auto stopWith = [&](StopReason reason) {
        storeFolderLists(unreadable, denied);
        return std::optional<StopReason>(reason);
    };

    const std::string originals = base + "/originals";
    auto within = DiskPatience::run(
        lookLimit(), [this] { return keepGoing(); }, {},
        [originals, realBase = realBase](const std::shared_ptr<Heartbeat>&) { return FS::isWithin(originals, realBase); },
        settings.timing);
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
        if (auto stop = passLook(folderPath, "originals/" + folder.name, entries)) return stopWith(*stop);
        if (cancelled()) return stopWith(StopReason::cancelled);
        beat->beat();

        std::map<std::string, std::vector<const FS::Entry*>> groups;
        for (const FS::Entry& entry : entries) {
            if (entry.kind != FS::Kind::regular || !isUUIDNamed(entry.name)) continue;
            std::string key = entry.name.substr(0, 36);
            if (claimedUUIDs.count(upperASCII(key))) continue;
            groups[std::move(key)].push_back(&entry);
        }
        for (auto& [key, files] : groups) {
            std::vector<const FS::Entry*> nonEmpty;
            for (const FS::Entry* file : files)
                if (file->size > 0) nonEmpty.push_back(file);
            auto resolved = [&](const FS::Entry& file) {
                return ResolvedFile{folderPath + "/" + file.rawName.native(), file.size};
            };
            OriginalsReport::UnknownFile record;
            record.uuid = key;
            record.directory = folder.name;
            if (nonEmpty.empty()) {
                record.main = resolved(*files.front());
                record.modified = files.front()->modified;
                emptyUnknownFiles.push_back(std::move(record));
                continue;
            }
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
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->report.unknownFiles = std::move(unknownFiles);
        shared->report.emptyUnknownFiles = std::move(emptyUnknownFiles);
    }
    storeFolderLists(unreadable, denied);
    return std::nullopt;
}

}  // namespace snapwarden
