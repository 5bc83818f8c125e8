/*
 * Serves store files out of a folder tree. Each relative store path is joined onto the root and
 * classified by VantorFS against the root resolved at construction, and permission or listing
 * failures become VantorError. storeFiles runs every MacPath of a location through collect, which
 * uses storeFile for single paths and folderEntries for listings. companionFile looks in the
 * folder of a file already found and turns any error into none. unverifiedFinds reports listed
 * places that exist inside the root but whose checked place now yields no file.
 */
#include "recovery-engine/sources/MacTreeAccess.h"

#include <sys/stat.h>

#include <utility>

#include "platform/Text.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorFS.h"

namespace vantor {

namespace {

using Kind = VantorFS::Kind;

std::string pathText(const std::filesystem::path& path) { return platform::text::repairUTF8(path.native()); }

// Prefix and suffix tests compare composed forms, so that a decomposed name
// from a Mac disk matches.
bool startsAndEnds(const std::string& name, const std::string& prefix, const std::string& suffix) {
    const std::string n = platform::text::nfc(name);
    return n.starts_with(platform::text::nfc(prefix)) && n.ends_with(platform::text::nfc(suffix));
}

// The folder part of a relative path: "a/b/c" gives "a/b", "a/b/" gives "a",
// "c" gives nothing.
std::string deletingLastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // A path whose only slash leads, such as "/c", gives "/".
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// realRoot_ is resolved once, from the already moved-in root_, so root_ must stay declared before
// realRoot_; a root that appears later stays unresolved for this access.
MacTreeAccess::MacTreeAccess(VantorSource source, std::filesystem::path root, double listTimeout, bool rootIsLibrary)
    : source_(std::move(source)),
      root_(std::move(root)),
      realRoot_(VantorFS::realPath(root_)),
      listTimeout_(listTimeout),
      rootIsLibrary_(rootIsLibrary) {}

std::filesystem::path MacTreeAccess::resolve(const std::string& relativePath) const {
    std::string_view rest = relativePath;
    // With a Library root, "Library/Mail/x" becomes "Mail/x" (8 is the length of "Library/"); a
    // bare "Library" is left as is.
    if (rootIsLibrary_ && rest.starts_with("Library/")) rest.remove_prefix(8);
    // Appended as text: a relative path that begins with "/" must not replace
    // the root, as path's operator/ would.
    std::string joined = root_.native();
    if (!joined.ends_with('/')) joined += '/';
    joined += rest;
    return std::filesystem::path(std::move(joined));
}

std::optional<StoreFile> MacTreeAccess::storeFile(const std::string& relativePath) const {
    const std::filesystem::path path = resolve(relativePath);
    if (!realRoot_) throw VantorError::unreadable(pathText(root_), "the folder is not there");
    switch (VantorFS::kind(path, *realRoot_)) {
    case Kind::regularFile:
        // A regular file that the open probe reports as unreadable is refused here as permission
        // denied.
        if (VantorFS::openProbe(path) == Kind::permissionDenied) throw VantorError::permissionDenied(pathText(path));
        return StoreFile{path, relativePath, false};
    case Kind::permissionDenied:
        throw VantorError::permissionDenied(pathText(path));
    case Kind::missing:
    case Kind::directory:
    case Kind::other:
        // Missing paths, folders and other kinds are not errors; they just give no file.
        break;
    }
    return std::nullopt;
}

std::vector<std::string> MacTreeAccess::folderEntries(const std::string& relativePath) const {
    const std::filesystem::path path = resolve(relativePath);
    // Unlike storeFile, an unresolved root lists as empty rather than throwing.
    if (!realRoot_) return {};
    const Kind kind = VantorFS::kind(path, *realRoot_);
    if (kind == Kind::permissionDenied) throw VantorError::permissionDenied(pathText(path));
    if (kind != Kind::directory) return {};
    try {
        return VantorFS::list(path, listTimeout_);
    } catch (const VantorFS::ListError& e) {
        switch (e.kind()) {
        case VantorFS::ListError::Case::timedOut:
            throw VantorError::unreadable(pathText(path), "the disk did not answer in time");
        case VantorFS::ListError::Case::missing:
            // A folder that vanished between the kind check and the listing counts as empty.
            return {};
        case VantorFS::ListError::Case::denied:
            throw VantorError::permissionDenied(pathText(path));
        case VantorFS::ListError::Case::other:
            break;
        }
        throw VantorError::unreadable(pathText(path), e.message());
    }
}

void MacTreeAccess::collect(const StoreLocation::MacPath& place, std::vector<StoreFile>& into) const {
    using MacPath = StoreLocation::MacPath;
    if (const auto* file = std::get_if<MacPath::File>(&place.place)) {
        if (auto found = storeFile(file->path)) into.push_back(std::move(*found));
    } else if (const auto* filesIn = std::get_if<MacPath::FilesIn>(&place.place)) {
        for (const std::string& name : folderEntries(filesIn->directory)) {
            if (!startsAndEnds(name, filesIn->prefix, filesIn->suffix)) continue;
            // Matching entries that are not regular files are skipped, since storeFile gives none
            // for them.
            if (auto found = storeFile(filesIn->directory + "/" + name)) into.push_back(std::move(*found));
        }
    } else if (const auto* nested = std::get_if<MacPath::NestedFile>(&place.place)) {
        for (const std::string& entry : folderEntries(nested->directory)) {
            // Each entry is taken as a subfolder: directory "A", entry "x" and name "db" check
            // "A/x/db"; entries without that file are skipped.
            if (auto found = storeFile(nested->directory + "/" + entry + "/" + nested->name))
                into.push_back(std::move(*found));
        }
    }
}

std::vector<StoreFile> MacTreeAccess::storeFiles(const StoreLocation& location) const {
    std::vector<StoreFile> files;
    for (const auto& place : location.mac) collect(place, files);  // the first error ends it all
    return files;
}

std::optional<StoreFile> MacTreeAccess::companionFile(const std::string& name, const StoreFile& beside) const {
    // The companion sits in the same folder: beside "Mail/a.db" and name "a.db-wal" give
    // "Mail/a.db-wal"; a beside name without a folder gives the bare name.
    const std::string folder = deletingLastComponent(beside.name);
    const std::string relative = folder.empty() ? name : folder + "/" + name;
    try {
        return storeFile(relative);
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<StoreLocation::UnverifiedPlace> MacTreeAccess::unverifiedFinds(const StoreLocation& location) const {
    std::vector<StoreLocation::UnverifiedPlace> found;
    if (!realRoot_ || location.unverified.empty()) return found;
    for (const auto& place : location.unverified) {
        const std::filesystem::path path = resolve(place.path);
        struct stat st{};
        // lstat checks the entry itself without following links; realPath then follows them, and a
        // target outside the root is ignored.
        if (::lstat(path.c_str(), &st) != 0) continue;
        const auto resolved = VantorFS::realPath(path);
        if (!resolved || !VantorFS::isWithin(resolved->native(), realRoot_->native())) continue;
        const Kind kind = VantorFS::kind(*resolved);
        if (kind != Kind::regularFile && kind != Kind::directory) continue;
        try {
            std::vector<StoreFile> current;
            collect(place.checked, current);
            // A place is reported only when it exists as a file or folder inside the root yet its
            // checked location finds nothing.
            if (current.empty()) found.push_back(place);
        } catch (...) {
            continue;  // the current place could not be checked: report nothing
        }
    }
    return found;
}

}  // namespace vantor
