/*
 * Turns a library folder into a LibrarySnapshot, choosing among a direct database read, a salvage
 * rebuild, the change journals and a files-only fallback. `read` builds a Sequence that first
 * looks at the folder under a stall limit and then follows the library's format. A library without
 * a database goes straight to the journals. A modern one is privately copied by `copyStep`, which
 * retries once and probes other files to tell a hanging database from a silent disk, and is then
 * read directly. Damage and most read failures divert to salvage, followed by a journal read whose
 * albums are merged in. The private copy is removed before any journal read.
 */
#include "photo-engine/reading/LibraryReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "exhibit-engine/sqlite/SQLiteReaderError.h"
#include "photo-engine/disk/ByteText.h"
#include "photo-engine/disk/LibraryFinder.h"
#include "photo-engine/disk/VolumeInspector.h"
#include "photo-engine/reading/JournalReader.h"
#include "photo-engine/reading/ReadError.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace snapwarden {

namespace fs = std::filesystem;

namespace {

// Leaves the direct read for the salvage path; never leaves the read.
struct SalvageNeeded : std::exception {
    const char* what() const noexcept override { return "the database needs a rebuild"; }
};

// Closes a SQLite reader on every way out of a scope.
struct ReaderCloser {
    std::shared_ptr<courtleaf::SQLiteReader> reader;
    ~ReaderCloser() {
        if (reader) reader->close();
    }
};

// Removes the private copy on every way out; a failure to remove never fails
// the read (the copy's own destructor tries again).
struct CopyRemover {
    // Set to null by `now()`, so `now()` removes a copy at most once and the destructor's call
    // does nothing after an earlier one.
    PrivateDatabaseCopy* copy = nullptr;
    void now() {
        if (!copy) return;
        try {
            copy->remove();
        } catch (...) {
        }
        copy = nullptr;
    }
    ~CopyRemover() { now(); }
};

// A zero or negative pause does not sleep.
void pause(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// One read: the values derived once at the start, and the steps.
class Sequence {
public:
    // Settings are held by reference. `LibraryReader::read` keeps the Sequence a temporary, so the
    // settings stay alive. `pathText` is repaired UTF-8 for error messages, and the name is
    // derived once for all steps.
    Sequence(const LibraryReader& settings, const fs::path& library, std::shared_ptr<CancelToken> cancel,
             LibraryReader::Progress progress)
        : settings(settings),
          library(library),
          pathText(platform::text::repairUTF8(library.native())),
          name(LibraryReader::libraryName(library)),
          cancel(std::move(cancel)),
          progress(std::move(progress)) {}

    LibrarySnapshot read() {
        const LibraryReader::FirstLook look = firstLook();
        // A directory in which no library was found still ends as notFound. A legacy library is
        // refused outright.
        if (look.kind == FS::Kind::directory) {
            if (!look.found) throw ReadError::notFound(pathText);
            if (look.found->accessProblem) throw ReadError::accessDenied(*look.found->accessProblem);
            switch (look.found->format) {
                case LibraryFormat::legacy: throw ReadError::legacyLibrary();
                case LibraryFormat::noDatabase: return noDatabase();
                case LibraryFormat::modern: return withDatabase();
            }
        }
        // Only a denied look gets an access message, built from the volume information the look
        // gathered. Missing paths, plain files and other kinds end as notFound.
        if (look.kind == FS::Kind::denied) throw ReadError::accessDenied(LibraryFinder::accessRefusedMessage(look.volume));
        throw ReadError::notFound(pathText);
    }

private:
    // Without a token the read is never cancelled.
    bool cancelled() const { return cancel && cancel->isCancelled(); }

    // Only the stage and the waiting flag are reported. The counts are always 0.
    void report(ScanStage stage, bool waiting = false) const {
        if (progress) progress(ScanProgress{stage, 0, 0, waiting});
    }

    LibraryReader::FirstLook firstLook() const {
        // The body can be swapped through `firstLookBody`. By default `LibraryReader::firstLook`
        // gets the library path as both arguments.
        auto body = settings.firstLookBody ? settings.firstLookBody
                                           : std::function<LibraryReader::FirstLook(const fs::path&, const fs::path&)>(
                                                 &LibraryReader::firstLook);
        auto waiting = [progress = progress](bool silent) {
            if (progress) progress(ScanProgress{ScanStage::copyingDatabase, 0, 0, silent});
        };
        auto look = DiskPatience::run(
            settings.stallTimeout, DiskPatience::keepGoingFor(cancel), waiting,
            [body, path = library](const std::shared_ptr<Heartbeat>&) { return body(path, path); },
            settings.timing.patience);
        // A look that does not finish within `stallTimeout` becomes cancelled if the token fired,
        // and stalled otherwise.
        if (look.isStalled()) {
            if (cancelled()) throw ReadError::cancelled();
            throw ReadError::stalled(name);
        }
        return std::move(look).value();
    }

    // Every journal read passes the same settings. Only the note that leads the reading text
    // changes.
    JournalReader::ReadResult journals(const std::string& note) const {
        return JournalReader::read(library, name, note, settings.stallTimeout, cancel, settings.copyHooks,
                                   settings.timing.journalCopy, settings.journalProbes);
    }

    // The library folder is gone only when a short look finds nothing there.
    bool folderGone() const {
        // Uses the short `folderTestLimit` with no cancel token. A look that stalls counts as "not
        // gone", so a slow disk is never reported as a vanished volume.
        auto look = DiskPatience::run(
            settings.timing.folderTestLimit, {}, {},
            [path = library](const std::shared_ptr<Heartbeat>&) { return FS::kind(path, true); },
            settings.timing.patience);
        return look.isFinished() && look.value() == FS::Kind::missing;
    }

    LibrarySnapshot filesOnlyFallback(std::string method, bool diskDidNotAnswer = false) const {
        // Waits `fallbackPause` before testing the folder. A folder found gone becomes volumeGone
        // instead of an empty files-only snapshot.
        pause(settings.timing.fallbackPause);
        if (folderGone()) throw ReadError::volumeGone(name);
        LibrarySnapshot snapshot = LibraryReader::filesOnly(library, name, std::move(method));
        snapshot.damage.diskDidNotAnswer = diskDidNotAnswer;
        return snapshot;
    }

    LibrarySnapshot noDatabase() const {
        const std::string& path = library.native();
        // A path containing any of these substrings picks the backup note over the plain
        // no-database note.
        const bool backup = path.find("Backups.backupdb") != std::string::npos ||
                            path.find(".backup/") != std::string::npos ||
                            path.find(".previous/") != std::string::npos;
        report(ScanStage::readingJournals);
        auto result = journals(std::string(backup ? LibraryReader::timeMachineNote : LibraryReader::noDatabaseNote));
        using Kind = JournalReader::ReadResult::Kind;
        switch (result.kind) {
            case Kind::read: return std::move(result.snapshot);
            case Kind::unreadable: return filesOnlyFallback(LibraryReader::journalsUnreadableMethod(result.reason));
            // Here, unlike in `journalsInstead`, lack of temporary space is thrown, because
            // without a database there is nothing else to read.
            case Kind::noSpace: throw ReadError::notEnoughTemporarySpace(result.needed, result.available);
            case Kind::none: return filesOnlyFallback(std::string(LibraryReader::nothingToReadMethod));
            case Kind::stalled: throw ReadError::stalled(name);
            case Kind::cancelled: throw ReadError::cancelled();
        }
        throw ReadError::cancelled();  // not reached
    }

    // The journals in place of a database the copy could not give.
    LibrarySnapshot journalsInstead(const std::string& note, std::string fallbackMethod, bool diskDidNotAnswer) const {
        report(ScanStage::readingJournals);
        auto result = journals(note);
        using Kind = JournalReader::ReadResult::Kind;
        // Stalls and cancellation are thrown. Every other failure to read the journals falls back
        // to files only with the caller's method text, and the disk flag is carried onto either
        // answer.
        switch (result.kind) {
            case Kind::read:
                if (diskDidNotAnswer) result.snapshot.damage.diskDidNotAnswer = true;
                return std::move(result.snapshot);
            case Kind::stalled: throw ReadError::stalled(name);
            case Kind::cancelled: throw ReadError::cancelled();
            case Kind::unreadable:
            case Kind::noSpace:
            case Kind::none: return filesOnlyFallback(std::move(fallbackMethod), diskDidNotAnswer);
        }
        throw ReadError::cancelled();  // not reached
    }

    LibrarySnapshot withDatabase() const {
        report(ScanStage::copyingDatabase);
        std::unique_ptr<PrivateDatabaseCopy> copy;
        try {
            copy = settings.copyStep(library, name, cancel, progress);
        } catch (const ReadError& error) {
            // A database that does not answer while other files do, and a database the disk cannot
            // give, are both replaced by the journals. Only the first sets `diskDidNotAnswer`.
            if (error.kind() == ReadError::Case::databaseNotAnswering)
                return journalsInstead(std::string(LibraryReader::noAnswerNote),
                                       std::string(LibraryReader::noAnswerMethod), true);
            if (error.kind() == ReadError::Case::databaseUnreadable)
                return journalsInstead(LibraryReader::unreadableCopyNote(error.payload()),
                                       LibraryReader::unreadableCopyMethod(error.payload()), false);
            throw;
        }
        report(ScanStage::readingDatabase);

        // From here on the copy is removed on every way out, including successful returns and
        // throws.
        CopyRemover remover{copy.get()};
        try {
            return directRead(*copy);
        } catch (const ReadError& error) {
            // Only an unknown schema tries the journals directly. Every other ReadError
            // propagates.
            if (error.kind() != ReadError::Case::unknownSchema) throw;
            // The copy goes before the journals are copied, so the two never take temporary space
            // together.
            remover.now();
            report(ScanStage::readingJournals);
            auto result = journals(LibraryReader::unknownLayoutNote(error.payload()));
            if (result.kind == JournalReader::ReadResult::Kind::read) return std::move(result.snapshot);
            // When the journals give no snapshot, the original unknownSchema error is rethrown
            // unless the read was cancelled.
            if (cancelled()) throw ReadError::cancelled();
            throw;
        } catch (const courtleaf::Cancelled&) {
            throw ReadError::cancelled();
        } catch (const courtleaf::SQLiteReaderError& error) {
            // The reader's deadline is known only by its text.
            if (error.kind() == courtleaf::SQLiteReaderError::Case::stepFailed &&
                error.detail().find("took longer") != std::string::npos)
                throw ReadError::readTookTooLong(name);
            // Every other reader error leaves the catch and goes to salvage, unless cancelled.
            if (cancelled()) throw ReadError::cancelled();
        } catch (...) {
            // Includes SalvageNeeded from `directRead`: unless cancelled, the read moves on to
            // salvage.
            if (cancelled()) throw ReadError::cancelled();
        }
        // The copy is still in place here, because salvage rebuilds from it.
        return salvagePath(*copy, remover);
    }

    LibrarySnapshot directRead(PrivateDatabaseCopy& copy) const {
        // Any unreadable byte in the copy sends the read to salvage before the database is even
        // opened.
        if (copy.badBytes() >= 1) throw SalvageNeeded();
        ReaderCloser closer{courtleaf::SQLiteReader::inPlace(copy.database())};
        courtleaf::SQLiteReader& reader = *closer.reader;
        if (cancel) reader.setStopCheck([token = cancel] { return token->isCancelled(); });
        // Taken right after opening, before any query, and later turned into a lost-changes note
        // by `account`.
        const std::optional<std::string> walIssue = reader.walIssue();

        if (!LibraryReader::quickCheck(reader)) throw SalvageNeeded();
        // The query timeout is set only after the quick check, so the check itself runs without
        // it.
        reader.setQueryTimeout(settings.timing.queryTimeout);

        std::set<std::string> tables;
        reader.query("SELECT name FROM sqlite_master WHERE type = 'table'", {}, [&](const courtleaf::SQLiteRow& row) {
            if (auto table = row.string("name")) tables.insert(*table);
        });
        // A database with no tables at all is treated as damaged.
        if (tables.empty()) throw SalvageNeeded();

        const ResolvedSchema schema = ResolvedSchema::resolve(reader, false);

        LibrarySnapshot snapshot(library, name);
        snapshot.schema = schema.summary;
        snapshot.damage = DamageReport{};
        snapshot.notes = copy.notes();
        // The copy's notes come first, then the schema's notes.
        snapshot.notes.insert(snapshot.notes.end(), schema.notes.begin(), schema.notes.end());

        LibraryReader::ReadContext context(true, cancel);
        // `mountedVolumes` replaces the context's default only when the settings provide one.
        if (settings.mountedVolumes) context.mountedVolumes = settings.mountedVolumes;
        LibraryReader::readDatabase(reader, schema, snapshot, context);

        account(snapshot, context, walIssue, copy);
        return snapshot;
    }

    static void account(LibrarySnapshot& snapshot, const LibraryReader::ReadContext& context,
                        const std::optional<std::string>& walIssue, const PrivateDatabaseCopy& copy) {
        using Loss = DamageReport::Loss;
        DamageReport& damage = snapshot.damage;
        // Dropped rows set the severity to salvaged directly. The DamageReport was reset to empty
        // in `directRead`, so nothing higher is overwritten.
        if (context.dropped > 0) {
            damage.losses.push_back(
                Loss{Loss::Kind::invalidPaths, context.dropped, LibraryReader::droppedRowsLoss(context.dropped)});
            damage.severity = DamageReport::Severity::salvaged;
        }
        // At most one lost-changes loss is recorded, in this priority: the reader's own WAL issue,
        // an unreadable WAL in the copy, then a copy that did not settle. Each raises the severity
        // to walLost.
        if (walIssue) {
            damage.raise(DamageReport::Severity::walLost);
            damage.losses.push_back(Loss{Loss::Kind::walChangesLost, 1, std::string(LibraryReader::damagedLogLoss)});
            snapshot.notes.push_back(*walIssue);
        } else if (copy.walUnreadable()) {
            damage.raise(DamageReport::Severity::walLost);
            damage.losses.push_back(
                Loss{Loss::Kind::walChangesLost, 1, std::string(LibraryReader::unreadableLogLoss)});
        } else if (copy.didNotSettle()) {
            damage.raise(DamageReport::Severity::walLost);
            damage.losses.push_back(Loss{Loss::Kind::walChangesLost, 1, std::string(LibraryReader::unsettledLoss)});
        }
    }

    LibrarySnapshot salvagePath(PrivateDatabaseCopy& copy, CopyRemover& remover) const {
        report(ScanStage::salvaging);
        LibrarySnapshot rebuilt = settings.salvageStep(copy, library, name, cancel);
        // Read while the copy still exists, and used for both the note and the loss below.
        const std::int64_t badBytes = copy.badBytes();
        // Everything the rebuild made lies in the copy's folder; the journals
        // need the space more.
        remover.now();

        const std::string note(badBytes > 0 ? LibraryReader::readErrorsNote : LibraryReader::damagedNote);
        // The unread-bytes loss is added only when the rebuild lost the database, and only if at
        // least one byte was bad.
        if (badBytes >= 1 && rebuilt.damage.severity == DamageReport::Severity::databaseLost)
            rebuilt.damage.losses.push_back(DamageReport::Loss{DamageReport::Loss::Kind::databaseBytesUnreadable,
                                                               badBytes, LibraryReader::unreadBytesLoss(badBytes)});

        report(ScanStage::readingJournals);
        auto result = journals(note);
        using Kind = JournalReader::ReadResult::Kind;
        switch (result.kind) {
            // A journal snapshot is used only for its albums, which are merged into the rebuilt
            // snapshot.
            case Kind::read: return LibraryReader::mergeJournalAlbums(rebuilt, result.snapshot);
            case Kind::unreadable:
            case Kind::noSpace:
            case Kind::none:
                pause(settings.timing.fallbackPause);
                if (folderGone()) throw ReadError::volumeGone(name);
                return rebuilt;
            case Kind::stalled:
                pause(settings.timing.fallbackPause);
                if (folderGone()) throw ReadError::volumeGone(name);
                // A stalled journal read keeps the rebuild but records a journal loss with a count
                // of 0.
                rebuilt.damage.losses.push_back(DamageReport::Loss{DamageReport::Loss::Kind::journalPartsUnread, 0,
                                                                   std::string(LibraryReader::journalsSilentLoss)});
                return rebuilt;
            case Kind::cancelled: throw ReadError::cancelled();
        }
        throw ReadError::cancelled();  // not reached
    }

    const LibraryReader& settings;
    const fs::path library;
    const std::string pathText;
    const std::string name;
    const std::shared_ptr<CancelToken> cancel;
    const LibraryReader::Progress progress;
};

}  // namespace

LibrarySnapshot LibraryReader::read(const fs::path& library, std::shared_ptr<CancelToken> cancel,
                                    Progress progress) const {
    // Each call builds a fresh Sequence, so no state carries over from one read to the next.
    return Sequence(*this, library, std::move(cancel), std::move(progress)).read();
}

std::unique_ptr<PrivateDatabaseCopy> LibraryReader::copyStep(const fs::path& library, const std::string& name,
                                                             const std::shared_ptr<CancelToken>& cancel,
                                                             const Progress& progress) const {
    auto waiting = [progress](bool silent) {
        if (progress) progress(ScanProgress{ScanStage::copyingDatabase, 0, 0, silent});
    };
    // Every attempt builds a new private copy. The limit is the only thing that varies.
    auto copy = [&](double limit) {
        return std::make_unique<PrivateDatabaseCopy>(library, limit, cancel, 3, copyHooks, waiting, timing.copy,
                                                     copyProbes);
    };
    // Whether another file of the library still reads, so that only the
    // database hangs.
    auto diskAnswers = [&]() -> bool {
        // `probeOverride` fully replaces the disk probe.
        if (probeOverride) return probeOverride();
        if (progress) progress(ScanProgress{ScanStage::copyingDatabase, 0, 0, true});
        // The probe gets the smaller of `stallTimeout` and `probeLimit`. A probe that stalls
        // counts as a silent disk.
        auto probe = DiskPatience::run(
            std::min(stallTimeout, timing.probeLimit), DiskPatience::keepGoingFor(cancel), {},
            [path = library](const std::shared_ptr<Heartbeat>&) { return defaultProbe(path); }, timing.patience);
        return probe.isFinished() && probe.value();
    };
    auto stalledOrCancelled = [&]() {
        if (cancel && cancel->isCancelled()) return ReadError::cancelled();
        return ReadError::stalled(name);
    };

    // With stallTimeout 180, databaseCopyLimit 60 and secondCopyLimit 20, the first attempt gets
    // 60 seconds and the second 20. Errors other than a stall propagate from either attempt.
    const double firstLimit = std::min(stallTimeout, timing.databaseCopyLimit);
    try {
        return copy(firstLimit);
    } catch (const ReadError& error) {
        if (error.kind() != ReadError::Case::stalled) throw;
    }
    // If nothing else on the disk reads after the first stall, the disk itself is silent and no
    // second attempt is made.
    if (!diskAnswers()) throw stalledOrCancelled();
    try {
        return copy(std::min(firstLimit, timing.secondCopyLimit));
    } catch (const ReadError& error) {
        if (error.kind() != ReadError::Case::stalled) throw;
    }
    // A second stall while other files still read means only the database hangs. `withDatabase`
    // turns that case into a journal read.
    if (diskAnswers()) throw ReadError::databaseNotAnswering();
    throw stalledOrCancelled();
}

LibraryReader::FirstLook LibraryReader::firstLook(const fs::path& path, const fs::path& library) {
    FirstLook look;
    // The volume information is gathered only for a denied path, and the library inspection only
    // for a directory.
    look.kind = FS::kind(path, true);
    if (look.kind == FS::Kind::directory)
        look.found = LibraryFinder::inspect(library, FoundLibrary::Origin::picked());
    else if (look.kind == FS::Kind::denied)
        look.volume = VolumeInspector::info(path);
    return look;
}

namespace {

// Files of a listing that could give a byte: regular and not empty.
void addReadable(const fs::path& base, const std::vector<FS::Entry>& entries, std::vector<fs::path>& candidates) {
    // A listing entry qualifies only if it is a regular file with a nonzero size.
    for (const auto& entry : entries)
        if (entry.kind == FS::Kind::regular && entry.size > 0) candidates.push_back(base / entry.rawName);
}

std::optional<std::vector<FS::Entry>> listing(const fs::path& folder) {
    // A partial listing still counts. Any other outcome gives no entries, and the folder is
    // skipped.
    auto listed = FS::partialList(folder, nullptr, std::make_shared<FS::ListBox>());
    if (auto* list = std::get_if<FS::PartialList>(&listed)) return std::move(list->entries);
    return std::nullopt;
}

bool readsOneByte(const fs::path& file) {
    // Non-blocking, not following links and not touching the access time. A link or a file that
    // will not open counts as unreadable.
    platform::UniqueFD fd(platform::openNoAtime(file, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return false;
    // Past the page cache, so a byte cached earlier cannot answer for the disk.
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    char byte = 0;
    return ::pread(fd.get(), &byte, 1, 0) == 1;
}

}  // namespace

bool LibraryReader::defaultProbe(const fs::path& libraryPath) {
    // For each folder, its own files are tried first. If it has none, subfolders among its first
    // 16 entries are listed one at a time until one yields a candidate. At most 4 candidates are
    // read per folder, and the first byte that reads answers true.
    for (const char* folder : {"originals", "resources/journals", "resources/derivatives"}) {
        const fs::path base = libraryPath / folder;
        auto entries = listing(base);
        if (!entries) continue;
        std::vector<fs::path> candidates;
        addReadable(base, *entries, candidates);
        const std::size_t looked = std::min<std::size_t>(entries->size(), 16);
        for (std::size_t i = 0; i < looked && candidates.empty(); ++i) {
            const auto& entry = (*entries)[i];
            if (entry.kind != FS::Kind::directory) continue;
            const fs::path sub = base / entry.rawName;
            if (auto inner = listing(sub)) addReadable(sub, *inner, candidates);
        }
        const std::size_t tried = std::min<std::size_t>(candidates.size(), 4);
        for (std::size_t i = 0; i < tried; ++i)
            if (readsOneByte(candidates[i])) return true;
    }
    return false;
}

LibrarySnapshot LibraryReader::filesOnly(const fs::path& library, const std::string& name, std::string method) {
    // Every collection is cleared explicitly, so the answer holds no photos, albums, people or
    // notes, whatever the constructor filled in.
    LibrarySnapshot snapshot(library, name);
    snapshot.assets.clear();
    snapshot.albums.clear();
    snapshot.people.clear();
    snapshot.notes.clear();
    snapshot.schema = SchemaSummary::unknown();
    snapshot.damage = DamageReport{};
    snapshot.damage.severity = DamageReport::Severity::databaseLost;
    snapshot.damage.method = std::move(method);
    return snapshot;
}

std::string LibraryReader::libraryName(const fs::path& library) {
    fs::path component = library.filename();
    // A trailing slash leaves the file name empty, so the parent's name is used. For example,
    // "/Volumes/Disk/Family.photoslibrary/" gives "Family".
    if (component.empty()) component = library.parent_path().filename();
    return platform::text::repairUTF8(component.stem().native());
}

// --- Texts -------------------------------------------------------------------

std::string LibraryReader::unknownLayoutNote(const std::string& reason) {
    // The reason is a fragment placed inside the parentheses, so it should carry no final period.
    return "Snapwarden does not recognise how this library's database stores its data (" + reason + ").";
}

std::string LibraryReader::unreadableCopyNote(const std::string& reason) {
    // The reason is followed by a period here, so the fragment should not end with one.
    return "The disk could not give the library's database: " + reason + ".";
}

std::string LibraryReader::journalsUnreadableMethod(const std::string& reason) {
    return "This copy of the library has no database, and its change journals could not be read (" + reason +
           "), so only photo files were found this time. The files in its originals folder can still be saved. If "
           "the disk recovers, scan again.";
}

std::string LibraryReader::unreadableCopyMethod(const std::string& reason) {
    // Takes the same reason fragment as `unreadableCopyNote`. This text goes into the damage
    // method, not the notes.
    return "The disk could not give the library's database: " + reason +
           ". The files in its originals folder can still be saved, without albums, captions or names.";
}

std::string LibraryReader::droppedRowsLoss(std::int64_t count) {
    // The count is written as is, in front of the sentence.
    return std::to_string(count) + " photo rows had an impossible file location and were left out.";
}

std::string LibraryReader::unreadBytesLoss(std::int64_t bytes) {
    // The byte count is formatted by ByteText before the sentence.
    return ByteText::string(bytes) +
           " of the database could not be read from the disk. If the disk recovers, scan again: the albums may "
           "come back.";
}

}  // namespace snapwarden
