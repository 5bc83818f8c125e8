#pragma once

// The working state of one database read, shared by the read's two source
// files. Not for use outside the database read.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "exhibit-engine/sqlite/SQLiteRow.h"
#include "photo-engine/reading/DatabaseRead.h"
#include "platform/Memory.h"

namespace snapwarden::detail {

// Keys of one table's rows to a number each (a position, or a key of another
// table). A flat table when the keys lie close together, as the keys of a
// library's database do, else a hash map: no allocation per key, and a
// look-up is one indexed read. Of two entries with one key the later counts.
class KeyMap {
public:
    using Entry = std::pair<std::int64_t, std::int64_t>;  // key, value

    // Replaces the contents with `entries`, in the order given.
    void assign(const std::vector<Entry>& entries);
    std::optional<std::int64_t> find(std::int64_t key) const {
        if (!spread_.empty()) {
            auto found = spread_.find(key);
            return found == spread_.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
        }
        const auto offset = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(low_);
        if (offset >= values_.size() || !((present_[offset / 64] >> (offset % 64)) & 1)) return std::nullopt;
        return values_[offset];
    }
    bool contains(std::int64_t key) const { return find(key).has_value(); }

private:
    std::int64_t low_ = 0;
    std::vector<std::int64_t> values_;   // by key - low_
    std::vector<std::uint64_t> present_;  // one bit per slot of values_
    std::unordered_map<std::int64_t, std::int64_t> spread_;
};

struct DatabaseReadState {
    DatabaseReadState(courtleaf::SQLiteReader& reader, const ResolvedSchema& schema, LibrarySnapshot& snapshot,
                      LibraryReaderContext& context)
        : reader(reader), schema(schema), snapshot(snapshot), context(context) {}

    courtleaf::SQLiteReader& reader;
    const ResolvedSchema& schema;
    LibrarySnapshot& snapshot;
    LibraryReaderContext& context;

    std::vector<Asset> assets;
    std::vector<Album> albums;

    // Photos, details and resources.
    KeyMap assetIndex;                                               // asset key to position
    KeyMap detailsMap;                                               // details key to asset key
    std::unordered_map<std::int64_t, std::int64_t> descriptionMap;   // description key to details key
    std::vector<bool> hasDetails;                                    // by position, for the last of a key
    std::unordered_map<std::int64_t, std::int64_t> mainBookmarks;    // asset key to bookmark key
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> partnerBookmarks;
    std::unordered_map<std::int64_t, std::string> volumeNames;
    std::unordered_map<std::int64_t, std::string> bookmarkPaths;
    std::optional<std::vector<MountedVolume>> mountedVolumes;        // asked once, when first needed

    // Captions, keywords, People, albums.
    std::unordered_set<std::int64_t> descriptionsSeen;
    std::unordered_map<std::int64_t, std::string> keywordTitles;
    std::int64_t lostKeywordLinks = 0;
    std::unordered_set<std::int64_t> personsSeen;
    std::unordered_map<std::int64_t, std::int64_t> merges;
    std::unordered_map<std::int64_t, std::string> personNames;
    std::set<std::string> allNames;  // ascending in code-point order (UTF-8 byte order)
    std::int64_t facesWithoutPerson = 0;
    std::int64_t facesWithoutPhoto = 0;
    std::unordered_map<std::int64_t, std::size_t> albumIndex;  // positions valid until empty albums go
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> links;  // album, order, photo
    std::int64_t missingPhotos = 0;

    Asset* asset(std::int64_t key) {
        auto found = assetIndex.find(key);
        return found ? &assets[static_cast<std::size_t>(*found)] : nullptr;
    }
    std::int64_t count(const std::optional<std::string>& table) const {
        if (!table) return 0;
        auto found = context.counts.find(*table);
        return found == context.counts.end() ? 0 : found->second;
    }
    void addLoss(DamageReport::Loss::Kind kind, std::int64_t number, std::string message) {
        context.losses.push_back({kind, number, std::move(message)});
    }
    void loseForEveryAsset(Asset::LostDetail detail) {
        for (auto& a : assets) a.lostDetails.insert(detail);
    }
};

// A query's columns by position, found by name on its first row (every row of
// a query has the same columns), so that its many rows are read without a
// name lookup per value. A name the query lacks reads as absent, as by name.
template <std::size_t N>
class RowColumns {
public:
    explicit RowColumns(const std::array<std::string_view, N>& names) : names_(names) {}
    const RowColumns& of(const courtleaf::SQLiteRow& row) {
        if (!resolved_) {
            for (std::size_t i = 0; i < N; ++i) at_[i] = row.columnIndex(names_[i]).value_or(-1);
            resolved_ = true;
        }
        return *this;
    }
    int operator[](std::size_t i) const { return at_[i]; }

private:
    std::array<std::string_view, N> names_;
    std::array<int, N> at_{};
    bool resolved_ = false;
};

// A table's count of rows handed, found in the context on its first row (a
// table without rows gets no count, as before).
class RowCount {
public:
    RowCount(std::map<std::string, std::int64_t>& counts, const std::string& table) : counts_(counts), table_(table) {}
    void add() {
        if (!count_) count_ = &counts_[table_];
        ++*count_;
    }

private:
    std::map<std::string, std::int64_t>& counts_;
    const std::string& table_;
    std::int64_t* count_ = nullptr;
};

// How many rows a table holds, asked before a long array is made for them, so
// that it is made once at its size. Absent when the count fails (the read of
// the table then tells why); a stop still ends the read.
std::optional<std::int64_t> tableRowCount(courtleaf::SQLiteReader& reader, const std::string& table);

// Makes room for `count` more elements in one allocation. The fresh room is
// backed by large pages where the system offers them: the elements are
// written from end to end right after, and fresh small pages cost far more.
// A count the memory cannot hold is left to ordinary growth.
template <typename T>
void reserveFresh(std::vector<T>& v, std::size_t count) {
    if (count <= v.capacity() - v.size()) return;
    try {
        v.reserve(v.size() + count);
    } catch (const std::exception&) {
        return;
    }
    platform::adviseLargePages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// The phases of the collections (captions, keywords, People, albums and
// their contents, orphans) and their part of the tolerant accounting.
void readCaptions(DatabaseReadState& state);
void readKeywords(DatabaseReadState& state);
void readPeople(DatabaseReadState& state);
void readAlbums(DatabaseReadState& state);
void readAlbumContents(DatabaseReadState& state);
void rehomeOrphanAlbums(DatabaseReadState& state);
void accountLostLinks(DatabaseReadState& state);         // captions, keyword, album and People links
void accountUnreadableCollections(DatabaseReadState& state);  // album membership, People names
void accountAlbumsWithoutKind(DatabaseReadState& state);

// DatabaseRead::personName without a copy: the name in `names`, or null.
const std::string* personNameOf(std::int64_t key, const std::unordered_map<std::int64_t, std::int64_t>& merges,
                                const std::unordered_map<std::int64_t, std::string>& names);

// "<count><text>" with the count in plain decimal (never a locale's form).
std::string countText(std::int64_t count, std::string_view text);

// Identifiers from the library: quoted, and a column qualified by its table.
std::string quotedColumn(const std::string& table, const std::string& column);

}  // namespace snapwarden::detail
