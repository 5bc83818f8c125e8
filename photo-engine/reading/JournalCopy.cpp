/*
 * Makes a private copy of a library's change journal files. privateCopy first lists
 * "resources/journals" in a guarded run whose body also records the library's volume in a shared
 * WatchBox. It then keeps the wanted files in name order, makes a working folder and checks free
 * space. Each file is copied by ChunkCopy under its own guarded run, and the volume watch feeds
 * the KeepGoing callbacks that answer read errors. After the first stall the remaining files are
 * only noted as unread, and a cancel, or photo records that could not be read at all, removes the
 * folder again.
 */
#include "photo-engine/reading/JournalCopy.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <variant>

#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "photo-engine/disk/FS.h"
#include "photo-engine/disk/SnapwardenTemporaryFiles.h"
#include "photo-engine/disk/VolumeInspector.h"
#include "photo-engine/disk/VolumeWatch.h"
#include "photo-engine/reading/JournalFormat.h"

namespace snapwarden::JournalReader {

namespace fs = std::filesystem;

namespace {

// Reasons for `unreadable` results; they are fragments the reader puts into its own sentences.
constexpr std::string_view refusedReason = "macOS refused access to them, or they lead outside the library";
constexpr std::string_view photoRecordsUnreadable = "the file with the photo records could not be read";

// The library's volume as the listing found it. Written by the listing's body
// before that run finishes, only read afterwards.
struct WatchBox {
    // Held by a shared pointer so that the listing body and each file's KeepGoing callbacks all
    // see the watch the listing stored.
    std::optional<VolumeWatch> watch;
};

using Listing = std::variant<std::vector<FS::Entry>, FS::ListFailure>;

// Errors are ignored: removal is a best effort on paths that already end in failure, cancel or
// lack of space.
void removeQuietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// The system's text for a failure to make a folder.
std::string describe(const std::exception& error) {
    // A system_error gives its code's message; any other exception gives what().
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
    return error.what();
}

// The first answer to a read error: whether the library's volume stays for
// `volumeLookSpan` seconds, each look bounded by its own guarded run.
bool volumeStays(const std::shared_ptr<WatchBox>& box, const CopyTiming& timing) {
    // Without a watch (the listing never noted the volume) the answer is false. The watch is
    // copied so that each look's closure owns it.
    if (!box->watch) return false;
    const VolumeWatch watch = *box->watch;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const auto look = DiskPatience::run(
            timing.volumeLookLimit, {}, {},
            [watch](const std::shared_ptr<Heartbeat>&) { return watch.isStillThere(); }, timing.patience);
        // A stalled look counts as the volume staying and a look that finds it gone ends at once.
        // Otherwise the looks repeat every volumeLookPause seconds until volumeLookSpan has
        // passed; with the defaults that is a look about every 0.2 s for 3 s.
        if (look.isStalled()) return true;
        if (!look.value()) return false;
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
        if (waited.count() >= timing.volumeLookSpan) return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(timing.volumeLookPause));
    }
}

// rfind from position 0 can only match at the start, so this is a prefix test.
bool beginsWithAsset(const std::string& name) { return name.rfind("Asset-", 0) == 0; }

}  // namespace

std::string_view toString(CopyResult::Kind kind) {
    switch (kind) {
        case CopyResult::Kind::copied: return "copied";
        case CopyResult::Kind::unreadable: return "unreadable";
        case CopyResult::Kind::noSpace: return "noSpace";
        case CopyResult::Kind::none: return "none";
        case CopyResult::Kind::stalled: return "stalled";
        case CopyResult::Kind::cancelled: return "cancelled";
    }
    // Reached only for a value outside the enumerators.
    return "none";
}

CopyProbes CopyProbes::standard() {
    return {[](const fs::path& path) { return VolumeInspector::freeBytes(path); }};
}

CopyResult privateCopy(const fs::path& library, double stallTimeout, const std::shared_ptr<CancelToken>& cancel,
                       const ChunkCopy::Hooks& hooks, const CopyTiming& timing, const CopyProbes& probes) {
    const fs::path journals = library / "resources" / "journals";
    const auto box = std::make_shared<WatchBox>();
    // The token may be null, which counts as never cancelled.
    const auto isCancelled = [&cancel] { return cancel && cancel->isCancelled(); };

    // The listing: the library's volume is noted first, then the folder is
    // listed unless it leads outside the library.
    const auto listed = DiskPatience::run(
        stallTimeout, DiskPatience::keepGoingFor(cancel), {},
        [library, journals, box](const std::shared_ptr<Heartbeat>& beat) -> Listing {
            // The volume is noted before anything else, so the watch exists even when the listing
            // is refused. If realpath cannot resolve the library, the containment check is skipped
            // and the folder is listed.
            box->watch.emplace(library);
            char resolved[PATH_MAX];
            if (::realpath(library.c_str(), resolved) && !FS::isWithin(journals, fs::path(resolved)))
                return FS::ListFailure::denied();
            return FS::list(journals, beat);
        },
        timing.patience);
    // A stall is reported as cancelled when the token was cancelled in the meantime.
    if (listed.isStalled()) return isCancelled() ? CopyResult::cancelled() : CopyResult::stalled();
    if (const auto* failure = std::get_if<FS::ListFailure>(&listed.value())) {
        switch (failure->kind) {
            case FS::ListFailure::Kind::denied: return CopyResult::unreadable(std::string(refusedReason));
            // A missing journals folder means there is nothing to copy, which is not an error.
            case FS::ListFailure::Kind::missing: return CopyResult::none();
            case FS::ListFailure::Kind::unavailable: return CopyResult::unreadable(std::strerror(failure->code));
        }
    }
    const auto& entries = std::get<std::vector<FS::Entry>>(listed.value());

    // The wanted files, in name order (a folder listing comes in no order of
    // its own; the names are plain ASCII, so byte order is name order).
    std::vector<const FS::Entry*> wanted;
    const auto& names = wantedFileNames();
    for (const FS::Entry& entry : entries) {
        // Only regular, non-empty files whose names are in wantedFileNames() are copied.
        if (entry.kind != FS::Kind::regular || entry.size <= 0) continue;
        if (std::find(names.begin(), names.end(), entry.name) == names.end()) continue;
        wanted.push_back(&entry);
    }
    if (wanted.empty()) return CopyResult::none();
    std::sort(wanted.begin(), wanted.end(), [](const FS::Entry* a, const FS::Entry* b) { return a->name < b->name; });

    // Exceptions from making the folder become `unreadable` with the system's text, so privateCopy
    // never throws.
    fs::path folder;
    try {
        SnapwardenTemporaryFiles::ensureConfigured();
        folder = courtleaf::TemporaryStorage::makeWorkingDirectory(journalsFolderPrefix);
    } catch (const std::exception& error) {
        return CopyResult::unreadable(describe(error));
    }

    // Example: files of 10 MiB and 6 MiB need 64 + 16 = 80 MiB. If less is free, the new folder is
    // removed and both numbers are returned. An absent probe or an unknown free size skips the
    // check.
    std::int64_t needed = copyHeadroom;
    for (const FS::Entry* entry : wanted) needed += entry->size;
    if (probes.freeBytes) {
        if (const auto free = probes.freeBytes(folder); free && *free < needed) {
            removeQuietly(folder);
            return CopyResult::noSpace(needed, *free);
        }
    }

    Copied copied;
    copied.folder = folder;
    // After one stall, every later file is recorded as unread without being tried, so a hanging
    // disk costs at most one stall timeout more.
    bool stalledOnce = false;
    bool copiedAsset = false;
    for (const FS::Entry* entry : wanted) {
        if (stalledOnce) {
            copied.unread.push_back(entry->name);
            continue;
        }
        // A fresh KeepGoing for each file: the first callback checks that the volume is still
        // there, and the second watches it via volumeStays.
        auto keepGoing = std::make_shared<ChunkCopy::KeepGoing>(
            [box] { return box->watch && box->watch->isStillThere(); },
            [box, timing] { return volumeStays(box, timing); });
        const fs::path from = journals / entry->rawName;
        const fs::path to = folder / entry->rawName;
        const auto run = DiskPatience::run(
            stallTimeout, DiskPatience::keepGoingFor(cancel), {},
            [from, to, cancel, hooks, keepGoing](const std::shared_ptr<Heartbeat>& beat) {
                return ChunkCopy::copy(from, to, beat, cancel, hooks, false, keepGoing, std::nullopt);
            },
            timing.patience);
        // Bytes that were written as zeros are totalled over all successful copies.
        if (run.isFinished() && run.value().succeeded()) {
            copied.badBytes += keepGoing->badBytes();
            if (beginsWithAsset(entry->name)) copiedAsset = true;
            continue;
        }
        // A stalled run is treated as abandoned. An abandoned copy becomes a cancel when the token
        // is set; otherwise it is recorded and stops further copies. Other failures are recorded
        // and the next file is tried.
        const auto failure = run.isStalled() ? ChunkCopy::Failure::abandoned() : run.value().failure();
        if (failure.kind == ChunkCopy::Failure::Kind::abandoned) {
            if (isCancelled()) {
                removeQuietly(folder);
                return CopyResult::cancelled();
            }
            copied.unread.push_back(entry->name);
            stalledOnce = true;
        } else if (failure.kind == ChunkCopy::Failure::Kind::cancelled) {
            removeQuietly(folder);
            return CopyResult::cancelled();
        } else {
            copied.unread.push_back(entry->name);
        }
    }

    // When some "Asset-" file was not read and none was copied, the photo records are missing
    // entirely, so the folder is dropped. With no "Asset-" file wanted at all, the copy still
    // succeeds.
    const bool lostAsset = std::any_of(copied.unread.begin(), copied.unread.end(), beginsWithAsset);
    if (lostAsset && !copiedAsset) {
        removeQuietly(folder);
        return stalledOnce ? CopyResult::stalled() : CopyResult::unreadable(std::string(photoRecordsUnreadable));
    }
    // `present` gets every name in the listing, including unwanted, empty and non-regular entries.
    for (const FS::Entry& entry : entries) copied.present.insert(entry.name);
    return CopyResult::ofCopied(std::move(copied));
}

}  // namespace snapwarden::JournalReader
