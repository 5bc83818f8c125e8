#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/ChunkCopy.h"
#include "photo-engine/reading/Album.h"
#include "photo-engine/reading/JournalCopy.h"
#include "photo-engine/reading/JournalFormat.h"
#include "photo-engine/reading/LibrarySnapshot.h"

// Reading a library from its change journals, for a library without a usable
// database (and beside a salvaged one): the journals are copied privately,
// each entity's records are applied per object (complete records, changes,
// deletions), and the objects become a snapshot's assets and albums. People
// names are not read.
namespace snapwarden::JournalReader {

// The outcome of a journal read. Only `read` carries a snapshot.
struct ReadResult {
    enum class Kind { read, unreadable, noSpace, none, stalled, cancelled };

    Kind kind = Kind::none;
    LibrarySnapshot snapshot;  // for `read`
    std::string reason;        // for `unreadable`: a fragment the read sequence puts in its sentence
    std::int64_t needed = 0;   // for `noSpace`
    std::int64_t available = 0;
    // For `read`: deletions and change notices taken without payload (and so
    // without any check), from the change files only.
    std::int64_t recordsWithoutPayload = 0;

    static ReadResult ofSnapshot(LibrarySnapshot snapshot);
    static ReadResult unreadable(std::string reason);
    static ReadResult noSpace(std::int64_t needed, std::int64_t available);
    static ReadResult none();
    static ReadResult stalled();
    static ReadResult cancelled();

    friend bool operator==(const ReadResult&, const ReadResult&) = default;
};

std::string_view toString(ReadResult::Kind kind);

// The objects of one entity by UUID text, each with its merged properties.
// Ordered, so that walking it visits the objects in ascending UUID text.
using Records = std::map<std::string, Properties>;

// Resource subtypes that count as a photo's original files, and of those the
// ones that are a second file belonging with the original.
inline constexpr std::array<std::int64_t, 3> originalSubtypes{1, 3, 17};
inline constexpr std::array<std::int64_t, 2> partnerSubtypes{3, 17};

inline constexpr std::string_view photoRecordsUnreadable = "the file with the photo records could not be read";
inline constexpr std::string_view photoRecordsDamaged = "the photo records in them are damaged";

inline constexpr std::string_view peopleNote =
    "People names are not read from journals. Photos only writes them there for people you named, and that "
    "has not been tested yet.";
inline constexpr std::string_view testedNote =
    "Reading journals was tested on libraries from macOS 26 and 27. On a library from an older macOS, compare a "
    "few photos with what you expect.";

// Reads the library's change journals into a snapshot (severity
// `fromJournals`). `note` (may be empty) leads the reading text. The private
// copy is removed before the answer. Never throws.
ReadResult read(const std::filesystem::path& library, const std::string& name, const std::string& note,
                double stallTimeout, const std::shared_ptr<CancelToken>& cancel, const ChunkCopy::Hooks& hooks,
                const CopyTiming& timing = {}, const CopyProbes& probes = CopyProbes::standard());

// The part of `read` after the copy: builds the snapshot from the journal
// files in `copied.folder`. Leaves the folder alone.
ReadResult readCopied(const std::filesystem::path& library, const std::string& name, const std::string& note,
                      const Copied& copied, const std::shared_ptr<CancelToken>& cancel);

// Applies the entity's snapshot file, then its change file, from `folder`.
// Adds the bad bytes of each scanned file to `badBytes`, and what the scans
// took without payload to `counts` (may be null). Absent when neither file
// could be opened; an opened file without a good record gives no records.
std::optional<Records> loadEntity(std::string_view entity, const std::filesystem::path& folder,
                                  std::int64_t& badBytes, const std::shared_ptr<CancelToken>& cancel,
                                  ScanCounts* counts = nullptr);

// One record onto its object: a deletion removes it, a complete record
// replaces it, any other kind merges its properties into it.
void applyRecord(std::uint64_t kind, const std::string& uuid, Properties&& properties, Records& records);

// Whether the journal folder held a journal of the entity (".plist",
// "-snapshot.plj" or "-change.plj").
bool hasJournal(std::string_view entity, const Copied& copied);

// The album kind of a record's "kind" number.
Album::Kind albumKind(std::int64_t kind, const std::optional<std::string>& title);

}  // namespace snapwarden::JournalReader
