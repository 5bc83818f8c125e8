#include "photo-engine/disk/ChunkCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <system_error>

#include "platform/Files.h"
#include "platform/Thread.h"

namespace snapwarden::ChunkCopy {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t readerStackSize = 512 * 1024;
// A durable copy sends its pages to the disk in batches of this size while it
// goes on reading, and lets go of a batch once the one after it was sent (or
// later, see Hooks::releaseBehind).
constexpr std::int64_t flushBatch = 8 * std::int64_t(chunkSize);

// One chunk of memory aligned for direct transfers.
class AlignedBuffer {
public:
    AlignedBuffer() : data_(static_cast<std::byte*>(std::aligned_alloc(alignment, chunkSize))) {
        if (!data_) throw std::bad_alloc();
    }
    ~AlignedBuffer() { std::free(data_); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    std::byte* data() const { return data_; }

private:
    std::byte* data_;
};

// A counting semaphore with deadlines on the monotonic clock.
class Semaphore {
public:
    void signal() {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++count;
        }
        changed.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return count > 0; });
        --count;
    }
    bool waitUntil(Clock::time_point deadline) {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_until(guard, deadline, [this] { return count > 0; })) return false;
        --count;
        return true;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    unsigned count = 0;
};

// Drops a range of a file from the page cache (Linux has no uncached switch
// that also works for the last partial chunk, so pages are let go as they pass).
void dropFromCache(int fd, std::int64_t offset, std::int64_t length) {
    if (fd >= 0 && length >= 0) ::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED);
}

// Opens a source for reading: never follows a final link, never blocks on a
// FIFO, never updates the access time.
int openSource(const std::filesystem::path& path) {
    return platform::openNoAtime(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
}

ssize_t readRetrying(int fd, std::byte* into, std::size_t length) {
    ssize_t got;
    do {
        got = ::read(fd, into, length);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Writes all of it; 0 or the error number.
int writeAll(int fd, const std::byte* bytes, std::size_t length) {
    while (length > 0) {
        ssize_t put = ::write(fd, bytes, length);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (put == 0) return EIO;  // a regular file never accepts nothing; do not spin
        bytes += put;
        length -= std::size_t(put);
    }
    return 0;
}

// The uncached writes of a durable copy. Linux has no switch for them that
// also takes the last partial chunk, so the copy starts the write-back of
// each batch itself and drops a batch from the cache once it is on the disk:
// the cache holds at most a few batches of the copy (or what the caller's
// `releaseBehind` keeps), and the final fsync has little left to do.
class WriteStream {
public:
    WriteStream(int fd, std::int64_t releaseBehind) : fd(fd), behind(std::max(releaseBehind, flushBatch)) {}

    // After `total` bytes were written; 0 or the error number of the
    // write-back (which must be reported here: the kernel reports a failed
    // write-back only once per descriptor, and fsync would not see it again).
    int written(std::int64_t total) {
        if (total - sent >= flushBatch) {
            if (int code = syncRange(sent, total - sent, SYNC_FILE_RANGE_WRITE)) return code;
            sent = total;
        }
        if (sent - released >= behind + flushBatch) {
            const std::int64_t end = sent - behind;
            if (int code = syncRange(released, end - released,
                                     SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                         SYNC_FILE_RANGE_WAIT_AFTER))
                return code;
            dropFromCache(fd, released, end - released);
            released = end;
        }
        return 0;
    }

private:
    int syncRange(std::int64_t offset, std::int64_t length, unsigned flags) {
        if (!supported) return 0;
        int rc;
        do {
            rc = ::sync_file_range(fd, offset, length, flags);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) return 0;
        if (errno == EINVAL || errno == ENOSYS || errno == ESPIPE || errno == EOPNOTSUPP) {
            supported = false;  // the final fsync does all of it
            return 0;
        }
        return errno;
    }

    int fd;
    const std::int64_t behind;  // pages are let go of this far behind the writes
    std::int64_t sent = 0;      // write-back started up to here
    std::int64_t released = 0; // on the disk and out of the cache up to here
    bool supported = true;
};

bool neverSkipped(int code) { return code == EPERM || code == ENOENT || code == EACCES; }

// The new destination file, removed again unless the copy succeeds.
class Destination {
public:
    Destination(std::filesystem::path path, int fd) : path(std::move(path)), fd(fd) {}
    ~Destination() {
        if (fd.valid()) {
            fd.reset();
            ::unlink(path.c_str());
        }
    }
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
    int get() const { return fd.get(); }
    void keep() { fd.reset(); }

private:
    std::filesystem::path path;
    platform::UniqueFD fd;
};

}  // namespace

// ---------------------------------------------------------------------------
// KeepGoing

KeepGoing::KeepGoing(std::function<bool()> quickLook, std::function<bool()> firstLook)
    : quickLook(std::move(quickLook)), firstLook(std::move(firstLook)) {}

bool KeepGoing::ask() {
    bool first;
    {
        std::lock_guard<std::mutex> guard(lock);
        first = !looked_;
        looked_ = true;
    }
    const auto& look = first ? firstLook : quickLook;
    return look ? look() : false;
}

void KeepGoing::addBadBytes(std::int64_t count) {
    std::lock_guard<std::mutex> guard(lock);
    badBytes_ += count;
}

bool KeepGoing::looked() const {
    std::lock_guard<std::mutex> guard(lock);
    return looked_;
}

std::int64_t KeepGoing::badBytes() const {
    std::lock_guard<std::mutex> guard(lock);
    return badBytes_;
}

// ---------------------------------------------------------------------------
// Failure texts

std::string toString(const Failure& failure) {
    switch (failure.kind) {
        case Failure::Kind::read: return "read(" + std::to_string(failure.code) + ")";
        case Failure::Kind::write: return "write(" + std::to_string(failure.code) + ")";
        case Failure::Kind::notRegular: return "notRegular";
        case Failure::Kind::cancelled: return "cancelled";
        case Failure::Kind::abandoned: return "abandoned";
        case Failure::Kind::readHung: return "readHung";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << toString(failure);
}

std::ostream& operator<<(std::ostream& out, const Result& result) {
    if (result.succeeded()) return out << result.bytes() << " bytes";
    return out << result.failure();
}

// ---------------------------------------------------------------------------
// ReaderThreads

struct ReaderThreads::State {
    std::atomic<std::size_t> readAheads{0};
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    bool closed = false;

    // A thread's life after its first job: the next jobs, until it is told to end.
    static void serve(const std::shared_ptr<State>& state) {
        std::unique_lock<std::mutex> guard(state->lock);
        for (;;) {
            ++state->idle;
            state->changed.wait(guard, [&] { return !state->jobs.empty() || state->closed; });
            --state->idle;
            if (state->jobs.empty()) return;  // closed
            auto job = std::move(state->jobs.front());
            state->jobs.pop_front();
            guard.unlock();
            job();
            job = nullptr;
            guard.lock();
        }
    }
};

ReaderThreads::ReaderThreads() : state(std::make_shared<State>()) {}

ReaderThreads::~ReaderThreads() {
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->closed = true;
    }
    state->changed.notify_all();
}

void ReaderThreads::run(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // An idle thread not yet promised a job takes it.
        if (state->idle > state->jobs.size()) {
            state->jobs.push_back(std::move(job));
            state->changed.notify_one();
            return;
        }
    }
    platform::startDetachedThread(readerStackSize, [state = state, job = std::move(job)]() mutable {
        job();
        job = nullptr;
        State::serve(state);
    });
}

std::size_t ReaderThreads::readAheadsAway() const { return state->readAheads.load(); }

bool readAhead(const std::filesystem::path& from, const Hooks& hooks, std::int64_t length) {
    if (!hooks.readers || length <= 0) return false;
    constexpr std::size_t mostAway = 2;
    auto state = hooks.readers->state;
    if (state->readAheads.fetch_add(1) >= mostAway) {
        --state->readAheads;
        return false;
    }
    try {
        hooks.readers->run([state, from, opener = hooks.openSource, length] {
            const int fd = opener ? opener(from) : openSource(from);
            if (fd >= 0) {
                struct stat info {};
                // Only a regular file: anything else may block or be changed by a read.
                if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
                    ::posix_fadvise(fd, 0, std::min<std::int64_t>(length, info.st_size), POSIX_FADV_WILLNEED);
                ::close(fd);
            }
            --state->readAheads;
        });
    } catch (const std::system_error&) {
        --state->readAheads;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// WatchedSource: the reader thread of a copy with a limit.
//
// The reader reads one chunk ahead of the copy, into two buffers that the two
// threads hand to each other: `free` counts the buffers the reader may fill,
// `done` the chunks it has read. The reader writes `info`, `opened`, an
// answer and its buffer before it signals `done`, and the copying thread
// reads them only after it acquired `done`; the copying thread touches a
// buffer no more once it signalled `free` for it. `lock` guards `ending`, the
// one thing the copying thread tells the reader. The reader owns this object
// together with the copy, so a read that never returns keeps it (and the
// buffers it reads into) alive on its own.
//
// The reads of a file's chunks overlap the writes of the chunks before them,
// and the copying thread seldom waits for a thread switch. The first chunk
// comes with the open, and a short read (mostly the end of the file) is
// followed at once by the next one, which sees that end: a photo is copied
// in one wait for the reader instead of three.

class WatchedSource {
public:
    struct Answer {
        enum class Kind { bytes, error, abandoned, cancelled, readHung };
        Kind kind = Kind::bytes;
        ssize_t count = 0;
        int code = 0;
        std::byte* data = nullptr;  // the bytes, with `bytes`
    };

    WatchedSource(std::filesystem::path path, double limit, std::shared_ptr<Heartbeat> beat,
                  std::shared_ptr<CancelToken> cancel, const Hooks& hooks,
                  const PatienceTiming& timing)
        : path(std::move(path)),
          limit(limit),
          beat(std::move(beat)),
          cancel(std::move(cancel)),
          fault(hooks.readFault),
          onRead(hooks.onRead),
          opener(hooks.openSource),
          onSilence(hooks.onSilence),
          readers(hooks.readers),
          timing(timing) {}

    ~WatchedSource() {
        if (fd >= 0) ::close(fd);
    }

    static void start(const std::shared_ptr<WatchedSource>& source) {
        if (source->readers)
            source->readers->run([source] { source->readerLoop(); });
        else
            platform::startDetachedThread(readerStackSize, [source] { source->readerLoop(); });
    }

    // Opens the source (`info` then holds its status) and, when it is a
    // regular file, has its first chunk read, which the first `next()`
    // answers. Runs on the copying thread.
    Answer open() {
        free.signal();  // both buffers are the reader's
        free.signal();
        const Answer waited = wait();
        if (waited.kind != Answer::Kind::bytes) return waited;
        if (opened != 0) return {Answer::Kind::error, 0, opened};
        firstReady = true;
        return {Answer::Kind::bytes};
    }

    // The next chunk; the buffer of the one before goes back to the reader.
    // Runs on the copying thread.
    Answer next() {
        if (holding) free.signal();
        holding = false;
        if (!firstReady) {
            const Answer waited = wait();
            if (waited.kind != Answer::Kind::bytes) return waited;
        }
        firstReady = false;
        const Answer answer = answers[taken];
        taken ^= 1;
        holding = true;
        return answer;
    }

    // The copy is over: the reader closes the source and ends as soon as it
    // is back from whatever it is doing.
    void end() {
        {
            std::lock_guard<std::mutex> guard(lock);
            ending = true;
        }
        free.signal();
    }

    struct stat info {};

private:
    // Waits, in slices, for the reader's next chunk (or the open).
    Answer wait() {
        const auto start = Clock::now();
        const auto slice = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(timing.slice));
        bool told = false;
        Answer answer{Answer::Kind::bytes};
        for (;;) {
            if (done.waitUntil(Clock::now() + slice)) break;
            if (beat->hasGivenUp()) {
                answer = {Answer::Kind::abandoned};
                break;
            }
            if (cancel && cancel->isCancelled()) {
                answer = {Answer::Kind::cancelled};
                break;
            }
            const double waited = std::chrono::duration<double>(Clock::now() - start).count();
            if (waited > limit) {
                answer = {Answer::Kind::readHung};
                break;
            }
            if (waited > timing.silenceNotice && !told) {
                told = true;
                if (onSilence) onSilence(true);
            }
            // The copy's own wait is progress for a guarded run around it:
            // only `limit` bounds a hanging read.
            beat->beat();
        }
        if (told && onSilence) onSilence(false);
        return answer;
    }

    // Reader: one chunk's read into buffer `slot` at the reader's position;
    // false when nothing follows it (the end, or an error other than EINTR).
    bool readChunk(std::size_t slot) {
        Answer& answer = answers[slot];
        std::optional<int> injected;
        if (fault) injected = fault(total, chunkSize);
        ssize_t got = -1;
        if (injected) {
            errno = *injected;
        } else {
            got = readRetrying(fd, buffers[slot].data(), chunkSize);
        }
        if (got < 0) {
            answer = {Answer::Kind::error, 0, errno};
            return errno == EINTR;
        }
        dropFromCache(fd, total, got);
        total += got;
        answer = {Answer::Kind::bytes, got, 0, buffers[slot].data()};
        return got > 0;
    }

    // Reader: waits for a free buffer; false when the copy is over.
    bool takeFree() {
        free.wait();
        std::lock_guard<std::mutex> guard(lock);
        return !ending;
    }

    void readerLoop() {
        if (!takeFree()) return close();
        fd = opener ? opener(path) : openSource(path);
        if (fd < 0) {
            opened = errno;
        } else if (::fstat(fd, &info) != 0) {
            opened = errno;
        } else {
            opened = 0;
        }
        // Only a regular file is read: anything else may block.
        if (opened != 0 || !S_ISREG(info.st_mode)) {
            done.signal();
            while (takeFree()) {
            }
            return close();
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        std::size_t slot = 0;
        bool more = true;
        for (;;) {
            more = readChunk(slot);
            const Answer& answer = answers[slot];
            slot ^= 1;
            const bool bytes = answer.kind == Answer::Kind::bytes && answer.count > 0;
            if (more && bytes && std::size_t(answer.count) < chunkSize && !onRead) {
                // Short: the next read, mostly the end, comes with it.
                if (!takeFree()) return close();
                more = readChunk(slot);
                slot ^= 1;
                done.signal();
            } else if (bytes && onRead) {
                // Told while the copying thread writes the chunk; the answer
                // after it waits for this, so the copy ends after the last call.
                done.signal();
                onRead(std::span<const std::byte>(answer.data, std::size_t(answer.count)));
                if (!more) break;
                if (!takeFree()) return close();
                continue;
            }
            done.signal();
            if (!more) break;
            if (!takeFree()) return close();
        }
        while (takeFree()) {
        }
        close();
    }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    const std::filesystem::path path;
    const double limit;
    const std::shared_ptr<Heartbeat> beat;
    const std::shared_ptr<CancelToken> cancel;
    const std::function<std::optional<int>(std::int64_t, std::size_t)> fault;
    const std::function<void(std::span<const std::byte>)> onRead;
    const std::function<int(const std::filesystem::path&)> opener;
    const std::function<void(bool)> onSilence;
    const std::shared_ptr<ReaderThreads> readers;
    const PatienceTiming timing;

    Semaphore free;
    Semaphore done;

    std::mutex lock;
    bool ending = false;

    // The reader's own.
    int fd = -1;
    std::int64_t total = 0;

    AlignedBuffer buffers[2];
    // Written by the reader before it signals `done`.
    int opened = 0;  // the open's error number
    Answer answers[2];

    // The copying thread's own.
    std::size_t taken = 0;    // the buffer of the next answer
    bool firstReady = false;  // the first chunk came with the open
    bool holding = false;     // the last answer's buffer is still in use
};

namespace {

Failure failureOf(const WatchedSource::Answer& answer) {
    switch (answer.kind) {
        case WatchedSource::Answer::Kind::abandoned: return Failure::abandoned();
        case WatchedSource::Answer::Kind::cancelled: return Failure::cancelled();
        case WatchedSource::Answer::Kind::readHung: return Failure::readHung();
        default: return Failure::read(answer.code);
    }
}

// Rebuilds the current chunk in small pieces after a chunk read failed with
// `code`, filling what cannot be read with zeros, as long as the caller allows
// it. Answers the bytes of the rebuilt chunk (0 at or past the size the source
// had when it was opened: the end of the copy).
std::variant<std::size_t, Failure> skipUnreadable(int fd, std::byte* buffer, std::int64_t total,
                                                  std::int64_t size, int code,
                                                  const std::shared_ptr<KeepGoing>& keepGoing,
                                                  const Hooks& hooks, Heartbeat& beat) {
    if (!keepGoing || neverSkipped(code)) return Failure::read(code);
    if (!keepGoing->ask()) return Failure::read(code);

    std::size_t k = 0;
    while (total + std::int64_t(k) < size && k < chunkSize) {
        const std::size_t n = std::min<std::size_t>(
            {std::size_t(size - (total + std::int64_t(k))), chunkSize - k, pieceSize});
        const std::int64_t offset = total + std::int64_t(k);
        ssize_t got = -1;
        std::optional<int> injected;
        if (hooks.readFault) injected = hooks.readFault(offset, n);
        if (!injected) {
            do {
                got = ::pread(fd, buffer + k, n, offset);
            } while (got < 0 && errno == EINTR);
        }
        if (got >= 1) {
            k += std::size_t(got);
        } else {
            std::memset(buffer + k, 0, n);
            keepGoing->addBadBytes(std::int64_t(n));
            if (!keepGoing->ask()) return Failure::read(code);
            k += n;
        }
        beat.beat();
    }
    ::lseek(fd, total + std::int64_t(k), SEEK_SET);
    return k;
}

}  // namespace

// ---------------------------------------------------------------------------
// The copy

Result copy(const std::filesystem::path& from, const std::filesystem::path& to,
            const std::shared_ptr<Heartbeat>& beat, const std::shared_ptr<CancelToken>& cancel,
            const Hooks& hooks, bool durable, const std::shared_ptr<KeepGoing>& keepGoing,
            std::optional<double> limit, const OnBytes& onBytes, const OnWritten& onWritten,
            const PatienceTiming& timing) {
    // The source: on this thread, or behind a reader thread of its own.
    std::shared_ptr<WatchedSource> watched;
    struct EndReader {
        std::shared_ptr<WatchedSource>& source;
        ~EndReader() {
            if (source) source->end();
        }
    } endReader{watched};
    platform::UniqueFD source;
    std::unique_ptr<AlignedBuffer> ownBuffer;
    struct stat info {};

    if (limit) {
        watched = std::make_shared<WatchedSource>(from, *limit, beat, cancel, hooks, timing);
        try {
            WatchedSource::start(watched);
        } catch (const std::system_error& error) {
            watched.reset();  // no reader to end
            return Failure::read(error.code().value());
        }
        const auto opened = watched->open();
        if (opened.kind != WatchedSource::Answer::Kind::bytes) return failureOf(opened);
        info = watched->info;
    } else {
        source.reset(hooks.openSource ? hooks.openSource(from) : openSource(from));
        if (!source) return Failure::read(errno);
        if (::fstat(source.get(), &info) != 0) return Failure::read(errno);
    }
    if (!S_ISREG(info.st_mode)) return Failure::notRegular();
    if (!limit) {
        ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        ownBuffer = std::make_unique<AlignedBuffer>();
    }

    int created;
    do {
        created = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (created < 0 && errno == EINTR);
    if (created < 0) return Failure::write(errno);
    Destination destination(to, created);  // removed on every way out but success

    // A copy with a limit writes from the reader's buffers, as each answer says.
    std::byte* buffer = ownBuffer ? ownBuffer->data() : nullptr;
    WriteStream stream{destination.get(), hooks.releaseBehind};
    std::int64_t total = 0;
    for (;;) {
        if (beat->hasGivenUp()) return Failure::abandoned();
        if (cancel && cancel->isCancelled()) return Failure::cancelled();

        std::size_t count;
        if (watched) {
            const auto answer = watched->next();
            if (answer.kind == WatchedSource::Answer::Kind::error && answer.code == EINTR) continue;
            if (answer.kind != WatchedSource::Answer::Kind::bytes) return failureOf(answer);
            count = std::size_t(answer.count);
            buffer = answer.data;
        } else {
            std::optional<int> error;
            if (hooks.readFault) error = hooks.readFault(total, chunkSize);
            ssize_t got = -1;
            if (!error) {
                got = ::read(source.get(), buffer, chunkSize);
                if (got < 0) error = errno;
            }
            if (error == EINTR) continue;
            if (error) {
                auto rebuilt = skipUnreadable(source.get(), buffer, total, info.st_size, *error,
                                              keepGoing, hooks, *beat);
                if (auto* failure = std::get_if<Failure>(&rebuilt)) return *failure;
                count = std::get<std::size_t>(rebuilt);
            } else {
                count = std::size_t(got);
                dropFromCache(source.get(), total, got);
            }
        }
        if (count == 0) break;

        if (!watched && hooks.onRead) hooks.onRead(std::span<const std::byte>(buffer, count));
        if (onBytes) onBytes(std::span<const std::byte>(buffer, count));
        if (int code = writeAll(destination.get(), buffer, count)) return Failure::write(code);
        total += std::int64_t(count);
        if (durable) {
            if (int code = stream.written(total)) return Failure::write(code);
        }
        beat->beat();
        if (onWritten) onWritten(count);
        if (hooks.afterChunk) hooks.afterChunk(total);
    }

    if (hooks.flushLeftToCaller) {
        // The caller's flush of the file system writes the rest, together
        // with the copies around this one.
    } else {
        // Linux has no separate flush to the medium: fsync is it. A failed fsync
        // is never retried, since a second call may report success for pages whose
        // write-back already failed.
        if (::fsync(destination.get()) != 0 && errno != 0) return Failure::write(errno);
        if (durable) dropFromCache(destination.get(), 0, 0);  // all clean now
    }
    beat->beat();
    destination.keep();
    return total;
}

}  // namespace snapwarden::ChunkCopy
