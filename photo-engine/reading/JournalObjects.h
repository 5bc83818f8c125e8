#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/reading/JournalFormat.h"
#include "platform/Date.h"

// The merged objects of a journal read, held compactly: each object keeps,
// per kept key, only what the reader asks of that key's value (a text, a list
// of UUIDs, a number, a date, the state of an original file), never the
// decoded property list. A record's property list lives only while that record
// is decoded. Records combine as they always did: a complete record replaces
// its object, a deletion removes it, any other kind replaces the keys it holds
// and leaves the others.
namespace snapwarden::JournalReader {

using UUIDBytes = std::array<std::uint8_t, 16>;

// A journal file, mapped read-only (and opened without touching its access
// time) for one scan.
class MappedJournal {
public:
    explicit MappedJournal(const std::filesystem::path& path);
    ~MappedJournal();
    MappedJournal(const MappedJournal&) = delete;
    MappedJournal& operator=(const MappedJournal&) = delete;

    bool opened() const { return opened_; }
    std::span<const std::uint8_t> bytes() const { return {data_, data_ ? size_ : 0}; }

    // The scan is past `offset` for good: the pages before it leave this
    // process's memory, a few MiB at a time (read again from the file should
    // they be touched once more), so a scan holds only a window of the file.
    void passed(std::size_t offset);

private:
    bool opened_ = false;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t released_ = 0;
};

// What kind of value a kept key was last given; `absent` when never.
enum class Held : std::uint8_t { absent, string, data, integer, unsignedInteger, real, boolean, date, array, other };

// One object of an entity with `S` text keys, `D` data keys (UUID lists) and
// `N` other keys (numbers, flags, dates; for photos also their resources).
// Keys are numbered: texts from 0, then data, then the others.
template <std::size_t S, std::size_t D, std::size_t N>
struct CompactObject {
    static constexpr std::size_t textKeys = S, dataKeys = D, scalarKeys = N, keyCount = S + D + N;

    std::array<std::string, S> texts{};  // the value of a text key held as a string
    std::array<std::string, D> data{};   // the bytes of a data key held as data of whole UUIDs
    std::array<std::uint64_t, N> bits{};  // the value of a scalar key, by kind (see scalar())
    std::array<Held, S + D + N> held{};

    // No kept key was given.
    bool empty() const {
        for (Held h : held)
            if (h != Held::absent) return false;
        return true;
    }
    // The key's text when it was given a string.
    const std::string* text(std::size_t key) const { return held[key] == Held::string ? &texts[key] : nullptr; }
    // The UUIDs of a data key (16 bytes each); empty unless it was given data
    // whose length is a multiple of 16.
    std::span<const std::uint8_t> uuids(std::size_t key) const {
        if (held[key] != Held::data) return {};
        const std::string& bytes = data[key - S];
        return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    }
    Held scalarKind(std::size_t key) const { return held[key]; }
    std::uint64_t scalarBits(std::size_t key) const { return bits[key - S - D]; }

    friend bool operator==(const CompactObject&, const CompactObject&) = default;
};

// Photos: the keys in this order.
struct AssetKey {
    enum : std::size_t {
        filename, directory, originalFilename, title, description,  // texts
        keywords,                                                   // data
        favorite, hidden, inTrash, kind, kindSubtype, adjustmentsState, dateCreated, modificationDate, addedDate,
        timeZoneOffset, latitude, longitude, originalFilesize, savedAssetType,
        resources,  // held as `array` with resourceOnlyInCloud / resourcePartner bits
    };
};
inline constexpr std::uint64_t resourceOnlyInCloud = 1, resourcePartner = 2;
using AssetObject = CompactObject<5, 1, 15>;

// Albums, folders and fetching albums.
struct CollectionKey {
    enum : std::size_t { title, assets, childCollections, kind, inTrash };
};
using CollectionObject = CompactObject<1, 2, 2>;

// Keywords.
struct KeywordKey {
    enum : std::size_t { title };
};
using KeywordObject = CompactObject<1, 0, 0>;

// UUIDs in byte order (the order of their texts too), compared eight bytes
// at a time: a merge of many records compares them often.
struct UUIDOrder {
    bool operator()(const UUIDBytes& a, const UUIDBytes& b) const {
        const auto word = [](const UUIDBytes& u, std::size_t at) {
            std::uint64_t w;
            std::memcpy(&w, u.data() + at, 8);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            return w;
        };
        const std::uint64_t a0 = word(a, 0), b0 = word(b, 0);
        if (a0 != b0) return a0 < b0;
        return word(a, 8) < word(b, 8);
    }
};

// Memory for the nodes of one map of objects: nodes of one size carved from
// blocks of 2 MiB aligned to their size, each block but the first few (which
// a small map never fills) under large pages: a merge of many objects fills
// hundreds of MiB of fresh memory, and a fresh small page costs far more per
// byte than a large one on some virtual machines. A freed node is kept for
// the next one in its block; a block whose nodes are all freed goes back to
// the system at once, so nodes freed in the order of their addresses hand
// their memory back block by block. Not thread-safe: one thread works on a
// map at a time. Blocks left go with the pool.
class NodePool {
public:
    NodePool() = default;
    ~NodePool();
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    // `bytes` is the same for every node of the pool (that of the first).
    void* allocate(std::size_t bytes);
    void deallocate(void* node);
    // Whether nodes of this size come from here (else from the free store).
    bool holds(std::size_t bytes) const {
        if (bytes < sizeof(void*) || bytes > largestNode) return false;
        return nodeBytes_ == 0 || ((bytes + 15) & ~std::size_t(15)) == nodeBytes_;
    }

    static constexpr std::size_t blockBytes = std::size_t{2} << 20;
    static constexpr std::size_t largestNode = 4096;

    struct Block;

private:
    Block* newBlock();
    void release(Block* block);

    std::size_t nodeBytes_ = 0;
    Block* all_ = nullptr;      // every block, linked
    Block* current_ = nullptr;  // where new nodes are carved
    Block* partial_ = nullptr;  // blocks other than `current_` with freed nodes, linked
    std::size_t blocks_ = 0;    // made so far
};

// The allocator of a map of objects: its nodes from a `NodePool` shared by
// every copy of the allocator (so a node handle taken out of the map frees
// into the same pool). Allocators compare equal when they share their pool.
template <class T>
class PooledAllocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    PooledAllocator() : pool_(std::make_shared<NodePool>()) {}
    template <class U>
    PooledAllocator(const PooledAllocator<U>& other) noexcept : pool_(other.pool_) {}

    // A copied map has a pool of its own.
    PooledAllocator select_on_container_copy_construction() const { return PooledAllocator(); }

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (n == 1 && pool_->holds(bytes)) return static_cast<T*>(pool_->allocate(bytes));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n == 1 && pool_->holds(n * sizeof(T)))
            pool_->deallocate(p);
        else
            std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const PooledAllocator<U>& other) const noexcept {
        return pool_ == other.pool_;
    }

private:
    template <class U>
    friend class PooledAllocator;
    std::shared_ptr<NodePool> pool_;
};

// The objects of one entity, in ascending UUID (the order of their texts too).
template <class Object>
using Objects = std::map<UUIDBytes, Object, UUIDOrder, PooledAllocator<std::pair<const UUIDBytes, Object>>>;

// The key names of each object kind, in key order.
template <class Object>
std::span<const std::string_view> keyNames();

// Reads a scalar as the reader's numbers do: booleans through their numeric
// value, integers (unsigned ones too) and reals.
std::optional<double> number(Held kind, std::uint64_t bits);
// Reals truncated toward zero and held within the 64-bit range; a real that is
// not finite is no integer.
std::optional<std::int64_t> integer(Held kind, std::uint64_t bits);
bool truth(Held kind, std::uint64_t bits);
// The date as written (plausible or not).
std::optional<platform::Date> date(Held kind, std::uint64_t bits);

// How a payload is decoded: `inPlace` reads a binary property list straight
// from its bytes when the property-list decoder would accept it whole, and
// hands any other payload to the decoder; `decoder` hands every payload to
// the decoder (the reference the in-place read is held to).
enum class PayloadPath { inPlace, decoder };

// Decodes one payload into `delta` (emptied first): the kept keys only, in
// file order, a later duplicate replacing an earlier one. False when the
// payload is not a property list with a dictionary at its top.
template <class Object>
bool decodePayload(std::span<const std::uint8_t> payload, Object& delta, PayloadPath path = PayloadPath::inPlace);

// Scans one journal file (as `scanPayloads`) and merges each accepted record
// into `objects`. A payload that is not a property list with a dictionary at
// its top counts as damage. Answers the bad bytes.
template <class Object>
std::int64_t mergeRecords(std::span<const std::uint8_t> bytes, const std::shared_ptr<CancelToken>& cancel,
                          FileKind fileKind, Objects<Object>& objects, ScanCounts* counts = nullptr);

// `mergeRecords` a batch at a time, as `loadObjects` merges a file: the same
// bad bytes, objects and counts; absent when a payload did not pass its CRC
// check or did not decode (then `objects` and `counts` hold part of the merge,
// and the file needs `mergeRecords`).
template <class Object>
std::optional<std::int64_t> mergeRecordsBatched(std::span<const std::uint8_t> bytes,
                                                const std::shared_ptr<CancelToken>& cancel, FileKind fileKind,
                                                Objects<Object>& objects, ScanCounts* counts = nullptr);

// The threads a journal read decodes payloads on, the calling thread
// included: the cores the process may run on, at most 4 (on one core, the
// calling thread alone).
unsigned decodeThreads();

// Scans the entity's snapshot file, then its change file, from `folder`, each
// over a read-only mapping. The payloads are decoded a batch at a time on
// `decodeThreads()` threads and merged in file order; should a payload not
// pass its CRC check or not decode, the files are read again one record at a
// time, so the answer is always that of a merge one record at a time. Adds the bad bytes of each scanned file to
// `badBytes`. Absent when neither file could be opened.
template <class Object>
std::optional<Objects<Object>> loadObjects(std::string_view entity, const std::filesystem::path& folder,
                                           std::int64_t& badBytes, const std::shared_ptr<CancelToken>& cancel,
                                           ScanCounts* counts = nullptr);

}  // namespace snapwarden::JournalReader
