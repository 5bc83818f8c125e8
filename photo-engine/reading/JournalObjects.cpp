/*
 * Builds per-entity object maps from a library's journal files: each file is mapped read-only,
 * framed by the scans of `JournalFormat`, and each payload is decoded into a fixed-slot object,
 * where a key's index picks a text, a data or a 64-bit slot and `held` records what kind of value
 * came. Records then apply in file order: a deletion erases its UUID, a complete record replaces
 * the object, and any other kind overwrites only the keys it holds. `loadObjects` first tries
 * `BatchedMerge`, which frames on the calling thread with CRCs unchecked and checks and decodes
 * batches on worker threads. If any payload fails there, that whole result is dropped and both
 * files are read again one record at a time with the CRC checked inside the scan. `NodePool` hands
 * out fixed-size nodes from aligned blocks, and `MappedJournal::passed` lets pages behind the
 * merge go.
 */
#include "photo-engine/reading/JournalObjects.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "photo-engine/reading/JournalPayload.h"
#include "photo-engine/reading/JournalReader.h"
#include "platform/Files.h"
#include "platform/Memory.h"

namespace snapwarden::JournalReader {

namespace fs = std::filesystem;

MappedJournal::MappedJournal(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; the
    // descriptor closes when `fd` goes out of scope, which leaves an established mapping valid.
    platform::UniqueFD fd(platform::openNoAtime(path, O_RDONLY | O_NOFOLLOW));
    if (!fd) return;
    struct stat st {};
    // Anything but a regular file, a directory or a device for instance, leaves `opened_` false,
    // so the callers skip it as if it were missing.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return;
    // Set before mapping so that an empty regular file counts as opened with no bytes: `mmap`
    // refuses a length of zero, so `data_` stays null then.
    opened_ = true;
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) return;
    void* at = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    // A file that cannot be mapped is treated as not opened at all, not as an empty one.
    if (at == MAP_FAILED) {
        opened_ = false;
        size_ = 0;
        return;
    }
    // Only a hint that the scan reads from front to back; its result is not needed.
    madvise(at, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const std::uint8_t*>(at);
}

// Drops pages the merge has gone past, at least 8 MiB at a time, so the mapping's resident size
// stays bounded. `end` is rounded down to a multiple of 4096 so that the page holding `offset`
// stays. Example: with `released_` 0 and offset 9 MiB + 100, `end` is 9 MiB and the next release
// needs an offset of at least 17 MiB. The mapping is private and unwritten, so a dropped page
// touched again is read back from the file.
void MappedJournal::passed(std::size_t offset) {
    constexpr std::size_t step = 8u << 20;
    if (!data_ || offset > size_ || offset < released_ + step) return;
    const std::size_t end = offset & ~(std::size_t(4096) - 1);
    madvise(const_cast<std::uint8_t*>(data_) + released_, end - released_, MADV_DONTNEED);
    released_ = end;
}

// `data_` is null for a missing, empty or unmappable file, so only a real mapping is unmapped,
// with the size it was mapped with.
MappedJournal::~MappedJournal() {
    if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
}

// A block: this header, then its nodes. Each block is in the list of all
// blocks; one with freed nodes that is not the current one is also in the
// list of partial blocks.
struct NodePool::Block {
    // Links of the list of all blocks, headed by `all_`; the newest block is first.
    Block* prev = nullptr;
    Block* next = nullptr;
    // Links of the partial list, headed by `partial_`; both are null while `partial` is false.
    Block* prevPartial = nullptr;
    Block* nextPartial = nullptr;
    void* freed = nullptr;  // freed nodes, linked through their first bytes
    // Nodes handed out and not yet given back; at zero a block that is not the current one is
    // unmapped.
    std::size_t live = 0;
    std::size_t carved = 0;  // nodes carved so far
    // Whether the block is in the partial list, so `deallocate` links it only once.
    bool partial = false;
};

namespace {

constexpr std::size_t nodesStart = 64;  // past the header, aligned for any node
// Blocks under small pages before the first under large ones: a small map
// never fills them, and a large page is held whole however little of it is
// used.
constexpr std::size_t smallBlocks = 4;

// Declared ahead because `release` unlinks partial blocks before the definition below.
void unlinkPartial(NodePool::Block* b, NodePool::Block*& head);

}  // namespace

// The alignment lets `deallocate` find a node's block, and so its header, by masking the node's
// address, which needs `blockBytes` to be a power of two. Example with blocks of 16 units: a
// mapping at 40..72 gives `aligned` 48; 40..48 and 64..72 are unmapped and 48..64 is kept.
NodePool::Block* NodePool::newBlock() {
    // Twice the size mapped, then cut down to the aligned block.
    void* at = mmap(nullptr, 2 * blockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mapping is the only failure here, reported as `std::bad_alloc` like a failed `new`.
    if (at == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t aligned = (start + blockBytes - 1) & ~(blockBytes - 1);
    if (aligned > start) munmap(at, aligned - start);
    if (start + 2 * blockBytes > aligned + blockBytes)
        munmap(reinterpret_cast<void*>(aligned + blockBytes), start + 2 * blockBytes - (aligned + blockBytes));
    void* block = reinterpret_cast<void*>(aligned);
    // Only blocks after the first `smallBlocks` get large pages, by the reasoning given at
    // `smallBlocks`.
    if (blocks_ >= smallBlocks) platform::adviseLargePages(block, blockBytes);
    ++blocks_;
    // The header is built in place at the block's start; its nodes begin at `nodesStart`. The new
    // block joins only the list of all blocks, as `allocate` makes it current.
    auto* b = new (block) Block;
    b->next = all_;
    if (all_) all_->prev = b;
    all_ = b;
    return b;
}

// Unlinks the block from both lists and forgets it as current before unmapping; any node still in
// it is gone with it.
void NodePool::release(Block* b) {
    if (b->partial) unlinkPartial(b, partial_);
    if (b->prev) b->prev->next = b->next;
    else all_ = b->next;
    if (b->next) b->next->prev = b->prev;
    if (b == current_) current_ = nullptr;
    b->~Block();
    munmap(b, blockBytes);
}

namespace {

// Also clears `partial`, so a later `deallocate` can link the block again.
void unlinkPartial(NodePool::Block* b, NodePool::Block*& head) {
    if (b->prevPartial) b->prevPartial->nextPartial = b->nextPartial;
    else head = b->nextPartial;
    if (b->nextPartial) b->nextPartial->prevPartial = b->prevPartial;
    b->prevPartial = b->nextPartial = nullptr;
    b->partial = false;
}

// Pops the head of the block's freed list; `b->freed` must not be null. The next link is read with
// `memcpy` from the node's first bytes, where `deallocate` stored it.
void* takeFreed(NodePool::Block* b) {
    void* node = b->freed;
    std::memcpy(&b->freed, node, sizeof(void*));
    ++b->live;
    return node;
}

}  // namespace

// Unmaps every block, whether or not nodes in it are still in use.
NodePool::~NodePool() {
    while (all_) release(all_);
}

// Node size is fixed on the first call, rounded up to 16 (40 bytes becomes 48), and `bytes` is
// ignored after that. Order of reuse: freed nodes of partial blocks, then freed nodes of the
// current block, then the next uncarved node of the current block, and a new block only when that
// one is full.
void* NodePool::allocate(std::size_t bytes) {
    if (nodeBytes_ == 0) nodeBytes_ = (bytes + 15) & ~std::size_t(15);
    if (partial_) {
        Block* b = partial_;
        void* node = takeFreed(b);
        // A partial block with no freed nodes left leaves the partial list but stays in the list
        // of all blocks.
        if (!b->freed) unlinkPartial(b, partial_);
        return node;
    }
    if (current_ && current_->freed) return takeFreed(current_);
    // Example: with 48-byte nodes a block holds (blockBytes − 64) / 48 nodes.
    const std::size_t capacity = (blockBytes - nodesStart) / nodeBytes_;
    // The replaced current block is in no partial list; once it is no longer current, `deallocate`
    // adds it there when one of its nodes comes back.
    if (!current_ || current_->carved == capacity) current_ = newBlock();
    void* node = reinterpret_cast<std::uint8_t*>(current_) + nodesStart + current_->carved * nodeBytes_;
    ++current_->carved;
    ++current_->live;
    return node;
}

// `node` must come from this pool: its block is found by masking, which only holds for the aligned
// blocks of `newBlock`.
void NodePool::deallocate(void* node) {
    auto* b = reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(node) & ~(blockBytes - 1));
    --b->live;
    if (b->live == 0) {
        // Emptying the current block resets it instead of unmapping it, so allocating and freeing
        // around a single node does not map and unmap a block each time; its stale freed list is
        // dropped and carving restarts at the first node.
        if (b == current_) {
            // Kept for the next nodes, as new.
            b->freed = nullptr;
            b->carved = 0;
        } else {
            // Also removes the block from the partial list if it was there.
            release(b);
        }
        return;
    }
    // Pushes the node onto the freed list, its first bytes holding the old head; nodes are at
    // least 16 bytes, so a pointer fits.
    std::memcpy(node, &b->freed, sizeof(void*));
    b->freed = node;
    // The current block's freed nodes are reached through `allocate`'s second check, so it is kept
    // out of the partial list.
    if (b != current_ && !b->partial) {
        b->partial = true;
        b->nextPartial = partial_;
        if (partial_) partial_->prevPartial = b;
        partial_ = b;
    }
}

namespace {

// A name's index is its slot: below `Object::textKeys` a text, the next `Object::dataKeys` a data
// value, the rest 64-bit values. The order here must follow that split in each object type.
constexpr std::string_view assetKeyNames[] = {
    "filename", "directory", "originalFilename", "title", "description", "keywords", "favorite",
    "hidden", "inTrash", "kind", "kindSubtype", "adjustmentsState", "dateCreated", "modificationDate",
    "addedDate", "timeZoneOffset", "latitude", "longitude", "originalFilesize", "savedAssetType", "resources"};
constexpr std::string_view collectionKeyNames[] = {"title", "assets", "childCollections", "kind", "inTrash"};
constexpr std::string_view keywordKeyNames[] = {"title"};

// Ties each list's length to its object's slot count, so a name added here without a slot, or the
// reverse, does not compile.
static_assert(std::size(assetKeyNames) == AssetObject::keyCount);
static_assert(std::size(collectionKeyNames) == CollectionObject::keyCount);
static_assert(std::size(keywordKeyNames) == KeywordObject::keyCount);

}  // namespace

// Each object type's kept names, in slot order, for `keptKey`, `decodePayload` and any caller of
// `keyNames`.
template <>
std::span<const std::string_view> keyNames<AssetObject>() {
    return assetKeyNames;
}
template <>
std::span<const std::string_view> keyNames<CollectionObject>() {
    return collectionKeyNames;
}
template <>
std::span<const std::string_view> keyNames<KeywordObject>() {
    return keywordKeyNames;
}

namespace {

using Value = platform::plist::Value;

// Maps a parsed value's kind to what a slot records; dictionaries and UIDs are kept only as
// `Held::other`, and integers are split by sign.
Held heldKind(const Value& v) {
    switch (v.kind) {
        case Value::Kind::string: return Held::string;
        case Value::Kind::data: return Held::data;
        case Value::Kind::integer: return v.integerIsUnsigned ? Held::unsignedInteger : Held::integer;
        case Value::Kind::real: return Held::real;
        case Value::Kind::boolean: return Held::boolean;
        case Value::Kind::date: return Held::date;
        case Value::Kind::array: return Held::array;
        case Value::Kind::dict:
        case Value::Kind::uid: return Held::other;
    }
    // Reached only for a kind outside the enumerators.
    return Held::other;
}

// Packs a scalar into the 64 bits a slot holds: an integer by its two's-complement bits, a real
// and a date's seconds by their bit pattern, a boolean as 0 or 1, anything else as 0. `integer`,
// `number` and `date` read them back together with the held kind.
std::uint64_t scalarBitsOf(const Value& v) {
    switch (v.kind) {
        case Value::Kind::integer: return static_cast<std::uint64_t>(v.integer);
        case Value::Kind::real: return std::bit_cast<std::uint64_t>(v.real);
        case Value::Kind::boolean: return v.boolean ? 1 : 0;
        case Value::Kind::date: return std::bit_cast<std::uint64_t>(v.date.seconds);
        default: return 0;
    }
}

// A linear search, for the small subtype arrays.
template <std::size_t N>
bool contains(const std::array<std::int64_t, N>& set, std::int64_t value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// A missing value gives no integer; otherwise the value goes through the same conversion as a
// stored slot.
std::optional<std::int64_t> valueInteger(const Value* v) {
    if (!v) return std::nullopt;
    return integer(heldKind(*v), scalarBitsOf(*v));
}

std::optional<double> valueNumber(const Value* v) {
    if (!v) return std::nullopt;
    return number(heldKind(*v), scalarBitsOf(*v));
}

// The original-file state of a photo from its "resources" list, as bits. A
// list with anything but dictionaries in it says nothing.
std::uint64_t resourceBits(const Value& resources) {
    // All or nothing: one entry that is not a dictionary makes the whole list yield 0.
    if (resources.kind != Value::Kind::array) return 0;
    for (const auto& r : resources.array)
        if (r.kind != Value::Kind::dict) return 0;
    std::uint64_t bits = 0;
    for (const auto& r : resources.array) {
        if (r.dict.empty()) continue;
        const auto version = valueInteger(r.find("version"));
        if (!version || *version != 0) continue;
        // A missing subType is taken as -1 and looked up like any other.
        const std::int64_t subType = valueInteger(r.find("subType")).value_or(-1);
        if (!contains(originalSubtypes, subType)) continue;
        const auto remote = valueNumber(r.find("remoteAvailability"));
        const auto local = valueNumber(r.find("localAvailability"));
        // Cloud-only needs a remote availability of 1 and a local one that is missing or not 1.
        // Example: remote 1 and local 0 sets the bit, remote 1 and local 1 does not; bits from all
        // entries are or-ed together.
        if (remote && *remote == 1 && !(local && *local == 1)) bits |= resourceOnlyInCloud;
        if (contains(partnerSubtypes, subType)) bits |= resourcePartner;
    }
    return bits;
}

// A value of the wrong kind still overwrites its slot: the text or data is cleared and `held`
// records the kind that came, for readers to tell apart. Data is kept only when its length is a
// multiple of 16, as a list of UUIDs.
template <class Object>
void setKey(Object& object, std::size_t key, Value&& value) {
    const Held kind = heldKind(value);
    object.held[key] = kind;
    if (key < Object::textKeys) {
        if (kind == Held::string)
            object.texts[key] = std::move(value.string);
        else
            object.texts[key].clear();
    } else if (key < Object::textKeys + Object::dataKeys) {
        std::string& bytes = object.data[key - Object::textKeys];
        if (kind == Held::data && value.data.size() % 16 == 0)
            bytes.assign(value.data.begin(), value.data.end());
        else
            bytes.clear();
    } else {
        std::uint64_t bits = scalarBitsOf(value);
        if constexpr (std::is_same_v<Object, AssetObject>) {
            // For `resources` the slot keeps the derived resource bits, not the bits of the array
            // value.
            if (key == AssetKey::resources) bits = resourceBits(value);
        }
        object.bits[key - Object::textKeys - Object::dataKeys] = bits;
    }
}

// The kept key a payload's key names, by name length first.
template <class Object>
std::optional<std::size_t> keptKey(const PayloadList::Key& key) {
    static constexpr std::size_t longest = 32;
    static const auto byLength = [] {
        std::array<std::vector<std::uint8_t>, longest + 1> table;
        const auto names = keyNames<Object>();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i].size() <= longest) table[names[i].size()].push_back(static_cast<std::uint8_t>(i));
        return table;
    }();
    if (key.length() > longest) return std::nullopt;
    const auto names = keyNames<Object>();
    for (const std::uint8_t i : byLength[key.length()])
        if (key.is(names[i])) return i;
    return std::nullopt;
}

// The same mapping as for parsed values, where the list itself tells signed from unsigned
// integers.
Held heldKind(PayloadList::Kind kind) {
    using K = PayloadList::Kind;
    switch (kind) {
        case K::string: return Held::string;
        case K::data: return Held::data;
        case K::integer: return Held::integer;
        case K::unsignedInteger: return Held::unsignedInteger;
        case K::real: return Held::real;
        case K::boolean: return Held::boolean;
        case K::date: return Held::date;
        case K::array: return Held::array;
        case K::dict:
        case K::uid: return Held::other;
    }
    return Held::other;
}

// Same rules as `valueInteger`, for a value read in place; a key not found gives no integer.
std::optional<std::int64_t> listInteger(const PayloadList& list, std::optional<PayloadList::Ref> ref) {
    if (!ref) return std::nullopt;
    return integer(heldKind(list.kind(*ref)), list.scalarBits(*ref));
}

std::optional<double> listNumber(const PayloadList& list, std::optional<PayloadList::Ref> ref) {
    if (!ref) return std::nullopt;
    return number(heldKind(list.kind(*ref)), list.scalarBits(*ref));
}

// `resourceBits`, read in place.
std::uint64_t resourceBits(const PayloadList& list, PayloadList::Ref resources) {
    // Same rules as the parsed `resourceBits`; `count` of zero stands for an empty dictionary.
    if (list.kind(resources) != PayloadList::Kind::array) return 0;
    const std::size_t n = list.count(resources);
    for (std::size_t i = 0; i < n; ++i)
        if (list.kind(list.item(resources, i)) != PayloadList::Kind::dict) return 0;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const PayloadList::Ref r = list.item(resources, i);
        if (list.count(r) == 0) continue;
        const auto version = listInteger(list, list.find(r, "version"));
        if (!version || *version != 0) continue;
        const std::int64_t subType = listInteger(list, list.find(r, "subType")).value_or(-1);
        if (!contains(originalSubtypes, subType)) continue;
        const auto remote = listNumber(list, list.find(r, "remoteAvailability"));
        const auto local = listNumber(list, list.find(r, "localAvailability"));
        if (remote && *remote == 1 && !(local && *local == 1)) bits |= resourceOnlyInCloud;
        if (contains(partnerSubtypes, subType)) bits |= resourcePartner;
    }
    return bits;
}

// `setKey`, read in place.
template <class Object>
void setKey(Object& object, std::size_t key, const PayloadList& list, PayloadList::Ref value) {
    // Same slot rules as the parsed `setKey`; text and data are copied out of the payload into the
    // object's own strings.
    const Held kind = heldKind(list.kind(value));
    object.held[key] = kind;
    if (key < Object::textKeys) {
        if (kind == Held::string)
            list.text(value, object.texts[key]);
        else
            object.texts[key].clear();
    } else if (key < Object::textKeys + Object::dataKeys) {
        std::string& bytes = object.data[key - Object::textKeys];
        const auto data = list.data(value);
        if (kind == Held::data && data.size() % 16 == 0)
            bytes.assign(reinterpret_cast<const char*>(data.data()), data.size());
        else
            bytes.clear();
    } else {
        std::uint64_t bits = list.scalarBits(value);
        if constexpr (std::is_same_v<Object, AssetObject>) {
            if (key == AssetKey::resources) bits = resourceBits(list, value);
        }
        object.bits[key - Object::textKeys - Object::dataKeys] = bits;
    }
}

}  // namespace

// Binary payloads the property-list decoder accepts whole are read in place;
// any other payload (XML, or one the decoder could refuse) goes through the
// decoder, as every payload once did.
template <class Object>
bool decodePayload(std::span<const std::uint8_t> payload, Object& delta, PayloadPath path) {
    // The object is reset first, since callers reuse one object for every record and a key left
    // from the last record would otherwise merge again. An empty payload, a record without
    // payload, decodes to an object holding no key.
    delta = Object{};
    if (payload.empty()) return true;
    if (path == PayloadPath::inPlace) {
        PayloadList list;
        // A payload `open` refuses falls through to the parser below; one it accepts whose top
        // level is not a dictionary is rejected without a second try.
        if (list.open(payload)) {
            const PayloadList::Ref top = list.top();
            if (list.kind(top) != PayloadList::Kind::dict) return false;
            const auto entries = list.entries(top);
            for (std::size_t i = 0; i < entries.count; ++i)
                if (const auto key = keptKey<Object>(list.key(entries, i)))
                    setKey(delta, *key, list, list.value(entries, i));
            return true;
        }
    }
    Value top;
    try {
        top = platform::plist::parse(payload);
    } catch (const std::exception&) {
        // A payload the parser throws on counts as not usable, so the scan treats its record as
        // damage.
        return false;
    }
    if (top.kind != Value::Kind::dict) return false;
    const auto names = keyNames<Object>();
    for (auto& [key, value] : top.dict) {
        const auto found = std::find(names.begin(), names.end(), key);
        if (found == names.end()) continue;
        setKey(delta, static_cast<std::size_t>(found - names.begin()), std::move(value));
    }
    return true;
}

namespace {

template <class Object>
void mergeKeys(Object& entry, Object&& delta) {
    for (std::size_t key = 0; key < Object::keyCount; ++key) {
        if (delta.held[key] == Held::absent) continue;
        entry.held[key] = delta.held[key];
        if (key < Object::textKeys)
            entry.texts[key] = std::move(delta.texts[key]);
        else if (key < Object::textKeys + Object::dataKeys)
            entry.data[key - Object::textKeys] = std::move(delta.data[key - Object::textKeys]);
        else
            entry.bits[key - Object::textKeys - Object::dataKeys] =
                delta.bits[key - Object::textKeys - Object::dataKeys];
    }
}

}  // namespace

// Booleans read as 1 or 0 and integers by their sign; text, data, dates and the rest give no
// number.
std::optional<double> number(Held kind, std::uint64_t bits) {
    switch (kind) {
        case Held::boolean: return bits ? 1.0 : 0.0;
        case Held::real: return std::bit_cast<double>(bits);
        case Held::integer: return static_cast<double>(static_cast<std::int64_t>(bits));
        case Held::unsignedInteger: return static_cast<double>(bits);
        default: return std::nullopt;
    }
}

// A real is truncated toward zero and clamped to the 64-bit range: -2.7 gives -2 and 1e300 gives
// the maximum; NaN and infinities give no integer. 9223372036854775807.0 rounds to 2^63 as a
// double, so anything from 2^63 up clamps.
std::optional<std::int64_t> integer(Held kind, std::uint64_t bits) {
    switch (kind) {
        case Held::integer:
        case Held::unsignedInteger: return static_cast<std::int64_t>(bits);
        case Held::boolean: return bits ? 1 : 0;
        case Held::real: {
            const double real = std::bit_cast<double>(bits);
            if (!std::isfinite(real)) return std::nullopt;
            const double t = std::trunc(real);
            if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
            if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(t);
        }
        default: return std::nullopt;
    }
}

// NaN compares unequal to 0, so it is tested apart; a kind that has no number is false.
bool truth(Held kind, std::uint64_t bits) {
    const auto n = number(kind, bits);
    return n && *n != 0 && !std::isnan(*n);
}

// Only a slot that held a date yields one, its bits taken back as seconds.
std::optional<platform::Date> date(Held kind, std::uint64_t bits) {
    if (kind != Held::date) return std::nullopt;
    return platform::Date{std::bit_cast<double>(bits)};
}

namespace {

// The merge, telling `passed` (may be null) the offset after every accepted record.
template <class Object>
std::int64_t mergeScanned(std::span<const std::uint8_t> bytes, const std::shared_ptr<CancelToken>& cancel,
                          FileKind fileKind, Objects<Object>& objects, ScanCounts* counts, MappedJournal* passed) {
    // One object serves every record of the scan; `decodePayload` resets it each time.
    Object delta;
    const OnPayload onPayload = [&](const RecordHeader& header, std::span<const std::uint8_t> payload) {
        // A payload that does not decode makes the scan count its record as damage and search on
        // one byte past its marker.
        if (!decodePayload(payload, delta)) return false;
        if (header.kind == deletedRecord)
            objects.erase(header.uuid);
        else if (header.kind == completeRecord)
            objects.insert_or_assign(header.uuid, std::move(delta));
        else
            mergeKeys(objects[header.uuid], std::move(delta));
        // The offset just past the payload within the mapped bytes; records without payload do not
        // move the release point.
        if (passed && !payload.empty()) passed->passed(std::size_t(payload.data() + payload.size() - bytes.data()));
        return true;
    };
    return scanPayloads(bytes, cancel, onPayload, fileKind, counts);
}

}  // namespace

template <class Object>
std::int64_t mergeRecords(std::span<const std::uint8_t> bytes, const std::shared_ptr<CancelToken>& cancel,
                          FileKind fileKind, Objects<Object>& objects, ScanCounts* counts) {
    // The same merge without releasing any pages.
    return mergeScanned(bytes, cancel, fileKind, objects, counts, nullptr);
}

namespace {

// Records merged a batch at a time: as soon as the calling thread has framed
// a batch, worker threads start checking its payloads against their CRCs and
// decoding them, while the calling thread merges the batch before (in file
// order, as one at a time would) and frames the next; a calling thread that
// is done before the workers decodes beside them. The framing takes each
// record on trust that its CRC matches and its payload decodes; should one
// not (a damaged payload, or one whose CRC passed yet is no property list),
// the scan would have gone on differently from there, so the batched merge
// answers false and the caller reads the files again one record at a time.
template <class Object>
class BatchedMerge {
public:
    // `threads` counts the calling thread: with 1 the batches are decoded on it.
    BatchedMerge(Objects<Object>& objects, unsigned threads) : objects_(objects), workers_(threads - 1) {
        // Each batch is sized once so that decoders write `deltas[i]` and `decoded[i]` by index
        // while the calling thread never grows these vectors under them.
        for (Batch& batch : batches_) {
            batch.pending.reserve(batchSize);
            batch.deltas.resize(batchSize);
            batch.decoded.resize(batchSize);
        }
    }
    // Joins threads still running, for instance when `mergeBatch` rethrew a decoder's exception;
    // destroying a joinable `std::thread` would end the process.
    ~BatchedMerge() {
        for (Batch& batch : batches_) join(batch);
    }
    BatchedMerge(const BatchedMerge&) = delete;
    BatchedMerge& operator=(const BatchedMerge&) = delete;

    // Merges one file; false when a payload did not decode.
    bool merge(std::span<const std::uint8_t> bytes, const std::shared_ptr<CancelToken>& cancel, FileKind fileKind,
               ScanCounts* counts, MappedJournal* file, std::int64_t& bad) {
        // `held_` starts true for each file; `bytes_` and `file_` let `mergeBatch` turn the last
        // payload of a batch into an offset for `passed`.
        held_ = true;
        bytes_ = bytes;
        file_ = file;
        // Always answers true, as the CRCs are not checked in this scan; after a failure the
        // remaining records are only framed and dropped.
        const OnPayload onPayload = [&](const RecordHeader& header, std::span<const std::uint8_t> payload) {
            if (!held_) return true;  // only framed from here: the result is dropped
            Batch& batch = batches_[filling_];
            batch.pending.push_back({header, payload});
            if (batch.pending.size() == batchSize) handOff();
            return true;
        };
        // The bad-byte count assumes that every framed record was sound; it only stands when the
        // merge held.
        bad = scanPayloadsCRCLeftToCaller(bytes, cancel, onPayload, fileKind, counts);
        // Hands off the last, possibly short batch. Example: 5000 records go as 2048, 2048 and
        // then 904 here.
        if (held_) handOff();
        // After the last hand-off the batch still decoding has not been merged; it is merged here,
        // last in file order.
        if (held_ && decoding_ >= 0) mergeBatch(batches_[decoding_]);
        decoding_ = -1;
        // Joins threads of a batch left unmerged after a failure, so the next file starts with
        // both batches idle.
        for (Batch& batch : batches_) {
            join(batch);
            batch.pending.clear();
        }
        return held_;
    }

    static constexpr std::size_t batchSize = 2048;

private:
    // The payload points into the scanned bytes, so the file must stay mapped until its batches
    // are merged; `merge` finishes all of them before it returns.
    struct Pending {
        RecordHeader header;
        std::span<const std::uint8_t> payload;
    };
    struct Batch {
        std::vector<Pending> pending;
        std::vector<Object> deltas;
        // `char` and not `bool`: `std::vector<bool>` packs bits, and neighbouring records are
        // written from different threads.
        std::vector<char> decoded;
        std::vector<std::thread> threads;
        std::vector<std::exception_ptr> failures;  // one per thread, the calling thread's last
        std::atomic<std::size_t> next{0};           // the first record no thread has taken yet
    };

    static constexpr std::size_t share = 16;  // records a thread takes at a time

    // Threads claim 16 records at a time through `next`, so each `decoded[i]` and `deltas[i]` is
    // written by one thread only. Relaxed order is enough, because `join` makes the results
    // visible before they are read. Example: with 2048 records the claims run 0, 16, …, 2032, and
    // the next one, at 2048, ends each thread.
    static void decodeShares(Batch& batch) {
        const std::size_t size = batch.pending.size();
        for (;;) {
            const std::size_t first = batch.next.fetch_add(share, std::memory_order_relaxed);
            if (first >= size) return;
            const std::size_t end = std::min(size, first + share);
            for (std::size_t i = first; i < end; ++i)
                batch.decoded[i] = payloadCRCMatches(batch.pending[i].header, batch.pending[i].payload) &&
                                   decodePayload(batch.pending[i].payload, batch.deltas[i]);
        }
    }

    // Moving `next` to the end stops every thread after its current share; `mergeBatch` then
    // rethrows the stored exception.
    static void decodeSharesCaught(Batch& batch, std::exception_ptr& failure) {
        try {
            decodeShares(batch);
        } catch (...) {
            failure = std::current_exception();
            // The rest is left to the others; the batch fails as a whole.
            batch.next.store(batch.pending.size(), std::memory_order_relaxed);
        }
    }

    // Starts decoding the batch being filled on the workers (or on the
    // calling thread when there are none, or it is small), then merges the
    // one before while they work.
    void handOff() {
        Batch& batch = batches_[filling_];
        // Below 64 records no thread is started; `failures` has one slot per worker plus the
        // calling thread's, the last.
        const std::size_t threads = batch.pending.size() < 64 ? 0 : workers_;
        batch.next.store(0, std::memory_order_relaxed);
        batch.failures.assign(threads + 1, nullptr);
        for (std::size_t t = 0; t < threads; ++t) {
            try {
                // The thread refers to the batch inside `batches_`, which outlives it: each
                // batch's threads are joined before it is filled again or destroyed.
                batch.threads.emplace_back([&batch, t] { decodeSharesCaught(batch, batch.failures[t]); });
            } catch (const std::system_error&) {
                break;  // no thread to be had: the calling thread decodes the rest
            }
        }
        // With no thread running, the calling thread decodes the whole batch now; with some
        // running, it joins in later in `mergeBatch`.
        if (batch.threads.empty()) decodeSharesCaught(batch, batch.failures.back());
        // Two batches alternate. First hand-off: batch 0 decodes and batch 1 fills. Later ones:
        // the batch just filled decodes while the other, handed off before, is merged and then
        // refilled, so batches merge in file order.
        const int previous = decoding_;
        decoding_ = filling_;
        if (previous >= 0) {
            filling_ = previous;
            mergeBatch(batches_[previous]);
        } else {
            filling_ ^= 1;
        }
    }

    static void join(Batch& batch) {
        for (auto& thread : batch.threads) thread.join();
        batch.threads.clear();
    }

    // Merges a batch once it is decoded (the calling thread decoding beside
    // the workers what they have not taken yet).
    void mergeBatch(Batch& batch) {
        // The calling thread takes whatever shares are left, then joins; decoders' exceptions are
        // rethrown before any result is read.
        if (!batch.threads.empty()) decodeSharesCaught(batch, batch.failures.back());
        join(batch);
        for (const auto& failure : batch.failures)
            if (failure) std::rethrow_exception(failure);
        // One record whose CRC failed or whose payload did not decode stops this batch and every
        // later one from being applied.
        for (std::size_t i = 0; i < batch.pending.size() && held_; ++i)
            if (!batch.decoded[i]) held_ = false;
        if (held_ && !batch.pending.empty()) {
            for (std::size_t i = 0; i < batch.pending.size(); ++i) {
                const RecordHeader& h = batch.pending[i].header;
                if (h.kind == deletedRecord)
                    objects_.erase(h.uuid);
                else if (h.kind == completeRecord)
                    objects_.insert_or_assign(h.uuid, std::move(batch.deltas[i]));
                else
                    mergeKeys(objects_[h.uuid], std::move(batch.deltas[i]));
            }
            // The release point moves once per batch, past its last payload; a batch ending in a
            // record without payload releases nothing.
            const auto& last = batch.pending.back().payload;
            if (file_ && !last.empty()) file_->passed(std::size_t(last.data() + last.size() - bytes_.data()));
        }
        // Emptied so the batch can be filled again; the stale deltas are reset by `decodePayload`
        // on their next use.
        batch.pending.clear();
    }

    Objects<Object>& objects_;
    std::size_t workers_;
    Batch batches_[2];
    // The batch receiving framed records, and the one handed off but not yet merged (-1: none).
    int filling_ = 0;
    int decoding_ = -1;
    // False once a payload failed; from then on nothing more is applied.
    bool held_ = true;
    std::span<const std::uint8_t> bytes_;
    MappedJournal* file_ = nullptr;
};

}  // namespace

// Example: a process allowed 2 cores gets 2 threads, the calling one and 1 worker; an unknown
// count (0) becomes 1, and more than 4 cores give 4.
unsigned decodeThreads() {
    // The cores this process may run on (a container or `taskset` may allow
    // fewer than the machine has); the calling thread is one of them.
    unsigned cores = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = unsigned(CPU_COUNT(&allowed));
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 4u);
}

template <class Object>
std::optional<Objects<Object>> loadObjects(std::string_view entity, const fs::path& folder, std::int64_t& badBytes,
                                           const std::shared_ptr<CancelToken>& cancel, ScanCounts* counts) {
    // Batched first; the bad bytes and counts are only taken once it held.
    {
        Objects<Object> objects;
        BatchedMerge<Object> batched(objects, decodeThreads());
        std::int64_t bad = 0;
        ScanCounts taken;
        bool opened = false, held = true;
        for (const char* suffix : {"snapshot", "change"}) {
            MappedJournal file(folder / journalFileName(entity, suffix));
            // A missing or unreadable file is skipped; the snapshot is merged before the change
            // file.
            if (!file.opened()) continue;
            opened = true;
            std::int64_t fileBad = 0;
            held = batched.merge(file.bytes(), cancel,
                                 std::string_view(suffix) == "change" ? FileKind::change : FileKind::snapshot, &taken,
                                 &file, fileBad);
            bad += fileBad;
            // The change file is not read when the snapshot already failed; the retry reads both.
            if (!held) break;
        }
        // Absent only when neither file could be opened; two empty files still give an empty map.
        if (!opened) return std::nullopt;
        if (held) {
            badBytes += bad;
            if (counts) counts->withoutPayload += taken.withoutPayload;
            // Reached only when every payload decoded; after a failure the partly applied map, its
            // bad bytes and counts are all dropped, including a snapshot that had held.
            return objects;
        }
    }
    // The one-at-a-time pass checks CRCs inside the scan, so a damaged record is stepped over and
    // its bytes counted as bad instead of ending the merge.
    Objects<Object> objects;
    bool opened = false;
    for (const char* suffix : {"snapshot", "change"}) {
        MappedJournal file(folder / journalFileName(entity, suffix));
        if (!file.opened()) continue;
        opened = true;
        badBytes += mergeScanned(file.bytes(), cancel,
                                 std::string_view(suffix) == "change" ? FileKind::change : FileKind::snapshot,
                                 objects, counts, &file);
    }
    if (!opened) return std::nullopt;
    return objects;
}

template <class Object>
std::optional<std::int64_t> mergeRecordsBatched(std::span<const std::uint8_t> bytes,
                                                const std::shared_ptr<CancelToken>& cancel, FileKind fileKind,
                                                Objects<Object>& objects, ScanCounts* counts) {
    // Absent when any payload failed; `objects` may then already hold the batches merged before
    // the failing one.
    BatchedMerge<Object> batched(objects, decodeThreads());
    std::int64_t bad = 0;
    if (!batched.merge(bytes, cancel, fileKind, counts, nullptr, bad)) return std::nullopt;
    return bad;
}

// The templates are defined only here, so the three object types are instantiated explicitly for
// other files to link against.
template bool decodePayload<AssetObject>(std::span<const std::uint8_t>, AssetObject&, PayloadPath);
template bool decodePayload<CollectionObject>(std::span<const std::uint8_t>, CollectionObject&, PayloadPath);
template bool decodePayload<KeywordObject>(std::span<const std::uint8_t>, KeywordObject&, PayloadPath);
template std::optional<std::int64_t> mergeRecordsBatched<AssetObject>(std::span<const std::uint8_t>,
                                                                      const std::shared_ptr<CancelToken>&, FileKind,
                                                                      Objects<AssetObject>&, ScanCounts*);
template std::optional<std::int64_t> mergeRecordsBatched<CollectionObject>(std::span<const std::uint8_t>,
                                                                           const std::shared_ptr<CancelToken>&,
                                                                           FileKind, Objects<CollectionObject>&,
                                                                           ScanCounts*);
template std::optional<std::int64_t> mergeRecordsBatched<KeywordObject>(std::span<const std::uint8_t>,
                                                                        const std::shared_ptr<CancelToken>&, FileKind,
                                                                        Objects<KeywordObject>&, ScanCounts*);
template std::int64_t mergeRecords<AssetObject>(std::span<const std::uint8_t>, const std::shared_ptr<CancelToken>&,
                                                FileKind, Objects<AssetObject>&, ScanCounts*);
template std::int64_t mergeRecords<CollectionObject>(std::span<const std::uint8_t>,
                                                     const std::shared_ptr<CancelToken>&, FileKind,
                                                     Objects<CollectionObject>&, ScanCounts*);
template std::int64_t mergeRecords<KeywordObject>(std::span<const std::uint8_t>, const std::shared_ptr<CancelToken>&,
                                                  FileKind, Objects<KeywordObject>&, ScanCounts*);
template std::optional<Objects<AssetObject>> loadObjects<AssetObject>(std::string_view, const fs::path&,
                                                                      std::int64_t&,
                                                                      const std::shared_ptr<CancelToken>&,
                                                                      ScanCounts*);
template std::optional<Objects<CollectionObject>> loadObjects<CollectionObject>(
    std::string_view, const fs::path&, std::int64_t&, const std::shared_ptr<CancelToken>&, ScanCounts*);
template std::optional<Objects<KeywordObject>> loadObjects<KeywordObject>(std::string_view, const fs::path&,
                                                                          std::int64_t&,
                                                                          const std::shared_ptr<CancelToken>&,
                                                                          ScanCounts*);

}  // namespace snapwarden::JournalReader
