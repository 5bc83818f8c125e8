#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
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

// Runs work(piece, stopped, onCallingThread) for every piece in [0, pieces),
// taken in order by up to `threads` threads. The calling thread runs
// `beforePiece()` first and before each further piece it takes (a stop check
// that may throw);
// a piece may call it again on the calling thread, and should end early once
// `stopped` is set. The first exception stops the taking of new pieces, the
// pieces under way end, and it is thrown here.
template <typename Work, typename Before>
void runPieces(std::size_t pieces, unsigned threads, Work&& work, Before&& beforePiece) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    std::exception_ptr failure;
    std::mutex failureLock;
    const auto fail = [&](std::exception_ptr e) {
        {
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) failure = std::move(e);
        }
        stopped.store(true);
    };
    const auto helper = [&] {
        while (!stopped.load(std::memory_order_relaxed)) {
            const std::size_t i = next.fetch_add(1);
            if (i >= pieces) return;
            try {
                work(i, stopped, false);
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
    };
    // Asked once before anything starts: a stop is seen however the pieces
    // fall to the threads.
    beforePiece();
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min<std::size_t>(threads, pieces);
    for (std::size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(helper);
        } catch (const std::system_error&) {
            break;  // fewer threads: the pieces are taken all the same
        }
    }
    bool asked = true;
    while (!stopped.load(std::memory_order_relaxed)) {
        try {
            const std::size_t i = next.fetch_add(1);
            if (i >= pieces) break;
            if (!asked) beforePiece();
            asked = false;
            work(i, stopped, true);
        } catch (...) {
            fail(std::current_exception());
            break;
        }
    }
    for (auto& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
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

// As populatePages, on the other threads while the calling thread runs
// `meanwhile()`, which may write the same pages (whichever comes first makes a
// page present; contents are the writer's): a long first write by one thread
// that need not wait for the whole room to be present. On one thread the
// pages are made present first.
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
    const auto take = [&] {
        for (std::size_t i = next.fetch_add(1); i < slices; i = next.fetch_add(1)) {
            const std::uintptr_t at = from + i * slice;
            madvise(reinterpret_cast<void*>(at), std::min(slice, to - at), MADV_POPULATE_WRITE);
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads && t <= slices; ++t) {
        try {
            helpers.emplace_back(take);
        } catch (const std::system_error&) {
            break;
        }
    }
    std::exception_ptr failure;
    try {
        meanwhile();
    } catch (...) {
        failure = std::current_exception();
        next.store(slices);  // what is not yet present is not wanted any more
    }
    take();
    for (auto& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
#else
    (void)data;
    (void)bytes;
    (void)threads;
    meanwhile();
#endif
}

}  // namespace courtleaf::WhatsAppExportParser
