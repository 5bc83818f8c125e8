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

std::string upperCased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toUpper(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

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

std::vector<std::string> components(std::string_view path) {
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

std::vector<std::string> mountPointsOfThisMachine() {
    std::vector<std::string> points;
    if (auto table = platform::readMountTable())
        for (const auto& mount : *table) points.push_back(mount.mountPoint.native());
    return points;
}

}  // namespace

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

OriginalsInspector::DirIndex::DirIndex(const std::vector<FS::Entry>& entries) {
    byName.reserve(entries.size());
    byLowerName.reserve(entries.size());
    for (const FS::Entry& entry : entries) {
        if (entry.kind != FS::Kind::regular) continue;
        byName.insert_or_assign(entry.name, entry);
        byLowerName.insert_or_assign(foldedName(entry.name), entry);
        if (entry.name.size() >= 36) byUUID[uuidKey(entry.name)].push_back(entry);
    }
}

OriginalsReport OriginalsInspector::inspect(const LibrarySnapshot& snapshot, std::shared_ptr<CancelToken> cancel,
                                            Progress progress) const {
    auto shared = std::make_shared<Shared>();
    // The walk may outlive this call when it is given up, so it owns its copy.
    auto assets = std::make_shared<const std::vector<Asset>>(snapshot.assets);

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

    OriginalsReport report;
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        report = shared->report;
    }
    for (const Asset& asset : snapshot.assets)
        if (!report.entries.count(asset.pk)) report.entries.emplace(asset.pk, OriginalEntry::bare(OriginalEntry::Status::unchecked));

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

std::optional<std::string> OriginalsInspector::unreadableNote(const OriginalsReport& report, bool databaseIntact) {
    const auto& U = report.unreadableFolders;
    const auto& D = report.deniedFolders;
    const int u = report.count(OriginalEntry::MissingReason::folderUnreadable);
    const int a = report.count(OriginalEntry::MissingReason::accessDenied);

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
    using Status = OriginalEntry::Status;
    using Reason = OriginalEntry::MissingReason;
    const std::filesystem::path given(path);
    if (auto admitted = FS::admittedOutsidePath(given)) {
        const auto size = FS::regularFileSize(*admitted);
        if (size && *size >= 1) {
            OriginalEntry entry;
            const bool differs = asset.originalFileSize && *asset.originalFileSize > 0 && *asset.originalFileSize != *size;
            entry.status = differs ? Status::presentSizeDiffers : Status::referenced;
            entry.file = ResolvedFile{admitted->native(), *size};
            for (const std::string& partner : asset.referencedPartners) {
                auto partnerPath = FS::admittedOutsidePath(partner);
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
    char* real = parent.empty() ? nullptr : ::realpath(parent.c_str(), nullptr);
    if (real) {
        std::free(real);
        return refused;
    }
    if (photoVideoExtensions().contains(lowerExtension(given.filename().native())))
        return OriginalEntry::bare(Status::missing, Reason::referencedFileGone);
    return refused;
}

std::string OriginalsInspector::placeKey(const std::string& path, const std::vector<std::string>& mountPoints) {
    const auto parts = components(path);
    std::size_t best = 0;
    std::string bestKey;
    for (const std::string& point : mountPoints) {
        const auto pointParts = components(point);
        if (pointParts.empty() || pointParts.size() > parts.size() || pointParts.size() <= best) continue;
        if (!std::equal(pointParts.begin(), pointParts.end(), parts.begin())) continue;
        best = pointParts.size();
        bestKey = point;
    }
    if (best > 0) return bestKey;
    if (parts.empty()) return {};
    if (parts.size() == 1) return parts[0];
    return parts[0] + "/" + parts[1];
}

}  // namespace snapwarden
