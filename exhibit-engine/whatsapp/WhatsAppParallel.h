#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <cstddef>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/Memory.h"

// Pieces of one long pass over a chat run on several threads, the calling
// thread among them. Each piece writes only its own results; the caller puts
// them together in file order afterwards, so that the outcome does not depend
// on how many threads ran or in which order the pieces finished.
namespace courtleaf::WhatsAppExportParser {

// Threads for the long passes: `wanted`, or one per core (at most 8) when 0.
inline unsigned passThreads(unsigned wanted) {
    if (wanted > 0) return wanted;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 8u);
}

namespace detail {

// The taking of pieces shared by the threads of one pass: each takes the next
// piece until none is left or one has failed; the first failure is kept.
template <typename Work, typename Before>
class PieceTaking {
public:
    PieceTaking(std::size_t pieces, Work& work, Before& beforePiece)
        : pieces_(pieces), work_(work), beforePiece_(beforePiece) {}

    // A helper thread's share; never throws.
    void helperLoop() {
        while (!stopped_.load(std::memory_order_relaxed)) {
            const std::size_t i = next_.fetch_add(1);
            if (i >= pieces_) return;
            try {
                work_(i, stopped_, false);
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
    }

    // The calling thread's share: beforePiece() was asked once before any
    // thread started, and is asked again before each further piece it takes.
    void callerLoop() {
        bool asked = true;
        while (!stopped_.load(std::memory_order_relaxed)) {
            try {
                const std::size_t i = next_.fetch_add(1);
                if (i >= pieces_) break;
                if (!asked) beforePiece_();
                asked = false;
                work_(i, stopped_, true);
            } catch (...) {
                fail(std::current_exception());
                break;
            }
        }
    }

    // Once every thread is done: the first failure, thrown.
    void rethrowFailure() {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void fail(std::exception_ptr e) {
        {
            const std::lock_guard<std::mutex> lock(failureLock_);
            if (!failure_) failure_ = std::move(e);
        }
        stopped_.store(true);
    }

    const std::size_t pieces_;
    Work& work_;
    Before& beforePiece_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
    std::exception_ptr failure_;
    std::mutex failureLock_;
};

}  // namespace detail

// Runs work(piece, stopped, onCallingThread) for every piece in [0, pieces),
// taken in order by up to `threads` threads. The calling thread runs
// `beforePiece()` first and before each further piece it takes (a stop check
// that may throw);
// a piece may call it again on the calling thread, and should end early once
// `stopped` is set. The first exception stops the taking of new pieces, the
// pieces under way end, and it is thrown here.
template <typename Work, typename Before>
void runPieces(std::size_t pieces, unsigned threads, Work&& work, Before&& beforePiece) {
    detail::PieceTaking<std::remove_reference_t<Work>, std::remove_reference_t<Before>> taking(pieces, work,
                                                                                               beforePiece);
    // Asked once before anything starts: a stop is seen however the pieces
    // fall to the threads.
    beforePiece();
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min<std::size_t>(threads, pieces);
    for (std::size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back([&taking] { taking.helperLoop(); });
        } catch (const std::system_error&) {
            break;  // fewer threads: the pieces are taken all the same
        }
    }
    taking.callerLoop();
    for (auto& t : helpers) t.join();
    taking.rethrowFailure();
}

// Makes the pages under [data, data + bytes) present, in slices on several
// threads, ahead of a long write by one thread (the first touch of a page is
// what costs), under large pages where whole ones fit. Contents do not
// change; where the system cannot do it, nothing happens and the write
// faults the pages in as usual.
inline void populatePages(const void* data, std::size_t bytes, unsigned threads) {
#ifdef MADV_POPULATE_WRITE
    if (bytes == 0) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
    platform::adviseLargePages(data, bytes);
    constexpr std::uintptr_t slice = std::uintptr_t{4} << 20;
    runPieces(
        (to - from + slice - 1) / slice, threads,
        [&](std::size_t i, const std::atomic<bool>&, bool) {
            const std::uintptr_t at = from + i * slice;
            madvise(reinterpret_cast<void*>(at), std::min(slice, to - at), MADV_POPULATE_WRITE);
        },
        [] {});
#else
    (void)data;
    (void)bytes;
    (void)threads;
#endif
}

// Helper threads kept for the long passes of a reading: starting and ending
// threads costs far more than waking them on some virtual machines (there
// about 10 ms for seven threads against under 1 ms), and a reading makes
// several passes. The threads wait for work between passes and end with the
// process. One pass at a time uses them; a pass that finds them in use (a
// reading on another thread, or a pass inside a pass) starts threads of its
// own instead.
class PassPool {
public:
    static PassPool& shared() {
        static PassPool pool;
        return pool;
    }
    PassPool() = default;
    PassPool(const PassPool&) = delete;
    PassPool& operator=(const PassPool&) = delete;
    ~PassPool() {
        {
            const std::lock_guard<std::mutex> lock(state_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // The pool for one pass, or an empty lock when it is in use (or this is
    // a child process made by fork(), which has none of its threads).
    std::unique_lock<std::mutex> reserve() {
        if (getpid() != owner_) return {};
        return std::unique_lock<std::mutex>(use_, std::try_to_lock);
    }

    // With the pool reserved: body() on up to `helpers` pool threads (fewer
    // when no more can be started) beside caller() on the calling thread;
    // returns once all of them are done. body() must not throw; an
    // exception from caller() is thrown here after the helpers are done.
    template <typename Caller>
    void run(const std::unique_lock<std::mutex>& reserved, std::size_t helpers, const std::function<void()>& body,
             Caller&& caller) {
        (void)reserved;
        {
            const std::lock_guard<std::mutex> lock(state_);
            while (threads_.size() < std::min<std::size_t>(helpers, 64)) {
                try {
                    threads_.emplace_back([this, index = threads_.size(), seen = generation_] { loop(index, seen); });
                } catch (const std::system_error&) {
                    break;
                }
            }
            body_ = &body;
            wanted_ = std::min(helpers, threads_.size());
            busy_ = wanted_;
            ++generation_;
        }
        wake_.notify_all();
        std::exception_ptr failure;
        try {
            caller();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::unique_lock<std::mutex> lock(state_);
            done_.wait(lock, [&] { return busy_ == 0; });
            body_ = nullptr;
        }
        if (failure) std::rethrow_exception(failure);
    }

private:
    void loop(std::size_t index, std::uint64_t seen) {
        std::unique_lock<std::mutex> lock(state_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            if (index >= wanted_) continue;  // not wanted for this pass
            const std::function<void()>* body = body_;
            lock.unlock();
            (*body)();
            lock.lock();
            if (--busy_ == 0) done_.notify_one();
        }
    }

    const pid_t owner_ = getpid();
    std::mutex use_;  // held by the pass using the pool
    std::mutex state_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    const std::function<void()>* body_ = nullptr;
    std::size_t wanted_ = 0, busy_ = 0;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
};

// As runPieces (the same pieces, order of asking and failures), with the
// helpers taken from PassPool::shared() when it is free.
template <typename Work, typename Before>
void runPiecesPooled(std::size_t pieces, unsigned threads, Work&& work, Before&& beforePiece) {
    const std::size_t wanted = std::min<std::size_t>(threads, pieces);
    std::unique_lock<std::mutex> reserved;
    if (wanted > 1) reserved = PassPool::shared().reserve();
    if (!reserved.owns_lock()) {
        runPieces(pieces, threads, std::forward<Work>(work), std::forward<Before>(beforePiece));
        return;
    }
    detail::PieceTaking<std::remove_reference_t<Work>, std::remove_reference_t<Before>> taking(pieces, work,
                                                                                               beforePiece);
    const std::function<void()> helper = [&taking] { taking.helperLoop(); };
    // Asked once before anything starts, as runPieces does.
    beforePiece();
    PassPool::shared().run(reserved, wanted - 1, helper, [&taking] { taking.callerLoop(); });
    taking.rethrowFailure();
}

// As populatePages, on the other threads while the calling thread runs
// `meanwhile()`, which may write the same pages (whichever comes first makes a
// page present; contents are the writer's): a long first write by one thread
// that need not wait for the whole room to be present. On one thread the
// pages are made present first. The helpers come from PassPool::shared()
// when it is free.
template <typename Meanwhile>
void populatePagesWhile(const void* data, std::size_t bytes, unsigned threads, Meanwhile&& meanwhile) {
#ifdef MADV_POPULATE_WRITE
    if (bytes == 0 || threads <= 1) {
        populatePages(data, bytes, threads);
        meanwhile();
        return;
    }
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
    platform::adviseLargePages(data, bytes);
    constexpr std::uintptr_t slice = std::uintptr_t{4} << 20;
    const std::size_t slices = (to - from + slice - 1) / slice;
    std::atomic<std::size_t> next{0};
    const std::function<void()> take = [&] {
        for (std::size_t i = next.fetch_add(1); i < slices; i = next.fetch_add(1)) {
            const std::uintptr_t at = from + i * slice;
            madvise(reinterpret_cast<void*>(at), std::min(slice, to - at), MADV_POPULATE_WRITE);
        }
    };
    const auto mine = [&] {
        try {
            meanwhile();
        } catch (...) {
            next.store(slices);  // what is not yet present is not wanted any more
            throw;
        }
        take();
    };
    const std::size_t helpers = std::min<std::size_t>(threads - 1, slices);
    if (auto reserved = PassPool::shared().reserve(); reserved.owns_lock()) {
        PassPool::shared().run(reserved, helpers, take, mine);
        return;
    }
    std::vector<std::thread> own;
    for (std::size_t t = 0; t < helpers; ++t) {
        try {
            own.emplace_back(take);
        } catch (const std::system_error&) {
            break;
        }
    }
    std::exception_ptr failure;
    try {
        mine();
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& t : own) t.join();
    if (failure) std::rethrow_exception(failure);
#else
    (void)data;
    (void)bytes;
    (void)threads;
    meanwhile();
#endif
}

}  // namespace courtleaf::WhatsAppExportParser
