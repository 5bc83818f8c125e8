#include "photo-engine/reading/JournalObjects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

#include "photo-engine/reading/JournalReader.h"
#include "platform/Files.h"

namespace snapwarden::JournalReader {

namespace fs = std::filesystem;

MappedJournal::MappedJournal(const fs::path& path) {
    platform::UniqueFD fd(platform::openNoAtime(path, O_RDONLY | O_NOFOLLOW));
    if (!fd) return;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return;
    opened_ = true;
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) return;
    void* at = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (at == MAP_FAILED) {
        opened_ = false;
        size_ = 0;
        return;
    }
    madvise(at, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const std::uint8_t*>(at);
}

void MappedJournal::passed(std::size_t offset) {
    constexpr std::size_t step = 8u << 20;
    if (!data_ || offset > size_ || offset < released_ + step) return;
    const std::size_t end = offset & ~(std::size_t(4096) - 1);
    madvise(const_cast<std::uint8_t*>(data_) + released_, end - released_, MADV_DONTNEED);
    released_ = end;
}

MappedJournal::~MappedJournal() {
    if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
}

namespace {

constexpr std::string_view assetKeyNames[] = {
    "filename", "directory", "originalFilename", "title", "description", "keywords", "favorite",
    "hidden", "inTrash", "kind", "kindSubtype", "adjustmentsState", "dateCreated", "modificationDate",
    "addedDate", "timeZoneOffset", "latitude", "longitude", "originalFilesize", "savedAssetType", "resources"};
constexpr std::string_view collectionKeyNames[] = {"title", "assets", "childCollections", "kind", "inTrash"};
constexpr std::string_view keywordKeyNames[] = {"title"};

static_assert(std::size(assetKeyNames) == AssetObject::keyCount);
static_assert(std::size(collectionKeyNames) == CollectionObject::keyCount);
static_assert(std::size(keywordKeyNames) == KeywordObject::keyCount);

}  // namespace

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
    return Held::other;
}

std::uint64_t scalarBitsOf(const Value& v) {
    switch (v.kind) {
        case Value::Kind::integer: return static_cast<std::uint64_t>(v.integer);
        case Value::Kind::real: return std::bit_cast<std::uint64_t>(v.real);
        case Value::Kind::boolean: return v.boolean ? 1 : 0;
        case Value::Kind::date: return std::bit_cast<std::uint64_t>(v.date.seconds);
        default: return 0;
    }
}

template <std::size_t N>
bool contains(const std::array<std::int64_t, N>& set, std::int64_t value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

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
    if (resources.kind != Value::Kind::array) return 0;
    for (const auto& r : resources.array)
        if (r.kind != Value::Kind::dict) return 0;
    std::uint64_t bits = 0;
    for (const auto& r : resources.array) {
        if (r.dict.empty()) continue;
        const auto version = valueInteger(r.find("version"));
        if (!version || *version != 0) continue;
        const std::int64_t subType = valueInteger(r.find("subType")).value_or(-1);
        if (!contains(originalSubtypes, subType)) continue;
        const auto remote = valueNumber(r.find("remoteAvailability"));
        const auto local = valueNumber(r.find("localAvailability"));
        if (remote && *remote == 1 && !(local && *local == 1)) bits |= resourceOnlyInCloud;
        if (contains(partnerSubtypes, subType)) bits |= resourcePartner;
    }
    return bits;
}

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
            if (key == AssetKey::resources) bits = resourceBits(value);
        }
        object.bits[key - Object::textKeys - Object::dataKeys] = bits;
    }
}

// Decodes one payload into `delta` (emptied first): the kept keys only, in
// file order, a later duplicate replacing an earlier one.
template <class Object>
bool decodePayload(std::span<const std::uint8_t> payload, Object& delta) {
    delta = Object{};
    if (payload.empty()) return true;
    Value top;
    try {
        top = platform::plist::parse(payload);
    } catch (const std::exception&) {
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

std::optional<double> number(Held kind, std::uint64_t bits) {
    switch (kind) {
        case Held::boolean: return bits ? 1.0 : 0.0;
        case Held::real: return std::bit_cast<double>(bits);
        case Held::integer: return static_cast<double>(static_cast<std::int64_t>(bits));
        case Held::unsignedInteger: return static_cast<double>(bits);
        default: return std::nullopt;
    }
}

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

bool truth(Held kind, std::uint64_t bits) {
    const auto n = number(kind, bits);
    return n && *n != 0 && !std::isnan(*n);
}

std::optional<platform::Date> date(Held kind, std::uint64_t bits) {
    if (kind != Held::date) return std::nullopt;
    return platform::Date{std::bit_cast<double>(bits)};
}

namespace {

// The merge, telling `passed` (may be null) the offset after every accepted record.
template <class Object>
std::int64_t mergeScanned(std::span<const std::uint8_t> bytes, const std::shared_ptr<CancelToken>& cancel,
                          FileKind fileKind, Objects<Object>& objects, ScanCounts* counts, MappedJournal* passed) {
    Object delta;
    const OnPayload onPayload = [&](const RecordHeader& header, std::span<const std::uint8_t> payload) {
        if (!decodePayload(payload, delta)) return false;
        if (header.kind == deletedRecord)
            objects.erase(header.uuid);
        else if (header.kind == completeRecord)
            objects.insert_or_assign(header.uuid, std::move(delta));
        else
            mergeKeys(objects[header.uuid], std::move(delta));
        if (passed && !payload.empty()) passed->passed(std::size_t(payload.data() + payload.size() - bytes.data()));
        return true;
    };
    return scanPayloads(bytes, cancel, onPayload, fileKind, counts);
}

}  // namespace

template <class Object>
std::int64_t mergeRecords(std::span<const std::uint8_t> bytes, const std::shared_ptr<CancelToken>& cancel,
                          FileKind fileKind, Objects<Object>& objects, ScanCounts* counts) {
    return mergeScanned(bytes, cancel, fileKind, objects, counts, nullptr);
}

template <class Object>
std::optional<Objects<Object>> loadObjects(std::string_view entity, const fs::path& folder, std::int64_t& badBytes,
                                           const std::shared_ptr<CancelToken>& cancel, ScanCounts* counts) {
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
