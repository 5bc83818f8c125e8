#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/ChunkCopy.h"
#include "photo-engine/disk/DiskPatience.h"

namespace snapwarden::JournalReader {

// A successful private copy of a library's change journals.
struct Copied {
    std::filesystem::path folder;      // the working folder, files under their own names
    std::set<std::string> present;     // every entry of the library's journal folder
    std::vector<std::string> unread;   // wanted files that could not be copied, in copy order
    std::int64_t badBytes = 0;         // bytes written as zeros because they could not be read

    friend bool operator==(const Copied&, const Copied&) = default;
};

// The outcome of a private copy. Only `copied` leaves a working folder behind,
// which then belongs to the caller.
struct CopyResult {
    enum class Kind { copied, unreadable, noSpace, none, stalled, cancelled };

    Kind kind = Kind::none;
    Copied copied;             // for `copied`
    std::string reason;        // for `unreadable`: a fragment the reader puts in its sentences
    std::int64_t needed = 0;   // for `noSpace`
    std::int64_t available = 0;

    static CopyResult ofCopied(Copied copied) { return {Kind::copied, std::move(copied), {}, 0, 0}; }
    static CopyResult unreadable(std::string reason) { return {Kind::unreadable, {}, std::move(reason), 0, 0}; }
    static CopyResult noSpace(std::int64_t needed, std::int64_t available) {
        return {Kind::noSpace, {}, {}, needed, available};
    }
    static CopyResult none() { return {Kind::none, {}, {}, 0, 0}; }
    static CopyResult stalled() { return {Kind::stalled, {}, {}, 0, 0}; }
    static CopyResult cancelled() { return {Kind::cancelled, {}, {}, 0, 0}; }

    friend bool operator==(const CopyResult&, const CopyResult&) = default;
};

std::string_view toString(CopyResult::Kind kind);

// Waits of the copy. The defaults are the real ones; tests pass smaller.
struct CopyTiming {
    PatienceTiming patience;
    double volumeLookSpan = 3.0;   // how long a first look at a read error watches the volume
    double volumeLookPause = 0.2;  // between two looks
    double volumeLookLimit = 5.0;  // the stall limit of one look
};

// What the copy asks outside the library; tests put their own in place.
struct CopyProbes {
    // Free bytes for new files where the path lies; absent skips the check.
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)> freeBytes;

    static CopyProbes standard();
};

inline constexpr std::int64_t copyHeadroom = 67'108'864;  // 64 MiB kept free beyond the files
inline constexpr std::string_view journalsFolderPrefix = "photos-journals";

// Lists the library's "resources/journals" and copies the wanted journal
// files (regular, not empty) into a new private working folder, in name
// order, each by a chunked copy under a guarded run with `stallTimeout`.
// Unreadable parts are written as zeros while the library's volume is still
// there. Never touches the library's disk on the calling thread; never
// throws; nothing is written into the library.
CopyResult privateCopy(const std::filesystem::path& library, double stallTimeout,
                       const std::shared_ptr<CancelToken>& cancel, const ChunkCopy::Hooks& hooks,
                       const CopyTiming& timing = {}, const CopyProbes& probes = CopyProbes::standard());

}  // namespace snapwarden::JournalReader
