// One planned item: each file copied into the temporary folder, the sidecar
// written, both flushed to the disk together with those of the items around
// it (a group commit), each copy proved by reading it back from the disk, the
// whole group placed under free names without ever replacing a file, dated,
// and journaled. Nothing is journaled before its bytes are durable.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <future>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <deque>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "photo-engine/disk/FS.h"
#include "photo-engine/export/ExportPlanHash.h"
#include "photo-engine/export/ExporterRun.h"
#include "photo-engine/export/SafeNames.h"
#include "photo-engine/export/XMPWriter.h"
#include "platform/Files.h"
#include "platform/UUID.h"

namespace snapwarden {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t readBackBlock = 1'048'576;

// SHA-256 on a thread of its own, fed in order, so that hashing overlaps the
// disk instead of adding to it. Blocks are copied in (or read straight into
// one of its blocks, see blockToFill); at most `depth` wait.
// The first block is hashed on the feeding thread: a file of one block (most
// photos, and their sidecars) gains nothing from a thread, and starting and
// joining one per copy and per read-back costs more than hashing it.
class PipelinedHash {
public:
    PipelinedHash() = default;
    ~PipelinedHash() { stop(); }
    PipelinedHash(const PipelinedHash&) = delete;
    PipelinedHash& operator=(const PipelinedHash&) = delete;

    void feed(const void* bytes, std::size_t count) {
        if (!fedBefore) {
            fedBefore = true;
            hash.update(bytes, count);
            return;
        }
        std::vector<char> block = blockToFill(count);
        std::memcpy(block.data(), bytes, count);
        feedBlock(std::move(block));
    }

    // A block to read into and hand over with `feedBlock`, which hashes it
    // without copying it: a spare one when there is one. Holds `size` bytes.
    std::vector<char> blockToFill(std::size_t size) {
        std::vector<char> block;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!spare.empty()) {
                block = std::move(spare.back());
                spare.pop_back();
            }
        }
        block.resize(size);
        return block;
    }

    // Hashes the block's bytes after those fed before, as `feed` would; the
    // block is kept for `blockToFill`.
    void feedBlock(std::vector<char> block) {
        if (!fedBefore) {
            fedBefore = true;
            hash.update(block.data(), block.size());
            std::lock_guard<std::mutex> guard(lock);
            spare.push_back(std::move(block));
            return;
        }
        if (!worker.joinable()) worker = std::thread([this] { work(); });
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [this] { return queue.size() < depth; });
            queue.push_back(std::move(block));
        }
        changed.notify_all();
    }

    // The digest of everything fed.
    std::string hexDigest() {
        stop();
        return hash.hexDigest();
    }

private:
    static constexpr std::size_t depth = 4;

    void work() {
        for (;;) {
            std::vector<char> block;
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [this] { return !queue.empty() || finished; });
                if (queue.empty()) return;
                block = std::move(queue.front());
                queue.pop_front();
            }
            changed.notify_all();
            hash.update(block.data(), block.size());
            std::lock_guard<std::mutex> guard(lock);
            spare.push_back(std::move(block));
        }
    }

    void stop() {
        if (!worker.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(lock);
            finished = true;
        }
        changed.notify_all();
        worker.join();
    }

    ExportHash hash;
    bool fedBefore = false;  // only the feeding thread reads and writes it
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<char>> queue;
    std::vector<std::vector<char>> spare;
    bool finished = false;
    std::thread worker;  // started with the second block
};

}  // namespace

// Reads a large copy back part by part while it is being copied. Each part
// handed over (the bytes written so far) is flushed (fdatasync), dropped from
// the cache and read back from the disk on a thread of its own, the parts in
// order into one hash; the next part may be read while the one before is
// hashed. After the copy and its group's flush, `finish` reads back the rest
// and compares. Nothing it does places or records anything: a run that stops
// meanwhile leaves only the unplaced temporary copy.
class PartwiseReadBack {
public:
    using Result = Exporter::ReadBackResult;

    PartwiseReadBack(fs::path path, std::shared_ptr<Heartbeat> beat, std::shared_ptr<CancelToken> cancel,
                     std::function<void()> onPart)
        : path(std::move(path)), beat(std::move(beat)), cancel(std::move(cancel)), onPart(std::move(onPart)) {}
    ~PartwiseReadBack() { stop(); }
    PartwiseReadBack(const PartwiseReadBack&) = delete;
    PartwiseReadBack& operator=(const PartwiseReadBack&) = delete;

    // The copy has written its first `end` bytes: what of them was not handed
    // over yet is read back next. The first call starts the thread (throws
    // std::system_error when none can be made).
    void hand(std::int64_t end) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (end > wanted) {
                wanted = end;
                ends.push_back(end);
            }
        }
        if (!worker.joinable()) worker = std::thread([this] { work(); });
        changed.notify_all();
    }

    // After the copy of `size` bytes was flushed (with its file's metadata):
    // reads back what is left, and compares the whole with `expected`.
    Result finish(std::int64_t size, std::string_view expected) {
        {
            std::lock_guard<std::mutex> guard(lock);
            flushedByCaller = true;
            if (size > wanted) ends.push_back(size);
            wanted = size;
        }
        if (!worker.joinable()) {
            try {
                worker = std::thread([this] { work(); });
            } catch (const std::system_error& error) {
                return {Exporter::ReadBack::failed, error.code().value() != 0 ? error.code().value() : EAGAIN};
            }
        }
        changed.notify_all();
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return failure.has_value() || done >= size; });
            if (failure) {
                const Result answer = *failure;
                guard.unlock();
                stop();
                return answer;
            }
        }
        stop();
        return {hash.hexDigest() == expected ? Exporter::ReadBack::match : Exporter::ReadBack::mismatch, 0};
    }

private:
    void stop() {
        if (!worker.joinable()) return;
        stopping.store(true);
        {
            std::lock_guard<std::mutex> guard(lock);  // no missed wake-up
        }
        changed.notify_all();
        worker.join();
    }

    void work() {
        for (;;) {
            std::int64_t from = 0, to = 0;
            bool flush = true;
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return stopping.load() || !ends.empty(); });
                if (stopping.load()) return;
                // One part at a time, as handed over, also when several wait:
                // each is flushed and read back on its own.
                from = done;
                to = ends.front();
                ends.pop_front();
                flush = !flushedByCaller;
            }
            const std::optional<Result> failed = readRange(from, to, flush);
            {
                std::lock_guard<std::mutex> guard(lock);
                if (failed)
                    failure = *failed;
                else
                    done = to;
            }
            changed.notify_all();
            if (failed) return;
            if (onPart) onPart();
        }
    }

    // Flushes (unless the caller did), drops and reads back [from, to); a
    // failure, or nothing when every byte was read and hashed.
    std::optional<Result> readRange(std::int64_t from, std::int64_t to, bool flush) {
        if (!file) {
            file.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!file) return Result{Exporter::ReadBack::failed, errno};
            ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        // Only pages already written out can be dropped: the flush first, so
        // that every byte compared comes from the disk.
        if (flush && ::fdatasync(file.get()) != 0) return Result{Exporter::ReadBack::failed, errno};
        ::posix_fadvise(file.get(), from, to - from, POSIX_FADV_DONTNEED);
        std::int64_t offset = from;
        while (offset < to) {
            if (stopping.load() || (cancel && cancel->isCancelled())) return Result{Exporter::ReadBack::cancelled, 0};
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(to - offset, readBackBlock));
            // Read straight into a block of the hash, which hashes it in place.
            std::vector<char> block = hash.blockToFill(want);
            const ssize_t n = ::pread(file.get(), block.data(), want, offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Result{Exporter::ReadBack::failed, errno};
            }
            if (n == 0) return Result{Exporter::ReadBack::mismatch, 0};  // shorter than was written
            block.resize(static_cast<std::size_t>(n));
            hash.feedBlock(std::move(block));
            offset += n;
            // Let go of what was read, a few blocks behind, without disturbing the read-ahead.
            if ((offset - from) % (8 * std::int64_t(readBackBlock)) == 0)
                ::posix_fadvise(file.get(), from, offset - from, POSIX_FADV_DONTNEED);
            if (beat) beat->beat();
        }
        return std::nullopt;
    }

    const fs::path path;
    const std::shared_ptr<Heartbeat> beat;
    const std::shared_ptr<CancelToken> cancel;
    const std::function<void()> onPart;

    std::mutex lock;
    std::condition_variable changed;
    std::int64_t wanted = 0;        // to be read back up to here
    std::deque<std::int64_t> ends;  // the ends of the parts handed over and not yet taken
    std::int64_t done = 0;          // read back and hashed up to here
    bool flushedByCaller = false;   // what is left needs no flush of its own
    std::optional<Result> failure;  // the first; nothing more is read after it
    std::atomic<bool> stopping{false};

    // The worker's own.
    platform::UniqueFD file;
    PipelinedHash hash;
    std::thread worker;
};

namespace {

// A copy to read back after its group's flush.
struct ReadBackFile {
    std::string path;
    std::string hash;
    std::int64_t size = 0;
    std::shared_ptr<PartwiseReadBack> soFar;  // what was read back while it was copied
};

// Reads a flushed group's copies back (path and expected hash) on up to
// `threads` threads at once, and answers the results in order up to the first
// that failed or was cancelled, as one reader going file by file would.
std::vector<Exporter::ReadBackResult> readBackAll(const std::vector<ReadBackFile>& files,
                                                  std::size_t threads, const std::shared_ptr<Heartbeat>& beat,
                                                  const std::shared_ptr<CancelToken>& cancel) {
    const auto stops = [](const Exporter::ReadBackResult& result) {
        return result.kind == Exporter::ReadBack::cancelled || result.kind == Exporter::ReadBack::failed;
    };
    std::vector<std::optional<Exporter::ReadBackResult>> results(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    const auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= files.size() || stopped.load()) return;
            const ReadBackFile& file = files[i];
            results[i] = file.soFar ? file.soFar->finish(file.size, file.hash)
                                    : Exporter::readBack(file.path, file.hash, beat, cancel);
            if (stops(*results[i])) stopped.store(true);
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min(std::max<std::size_t>(threads, 1), files.size());
    for (std::size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads read it all the same
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
    std::vector<Exporter::ReadBackResult> checks;
    for (const auto& result : results) {
        if (!result) break;
        checks.push_back(*result);
        if (stops(*result)) break;
    }
    return checks;
}

bool isNameRefused(int code) { return code == EINVAL || code == ENAMETOOLONG || code == EILSEQ; }

// The exclusive rename; 0 or the error number.
// Both folders are reached without following a link at any component, so a
// folder of the export swapped for a link never sends a file elsewhere.
struct Folders {
    platform::UniqueFD from, to;
    Folders(const fs::path& a, const fs::path& b)
        : from(FS::openFolderWithoutLinks(a.parent_path())), to(FS::openFolderWithoutLinks(b.parent_path())) {}
};

int renameNoReplace(const fs::path& from, const fs::path& to) {
    Folders folders(from, to);
    if (!folders.from || !folders.to) return errno;
    if (::renameat2(folders.from.get(), from.filename().c_str(), folders.to.get(), to.filename().c_str(),
                    RENAME_NOREPLACE) == 0)
        return 0;
    return errno;
}

int plainRename(const fs::path& from, const fs::path& to) {
    Folders folders(from, to);
    if (!folders.from || !folders.to) return errno;
    if (::renameat(folders.from.get(), from.filename().c_str(), folders.to.get(), to.filename().c_str()) == 0)
        return 0;
    return errno;
}

bool somethingAt(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

// ---- Exporter's helpers for one item ----

std::string Exporter::sha256Hex(std::string_view data) { return ExportHash::sha256(data); }

Exporter::ReadBackResult Exporter::readBack(const fs::path& path, std::string_view expected,
                                            const std::shared_ptr<Heartbeat>& beat,
                                            const std::shared_ptr<CancelToken>& cancel) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {ReadBack::failed, errno};
    // What was just written must come from the disk, not from the cache; read
    // ahead generously, since the whole file is read in order.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (cancel && cancel->isCancelled()) return {ReadBack::cancelled, 0};
    std::unique_ptr<char[]> buffer(new char[readBackBlock]);
    PipelinedHash hash;
    std::int64_t offset = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), readBackBlock);
        if (n < 0) {
            if (errno == EINTR) {
                if (cancel && cancel->isCancelled()) return {ReadBack::cancelled, 0};
                continue;
            }
            return {ReadBack::failed, errno};
        }
        if (n == 0) break;
        hash.feed(buffer.get(), static_cast<std::size_t>(n));
        offset += n;
        // Let go of what was read, a few blocks behind, without disturbing the read-ahead.
        if (offset % (8 * std::int64_t(readBackBlock)) == 0)
            ::posix_fadvise(fd, 0, offset, POSIX_FADV_DONTNEED);
        if (beat) beat->beat();
        if (cancel && cancel->isCancelled()) return {ReadBack::cancelled, 0};
    }
    return {hash.hexDigest() == expected ? ReadBack::match : ReadBack::mismatch, 0};
}

std::int32_t Exporter::place(const fs::path& temporary, const fs::path& final) {
    const int code = renameNoReplace(temporary, final);
    if (code == 0) return 0;
    if (code == ENOTSUP || code == EINVAL) {
        // No exclusive rename on this file system: look first, then rename.
        if (somethingAt(final)) return EEXIST;
        return plainRename(temporary, final);
    }
    return code;
}

bool Exporter::setAside(const fs::path& path) {
    const fs::path dir = path.parent_path();
    const std::string name = path.filename().string();
    const std::string ext = SafeNames::pathExtension(name);
    const std::string stem = SafeNames::deletingPathExtension(name);
    for (int n = 1; n <= 99; ++n) {
        std::string candidate = stem + " (not used" + (n > 1 ? " " + std::to_string(n) : std::string()) + ")";
        if (!ext.empty()) candidate += "." + ext;
        const fs::path target = dir / candidate;
        const int code = renameNoReplace(path, target);
        if (code == 0) return true;
        if (code == EEXIST) continue;
        if (code == ENOTSUP || code == EINVAL) {
            if (somethingAt(target)) continue;
            if (plainRename(path, target) == 0) return true;
            if (errno == EEXIST) continue;
            return false;
        }
        return false;
    }
    return false;
}

void Exporter::applyDates(const fs::path& path, const Asset& asset) {
    const auto creation = asset.dateCreated ? asset.dateCreated : asset.dateModified;
    if (!creation) return;
    const platform::Date modification = asset.dateModified ? *asset.dateModified : *creation;
    // Linux keeps a file's creation (birth) time but offers no way to set it:
    // only the modification time carries the photo's date.
    const double unix = modification.unixSeconds();
    if (!std::isfinite(unix)) return;
    const double whole = std::floor(unix);
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(whole);
    times[1].tv_nsec = static_cast<long>(std::min(999'999'999.0, (unix - whole) * 1e9));
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::optional<std::string> Exporter::sidecarAlbumPath(std::int64_t albumPK, const LibrarySnapshot& snapshot,
                                                      const LibrarySnapshot::AlbumMap& albumsByPK) {
    const auto found = albumsByPK.find(albumPK);
    if (found == albumsByPK.end()) return std::nullopt;
    const Album& album = found->second;
    if (album.isTrashed || !album.kind.is(Album::Kind::Case::album)) return std::nullopt;
    std::string joined;
    for (const auto& title : snapshot.albumPath(album, &albumsByPK)) {
        if (!joined.empty()) joined += " / ";
        joined += title;
    }
    return joined;
}

// ---- ExportRun: one item ----

void ExportRun::takeBackCopied(std::int64_t copied) {
    std::lock_guard<std::mutex> guard(context.box->lock);
    context.box->progress.bytesDone -= copied;
}

void ExportRun::takeBackParts() {
    std::int64_t sum = 0;
    for (const auto& part : parts) sum += part.size;
    std::lock_guard<std::mutex> guard(context.box->lock);
    context.box->progress.bytesDone -= sum;
}

void ExportRun::discardParts() {
    for (const auto& part : parts) ::unlink(part.path.c_str());
    parts.clear();
    if (sidecarTemporary) ::unlink(sidecarTemporary->c_str());
    sidecarTemporary.reset();
}

ExportRun::ItemEnd ExportRun::copyFailed(const PlannedItem& item, const PlannedFile& file,
                                         const ChunkCopy::Failure& failure, bool isTryLast) {
    using FailureKind = ChunkCopy::Failure::Kind;
    const int e = failure.code;
    switch (failure.kind) {
        case FailureKind::read: {
            if (e == EPERM || e == ENOENT || e == EACCES || e == ENOTDIR) {
                if (!context.sourceWatch.isStillThere()) return ItemEnd::ending(Kind::sourceGone);
                if (!context.destWatch.isStillThere()) return ItemEnd::ending(Kind::destinationGone);
                return ItemEnd::skipped(std::string("Could not read the file: ") + std::strerror(e), false);
            }
            const bool sourceThere =
                (failuresInARow == 0 || failuresInARow == 7)
                    ? Exporter::volumeStillThere(context.sourceWatch, beat, tuning.volumeWatchWindow, tuning)
                    : context.sourceWatch.isStillThere();
            if (!sourceThere) return ItemEnd::ending(Kind::sourceGone);
            if (!context.destWatch.isStillThere()) return ItemEnd::ending(Kind::destinationGone);
            Exporter::appendTryLast(item.key(), tryLast, hidden);
            ++failuresInARow;
            if (failuresInARow >= 8 && !isTryLast) return ItemEnd::ending(Kind::sourceFailing);
            return ItemEnd::diskFailure(e == ELOOP ? std::string("The library has a link here instead of a file")
                                                   : std::string("Could not read the file: ") + std::strerror(e));
        }
        case FailureKind::readHung: {
            Exporter::appendTryLast(item.key(), tryLast, hidden);
            if (FS::isInCloudFolder(file.source)) {
                ++cloudTimeouts;
                return ItemEnd::diskFailure(
                    "This file is in a cloud folder, and it may not have been downloaded to this Mac yet. It did not "
                    "come in time. Open it in Finder so it downloads, then run the export again");
            }
            if (!Exporter::volumeStillThere(context.sourceWatch, beat, 0, tuning))
                return ItemEnd::ending(Kind::sourceGone);
            ++failuresInARow;
            ++stallsInARow;
            if (isTryLast) {
                ++tryLastStalls;
                return ItemEnd::diskFailure(
                    "The disk stopped answering on this file, also when it was tried again. Run the export again to "
                    "try it");
            }
            if (failuresInARow > 7 || stallsInARow >= 4) return ItemEnd::ending(Kind::sourceFailing);
            return ItemEnd::diskFailure("The disk stopped answering on this file");
        }
        case FailureKind::notRegular: return ItemEnd::skipped("Not a regular file in the library", false);
        case FailureKind::write:
            if (e == EFBIG) return ItemEnd::skipped("Larger than this disk format allows", false);
            takeBackParts();
            discardParts();
            return ItemEnd::ending(Exporter::classifyWriteError(e, context.destWatch, beat, tuning));
        case FailureKind::cancelled: return ItemEnd::ending(Kind::cancelled);
        case FailureKind::abandoned: return ItemEnd::ending(Kind::stalled);
    }
    return ItemEnd::ending(Kind::stalled);
}

std::function<int(const fs::path&)> ExportRun::sourceOpener() const {
    // Originals are opened without following a link at any component: those
    // in the library beneath its folder, held open since the run began, and
    // referenced ones from the root.
    return [folder = libraryFolder,
            library = context.scan.snapshot.libraryURL.lexically_normal()](const fs::path& source) {
        const fs::path normal = source.lexically_normal();
        const auto relative = normal.lexically_relative(library);
        const bool inside = !relative.empty() && *relative.begin() != ".." && relative.is_relative();
        if (inside) {
            // The folder held open must still be the one the library's path
            // leads to: a disk that went away (the held folder lives on, out
            // of reach) or a folder swapped since count as gone.
            struct stat held {}, now {};
            if (!folder || !*folder || ::fstat(folder->get(), &held) != 0 || ::stat(library.c_str(), &now) != 0 ||
                held.st_dev != now.st_dev || held.st_ino != now.st_ino) {
                errno = ENOENT;
                return -1;
            }
            return FS::openBeneath(folder->get(), relative);
        }
        return FS::openWithoutLinks(normal);
    };
}

void ExportRun::readAheadFrom(std::size_t position) {
    // Several items ahead: with one or two, a disk shared with the read-back
    // of the group before keeps the copy waiting for each small file's read.
    // What is asked for stays within a few read-aheads' worth of the cache.
    constexpr std::size_t ahead = 8;
    const auto& items = context.plan.items;
    readAheadNext = std::max(readAheadNext, position);
    while (readAheadNext < order.size() && readAheadNext < position + ahead) {
        const PlannedItem& item = items[order[readAheadNext]];
        if (!context.done.count(item.key())) {
            ChunkCopy::Hooks hooks;
            hooks.readers = readers;
            hooks.openSource = sourceOpener();
            for (const auto& file : item.files)
                if (!ChunkCopy::readAhead(file.source, hooks, readAheadBytes)) return;  // tried again after the next copy
        }
        ++readAheadNext;
    }
}

std::optional<ExportRun::ItemEnd> ExportRun::copyFile(const PlannedItem& item, const PlannedFile& file,
                                                      bool isTryLast) {
    double limit = std::min(context.settings.stallTimeout, tuning.copyLimit);
    if (FS::isInCloudFolder(file.source) && cloudTimeouts >= 3) limit = std::min(limit, tuning.cloudCopyLimit);

    ChunkCopy::Hooks hooks;
    auto box = context.box;
    auto progress = context.progress;
    hooks.onSilence = [progress, box](bool waiting) { Exporter::reportWaiting(waiting, progress, *box); };
    // The group's flush takes the copy to the disk, with its sidecar and the
    // copies of the items around it.
    hooks.flushLeftToCaller = true;
    hooks.readers = readers;
    hooks.afterChunk = context.settings.hooks.afterChunk;
    hooks.openSource = sourceOpener();
    if (context.settings.hooks.readFault) {
        auto fault = context.settings.hooks.readFault;
        std::string source = file.source;
        hooks.readFault = [fault, source](std::int64_t offset, std::size_t) -> std::optional<int> {
            const auto answer = fault(source, offset);
            if (!answer) return std::nullopt;
            return int(*answer);
        };
    }

    for (int attempt = 1; attempt <= 2; ++attempt) {
        const fs::path temporary = tmp / Exporter::temporaryName();
        // Hashed on the copy's reader thread while this one writes.
        auto hash = std::make_shared<PipelinedHash>();
        hooks.onRead = [hash](std::span<const std::byte> bytes) { hash->feed(bytes.data(), bytes.size()); };
        std::int64_t copied = 0;
        // A large copy is read back part by part as it goes (see ExportTuning).
        const std::int64_t partBytes = context.settings.verifyCopies ? tuning.readBackPartBytes : 0;
        bool partwise = partBytes > 0 && file.size > partBytes;
        // The copy's pages stay in the cache until the read-back has dropped
        // them: its read-ahead then never reads a page from the disk that it
        // reads again after its flush and drop.
        hooks.releaseBehind = partwise ? 2 * partBytes : 0;
        std::shared_ptr<PartwiseReadBack> readBackSoFar;
        std::int64_t handed = 0;
        auto onWritten = [&](std::size_t count) {
            copied += static_cast<std::int64_t>(count);
            if (partwise && copied - handed >= partBytes) {
                try {
                    if (!readBackSoFar)
                        readBackSoFar = std::make_shared<PartwiseReadBack>(
                            temporary, beat, context.cancel, [onStep = tuning.onStep] {
                                if (onStep) onStep("part read back");
                            });
                    readBackSoFar->hand(copied);
                    handed = copied;
                } catch (const std::system_error&) {
                    // No thread for it: the whole copy is read back after its flush.
                    partwise = false;
                    readBackSoFar.reset();
                }
            }
            ExportProgress copy;
            {
                std::lock_guard<std::mutex> guard(context.box->lock);
                context.box->progress.bytesDone += static_cast<std::int64_t>(count);
                copy = context.box->progress;
            }
            Exporter::reportProgress(copy, lastReport, context);
        };
        const ChunkCopy::Result result = ChunkCopy::copy(file.source, temporary, beat, context.cancel, hooks, true,
                                                         nullptr, limit, {}, onWritten, tuning.patience);
        if (!result.succeeded()) {
            takeBackCopied(copied);
            return copyFailed(item, file, result.failure(), isTryLast);
        }
        const std::int64_t n = result.bytes();
        const std::string hex = hash->hexDigest();
        if (n != file.size) {
            ::unlink(temporary.c_str());
            takeBackCopied(copied);
            if (!context.sourceWatch.isStillThere()) return ItemEnd::ending(Kind::sourceGone);
            if (attempt == 1) continue;
            return ItemEnd::skipped("The file changed or came back at another size than when the library was scanned",
                                    false);
        }
        parts.push_back(
            {temporary.string(), hex, n, SafeNames::lastPathComponent(file.relativePath), std::move(readBackSoFar)});
        failuresInARow = stallsInARow = tryLastStalls = 0;
        step("copied");
        return std::nullopt;
    }
    return std::nullopt;  // not reached: the second attempt always answers
}

std::optional<ExportRun::ItemEnd> ExportRun::prepareItem(const PlannedItem& item, const Asset& asset,
                                                         bool isTryLast, std::string& sidecarData) {
    parts.clear();
    sidecarTemporary.reset();
    for (const auto& file : item.files)
        if (auto end = copyFile(item, file, isTryLast)) return std::move(*end);

    XMPWriter::Input input;
    input.asset = asset;
    for (const auto pk : asset.albumPKs)
        if (auto path = Exporter::sidecarAlbumPath(pk, context.scan.snapshot, albumsByPK))
            input.albums.push_back(std::move(*path));
    input.isSmallerCopy = item.isSmallerCopy;
    input.peopleAsKeywords = context.options.peopleAsKeywords;
    sidecarData = XMPWriter::sidecarText(input);

    const fs::path temporary = tmp / Exporter::temporaryName();
    if (const auto code = Exporter::writeWholeFileUnflushed(sidecarData, temporary); code != 0) {
        takeBackParts();
        discardParts();
        return ItemEnd::ending(Exporter::classifyWriteError(code, context.destWatch, beat, tuning));
    }
    sidecarTemporary = temporary;
    step("sidecar");
    beat->beat();
    if (beat->hasGivenUp()) return ItemEnd::ending(Kind::stalled);
    return std::nullopt;
}

int ExportRun::flushGroup(const std::vector<std::string>& paths) {
    if (flushHandle && flushBySyncfs) {
        // One flush of the destination's file system for the whole group and
        // the journal lines written since the last one. It reports a
        // write-back error of any file there since the last one.
        if (::syncfs(flushHandle.get()) == 0) return 0;
        if (errno != ENOSYS) return errno;
    }
    // Without it: the group's files flushed from several threads at once, so
    // that the file system commits them together.
    constexpr std::size_t threads = 8;
    std::vector<std::future<int>> flushes;
    // The journal lines of the groups before this one go to the disk with it.
    if (journal.isOpen()) flushes.push_back(std::async(std::launch::async, [this] { return journal.flush(); }));
    for (std::size_t t = 0; t < threads && t < paths.size(); ++t)
        flushes.push_back(std::async(std::launch::async, [&paths, t] {
            for (std::size_t i = t; i < paths.size(); i += threads) {
                const int fd = ::open(paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) return errno;
                const int code = ::fsync(fd) == 0 ? 0 : errno;
                ::close(fd);
                if (code != 0) return code;
            }
            return 0;
        }));
    int first = 0;
    for (auto& flush : flushes) {
        const int code = flush.get();
        if (first == 0) first = code;
    }
    return first;
}

bool ExportRun::syncfsReachesTheMedium(int folder) {
    struct statfs info {};
    if (::fstatfs(folder, &info) != 0) return false;
    // File systems whose flush of the whole volume commits their journal or
    // checkpoint and flushes the disk's write cache, as fsync does. FAT, exFAT,
    // NTFS, FUSE and network file systems flush a file's data to the medium
    // only through fsync.
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // XFS
        case 0x9123683E:  // Btrfs
        case 0xF2F52010:  // F2FS
        case 0x01021994:  // tmpfs: nothing to flush either way
            return true;
        default: return false;
    }
}

void ExportRun::discardGroup() {
    for (auto& pending : group) {
        std::int64_t sum = 0;
        for (const auto& part : pending.parts) {
            ::unlink(part.path.c_str());
            sum += part.size;
        }
        if (pending.sidecarTemporary) ::unlink(pending.sidecarTemporary->c_str());
        takeBackCopied(sum);
    }
    group.clear();
}

std::optional<ExportOutcome> ExportRun::commitGroup() {
    if (auto outcome = finishVerifying()) return outcome;
    if (group.empty()) return std::nullopt;
    Verifying next;
    next.items = std::move(group);
    group.clear();
    std::vector<std::string> paths;
    std::int64_t bytes = 0;
    for (const auto& pending : next.items) {
        for (const auto& part : pending.parts) {
            if (!flushBySyncfs) paths.push_back(part.path);
            bytes += part.size;
        }
        if (pending.sidecarTemporary && !flushBySyncfs) paths.push_back(pending.sidecarTemporary->string());
    }
    // A group of large copies is flushed here: on its own thread, its flush
    // would write the next copy's pages with it while that copy streams them.
    const bool flushedHere = bytes >= flushHereBytes;
    if (flushedHere) {
        if (const int code = flushGroup(paths); code != 0) {
            group = std::move(next.items);
            return endingForWriteError(code);
        }
        paths.clear();
    }
    // From the disk: the flush leaves the pages clean, and each read-back drops them first.
    std::vector<ReadBackFile> files;
    if (context.settings.verifyCopies)
        for (const auto& pending : next.items)
            for (const auto& part : pending.parts)
                files.push_back({part.path, part.hash, part.size, part.readBackSoFar});
    next.done = std::async(std::launch::async, [this, paths = std::move(paths), files = std::move(files), beat = beat,
                                                cancel = context.cancel, threads = tuning.readBackThreads,
                                                flushedHere] {
        Verifying::Done done;
        if (!flushedHere) done.flushError = flushGroup(paths);
        if (done.flushError == 0 && !files.empty()) done.checks = readBackAll(files, threads, beat, cancel);
        return done;
    });
    verifying = std::move(next);
    return std::nullopt;
}

std::optional<ExportOutcome> ExportRun::finishVerifying() {
    if (!verifying) return std::nullopt;
    Verifying done = std::move(*verifying);
    verifying.reset();
    auto& items = done.items;
    Verifying::Done result;
    try {
        result = done.done.get();
    } catch (const std::system_error& error) {
        // No thread for the flush or the read-back: nothing of the group counts.
        result.flushError = error.code().value() != 0 ? error.code().value() : EAGAIN;
    } catch (...) {
        result.flushError = ENOMEM;
    }
    if (result.flushError != 0) {
        // Nothing of the group is placed: its temporaries go with the ending.
        group.insert(group.begin(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        return endingForWriteError(result.flushError);
    }
    step("flushed");
    const std::vector<Exporter::ReadBackResult>& checks = result.checks;
    std::size_t at = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
        // The items not dealt with go with an ending: unjournaled, their temporaries deleted.
        const auto keepRest = [&](std::size_t from) {
            group.insert(group.begin(), std::make_move_iterator(items.begin() + std::ptrdiff_t(from)),
                         std::make_move_iterator(items.end()));
        };
        // A stop between two items of the group ends the run there, as between two items of the run.
        if (cancelled() || beat->hasGivenUp()) {
            keepRest(k);
            return ending(cancelled() ? Kind::cancelled : Kind::stalled);
        }
        Pending& pending = items[k];
        parts = std::move(pending.parts);
        sidecarTemporary = std::move(pending.sidecarTemporary);
        oldPaths = std::move(pending.oldPaths);
        std::vector<Exporter::ReadBackResult> own;
        for (std::size_t i = 0; i < parts.size() && at + i < checks.size(); ++i) own.push_back(checks[at + i]);
        at += parts.size();
        ItemEnd end = verifyAndPlace(*pending.item, *pending.asset, pending.sidecarData, own);
        if (end.kind == ItemEnd::Kind::ending) keepRest(k + 1);
        if (auto outcome = dealtWith(*pending.item, *pending.asset, pending.index, pending.isTryLast, std::move(end)))
            return outcome;
    }
    return std::nullopt;
}

std::optional<ExportOutcome> ExportRun::drainGroups() {
    if (auto outcome = commitGroup()) return outcome;
    return finishVerifying();
}

ExportRun::ItemEnd ExportRun::verifyAndPlace(const PlannedItem& item, const Asset& asset,
                                             const std::string& sidecarData,
                                             const std::vector<Exporter::ReadBackResult>& checks) {
    if (context.settings.verifyCopies) {
        for (std::size_t k = 0; k < parts.size(); ++k) {
            // A part the read-back thread did not reach is read back here.
            const auto check =
                k < checks.size() ? checks[k] : Exporter::readBack(parts[k].path, parts[k].hash, beat, context.cancel);
            if (check.kind == Exporter::ReadBack::match) continue;
            ::unlink(parts[k].path.c_str());
            takeBackCopied(parts[k].size);
            parts.erase(parts.begin() + std::ptrdiff_t(k));
            switch (check.kind) {
                case Exporter::ReadBack::match: break;
                case Exporter::ReadBack::mismatch:
                    if (!context.destWatch.isStillThere()) return ItemEnd::ending(Kind::destinationGone);
                    return ItemEnd::skipped("The saved copy did not match when read back", false);
                case Exporter::ReadBack::cancelled:
                    takeBackParts();
                    discardParts();
                    return ItemEnd::ending(Kind::cancelled);
                case Exporter::ReadBack::failed:
                    takeBackParts();
                    discardParts();
                    return ItemEnd::ending(Exporter::classifyWriteError(check.code, context.destWatch, beat, tuning));
            }
        }
    }
    return placeGroup(item, asset, sidecarData);
}

ExportRun::ItemEnd ExportRun::placeGroup(const PlannedItem& item, const Asset& asset, const std::string& sidecarData) {
    struct Member {
        fs::path temporary;
        std::string tail;
        std::int64_t size = 0;
        std::string hash;
        bool alreadyThere = false;
        fs::path target;
        std::string relative;
    };

    const std::string key = item.key();
    const std::string stem = SafeNames::deletingPathExtension(SafeNames::lastPathComponent(key));
    const auto slash = key.rfind('/');
    const std::string plannedFolder = slash == std::string::npos ? std::string() : key.substr(0, slash);
    const auto replaced = folderReplacements.find(plannedFolder);
    const std::string folder = replaced != folderReplacements.end() ? replaced->second : plannedFolder;

    std::vector<Member> members;
    for (const auto& part : parts) {
        Member member;
        member.temporary = part.path;
        const std::size_t k = std::min(part.plannedName.size(), stem.size());
        member.tail = part.plannedName.substr(k);
        member.size = part.size;
        member.hash = part.hash;
        members.push_back(std::move(member));
    }
    {
        Member sidecar;
        sidecar.temporary = *sidecarTemporary;
        sidecar.tail = ".xmp";
        sidecar.size = static_cast<std::int64_t>(sidecarData.size());
        sidecar.hash = Exporter::sha256Hex(sidecarData);
        members.push_back(std::move(sidecar));
    }

    // The plain name comes from the library's database: made safe like every
    // other name, so that no text there can lead a path out of the folder.
    const std::string plainStem = SafeNames::safe(asset.uuid, "Untitled");
    bool plain = false;
    int n = 1;
    auto nextCounter = [&]() -> bool {
        ++n;
        return n < 1000;
    };
    for (;;) {
        std::string base = plain ? plainStem : stem;
        if (n > 1) base += " (" + std::to_string(n) + ")";
        bool taken = false;
        for (auto& member : members) {
            member.alreadyThere = false;
            const std::string name = base + member.tail;
            member.relative = folder.empty() ? name : folder + "/" + name;
            member.target = root / member.relative;
            struct stat status {};
            if (::lstat(member.target.c_str(), &status) != 0) continue;  // free
            if (!S_ISREG(status.st_mode) || status.st_nlink > 1 || !context.resumed ||
                claimedInodes.count(static_cast<std::uint64_t>(status.st_ino)) || claimedPaths.count(member.relative)) {
                taken = true;
                break;
            }
            if (status.st_size == member.size &&
                Exporter::readBack(member.target, member.hash, beat, nullptr).kind == Exporter::ReadBack::match) {
                member.alreadyThere = true;
                continue;
            }
            if (oldPaths.count(member.relative) && Exporter::setAside(member.target)) {
                ++setAsideFiles;
                continue;
            }
            taken = true;
            break;
        }
        if (taken) {
            if (!nextCounter())
                return ItemEnd::skipped("No free name could be found for this file in its folder", false);
            continue;
        }

        std::vector<Member*> placed;
        int failed = 0;
        for (auto& member : members) {
            if (member.alreadyThere) continue;
            failed = Exporter::place(member.temporary, member.target);
            if (failed != 0) break;
            placed.push_back(&member);
            step("placed");
        }
        if (failed == 0) break;
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) plainRename((*it)->target, (*it)->temporary);
        if (failed == EEXIST) {
            if (!nextCounter())
                return ItemEnd::skipped("No free name could be found for this file in its folder", false);
            continue;
        }
        if (isNameRefused(failed)) {
            if (plain) return ItemEnd::skipped("This disk refused the file's name, also a plain one", false);
            plain = true;
            n = 1;
            continue;
        }
        takeBackParts();
        discardParts();
        return ItemEnd::ending(Exporter::classifyWriteError(failed, context.destWatch, beat, tuning));
    }

    for (const auto& member : members)
        if (member.alreadyThere) ::unlink(member.temporary.c_str());
    const Member& sidecar = members.back();
    if (sidecar.target.filename().string() != stem + ".xmp" || folder != plannedFolder) ++renamedItems;

    // Placed: the temporaries are gone, nothing is left to discard.
    std::vector<Part> copies = std::move(parts);
    parts.clear();
    sidecarTemporary.reset();

    for (const auto& member : members) claimedPaths.insert(member.relative);
    std::vector<std::optional<std::int64_t>> modified(members.size());
    for (std::size_t i = 0; i + 1 < members.size(); ++i) {
        Exporter::applyDates(members[i].target, asset);
        struct stat status {};
        if (::lstat(members[i].target.c_str(), &status) == 0) {
            claimedInodes.insert(status.st_ino);
            modified[i] = Exporter::modificationNanoseconds(status);
        }
    }
    {
        struct stat status {};
        if (::lstat(sidecar.target.c_str(), &status) == 0) claimedInodes.insert(status.st_ino);
    }
    beat->beat();

    Exporter::JournalEntry entry;
    entry.key = key;
    entry.sidecar = sidecar.relative;
    std::int64_t bytes = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        entry.files.push_back({members[i].relative, copies[i].size, copies[i].hash, modified[i]});
        bytes += copies[i].size;
    }
    context.box->record(item.assetPK, bytes);

    std::int32_t code = 0;
    try {
        // Flushed with the next group's copies, or when the journal closes.
        code = journal.appendUnflushed(entry);
    } catch (...) {
        code = 0;  // an entry that cannot be encoded writes no line; the item still counts
    }
    if (code != 0) return ItemEnd::ending(Exporter::classifyWriteError(code, context.destWatch, beat, tuning));
    step("journal");

    ReportRow row;
    row.item = item;
    for (const auto& file : entry.files) {
        row.hashes.push_back(file.sha256);
        row.paths.push_back(file.path);
        row.sizes.push_back(file.size);
    }
    row.sidecar = sidecar.relative;
    return ItemEnd::saved(std::move(row));
}

}  // namespace snapwarden
