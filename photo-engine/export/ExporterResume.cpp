// Continuing an unfinished export: which journaled items are trusted, the
// claims that keep every later item off another item's files, and the stale
// files of an item whose journal entry no longer holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "photo-engine/disk/FS.h"
#include "photo-engine/export/ExportPlanHash.h"
#include "photo-engine/export/ExporterRun.h"

namespace snapwarden {

namespace fs = std::filesystem;

namespace {

// Each read() in contentStillMatches asks for up to this many bytes (1 MiB), so a file is hashed
// in blocks of this size and the heartbeat fires once per block.
constexpr std::size_t readBlock = 1'048'576;
// claimsScan beats the heartbeat and checks for cancellation once every this many paths, counting
// unsafe paths too.
constexpr int pathsPerLook = 256;

}  // namespace

// Folds the seconds and nanoseconds of the modification time into one count, e.g. 2 s and 5 ns
// give 2000000005.
std::int64_t Exporter::modificationNanoseconds(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(status.st_mtim.tv_nsec);
}

// Rejects absolute paths, embedded NULs and any component that is exactly "..". The loop runs
// while position <= size, so the last component is checked too: "a/../b" fails on its second
// component, while "..." and the empty path pass.
bool Exporter::isSafeRelativePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    std::size_t position = 0;
    while (position <= path.size()) {
        std::size_t slash = path.find('/', position);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(position, slash - position) == "..") return false;
        position = slash + 1;
    }
    return true;
}

bool Exporter::journalPathsAreSafe(const std::vector<JournalFile>& files) {
    for (const auto& file : files)
        if (!isSafeRelativePath(file.path)) return false;
    return true;
}

bool Exporter::everyFile(const std::vector<JournalFile>& files, const std::function<bool(const JournalFile&)>& check) {
    for (const auto& file : files)
        if (!check(file)) return false;
    return true;
}

// lstat does not follow symlinks, so a symlink fails S_ISREG. The inode is appended only once this
// file's checks pass, so takeFromJournal can claim it later.
bool Exporter::sizeStillMatches(const JournalFile& file, const fs::path& root, std::vector<std::uint64_t>& inodes) {
    struct stat status {};
    if (::lstat((root / file.path).c_str(), &status) != 0) return false;
    if (!S_ISREG(status.st_mode) || status.st_size != file.size) return false;
    // A copy changed after it was made has another modification time, even
    // when its size stayed: it is copied again rather than trusted.
    if (file.modified && *file.modified != modificationNanoseconds(status)) return false;
    inodes.push_back(status.st_ino);
    return true;
}

// O_NOFOLLOW makes opening a symlink fail. The file is read to its end, and a read interrupted by
// a signal is retried. Any other read error fails the check, as does a digest that differs from
// the journal's sha256.
bool Exporter::contentStillMatches(const JournalFile& file, const fs::path& root,
                                   const std::shared_ptr<Heartbeat>& beat) {
    const int fd = ::open((root / file.path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::unique_ptr<char[]> buffer(new char[readBlock]);
    ExportHash hash;
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), readBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        hash.update(buffer.get(), static_cast<std::size_t>(n));
        if (beat) beat->beat();
    }
    ::close(fd);
    return ok && hash.hexDigest() == file.sha256;
}

// Every path and on-disk inode named by each finished entry is claimed, so later items cannot
// write over them. An owner is recorded for each path and inode so that staleFiles can release
// only what a single entry holds. Returns false only when cancelled.
bool ExportRun::claimsScan() {
    int paths = 0;
    for (const auto& [key, entry] : context.done) {
        std::vector<std::string> all;
        for (const auto& file : entry.files) all.push_back(file.path);
        all.push_back(entry.sidecar);
        for (const auto& path : all) {
            if (Exporter::isSafeRelativePath(path)) {
                const auto owner = pathOwner.find(path);
                // The first claim, or a repeat by the same key, sets the owner. A claim by a
                // different key sets the owner to "", e.g. entries A and B both listing "x.jpg"
                // leave it with no single owner.
                if (owner == pathOwner.end() || owner->second == key)
                    pathOwner[path] = key;
                else
                    owner->second = "";
                claimedPaths.insert(path);
                struct stat status {};
                // A path that is absent on disk keeps only its path claim.
                if (::lstat((root / path).c_str(), &status) == 0) {
                    const std::uint64_t ino = status.st_ino;
                    const auto owner = inodeOwner.find(ino);
                    if (owner == inodeOwner.end() || owner->second == key)
                        inodeOwner[ino] = key;
                    else
                        owner->second = "";
                    claimedInodes.insert(ino);
                }
            }
            if (++paths % pathsPerLook == 0) {
                beat->beat();
                if (cancelled()) return false;
            }
        }
    }
    return true;
}

// Cheap checks run first: the file count and each size, by index, must match the plan. The paths
// must be safe and the sidecar must be a non-empty regular file. The files' lstat size and time
// are checked next, and content is hashed last. The inodes vector is filled by sizeStillMatches
// for takeFromJournal.
bool ExportRun::journalCheckPasses(const PlannedItem& item, const Exporter::JournalEntry& entry,
                                   std::vector<std::uint64_t>& inodes) {
    if (entry.files.size() != item.files.size()) return false;
    for (std::size_t i = 0; i < entry.files.size(); ++i)
        if (entry.files[i].size != item.files[i].size) return false;
    if (!Exporter::journalPathsAreSafe(entry.files) || !Exporter::isSafeRelativePath(entry.sidecar)) return false;
    const auto sidecarSize = FS::regularFileSize(root / entry.sidecar);
    if (!sidecarSize || *sidecarSize <= 0) return false;
    if (!Exporter::everyFile(entry.files, [&](const Exporter::JournalFile& file) {
            return Exporter::sizeStillMatches(file, root, inodes);
        })) {
        beat->beat();
        return false;
    }
    // Content is hashed only for items whose key is in the recheck set, since reading every file
    // would cost a full pass over the export.
    if (context.recheck.count(item.key())) {
        const bool same = Exporter::everyFile(entry.files, [&](const Exporter::JournalFile& file) {
            return Exporter::contentStillMatches(file, root, beat);
        });
        beat->beat();
        if (!same) return false;
    }
    return true;
}

// Accepts a journaled item without copying it: it claims its files, counts it as done and resumed,
// and adds its report row in journal file order.
void ExportRun::takeFromJournal(const PlannedItem& item, const Exporter::JournalEntry& entry,
                                const std::vector<std::uint64_t>& inodes) {
    beat->beat();
    claimedInodes.insert(inodes.begin(), inodes.end());
    for (const auto& file : entry.files) claimedPaths.insert(file.path);
    claimedPaths.insert(entry.sidecar);
    std::int64_t bytes = 0;
    // Sums the journaled sizes, e.g. files of 100 and 250 bytes add 350 to bytesDone.
    for (const auto& file : entry.files) bytes += file.size;
    context.box->record(item.assetPK, bytes);
    ExportProgress copy;
    {
        std::lock_guard<std::mutex> guard(context.box->lock);
        ++context.box->progress.itemsDone;
        context.box->progress.bytesDone += bytes;
        ++context.box->progress.resumedItems;
        // The snapshot is taken under the lock, so reportProgress works on a consistent copy
        // without holding the lock.
        copy = context.box->progress;
    }
    Exporter::reportProgress(copy, lastReport, context);
    ReportRow row;
    row.item = item;
    for (const auto& file : entry.files) {
        row.hashes.push_back(file.sha256);
        row.paths.push_back(file.path);
        row.sizes.push_back(file.size);
    }
    row.sidecar = entry.sidecar;
    rows.push_back(std::move(row));
}

// Marks each safe path of an entry that failed its check as old. A path or inode claim is released
// only when this entry is its sole owner, so claims shared with another entry ("") stay in place
// and protect that entry's files.
void ExportRun::staleFiles(const Exporter::JournalEntry& entry) {
    std::vector<std::string> all;
    for (const auto& file : entry.files) all.push_back(file.path);
    all.push_back(entry.sidecar);
    for (const auto& path : all) {
        if (!Exporter::isSafeRelativePath(path)) continue;
        oldPaths.insert(path);
        if (const auto owner = pathOwner.find(path); owner != pathOwner.end() && owner->second == entry.key)
            claimedPaths.erase(path);
        struct stat status {};
        // A missing file has no inode to release.
        if (::lstat((root / path).c_str(), &status) != 0) continue;
        const auto owner = inodeOwner.find(status.st_ino);
        if (owner != inodeOwner.end() && owner->second == entry.key) claimedInodes.erase(status.st_ino);
    }
}

}  // namespace snapwarden
