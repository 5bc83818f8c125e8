#include "photo-engine/reading/JournalReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "photo-engine/disk/ByteText.h"
#include "photo-engine/reading/DatabaseRead.h"
#include "platform/Files.h"

namespace snapwarden::JournalReader {

namespace fs = std::filesystem;

ReadResult ReadResult::ofSnapshot(LibrarySnapshot snapshot) {
    ReadResult r;
    r.kind = Kind::read;
    r.snapshot = std::move(snapshot);
    return r;
}

ReadResult ReadResult::unreadable(std::string reason) {
    ReadResult r;
    r.kind = Kind::unreadable;
    r.reason = std::move(reason);
    return r;
}

ReadResult ReadResult::noSpace(std::int64_t needed, std::int64_t available) {
    ReadResult r;
    r.kind = Kind::noSpace;
    r.needed = needed;
    r.available = available;
    return r;
}

ReadResult ReadResult::none() { return ReadResult{}; }

ReadResult ReadResult::stalled() {
    ReadResult r;
    r.kind = Kind::stalled;
    return r;
}

ReadResult ReadResult::cancelled() {
    ReadResult r;
    r.kind = Kind::cancelled;
    return r;
}

std::string_view toString(ReadResult::Kind kind) {
    switch (kind) {
        case ReadResult::Kind::read: return "read";
        case ReadResult::Kind::unreadable: return "unreadable";
        case ReadResult::Kind::noSpace: return "noSpace";
        case ReadResult::Kind::none: return "none";
        case ReadResult::Kind::stalled: return "stalled";
        case ReadResult::Kind::cancelled: return "cancelled";
    }
    return {};
}

namespace {

// A journal file of the private copy, mapped read-only for the scan.
class MappedFile {
public:
    explicit MappedFile(const fs::path& path) {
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
    ~MappedFile() {
        if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool opened() const { return opened_; }
    std::span<const std::uint8_t> bytes() const { return {data_, data_ ? size_ : 0}; }

private:
    bool opened_ = false;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

const Value* property(const Properties& properties, const char* key) {
    auto it = properties.find(key);
    return it == properties.end() ? nullptr : &it->second;
}

// Numbers, as journals write them: integers, reals, and booleans through
// their numeric value.
std::optional<double> number(const Value* v) {
    if (!v) return std::nullopt;
    if (v->kind == Value::Kind::boolean) return v->boolean ? 1.0 : 0.0;
    return v->asReal();
}

// The integer value of a number: reals are truncated toward zero and held
// within the 64-bit range; a real that is not finite is no integer.
std::optional<std::int64_t> integer(const Value* v) {
    if (!v) return std::nullopt;
    switch (v->kind) {
        case Value::Kind::integer: return v->integer;
        case Value::Kind::boolean: return v->boolean ? 1 : 0;
        case Value::Kind::real: {
            if (!std::isfinite(v->real)) return std::nullopt;
            const double t = std::trunc(v->real);
            if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
            if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(t);
        }
        default: return std::nullopt;
    }
}

bool truth(const Value* v) {
    const auto n = number(v);
    return n && *n != 0 && !std::isnan(*n);
}

std::optional<std::string> text(const Value* v) {
    if (!v || v->kind != Value::Kind::string) return std::nullopt;
    return v->string;
}

std::optional<std::string> nonEmptyText(const Value* v) {
    auto t = text(v);
    if (t && t->empty()) return std::nullopt;
    return t;
}

std::optional<platform::Date> date(const Value* v) {
    if (!v || v->kind != Value::Kind::date) return std::nullopt;
    return Asset::plausibleDate(v->date);
}

// A file name that stays in its folder: not empty, not absolute, no NUL and
// no ".." piece.
bool usableFileName(const std::optional<std::string>& name) {
    if (!name || name->empty() || name->front() == '/') return false;
    if (name->find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (start <= name->size()) {
        std::size_t end = name->find('/', start);
        if (end == std::string::npos) end = name->size();
        if (std::string_view(*name).substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

template <std::size_t N>
bool contains(const std::array<std::int64_t, N>& set, std::int64_t value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// The original-file state of an asset from its "resources" list.
void applyResources(const Value* resources, Asset& asset) {
    if (!resources || resources->kind != Value::Kind::array) return;
    // A list with anything but dictionaries in it is not read at all.
    for (const auto& r : resources->array)
        if (r.kind != Value::Kind::dict) return;
    for (const auto& r : resources->array) {
        if (r.dict.empty()) continue;
        const auto version = integer(r.find("version"));
        if (!version || *version != 0) continue;
        const std::int64_t subType = integer(r.find("subType")).value_or(-1);
        if (!contains(originalSubtypes, subType)) continue;
        const auto remote = number(r.find("remoteAvailability"));
        const auto local = number(r.find("localAvailability"));
        if (remote && *remote == 1 && !(local && *local == 1)) asset.isOnlyInCloud = true;
        if (contains(partnerSubtypes, subType)) asset.expectsPartner = true;
    }
}

std::string joinedParts(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += (i + 1 == parts.size()) ? " and " : ", ";
        out += parts[i];
    }
    return out;
}

std::string count(std::int64_t n) { return std::to_string(n); }

}  // namespace

void applyRecord(std::uint64_t kind, const std::string& uuid, Properties&& properties, Records& records) {
    if (kind == deletedRecord) {
        records.erase(uuid);
    } else if (kind == completeRecord) {
        records.insert_or_assign(uuid, std::move(properties));
    } else {
        Properties& entry = records[uuid];
        for (auto& [key, value] : properties) entry.insert_or_assign(key, std::move(value));
    }
}

std::optional<Records> loadEntity(std::string_view entity, const fs::path& folder, std::int64_t& badBytes,
                                  const std::shared_ptr<CancelToken>& cancel, ScanCounts* counts) {
    const auto& allKeys = entityKeys();
    const auto found = allKeys.find(std::string(entity));
    const std::set<std::string>* keys = found == allKeys.end() ? nullptr : &found->second;

    Records records;
    bool opened = false;
    for (const char* suffix : {"snapshot", "change"}) {
        MappedFile file(folder / journalFileName(entity, suffix));
        if (!file.opened()) continue;
        opened = true;
        badBytes += scanRecords(
            file.bytes(), cancel, keys,
            [&records](std::uint64_t kind, const std::string& uuid, Properties&& properties) {
                applyRecord(kind, uuid, std::move(properties), records);
            },
            std::string_view(suffix) == "change" ? FileKind::change : FileKind::snapshot, counts);
    }
    if (!opened) return std::nullopt;
    return records;
}

bool hasJournal(std::string_view entity, const Copied& copied) {
    const std::string base(entity);
    return copied.present.count(base + ".plist") > 0 || copied.present.count(base + "-snapshot.plj") > 0 ||
           copied.present.count(base + "-change.plj") > 0;
}

Album::Kind albumKind(std::int64_t kind, const std::optional<std::string>& title) {
    return Album::Kind::fromPhotosKind(kind, title);
}

ReadResult readCopied(const fs::path& library, const std::string& name, const std::string& note,
                      const Copied& copied, const std::shared_ptr<CancelToken>& cancel) {
    using Feature = SchemaSummary::Feature;
    using Loss = DamageReport::Loss;

    std::int64_t bad = copied.badBytes;
    ScanCounts counts;
    auto assetRecords = loadEntity("Asset", copied.folder, bad, cancel, &counts);
    if (!assetRecords) return ReadResult::unreadable(std::string(photoRecordsUnreadable));
    if (cancel && cancel->isCancelled()) return ReadResult::cancelled();
    if (assetRecords->empty())
        return bad >= 1 ? ReadResult::unreadable(std::string(photoRecordsDamaged)) : ReadResult::none();

    const bool hasAlbums = hasJournal("Album", copied) || hasJournal("FetchingAlbum", copied);
    const bool hasFolders = hasJournal("Folder", copied);
    const bool hasKeywords = hasJournal("Keyword", copied);

    LibrarySnapshot snapshot(library, name);
    snapshot.schema.modelVersion.reset();
    snapshot.schema.photosVersionText = "read from the library's change journals";
    snapshot.schema.isTestedVersion = true;
    snapshot.schema.assetTable = "journals";
    snapshot.schema.unavailable = {Feature::people};
    if (!hasAlbums) snapshot.schema.unavailable.push_back(Feature::albums);
    if (!hasFolders) snapshot.schema.unavailable.push_back(Feature::folders);
    if (!hasKeywords) snapshot.schema.unavailable.push_back(Feature::keywords);

    DamageReport& damage = snapshot.damage;
    damage.severity = DamageReport::Severity::fromJournals;
    {
        std::vector<std::string> parts;
        if (hasAlbums) parts.emplace_back("albums");
        if (hasFolders) parts.emplace_back("folders");
        parts.emplace_back("captions");
        if (hasKeywords) parts.emplace_back("keywords");
        parts.emplace_back("favourites");
        parts.emplace_back("dates");
        std::string method = joinedParts(parts);
        method[0] = static_cast<char>(method[0] - 'a' + 'A');
        if (!note.empty()) method = note + " " + method;
        damage.method = method + " were read from the change journals Photos keeps beside it.";
    }

    {
        std::vector<std::string> missing;
        if (!hasAlbums) missing.emplace_back("albums");
        if (!hasFolders) missing.emplace_back("folders");
        if (!hasKeywords) missing.emplace_back("keywords");
        if (!missing.empty()) {
            std::string names;
            for (std::size_t i = 0; i < missing.size(); ++i) names += (i ? " or " : "") + missing[i];
            damage.losses.push_back({Loss::Kind::journalPartsUnread, std::int64_t(missing.size()),
                                     "This copy has no journal for " + names + ", so they could not be read from it."});
        }
    }
    if (!copied.unread.empty()) {
        const auto n = std::int64_t(copied.unread.size());
        damage.losses.push_back({Loss::Kind::journalPartsUnread, n,
                                 count(n) +
                                     " of the journal files could not be read from the disk, so some albums, "
                                     "keywords or recent changes may be missing."});
    }

    // Keyword titles by keyword UUID.
    std::unordered_map<std::string, std::string> keywordTitles;
    if (auto keywordRecords = loadEntity("Keyword", copied.folder, bad, cancel, &counts)) {
        for (auto& [uuid, properties] : *keywordRecords) {
            if (properties.empty()) continue;
            if (auto title = nonEmptyText(property(properties, "title"))) keywordTitles.emplace(uuid, std::move(*title));
        }
    }

    // Assets, in ascending UUID text, keyed from 1.
    std::int64_t nextKey = 1;
    std::int64_t unusablePhotoRecords = 0;
    std::int64_t lostKeywordLinks = 0;
    bool anyDate = false;
    std::unordered_map<std::string, std::int64_t> assetKeys;
    assetKeys.reserve(assetRecords->size());
    snapshot.assets.reserve(assetRecords->size());
    for (auto& [uuid, p] : *assetRecords) {
        auto fileName = text(property(p, "filename"));
        const std::string directory = text(property(p, "directory")).value_or(std::string());
        const bool directoryUsable =
            directory.empty() || directory.front() == '/' || DatabaseRead::isSafeRelativePath(directory);
        if (p.empty() || !usableFileName(fileName) || !directoryUsable) {
            ++unusablePhotoRecords;
            continue;
        }
        Asset a(nextKey++, uuid, directory, std::move(*fileName));
        a.originalFileName = text(property(p, "originalFilename"));
        a.title = nonEmptyText(property(p, "title"));
        a.caption = nonEmptyText(property(p, "description"));
        for (const auto& keyword : uuidList(property(p, "keywords"))) {
            auto it = keywordTitles.find(keyword);
            if (it != keywordTitles.end()) {
                a.keywords.push_back(it->second);
            } else {
                ++lostKeywordLinks;
                a.lostDetails.insert(Asset::LostDetail::keywords);
            }
        }
        a.isFavorite = truth(property(p, "favorite"));
        a.isHidden = truth(property(p, "hidden"));
        a.isTrashed = truth(property(p, "inTrash"));
        if (auto kind = integer(property(p, "kind")))
            a.kind = *kind == 0 ? Asset::Kind::photo : *kind == 1 ? Asset::Kind::video : Asset::Kind::other;
        a.isLivePhoto = integer(property(p, "kindSubtype")) == std::optional<std::int64_t>(2);
        if (auto adjustments = integer(property(p, "adjustmentsState"))) a.hasEdits = *adjustments != 0;
        a.dateCreated = date(property(p, "dateCreated"));
        a.dateModified = date(property(p, "modificationDate"));
        a.dateAdded = date(property(p, "addedDate"));
        a.timeZoneOffset = integer(property(p, "timeZoneOffset"));
        {
            const auto lat = number(property(p, "latitude"));
            const auto lon = number(property(p, "longitude"));
            // NaN fails every comparison, so it never passes.
            if (lat && lon && std::fabs(*lat) <= 90 && std::fabs(*lon) <= 180 && !(*lat == 0 && *lon == 0)) {
                a.latitude = lat;
                a.longitude = lon;
            }
        }
        a.originalFileSize = integer(property(p, "originalFilesize"));
        const auto saved = integer(property(p, "savedAssetType"));
        a.isReferenced = saved == std::optional<std::int64_t>(10);
        a.isSharedAlbumItem = saved == std::optional<std::int64_t>(4);
        applyResources(property(p, "resources"), a);
        if (a.dateCreated) anyDate = true;
        assetKeys.emplace(uuid, a.pk);
        snapshot.assets.push_back(std::move(a));
    }
    assetRecords.reset();  // only the assets are needed from here on

    if (snapshot.assets.empty()) return ReadResult::none();
    if (!anyDate) snapshot.schema.unavailable.push_back(Feature::dates);

    // Albums, folders and other collections; their keys go on from the assets'.
    std::int64_t damagedAlbumRecords = 0;
    std::unordered_map<std::string, std::int64_t> albumKeys;
    std::optional<Records> folderRecords;
    for (std::string_view entity : {"Folder", "Album", "FetchingAlbum"}) {
        auto records = loadEntity(entity, copied.folder, bad, cancel, &counts);
        if (!records) continue;
        for (auto& [uuid, p] : *records) {
            const auto kindNumber = integer(property(p, "kind"));
            if (p.empty() || !kindNumber) {
                ++damagedAlbumRecords;
                continue;
            }
            Album album(nextKey++, uuid, nonEmptyText(property(p, "title")), Album::Kind(), std::nullopt);
            album.kind = albumKind(*kindNumber, album.title);
            album.isTrashed = truth(property(p, "inTrash"));
            for (const auto& member : uuidList(property(p, "assets"))) {
                auto it = assetKeys.find(member);
                if (it != assetKeys.end())
                    album.assetPKs.push_back(it->second);
                else
                    ++album.lostEntries;
            }
            albumKeys.insert_or_assign(uuid, album.pk);
            snapshot.albums.push_back(std::move(album));
        }
        if (entity == "Folder") folderRecords = std::move(records);
    }

    // Parents: the folders name their children.
    std::unordered_map<std::int64_t, std::int64_t> parentOf;
    if (folderRecords) {
        for (const auto& [uuid, p] : *folderRecords) {
            auto folder = albumKeys.find(uuid);
            if (folder == albumKeys.end()) continue;
            for (const auto& child : uuidList(property(p, "childCollections"))) {
                auto it = albumKeys.find(child);
                if (it != albumKeys.end()) parentOf.insert_or_assign(it->second, folder->second);
            }
        }
        folderRecords.reset();
    }
    // Asset keys are 1, 2, 3, … in list order.
    for (auto& album : snapshot.albums) {
        auto parent = parentOf.find(album.pk);
        if (parent != parentOf.end()) album.parentPK = parent->second;
        for (std::int64_t key : album.assetPKs) snapshot.assets[std::size_t(key - 1)].albumPKs.push_back(album.pk);
    }

    // Albums with nothing to show: no title, no photos, nothing lost.
    std::erase_if(snapshot.albums, [](const Album& a) {
        return a.kind == Album::Kind::album() && !a.title && a.assetPKs.empty() && a.lostEntries == 0;
    });

    const bool hasRoot = std::any_of(snapshot.albums.begin(), snapshot.albums.end(),
                                     [](const Album& a) { return a.kind.is(Album::Kind::Case::root); });
    if (hasRoot) {
        const auto orphans = std::count_if(snapshot.albums.begin(), snapshot.albums.end(), [](const Album& a) {
            return (a.kind == Album::Kind::album() || a.kind == Album::Kind::folder()) && !a.parentPK;
        });
        if (orphans >= 1)
            damage.losses.push_back({Loss::Kind::albumsWithoutParent, std::int64_t(orphans),
                                     count(orphans) +
                                         " albums or folders lost the folder they were in and are shown at the top "
                                         "level."});
    }
    if (damagedAlbumRecords >= 1)
        damage.losses.push_back({Loss::Kind::albumsWithoutKind, damagedAlbumRecords,
                                 count(damagedAlbumRecords) +
                                     " album records in the journals were damaged and left out."});
    if (lostKeywordLinks >= 1)
        damage.losses.push_back({Loss::Kind::keywordLinksWithoutKeyword, lostKeywordLinks,
                                 count(lostKeywordLinks) +
                                     " keyword links point at a keyword that is lost, so those photos lost that "
                                     "keyword."});
    if (unusablePhotoRecords >= 1)
        damage.losses.push_back({Loss::Kind::invalidPaths, unusablePhotoRecords,
                                 count(unusablePhotoRecords) +
                                     " photo records in the journals had no usable file location and were left out."});
    if (bad >= 1)
        damage.losses.push_back({Loss::Kind::journalBytesLost, bad,
                                 "Part of the journals is damaged and could not be read (" + ByteText::string(bad) +
                                     "), so the newest changes may be missing."});

    snapshot.notes.emplace_back(peopleNote);
    snapshot.notes.emplace_back(testedNote);
    ReadResult result = ReadResult::ofSnapshot(std::move(snapshot));
    result.recordsWithoutPayload = counts.withoutPayload;
    return result;
}

ReadResult read(const fs::path& library, const std::string& name, const std::string& note, double stallTimeout,
                const std::shared_ptr<CancelToken>& cancel, const ChunkCopy::Hooks& hooks, const CopyTiming& timing,
                const CopyProbes& probes) {
    CopyResult copy = privateCopy(library, stallTimeout, cancel, hooks, timing, probes);
    switch (copy.kind) {
        case CopyResult::Kind::unreadable: return ReadResult::unreadable(copy.reason);
        case CopyResult::Kind::noSpace: return ReadResult::noSpace(copy.needed, copy.available);
        case CopyResult::Kind::none: return ReadResult::none();
        case CopyResult::Kind::stalled: return ReadResult::stalled();
        case CopyResult::Kind::cancelled: return ReadResult::cancelled();
        case CopyResult::Kind::copied: break;
    }
    // The copy is ours until the answer; it goes whatever the answer is.
    struct RemoveFolder {
        const fs::path& folder;
        ~RemoveFolder() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } remove{copy.copied.folder};
    return readCopied(library, name, note, copy.copied, cancel);
}

}  // namespace snapwarden::JournalReader
