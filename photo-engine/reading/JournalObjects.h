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

// The objects of one entity, in ascending UUID (the order of their texts too).
template <class Object>
using Objects = std::map<UUIDBytes, Object, UUIDOrder>;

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

// The threads a journal read decodes payloads on: the machine's cores, at
// most 4.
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
