#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/ChunkCopy.h"
#include "photo-engine/disk/DiskPatience.h"
#include "photo-engine/disk/FS.h"
#include "photo-engine/disk/FoundLibrary.h"
#include "photo-engine/disk/VolumeInfo.h"
#include "photo-engine/reading/DatabaseRead.h"
#include "photo-engine/reading/JournalCopy.h"
#include "photo-engine/reading/LibraryReaderContext.h"
#include "photo-engine/reading/LibrarySnapshot.h"
#include "photo-engine/reading/PrivateDatabaseCopy.h"
#include "photo-engine/reading/ResolvedSchema.h"
#include "photo-engine/reading/Salvager.h"
#include "photo-engine/reading/ScanProgress.h"

namespace courtleaf {
class SQLiteReader;
}

namespace snapwarden {

// Waits of a library read. The defaults are the real ones; tests pass smaller.
struct LibraryReaderTiming {
    PatienceTiming patience;        // the first look, the disk probe and the folder test
    double fallbackPause = 3.0;     // before a fallback looks whether the library is still there
    double folderTestLimit = 5.0;   // the stall limit of that look
    double secondCopyLimit = 60.0;  // the second copy attempt waits at most this long
    // Each copy attempt of the database waits at most this long (beside the
    // reader's stall limit, which bounds every other step too).
    double databaseCopyLimit = std::numeric_limits<double>::infinity();
    double probeLimit = 30.0;       // the disk probe waits at most this long
    double queryTimeout = 3600.0;   // each query of a database read
    DatabaseCopyTiming copy;        // the private copy of the database
    JournalReader::CopyTiming journalCopy;  // the private copy of the change journals
};

// Reads one Photos library into a snapshot without changing anything in it.
// The sequence takes a guarded first look at the folder, copies the database
// privately, checks and reads the copy strictly and accounts for what was
// missing. When that fails it falls back, in a fixed order, to the change
// journals, to a rebuild of the damaged database merged with the journals,
// and last to a files-only result whose damage report says why. A library
// that cannot be read at all ends in a thrown ReadError.
//
// A value holding only its settings; it can serve any number of reads, each
// of which owns everything it makes. `read` blocks the calling thread; every
// touch of the library's disk that could hang runs in a guarded run.
class LibraryReader {
public:
    using ReadContext = LibraryReaderContext;
    using Progress = std::function<void(const ScanProgress&)>;
    using Timing = LibraryReaderTiming;

    // What the first look found: the path's kind, the library the finder
    // recognised (for a folder), and the volume facts (for a refused path).
    struct FirstLook {
        FS::Kind kind = FS::Kind::missing;
        std::optional<FoundLibrary> found;
        std::optional<VolumeInfo> volume;
    };

    // Stall limit of the first look, the first copy attempt and the journal
    // reads; the shorter limits derive from it. The scan passes 180.
    double stallTimeout = 180.0;
    // Handed to the private copies of the database and of the journals.
    ChunkCopy::Hooks copyHooks;
    // When set, asked instead of the default probe whether the rest of the
    // disk still answers. Callable from any thread.
    std::function<bool()> probeOverride;

    // --- Settings the scan leaves alone; tests put their own in place ---------
    Timing timing{};
    DatabaseCopyProbes copyProbes = DatabaseCopyProbes::standard();
    JournalReader::CopyProbes journalProbes = JournalReader::CopyProbes::standard();
    Salvager salvager{};
    // Where referenced originals' volumes are mounted (see ReadContext); empty
    // asks this machine.
    std::function<std::vector<MountedVolume>()> mountedVolumes;
    // In place of `firstLook`, for a test that needs a first look that hangs.
    std::function<FirstLook(const std::filesystem::path& path, const std::filesystem::path& library)> firstLookBody;

    // Reads the library folder. `cancel` and `progress` may be empty; progress
    // is called on this thread only. Throws ReadError.
    LibrarySnapshot read(const std::filesystem::path& library, std::shared_ptr<CancelToken> cancel = nullptr,
                         Progress progress = nullptr) const;

    // --- The steps, exposed for their own tests --------------------------------

    // The private copy, tried again with a shorter limit when the database
    // stalls while the rest of the disk answers. Throws ReadError:
    // `databaseNotAnswering` when only the database hangs, else the copy's own.
    std::unique_ptr<PrivateDatabaseCopy> copyStep(const std::filesystem::path& library, const std::string& name,
                                                  const std::shared_ptr<CancelToken>& cancel,
                                                  const Progress& progress) const;

    // Runs on a guarded run's thread: the kind of the path (links followed),
    // the finder's inspection of a folder, the volume facts of a refused path.
    static FirstLook firstLook(const std::filesystem::path& path, const std::filesystem::path& library);

    // Runs on a guarded run's thread: whether one byte of another file of the
    // library (originals, journals, derivatives) can still be read.
    static bool defaultProbe(const std::filesystem::path& libraryPath);

    // Rebuilds the damaged private copy and reads the rebuilt database
    // tolerantly; a files-only snapshot when the rebuild cannot help. Writes
    // only into the copy's folder. Throws ReadError.
    LibrarySnapshot salvageStep(PrivateDatabaseCopy& copy, const std::filesystem::path& library,
                                const std::string& name, const std::shared_ptr<CancelToken>& cancel) const;

    // Joins the rebuilt snapshot and the journal snapshot: the one that knows
    // more album entries is the base, and gains the photos, albums, folders and
    // album entries only the other knew. Works on copies.
    static LibrarySnapshot mergeJournalAlbums(const LibrarySnapshot& rebuilt, const LibrarySnapshot& journals);

    // What each of the nine known tables of a rebuilt database gave.
    static std::vector<DamageReport::TableLoss> tableLosses(const ResolvedSchema& schema, const ReadContext& context);

    // Entries of the snapshot's user albums (not trashed), summed.
    static std::int64_t userAlbumEntryCount(const LibrarySnapshot& snapshot);

    // A result without albums or details: only the originals can be found.
    static LibrarySnapshot filesOnly(const std::filesystem::path& library, const std::string& name,
                                     std::string method);

    // The library's name: the folder's last component without its extension.
    static std::string libraryName(const std::filesystem::path& library);

    // The database read, under the names the read sequence uses.
    static void readDatabase(courtleaf::SQLiteReader& reader, const ResolvedSchema& schema, LibrarySnapshot& snapshot,
                             ReadContext& context) {
        DatabaseRead::readDatabase(reader, schema, snapshot, context);
    }
    static bool quickCheck(courtleaf::SQLiteReader& reader) { return DatabaseRead::quickCheck(reader); }
    static bool isSafeRelativePath(std::string_view path) { return DatabaseRead::isSafeRelativePath(path); }

    // --- Texts ------------------------------------------------------------------
    static constexpr std::string_view timeMachineNote =
        "This copy has no database, as is normal for a Time Machine backup.";
    static constexpr std::string_view noDatabaseNote = "This copy has no database.";
    static constexpr std::string_view noAnswerNote =
        "The disk did not answer for the library's database, while the rest of the disk answered. That can be "
        "one bad spot on the disk, and nothing shows the database itself is damaged.";
    static constexpr std::string_view readErrorsNote =
        "The disk gave read errors for part of the library's database, so it could not be read as it was.";
    static constexpr std::string_view damagedNote = "The library's database is damaged.";
    static constexpr std::string_view nothingToReadMethod =
        "This copy of the library has no database and no change journals, so only photo files were found: no "
        "albums, captions or People names. The files in its originals folder can still be saved.";
    static constexpr std::string_view noAnswerMethod =
        "The disk did not answer for the library's database, while the rest of the disk answered. That can be "
        "one bad spot on the disk, and nothing shows the database itself is damaged. So only photo files were "
        "found this time, without albums, captions or names. Scan again later: it may answer then.";
    static constexpr std::string_view damagedLogLoss =
        "The newest changes to this library were in a damaged log file and are lost. Recent albums, captions or "
        "other changes can be missing, and recent photos come back only as files without details.";
    static constexpr std::string_view unreadableLogLoss =
        "The newest changes to this library were in a log file the disk could not give. Recent albums, captions "
        "or other changes can be missing, and recent photos come back only as files without details.";
    static constexpr std::string_view unsettledLoss =
        "Photos kept changing this library while it was read, so the newest changes may be missing, and recent "
        "photos may come back only as files without details.";
    static constexpr std::string_view journalsSilentLoss =
        "The disk did not answer when the change journals were read, so what they could add is not here. Scan "
        "again later: it may answer then.";

    static constexpr std::string_view toolRefusedMethod =
        "The library's database needs a rebuild, and the SQLite tool on this Mac could not do one in the safe "
        "mode Snapwarden requires. This is about the Mac, not the library: the database may be fine to rebuild "
        "after a macOS update or on a newer Mac. The files in its originals folder can still be saved, without "
        "albums, captions or names.";
    static constexpr std::string_view tooDamagedMethod =
        "The library's database is too damaged to read. The files in its originals folder can still be saved, "
        "without albums, captions or names.";
    static constexpr std::string_view noPhotosMethod =
        "The part of the library's database that holds photos could not be read. The files in its originals "
        "folder can still be saved, without albums, captions or names.";
    static constexpr std::string_view firstPageSentence =
        "The database's first page was destroyed and had to be rebuilt; everything below was read from what "
        "was left.";
    static constexpr std::string_view rebuiltSentence =
        "The database was damaged and was rebuilt from what could still be read.";
    static constexpr std::string_view linksSentence =
        " Damage can remove single album, keyword or People links without a trace, so those lists may be "
        "shorter than they were.";
    static constexpr std::string_view earlyStopLoss =
        "The rebuild of the database stopped early, so more may be missing than the numbers here say.";

    static std::string unknownLayoutNote(const std::string& reason);
    static std::string unreadableCopyNote(const std::string& reason);
    static std::string journalsUnreadableMethod(const std::string& reason);
    static std::string unreadableCopyMethod(const std::string& reason);
    static std::string droppedRowsLoss(std::int64_t count);
    static std::string unreadBytesLoss(std::int64_t bytes);
    static std::string unassignedAddition(std::int64_t count);
    static std::string holesLoss(std::int64_t bytes);
    static std::string unassignedLoss(std::int64_t count);
    static std::string entriesLoss(std::int64_t entries, std::int64_t albums, std::string_view source);
    static std::string additionsLoss(std::int64_t photos, std::int64_t albums, std::string_view source);
    static std::string peopleNote(std::int64_t count);
};

}  // namespace snapwarden
