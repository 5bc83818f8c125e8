#include "photo-engine/scan/OriginalsInspector.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "photo-engine/scan/CountText.h"
#include "photo-engine/scan/OriginalsWalk.h"
#include "platform/Mounts.h"
#include "platform/Text.h"

namespace snapwarden {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The byte length of the first `count` characters of valid UTF-8 text (all of
// it when it is shorter).
std::size_t prefixBytes(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
}

}  // namespace

std::string upperCased(std::string_view text) { return platform::text::uppercased(text); }

namespace {

std::string folderList(const std::vector<std::string>& folders) {
    std::string list;
    for (std::size_t i = 0; i < folders.size() && i < 5; ++i) {
        if (i) list += ", ";
        list += folders[i];
    }
    if (folders.size() >= 6) list += " and others";
    return list;
}

std::vector<std::string> mountPointsOfThisMachine() {
    std::vector<std::string> points;
    if (auto table = platform::readMountTable())
        for (const auto& mount : *table) points.push_back(mount.mountPoint.native());
    return points;
}

}  // namespace

std::vector<std::string> pathComponents(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        if (j > i) parts.emplace_back(path.substr(i, j - i));
        i = j;
    }
    return parts;
}

std::string foldedName(std::string_view name) {
    if (isASCII(name)) {
        std::string out(name);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return platform::text::lowercased(platform::text::nfc(name));
}

std::string uuidKey(std::string_view name) { return upperCased(name.substr(0, prefixBytes(name, 36))); }

namespace {

// The UUID key of a name without a copy when the name already begins with
// it (ASCII without lower-case letters); otherwise made into `storage`.
std::string_view uuidKeyView(std::string_view name, std::string& storage) {
    const std::string_view prefix = name.substr(0, prefixBytes(name, 36));
    const bool upperAlready = std::none_of(prefix.begin(), prefix.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80;
    });
    if (upperAlready) return prefix;
    storage = upperCased(prefix);
    return storage;
}

}  // namespace

std::string lowerExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return foldedName(name.substr(dot + 1));
}

bool isVideoExtension(std::string_view ext) {
    return ext == "mov" || ext == "mp4" || ext == "m4v" || ext == "avi" || ext == "3gp";
}

const std::array<std::string_view, 3>& OriginalsInspector::originalRoots() {
    static const std::array<std::string_view, 3> roots{"originals", "scopes/syndication/originals",
                                                       "scopes/momentshared/originals"};
    return roots;
}

const std::array<std::string_view, 3>& OriginalsInspector::smallerCopyRoots() {
    static const std::array<std::string_view, 3> roots{"resources/renders", "resources/derivatives",
                                                       "resources/derivatives/masters"};
    return roots;
}

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint64_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

// FNV-1a over the bytes as they compare (ASCII folded to lower case when
// asked), with the high bits folded in for the table's mask.
std::uint64_t foldedHashOf(std::string_view text, bool foldASCII) {
    std::uint64_t h = 1469598103934665603ull;
    for (char c : text) {
        h ^= static_cast<unsigned char>(foldASCII ? lowerASCII(c) : c);
        h *= 1099511628211ull;
    }
    return h ^ (h >> 29);
}

std::vector<std::uint32_t> emptySlots(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < 2 * count) capacity <<= 1;
    return std::vector<std::uint32_t>(capacity, 0);
}

// The slot that holds a file whose key is equal, or the empty slot where it belongs.
template <typename Equal>
std::size_t probe(const std::vector<std::uint32_t>& slots, std::uint64_t hash, Equal equal) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (slots[i] != 0 && !equal(slots[i] - 1)) i = (i + 1) & mask;
    return i;
}

}  // namespace

OriginalsInspector::DirIndex::DirIndex(std::vector<FS::Entry> entries) : files(std::move(entries)) {
    std::erase_if(files, [](const FS::Entry& entry) { return entry.kind != FS::Kind::regular; });
    const auto count = static_cast<std::uint32_t>(files.size());
    nameSlots = emptySlots(count);
    uuidSlots = emptySlots(count);
    uuidKeys.assign(count, {});
    nextOfUUID.assign(count, noFile);
    lastOfUUID.assign(count, noFile);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string_view name = files[i].name;
        const std::size_t at = probe(nameSlots, hashOf(name), [&](std::uint32_t j) { return files[j].name == name; });
        nameSlots[at] = i + 1;  // a later file of the same name replaces an earlier one
        if (name.size() < 36) continue;
        // Photos writes UUIDs in upper case, so the key is usually the name's
        // own beginning.
        std::string upper;
        std::string_view key = uuidKeyView(name, upper);
        if (key.data() == upper.data()) key = madeKeys.emplace_back(std::move(upper));
        uuidKeys[i] = key;
        const std::size_t slot = probe(uuidSlots, hashOf(key), [&](std::uint32_t j) { return uuidKeys[j] == key; });
        if (uuidSlots[slot] == 0) {
            uuidSlots[slot] = i + 1;
            lastOfUUID[i] = i;
        } else {
            const std::uint32_t head = uuidSlots[slot] - 1;
            nextOfUUID[lastOfUUID[head]] = i;
            lastOfUUID[head] = i;
        }
    }
}

const FS::Entry* OriginalsInspector::DirIndex::byName(std::string_view name) const {
    if (files.empty()) return nullptr;
    const std::size_t at = probe(nameSlots, hashOf(name), [&](std::uint32_t j) { return files[j].name == name; });
    return nameSlots[at] == 0 ? nullptr : &files[nameSlots[at] - 1];
}

const FS::Entry* OriginalsInspector::DirIndex::byLowerName(std::string_view folded) const {
    if (files.empty()) return nullptr;
    // Keys compare as folded texts: an ASCII name is folded on the fly.
    auto sameKey = [&](std::uint32_t j, std::string_view key, bool foldKey) {
        const std::string_view other = lowerKeys[j];
        const bool foldOther = lowerIsName[j] != 0;
        if (other.size() != key.size()) return false;
        for (std::size_t k = 0; k < key.size(); ++k) {
            const char a = foldOther ? lowerASCII(other[k]) : other[k];
            const char b = foldKey ? lowerASCII(key[k]) : key[k];
            if (a != b) return false;
        }
        return true;
    };
    if (!madeLowerNames) {
        const auto count = static_cast<std::uint32_t>(files.size());
        lowerSlots = emptySlots(count);
        lowerKeys.assign(count, {});
        lowerIsName.assign(count, 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::string_view name = files[i].name;
            const bool ascii = isASCII(name);
            std::string_view key = name;
            if (!ascii) {
                if (std::string lower = foldedName(name); lower != name) key = madeKeys.emplace_back(std::move(lower));
            }
            lowerKeys[i] = key;
            lowerIsName[i] = ascii;
            const std::size_t at =
                probe(lowerSlots, foldedHashOf(key, ascii), [&](std::uint32_t j) { return sameKey(j, key, ascii); });
            lowerSlots[at] = i + 1;  // a later file replaces an earlier one
        }
        madeLowerNames = true;
    }
    const std::size_t at = probe(lowerSlots, foldedHashOf(folded, false), [&](std::uint32_t j) { return sameKey(j, folded, false); });
    return lowerSlots[at] == 0 ? nullptr : &files[lowerSlots[at] - 1];
}

std::vector<const FS::Entry*> OriginalsInspector::DirIndex::byUUID(std::string_view key) const {
    std::vector<const FS::Entry*> group;
    forEachWithUUID(key, [&](const FS::Entry& entry) { group.push_back(&entry); });
    return group;
}

std::uint32_t OriginalsInspector::DirIndex::firstWithUUID(std::string_view key) const {
    if (files.empty()) return noFile;
    const std::size_t slot = probe(uuidSlots, hashOf(key), [&](std::uint32_t j) { return uuidKeys[j] == key; });
    return uuidSlots[slot] == 0 ? noFile : uuidSlots[slot] - 1;
}

std::string_view OriginalsInspector::DirIndex::uuidKeyOf(const Asset& asset, std::string& storage) {
    return uuidKeyView(asset.uuid, storage);
}

std::vector<FS::Entry> OriginalsInspector::DirIndex::takeEntries() {
    std::vector<FS::Entry> taken = std::move(files);
    *this = DirIndex();
    return taken;
}

OriginalsReport OriginalsInspector::inspect(const LibrarySnapshot& snapshot, std::shared_ptr<CancelToken> cancel,
                                            Progress progress) const {
    auto shared = std::make_shared<Shared>();
    // The walk may outlive this call when it is given up, so it owns its copy,
    // of only the fields the check reads.
    auto assets = std::make_shared<std::vector<Asset>>();
    assets->reserve(snapshot.assets.size());
    for (const Asset& asset : snapshot.assets) {
        Asset& copy = assets->emplace_back(asset.pk, asset.uuid, asset.directory, asset.fileName);
        copy.kind = asset.kind;
        copy.isLivePhoto = asset.isLivePhoto;
        copy.originalFileSize = asset.originalFileSize;
        copy.isReferenced = asset.isReferenced;
        copy.isSharedAlbumItem = asset.isSharedAlbumItem;
        copy.isOnlyInCloud = asset.isOnlyInCloud;
        copy.referencedPath = asset.referencedPath;
        copy.referencedPartners = asset.referencedPartners;
        copy.expectsPartner = asset.expectsPartner;
    }

    Walk::Settings settings;
    settings.limit = stallTimeout;
    settings.beforeListing = beforeListing;
    settings.listHooks = listHooks;
    settings.beforeOutsideCheck = beforeOutsideCheck;
    settings.timing = timing;
    settings.volumeCheckLimit = volumeCheckLimit;
    settings.slowLookLimit = slowLookLimit;
    auto points = mountPoints;

    std::string base = snapshot.libraryURL.native();
    while (base.size() > 1 && base.back() == '/') base.pop_back();

    auto outcome = DiskPatience::run(
        stallTimeout, DiskPatience::keepGoingFor(cancel), {},
        [shared, assets, cancel, settings = std::move(settings), points = std::move(points), base,
         progress](const std::shared_ptr<Heartbeat>& beat) mutable -> std::optional<StopReason> {
            settings.mountPoints = points ? points() : mountPointsOfThisMachine();
            Walk walk(base, shared, beat, cancel, std::move(settings));
            return walk.run(*assets, progress);
        },
        timing);

    // A finished walk is done with the shared object; a given-up one may
    // still write into it, so it keeps its own.
    OriginalsReport report = shared->collect(outcome.isFinished());
    if (report.entries.size() != snapshot.assets.size()) {
        for (const Asset& asset : snapshot.assets)
            report.entries.try_emplace(asset.pk, OriginalEntry::bare(OriginalEntry::Status::unchecked));
    }

    const std::string& name = snapshot.name;
    const std::string disconnected =
        fmt::format("The disk with \"{}\" was disconnected, so the check of its files did not finish.", name);
    const std::string stopped = "The check of the files was stopped before it finished.";
    const std::string silent = fmt::format("\"{}\" stopped answering, so the check of its files did not finish.", name);

    if (outcome.isStalled()) {
        report.state = OriginalsReport::State::interrupted(cancel && cancel->isCancelled() ? stopped : silent);
    } else if (auto stop = outcome.value()) {
        switch (*stop) {
            case StopReason::gone:
            case StopReason::abandoned:
                report.state = OriginalsReport::State::interrupted(disconnected);
                break;
            case StopReason::cancelled:
                report.state = OriginalsReport::State::interrupted(stopped);
                break;
            case StopReason::silent:
                report.state = OriginalsReport::State::interrupted(silent);
                break;
        }
    } else if (auto note = unreadableNote(report, snapshot.damage.severity == DamageReport::Severity::none)) {
        report.state = OriginalsReport::State::partlyUnreadable(std::move(*note));
    } else {
        report.state = OriginalsReport::State::complete();
    }
    return report;
}

OriginalsReport OriginalsInspector::Shared::collect(bool take) {
    OriginalsReport collected;
    std::vector<std::pair<std::int64_t, OriginalEntry>> entries;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (take) {
            collected = std::move(report);
            entries = std::move(decided);
            report = OriginalsReport();
            decided.clear();
        } else {
            collected = report;
            entries = decided;
        }
    }
    // In key order, the later of two entries for one key winning; appended
    // at the map's end, each insertion costs no search.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].first < entries[b].first; });
    auto& map = collected.entries;
    for (std::size_t i : order) {
        auto& [pk, entry] = entries[i];
        if (!map.empty() && std::prev(map.end())->first == pk) {
            std::prev(map.end())->second = std::move(entry);
        } else if (map.empty() || std::prev(map.end())->first < pk) {
            map.emplace_hint(map.end(), pk, std::move(entry));
        } else {
            map.insert_or_assign(pk, std::move(entry));
        }
    }
    return collected;
}

std::optional<std::string> OriginalsInspector::unreadableNote(const OriginalsReport& report, bool databaseIntact) {
    const auto& U = report.unreadableFolders;
    const auto& D = report.deniedFolders;
    int u = 0;
    int a = 0;
    for (const auto& [pk, entry] : report.entries) {
        if (entry.reason == OriginalEntry::MissingReason::folderUnreadable) ++u;
        if (entry.reason == OriginalEntry::MissingReason::accessDenied) ++a;
    }

    std::vector<std::string> texts;
    if (!U.empty() || u > 0) {
        std::string text;
        if (U.empty()) {
            text = "Some files outside this library could not be read.";
        } else if (U.size() == 1) {
            text = fmt::format("The folder {} could not be read in full.", U.front());
        } else {
            text = fmt::format("{} folders could not be read in full ({}).", U.size(), folderList(U));
        }
        if (u == 0 && databaseIntact) {
            text += " Every item the library names there was found, but other files there may not be counted.";
        } else if (u == 0) {
            text += " The database cannot say what else is there, so how many photos that is, is not known.";
        } else if (u == 1) {
            text += " 1 item is in those places and could not be checked, so its original is not saved. A later scan "
                    "may reach more, if the disk answers better.";
        } else {
            text += fmt::format(
                " {} items are in those places and could not be checked, so their originals are not saved. A later "
                "scan may reach more, if the disk answers better.",
                groupedCount(u));
        }
        texts.push_back(std::move(text));
    }
    if (!D.empty()) {
        std::string text = D.size() == 1 ? fmt::format("macOS refused access to the folder {}", D.front())
                                         : fmt::format("macOS refused access to {} folders ({})", D.size(), folderList(D));
        if (a == 0) {
            text += ".";
        } else if (a == 1) {
            text += ", which holds 1 item.";
        } else {
            text += fmt::format(", which holds {} items.", groupedCount(a));
        }
        text += " This is about permissions, not damage. Check that Snapwarden has Full Disk Access in System "
                "Settings. On an external disk, turn on \"Ignore ownership on this volume\" in Finder's Get Info. Then "
                "scan again.";
        texts.push_back(std::move(text));
    }
    if (texts.empty()) return std::nullopt;
    std::string note = texts.front();
    for (std::size_t i = 1; i < texts.size(); ++i) note += " " + texts[i];
    return note;
}

OriginalEntry OriginalsInspector::outsideEntry(const Asset& asset, const std::string& path) {
    FS::ResolvedFolder none;
    return outsideEntry(asset, path, none);
}

OriginalEntry OriginalsInspector::outsideEntry(const Asset& asset, const std::string& path,
                                               FS::ResolvedFolder& lastFolder) {
    using Status = OriginalEntry::Status;
    using Reason = OriginalEntry::MissingReason;
    const std::filesystem::path given(path);
    if (auto admitted = FS::admittedOutsidePath(given, lastFolder)) {
        const auto size = FS::regularFileSize(*admitted);
        if (size && *size >= 1) {
            OriginalEntry entry;
            const bool differs = asset.originalFileSize && *asset.originalFileSize > 0 && *asset.originalFileSize != *size;
            entry.status = differs ? Status::presentSizeDiffers : Status::referenced;
            entry.file = ResolvedFile{admitted->native(), *size};
            for (const std::string& partner : asset.referencedPartners) {
                auto partnerPath = FS::admittedOutsidePath(partner, lastFolder);
                if (!partnerPath) continue;
                auto partnerSize = FS::regularFileSize(*partnerPath);
                if (partnerSize && *partnerSize >= 1) entry.companions.push_back({partnerPath->native(), *partnerSize});
            }
            entry.partnerMissing =
                entry.companions.empty() && (asset.expectsPartner || (asset.isLivePhoto && asset.kind == Asset::Kind::photo));
            entry.isOutsideLibrary = true;
            return entry;
        }
        switch (FS::kind(*admitted, false)) {
            case FS::Kind::denied:
                return OriginalEntry::bare(Status::missing, Reason::accessDenied);
            case FS::Kind::unavailable:
                return OriginalEntry::bare(Status::unchecked, Reason::folderUnreadable);
            default:
                return OriginalEntry::bare(Status::missing, Reason::referencedFileGone);
        }
    }
    OriginalEntry refused = OriginalEntry::bare(Status::missing, Reason::refusedLocation);
    refused.refusedPath = path;
    const auto parent = given.parent_path();
    bool parentResolves = false;
    if (lastFolder.known && lastFolder.folder == parent.native()) {
        parentResolves = lastFolder.resolved.has_value();
    } else if (char* real = parent.empty() ? nullptr : ::realpath(parent.c_str(), nullptr)) {
        std::free(real);
        parentResolves = true;
    }
    if (parentResolves) return refused;
    if (photoVideoExtensions().contains(lowerExtension(given.filename().native())))
        return OriginalEntry::bare(Status::missing, Reason::referencedFileGone);
    return refused;
}

std::string OriginalsInspector::placeKey(const std::string& path, const std::vector<std::string>& mountPoints) {
    std::vector<std::vector<std::string>> split;
    split.reserve(mountPoints.size());
    for (const std::string& point : mountPoints) split.push_back(pathComponents(point));
    return placeKey(path, mountPoints, split);
}

std::string OriginalsInspector::placeKey(const std::string& path, const std::vector<std::string>& mountPoints,
                                         const std::vector<std::vector<std::string>>& splitMountPoints) {
    const auto parts = pathComponents(path);
    std::size_t best = 0;
    std::string bestKey;
    for (std::size_t i = 0; i < mountPoints.size() && i < splitMountPoints.size(); ++i) {
        const auto& pointParts = splitMountPoints[i];
        if (pointParts.empty() || pointParts.size() > parts.size() || pointParts.size() <= best) continue;
        if (!std::equal(pointParts.begin(), pointParts.end(), parts.begin())) continue;
        best = pointParts.size();
        bestKey = mountPoints[i];
    }
    if (best > 0) return bestKey;
    if (parts.empty()) return {};
    if (parts.size() == 1) return parts[0];
    return parts[0] + "/" + parts[1];
}

}  // namespace snapwarden
