/*
 * Makes the private copy of a library's database in steps that a Maker runs once, on the caller's
 * thread. It takes a guarded first look, refuses links, escapes and missing or denied files, makes
 * a working folder and checks free space. It then copies the main, -wal and -shm files again until
 * the fingerprints taken before and after a pass match. Each look at the disk runs under
 * DiskPatience, so a hung disk becomes a stall error, and after a read error the volume is watched
 * briefly to tell a disconnect from a bad disk. Hard failures throw ReadError with the folder
 * removed; milder trouble stays on the copy.
 */
#include "photo-engine/reading/PrivateDatabaseCopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "photo-engine/disk/FS.h"
#include "photo-engine/disk/SnapwardenTemporaryFiles.h"
#include "photo-engine/disk/VolumeInfo.h"
#include "photo-engine/disk/VolumeInspector.h"
#include "photo-engine/disk/VolumeWatch.h"
#include "photo-engine/reading/ReadError.h"
#include "photo-engine/disk/LibraryFinder.h"
#include "platform/Text.h"

namespace snapwarden {

namespace fs = std::filesystem;

namespace {

// Order matters: fingerprintOf stores the stamp of suffixes[i] at slot i, and the empty suffix is
// the main database file.
constexpr std::array<std::string_view, 3> suffixes{"", "-wal", "-shm"};

std::string describe(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
    return error.what();
}

std::string pathText(const fs::path& path) { return platform::text::repairUTF8(path.native()); }

void removeQuietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    result += std::string(suffix);
    return result;
}

// Size and modification time of one database file, links not followed;
// absent when lstat fails.
struct Stamp {
    std::uint64_t size = 0;
    std::uint64_t seconds = 0;
    std::uint64_t nanoseconds = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
};
using Fingerprint = std::array<std::optional<Stamp>, 3>;

// A file that lstat cannot reach leaves its slot empty, so a -wal that appears or vanishes between
// two fingerprints makes them differ, just as a changed size or nanosecond time does.
Fingerprint fingerprintOf(const fs::path& database) {
    Fingerprint print;
    for (std::size_t i = 0; i < suffixes.size(); ++i) {
        struct stat st {};
        if (::lstat(withSuffix(database, suffixes[i]).c_str(), &st) != 0) continue;
        print[i] = Stamp{std::uint64_t(st.st_size), std::uint64_t(st.st_mtim.tv_sec),
                         std::uint64_t(st.st_mtim.tv_nsec)};
    }
    return print;
}

// What the first look at the library found.
struct First {
    FS::Kind kind = FS::Kind::missing;
    std::shared_ptr<const VolumeWatch> watch;
    std::int64_t total = 0;
    bool escapes = false;
    std::optional<VolumeInfo> volume;
};

First firstLook(const fs::path& library, const fs::path& database) {
    char buffer[PATH_MAX];
    // realpath resolves links in the library path, so the containment test below compares against
    // the real location; when realpath fails, the given path is used as it is.
    const fs::path resolved = ::realpath(library.c_str(), buffer) ? fs::path(buffer) : library;
    First first;
    first.kind = FS::kind(database, false);
    first.watch = std::make_shared<const VolumeWatch>(library);
    for (std::string_view suffix : suffixes) {
        struct stat st {};
        if (::lstat(withSuffix(database, suffix).c_str(), &st) == 0 && S_ISREG(st.st_mode)) first.total += st.st_size;
    }
    first.escapes = !FS::isWithin(database.parent_path(), resolved);
    first.volume = VolumeInspector::info(library);
    return first;
}

}  // namespace

// The steps of one creation, on the caller's thread.
class PrivateDatabaseCopy::Maker {
public:
    Maker(PrivateDatabaseCopy& copy, const fs::path& library, double stallTimeout,
          std::shared_ptr<CancelToken> cancel, int attempts, ChunkCopy::Hooks hooks,
          std::function<void(bool)> onSilence, const Timing& timing, const Probes& probes)
        : copy(copy),
          library(library),
          sourceDatabase(library / "database" / "Photos.sqlite"),
          stallTimeout(stallTimeout),
          cancel(std::move(cancel)),
          attempts(std::max(attempts, 1)),
          hooks(std::move(hooks)),
          onSilence(std::move(onSilence)),
          timing(timing),
          probes(probes) {
        // A path ending in a separator has an empty filename, so its parent is taken first; this
        // folder name is what the stall and volume-gone messages show.
        fs::path named = library;
        if (!named.has_filename()) named = named.parent_path();
        name = pathText(named.filename());
    }

    void make();

private:
    bool cancelled() const { return cancel && cancel->isCancelled(); }

    // A stall noticed after the token is cancelled is reported as a cancellation, not as a slow
    // disk.
    ReadError stallError() const { return cancelled() ? ReadError::cancelled() : ReadError::stalled(name); }

    // A guarded run of a short look at the library (first look, fingerprint,
    // kind): a stall is thrown.
    template <typename Body>
    auto guarded(Body body) {
        auto run = DiskPatience::run(stallTimeout, DiskPatience::keepGoingFor(cancel), onSilence, std::move(body),
                                     timing.patience);
        if (run.isStalled()) throw stallError();
        return std::move(run).value();
    }

    // One look at whether the library's volume is still mounted, bounded.
    std::optional<bool> volumeStillThere() const {
        auto run = DiskPatience::run(
            timing.volumeLookLimit, {}, {},
            [watch = watch](const std::shared_ptr<Heartbeat>&) { return watch->isStillThere(); }, timing.patience);
        // Absent means the look itself stalled. afterStall compares the result with false, so an
        // absent answer leads to a stall error, not a disconnect.
        if (run.isStalled()) return std::nullopt;
        return run.value();
    }

    // Watches the volume for a while after a read error: true as soon as it
    // is gone; a look that stalls counts as the volume still there.
    static bool volumeGoneWithin(const std::shared_ptr<const VolumeWatch>& watch, const Timing& timing) {
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            auto run = DiskPatience::run(
                timing.volumeLookLimit, {}, {},
                [watch](const std::shared_ptr<Heartbeat>&) { return watch->isStillThere(); }, timing.patience);
            // A stalled look counts as the volume still being there. With the default timing the
            // volume is looked at about every 0.2 s until 3 s have passed, and each look is
            // limited to 5 s.
            if (run.isStalled()) return false;
            if (!run.value()) return true;
            const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
            if (waited.count() >= timing.volumeLookSpan) return false;
            std::this_thread::sleep_for(std::chrono::duration<double>(timing.volumeLookPause));
        }
    }
    bool volumeGone() const { return volumeGoneWithin(watch, timing); }

    void refuse(const First& first) {
        // The escape test comes before the kind test, so a database folder that leads outside the
        // library is refused even when the file it reaches is regular.
        if (first.escapes)
            throw ReadError::databaseUnreadable("its database folder leads outside the library, so it is not read");
        switch (first.kind) {
            case FS::Kind::regular: return;
            case FS::Kind::special:
                throw ReadError::databaseUnreadable("its database is a link, not a file, so it is not read");
            case FS::Kind::denied: throw ReadError::accessDenied(LibraryFinder::accessRefusedMessage(first.volume));
            case FS::Kind::unavailable:
                // A disk error on the database may mean the drive was pulled, so the volume is
                // watched briefly before the disk is blamed.
                if (volumeGone()) throw ReadError::volumeGone(name);
                throw ReadError::databaseUnreadable("the disk gave an error for the database file");
            case FS::Kind::missing:
            case FS::Kind::directory: throw ReadError::notFound(pathText(sourceDatabase));
        }
    }

    void makeFolder() {
        try {
            SnapwardenTemporaryFiles::ensureConfigured();
            copy.folder_ = courtleaf::TemporaryStorage::makeWorkingDirectory(folderPrefix);
        } catch (const std::exception& error) {
            throw ReadError::copyFailed(describe(error));
        }
        copy.database_ = copy.folder_ / "Photos.sqlite";
    }

    // The space is asked where the copy will be written: the working folder.
    void checkSpace(std::int64_t total) {
        // Without a probe, or when the probe gives no answer, the check is skipped. Example: files
        // totalling 100 MiB need 164 MiB free; with 150 MiB free the read stops.
        if (!probes.freeBytes) return;
        const auto free = probes.freeBytes(copy.folder_);
        const std::int64_t needed = total + headroom;
        if (free && *free < needed) {
            // The cleanup in make() covers only copyUntilSettled, so the folder made one step
            // earlier is removed here before throwing.
            removeQuietly(copy.folder_);
            throw ReadError::notEnoughTemporarySpace(needed, *free);
        }
    }

    Fingerprint fingerprint() {
        return guarded([database = sourceDatabase](const std::shared_ptr<Heartbeat>&) { return fingerprintOf(database); });
    }

    void pause() {
        // Sleeping in slices lets a cancel cut the pause short: the defaults give one 2 s pause of
        // 20 slices of 0.1 s, with the token checked before each slice.
        for (int i = 0; i < timing.pauseSlices; ++i) {
            if (cancelled()) throw ReadError::cancelled();
            std::this_thread::sleep_for(std::chrono::duration<double>(timing.pauseSlice));
        }
    }

    void copyUntilSettled() {
        int changed = 0;
        bool pauseAllowed = true;
        for (;;) {
            // Each pass starts fresh. It drops the notes and damage of the previous pass and
            // unlinks the earlier targets, so a file that has since vanished from the library does
            // not survive in the copy.
            copy.notes_.clear();
            copy.badBytes_ = 0;
            copy.walUnreadable_ = false;
            for (std::string_view suffix : suffixes) ::unlink(withSuffix(copy.database_, suffix).c_str());

            const Fingerprint before = fingerprint();
            for (std::string_view suffix : suffixes) copyFile(suffix);
            const Fingerprint after = fingerprint();

            if (copy.badBytes_ > 0) {
                // Bad bytes or an unreadable -wal earn one pause and a fresh pass, because either
                // may be a passing disk hiccup. pauseAllowed limits this to once per creation, and
                // later passes keep whatever damage they find.
                if (pauseAllowed) {
                    pause();
                    pauseAllowed = false;
                    continue;
                }
                // If the copy's size cannot be read, the maximum makes the all-bad test false and
                // the copy is kept with its zeros. Example: 4096 bad bytes in a 4096-byte copy
                // throw; 4096 in an 8192-byte copy carry on.
                const std::int64_t size =
                    FS::regularFileSize(copy.database_).value_or(std::numeric_limits<std::int64_t>::max());
                if (copy.badBytes_ >= size) throw ReadError::databaseUnreadable("the disk gave errors for all of it");
            } else if (pauseAllowed && copy.walUnreadable_) {
                pause();
                pauseAllowed = false;
                continue;
            }

            // Pauses do not count as changes. With attempts of 3, three passes whose fingerprints
            // differ end with didNotSettle set and the changing note kept on the last copy.
            if (before == after) return;
            if (++changed < attempts) continue;
            copy.didNotSettle_ = true;
            copy.notes_.emplace_back(changingNote);
            return;
        }
    }

    void noteUnreadable(std::string_view suffix, int code) {
        if (suffix == "-wal") copy.walUnreadable_ = true;
        copy.notes_.push_back("The library's " + std::string(suffix) + " file could not be read (" +
                              std::strerror(code) + "), so the newest changes are missing.");
    }

    void copyFile(std::string_view suffix) {
        const bool main = suffix.empty();
        const fs::path source = withSuffix(sourceDatabase, suffix);
        const fs::path target = withSuffix(copy.database_, suffix);

        const FS::Kind kind =
            guarded([source](const std::shared_ptr<Heartbeat>&) { return FS::kind(source, false); });
        // A missing -wal or -shm is skipped silently. A -wal that exists but is not a regular file
        // is recorded as unreadable; a -shm gets no note either way.
        if (!main && kind != FS::Kind::regular) {
            if (kind != FS::Kind::missing && suffix == "-wal") {
                copy.walUnreadable_ = true;
                copy.notes_.emplace_back(walNote);
            }
            return;
        }

        std::shared_ptr<ChunkCopy::KeepGoing> keepGoing;
        // Only the main file's copy gets the KeepGoing pair, built from the volume watch. Its
        // badBytes tally is added to the copy's count when the copy succeeds.
        if (main) {
            keepGoing = std::make_shared<ChunkCopy::KeepGoing>(
                [watch = watch] { return watch->isStillThere(); },
                [watch = watch, timing = timing] { return !volumeGoneWithin(watch, timing); });
        }
        auto run = DiskPatience::run(
            stallTimeout, DiskPatience::keepGoingFor(cancel), onSilence,
            [source, target, cancel = cancel, hooks = hooks, keepGoing](const std::shared_ptr<Heartbeat>& beat) {
                return ChunkCopy::copy(source, target, beat, cancel, hooks, false, keepGoing, std::nullopt);
            },
            timing.patience);

        if (run.isFinished() && run.value().succeeded()) {
            if (keepGoing) copy.badBytes_ += keepGoing->badBytes();
            return;
        }
        const ChunkCopy::Failure failure = run.isStalled() ? ChunkCopy::Failure::abandoned() : run.value().failure();
        using Kind = ChunkCopy::Failure::Kind;
        switch (failure.kind) {
            case Kind::abandoned:
            // afterStall always throws, so the stall cases never fall through into the write case.
            case Kind::readHung: afterStall();
            case Kind::write:
                throw ReadError::copyFailed(std::string("this Mac could not write the private copy (") +
                                            std::strerror(failure.code) + ")");
            case Kind::notRegular: throw ReadError::copyFailed(pathText(source) + " is not a regular file");
            case Kind::cancelled: throw ReadError::cancelled();
            case Kind::read: break;
        }

        // The volume is checked first, so a drive pulled mid-copy is reported as gone rather than
        // as a damaged file.
        if (volumeGone()) throw ReadError::volumeGone(name);
        const int code = failure.code;
        if (code == EACCES || code == EPERM) {
            // The volume's facts decide the advice; asked under a bounded run
            // since the disk just refused a read.
            auto info = DiskPatience::run(
                timing.volumeLookLimit, {}, {},
                [source](const std::shared_ptr<Heartbeat>&) { return VolumeInspector::info(source); },
                timing.patience);
            // If the look at the volume stalls, the message is built without the volume's facts.
            throw ReadError::accessDenied(LibraryFinder::accessRefusedMessage(info.isFinished() ? info.value() : std::nullopt));
        }
        // A read error on the main file ends the read. On a companion file, a vanished file is
        // ignored and any other error becomes a note; for the -wal it also sets walUnreadable.
        if (main) throw ReadError::databaseUnreadable(std::string(std::strerror(code)) + " while reading it");
        if (code == ENOENT) return;
        noteUnreadable(suffix, code);
    }

    // A copy that stalled, was abandoned or hung on a read.
    [[noreturn]] void afterStall() const {
        // A cancel comes first, then a volume known to be gone; an unknown volume state is
        // reported as a stall.
        if (cancelled()) throw ReadError::cancelled();
        if (volumeStillThere() == false) throw ReadError::volumeGone(name);
        throw ReadError::stalled(name);
    }

    PrivateDatabaseCopy& copy;
    const fs::path library;
    const fs::path sourceDatabase;
    std::string name;
    const double stallTimeout;
    const std::shared_ptr<CancelToken> cancel;
    const int attempts;
    const ChunkCopy::Hooks hooks;
    const std::function<void(bool)> onSilence;
    const Timing timing;
    const Probes probes;
    std::shared_ptr<const VolumeWatch> watch;
};

void PrivateDatabaseCopy::Maker::make() {
    // The watch is kept only after the guarded first look returns, and refuse needs it when it
    // calls volumeGone.
    const First first = guarded([library = library, database = sourceDatabase](const std::shared_ptr<Heartbeat>&) {
        return firstLook(library, database);
    });
    watch = first.watch;
    refuse(first);
    makeFolder();
    checkSpace(first.total);
    // Any failure while copying, a cancel included, removes the working folder before the error
    // propagates.
    try {
        copyUntilSettled();
    } catch (...) {
        removeQuietly(copy.folder_);
        throw;
    }
}

DatabaseCopyProbes DatabaseCopyProbes::standard() {
    return {[](const fs::path& path) { return VolumeInspector::freeBytes(path); }};
}

PrivateDatabaseCopy::PrivateDatabaseCopy(const fs::path& library, double stallTimeout,
                                         std::shared_ptr<CancelToken> cancel, int attempts, ChunkCopy::Hooks hooks,
                                         std::function<void(bool)> onSilence, const Timing& timing,
                                         const Probes& probes) {
    // Construction is the whole creation: if Maker throws, no object exists and the destructor
    // never runs, so the folder removal in make() is the only cleanup.
    Maker(*this, library, stallTimeout, std::move(cancel), attempts, std::move(hooks), std::move(onSilence), timing,
          probes)
        .make();
}

PrivateDatabaseCopy::~PrivateDatabaseCopy() {
    try {
        // remove() can throw and a destructor must not, so its errors are swallowed here.
        remove();
    } catch (...) {
        // Nothing more can be done; the session folder goes at the end of the run.
    }
}

void PrivateDatabaseCopy::remove() {
    // remove_all treats a missing folder as nothing to do, so calling remove() again, or the
    // destructor after it, raises no error.
    if (!folder_.empty()) fs::remove_all(folder_);
}

}  // namespace snapwarden
