#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/DiskPatience.h"
#include "photo-engine/disk/Heartbeat.h"

namespace snapwarden {

// The chunked, watched copy of one regular file into a new file, in chunks of
// 1 MiB, such that a dying or vanished source disk cannot freeze the caller.
// It never changes the source (read with O_NOATIME and past the page cache),
// never overwrites an existing destination (created exclusively, mode 0644
// before the umask), and removes its unfinished destination on every failure.
namespace ChunkCopy {

inline constexpr std::size_t chunkSize = 1024 * 1024;
inline constexpr std::size_t alignment = 4096;
inline constexpr std::size_t pieceSize = 4096;  // retry size of unreadable parts

struct Hooks;

// Reader threads kept between the copies with a limit of one caller (an
// export run): starting a thread per copy costs more than the copy of a small
// file on a busy machine. A thread whose read hangs stays with its copy; the
// idle ones end when this goes.
class ReaderThreads {
public:
    ReaderThreads();
    ~ReaderThreads();
    ReaderThreads(const ReaderThreads&) = delete;
    ReaderThreads& operator=(const ReaderThreads&) = delete;

    // Runs `job` on an idle thread, or on a new one (throws std::system_error
    // when none can be made).
    void run(std::function<void()> job);

    // Read-aheads (see `readAhead`) started and not yet back.
    std::size_t readAheadsAway() const;

private:
    friend bool readAhead(const std::filesystem::path&, const Hooks&, std::int64_t);

private:
    struct State;
    std::shared_ptr<State> state;
};

// The hooks a caller passes through; every member may be empty.
struct Hooks {
    // Told true when a read has been waited for more than the silence notice
    // (8 seconds) and false when that wait ends. Only a copy with a limit.
    std::function<void(bool)> onSilence;
    // Told the total of bytes written after every chunk.
    std::function<void(std::int64_t)> afterChunk;
    // Sees every chunk read from the source, in order. In a copy with a
    // limit it runs on the reader thread while the copying thread writes the
    // same chunk, so that looking at the bytes (a checksum) costs the copy no
    // time; every call has returned before the copy answers. Without a limit
    // it runs on the calling thread before the chunk is written. The bytes
    // are the ones written (a copy with a limit never fills in zeros).
    std::function<void(std::span<const std::byte>)> onRead;
    // Fault injection, asked before every read with its offset and length: an
    // answered error number fails that read without making it.
    std::function<std::optional<int>(std::int64_t offset, std::size_t length)> readFault;
    // Opens the source in place of the standard open (no final link, no
    // blocking on a FIFO, no access-time update): a descriptor, or -1 with
    // errno set. Callers use it to open beneath a folder they hold.
    std::function<int(const std::filesystem::path& source)> openSource;
    // The caller flushes the destination's file system itself, for several
    // copies at once: the copy then leaves what it has not sent to the disk
    // yet to that flush (which writes the files of a group out together)
    // instead of waiting for it with fsync. Such a copy is not durable when
    // the copy answers; the caller must not rely on it before its flush.
    bool flushLeftToCaller = false;
    // A durable copy lets go of its written pages once they are on the disk
    // and at least this many bytes behind its writes (less than one batch of
    // its write-out: one batch). A caller that reads the copy back from the
    // disk while it goes on, dropping what it reads back itself, sets it
    // beyond that read-back's reach: pages let go of sooner are read from the
    // disk twice (by the read-back's read-ahead, and again after its drop),
    // and the copy waits for their write-out meanwhile.
    std::int64_t releaseBehind = 0;
    // Where the reader of a copy with a limit runs; without, on a thread of its own.
    std::shared_ptr<ReaderThreads> readers;
};

// The caller's permission to skip unreadable parts of the source, filling
// them with zeros. The first question goes to `firstLook`, every later one to
// `quickLook`. Made and kept by the caller, who reads `badBytes()` after the
// copy; shared with the copying thread, hence the lock.
class KeepGoing {
public:
    KeepGoing(std::function<bool()> quickLook, std::function<bool()> firstLook);
    KeepGoing(const KeepGoing&) = delete;
    KeepGoing& operator=(const KeepGoing&) = delete;

    // Asks firstLook the first time, quickLook afterwards (outside the lock).
    bool ask();
    void addBadBytes(std::int64_t count);

    bool looked() const;
    // Bytes of the source that could not be read and were written as zeros.
    std::int64_t badBytes() const;

private:
    const std::function<bool()> quickLook;
    const std::function<bool()> firstLook;
    mutable std::mutex lock;
    bool looked_ = false;
    std::int64_t badBytes_ = 0;
};

// Why a copy failed.
struct Failure {
    enum class Kind {
        read,        // the source: open, status or read; `code` holds errno
        write,       // the destination: create, write or flush; `code` holds errno
        notRegular,  // the source is not a regular file
        cancelled,   // the cancel token was set
        abandoned,   // the guarded run around the copy gave up
        readHung,    // a read of a copy with a limit did not answer within it
    };
    Kind kind;
    int code = 0;  // the error number of `read` and `write`, 0 otherwise

    static Failure read(int code) { return {Kind::read, code}; }
    static Failure write(int code) { return {Kind::write, code}; }
    static Failure notRegular() { return {Kind::notRegular, 0}; }
    static Failure cancelled() { return {Kind::cancelled, 0}; }
    static Failure abandoned() { return {Kind::abandoned, 0}; }
    static Failure readHung() { return {Kind::readHung, 0}; }

    friend bool operator==(const Failure&, const Failure&) = default;
};

// "read(5)", "notRegular", ...
std::string toString(const Failure& failure);
std::ostream& operator<<(std::ostream& out, const Failure& failure);

// The bytes written, or the failure.
class Result {
public:
    Result(std::int64_t bytes) : value_(bytes) {}
    Result(Failure failure) : value_(failure) {}

    bool succeeded() const { return std::holds_alternative<std::int64_t>(value_); }
    // Only on success / only on failure (throw std::bad_variant_access otherwise).
    std::int64_t bytes() const { return std::get<std::int64_t>(value_); }
    const Failure& failure() const { return std::get<Failure>(value_); }

    friend bool operator==(const Result&, const Result&) = default;

private:
    std::variant<std::int64_t, Failure> value_;
};

std::ostream& operator<<(std::ostream& out, const Result& result);

// The state a copy with a limit shares with its reader thread (defined with
// the copy). The reader may outlive the copy when a read hangs.
class WatchedSource;

// Asks the page cache to start reading the first `length` bytes of `from`
// (opened as a copy opens it, with `hooks.openSource`), for a copy of it
// soon: the reads of the next files then overlap the writes of this one. The
// open and the request run on one of `hooks.readers`' threads, so a source
// disk that does not answer never holds the caller; no more than two are away
// at once, and a request beyond that is dropped (false), as is one without
// reader threads. Reads nothing itself and changes nothing.
bool readAhead(const std::filesystem::path& from, const Hooks& hooks, std::int64_t length);

using OnBytes = std::function<void(std::span<const std::byte>)>;
using OnWritten = std::function<void(std::size_t)>;

// Copies `from` into the new file `to`.
// - `beat` is beaten after every chunk; once it has given up the copy ends
//   (`abandoned`). `cancel` (may be null) ends it (`cancelled`).
// - `durable`: the destination is sent to the disk batch by batch while the
//   copy goes on and kept out of the cache. Every copy is flushed (fsync)
//   before it counts as done.
// - `keepGoing` (may be null; only without a limit): skip unreadable parts.
// - `limit`: with a value, every read runs on a reader thread of the copy,
//   one chunk ahead of the writes, and may take at most that many seconds
//   (`readHung`); without, reads run on the calling thread, which is then the
//   body of a guarded run.
// - `onBytes` sees every chunk just before it is written; `onWritten` is told
//   each chunk's size after it was written.
// - `timing`: the wait slice and the silence notice of a copy with a limit.
Result copy(const std::filesystem::path& from, const std::filesystem::path& to,
            const std::shared_ptr<Heartbeat>& beat, const std::shared_ptr<CancelToken>& cancel,
            const Hooks& hooks, bool durable, const std::shared_ptr<KeepGoing>& keepGoing,
            std::optional<double> limit, const OnBytes& onBytes = {},
            const OnWritten& onWritten = {}, const PatienceTiming& timing = {});

}  // namespace ChunkCopy
}  // namespace snapwarden
