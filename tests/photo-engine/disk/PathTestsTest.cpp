/*
 * Tests the path rules: the shared set of media extensions, the ordered list of refused system
 * roots with their readable exceptions, detection of cloud folders, isWithin containment after
 * links are resolved, and admittedOutsidePath. admittedOutsidePath returns the path to use for a
 * file outside the roots, with its parent resolved, or nullopt when the file is refused. Paths are
 * built under the canonical temporary folder so they match the resolved results.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "photo-engine/disk/FS.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
namespace FS = snapwarden::FS;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The temporary folder as a real path, so roots compare as callers pass them.
fs::path realRoot(const TempDir& dir) { return fs::canonical(dir.path()); }

}  // namespace

TEST(MediaExtensions, TheSharedSet) {
    const auto& set = FS::mediaExtensions();
    EXPECT_EQ(set.size(), 54u);
    // photoVideoExtensions must return the very same set object, not an equal copy.
    EXPECT_EQ(&snapwarden::photoVideoExtensions(), &set);
    for (const char* e : {"jpg", "heic", "dng", "3fr", "m2ts", "wmv", "pdf"}) EXPECT_TRUE(set.contains(e)) << e;
    // Lookup is case-sensitive over lower-case extensions, so "JPG" is absent.
    for (const char* e : {"JPG", "txt", "aae", "xmp"}) EXPECT_FALSE(set.contains(e)) << e;
}

TEST(RefusedRoots, InTheirOrder) {
    // The comparison is with a vector, so the order of the roots is checked as well as their
    // content.
    EXPECT_EQ(FS::refusedRoots(),
              (std::vector<std::string>{"/Library", "/System", "/usr", "/bin", "/sbin", "/etc", "/dev",
                                        "/cores", "/Applications", "/private/etc", "/private/var/db",
                                        "/private/var/root", "/private/var/log", "/proc", "/sys", "/boot",
                                        "/root", "/var", "/run", "/lib", "/lib32", "/lib64", "/libx32", "/snap",
                                        "/efi", "/lost+found"}));
    // Under /run, removable media and gvfs shares below a user number are readable exceptions.
    EXPECT_TRUE(FS::isReadableUnderRefusedRoot("/run/media/anna/CAMERA/DCIM/a.jpg"));
    EXPECT_TRUE(FS::isReadableUnderRefusedRoot("/run/user/1000/gvfs/smb-share:server=nas/a.jpg"));
    EXPECT_FALSE(FS::isReadableUnderRefusedRoot("/run/user/1000/other/a.jpg"));
    // An empty user segment is refused, and "/run/mediax" is refused because the prefix must end
    // at a slash.
    EXPECT_FALSE(FS::isReadableUnderRefusedRoot("/run/user//gvfs/a.jpg"));
    EXPECT_FALSE(FS::isReadableUnderRefusedRoot("/run/mediax/a.jpg"));
    EXPECT_EQ(FS::cloudFolders(), (std::vector<std::string>{"CloudStorage", "Mobile Documents"}));
}

TEST(IsWithin, ResolvesLinksAndRespectsTheSlashBoundary) {
    TempDir dir;
    const fs::path r = realRoot(dir);
    fs::create_directories(r / "A" / "B" / "c");
    fs::create_directories(r / "A" / "Bc");
    fs::create_directories(r / "outside");
    writeFile(r / "outside" / "x.jpg", "x");
    fs::create_symlink(r / "outside", r / "A" / "B" / "escape");
    fs::create_symlink(r / "A" / "B" / "c", r / "outside" / "into");
    fs::create_symlink(r / "outside" / "x.jpg", r / "A" / "B" / "photo.jpg");
    const std::string root = (r / "A" / "B").string();
    struct Case {
        fs::path path;
        std::string root;
        bool within;
    } cases[] = {
        {r / "A" / "B" / "c", root, true},
        {r / "A" / "B" / "c", root + "/", true},
        {r / "A" / "B", root, true},
        {r / "A" / "Bc", root, false},
        {r / "A" / "B" / "not-there", root, true},   // cannot be resolved
        {r / "A" / "B" / "escape", root, false},       // a folder link that leads out
        {r / "A" / "B" / "escape" / "x.jpg", root, false},
        {r / "A" / "B" / "photo.jpg", root, false},    // a file link that leads out
        {r / "A" / "B" / "c" / ".." / ".." / "Bc", root, false},
        {r / "outside" / "into", root, true},          // a link from outside that leads in
    };
    for (const auto& c : cases) EXPECT_EQ(FS::isWithin(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST(IsInCloudFolder, UserLibraryCloudFoldersAnywhere) {
    struct Case {
        const char* path;
        bool inCloud;
    } cases[] = {
        {"/Volumes/Old/Users/ann/Library/CloudStorage/x.jpg", true},
        {"/Users/ann/Library/Mobile Documents/com~apple~CloudDocs/x.jpg", true},
        {"/Users/ann/Library/CloudStorage", true},  // the folder itself
        {"/Users/ann/Library", false},
        {"/Users/ann/Pictures/x.jpg", false},
        {"/Users/ann/Library/Caches/x.jpg", false},
        {"/Users/Library/CloudStorage/x.jpg", false},
        {"//Users//ann//Library//CloudStorage//x.jpg", true},
    };
    for (const auto& c : cases) EXPECT_EQ(FS::isInCloudFolder(c.path), c.inCloud) << c.path;
}

TEST(AdmittedOutsidePath, RefusesSystemHiddenAndLibraryPlaces) {
    TempDir dir;
    const fs::path r = realRoot(dir);
    fs::create_directories(r / ".hidden");
    fs::create_directories(r / ".timemachine" / "snap");
    fs::create_directories(r / "Users" / "ann" / "Library" / "Caches");
    fs::create_directories(r / "Users" / "ann" / "Library" / "Mobile Documents");
    fs::create_directories(r / "Users" / "ann" / "Library" / "CloudStorage");
    fs::create_directories(r / "Pictures");
    fs::create_symlink("/etc", r / "to-etc");
    fs::create_symlink(r / "Pictures", r / "to-pictures");
    fs::create_symlink(r / ".hidden", r / "to-hidden");
    fs::create_symlink("/etc/passwd", r / "Pictures" / "link.jpg");

    struct Case {
        fs::path path;
        std::optional<fs::path> admitted;
    } cases[] = {
        {r / "Pictures" / "x.txt", std::nullopt},
        {r / "Pictures" / "noextension", std::nullopt},
        {"/usr/share/x.jpg", std::nullopt},
        {"/etc/x.jpg", std::nullopt},
        {"/dev/x.jpg", std::nullopt},
        {"/proc/self/cwd/x.jpg", std::nullopt},  // resolves to the current folder
        {"/proc/self/root/etc/x.jpg", std::nullopt},
        {"/sys/x.jpg", std::nullopt},
        {"/var/x.jpg", std::nullopt},
        {"/run/x.jpg", std::nullopt},
        {"/boot/x.jpg", std::nullopt},
        {"/root/x.jpg", std::nullopt},
        {"/Library/x.jpg", std::nullopt},  // not there: its parent does not resolve
        {r / "to-etc" / "x.jpg", std::nullopt},  // a link that leads into a system folder
        {r / ".hidden" / "x.jpg", std::nullopt},
        {r / "to-hidden" / "x.jpg", std::nullopt},
        {r / "Pictures" / ".x.jpg", std::nullopt},
        {r / "Users" / "ann" / "Library" / "Caches" / "x.jpg", std::nullopt},
        {r / "Users" / "ann" / "Library" / "x.jpg", std::nullopt},
        {r / "missing-folder" / "x.jpg", std::nullopt},
        {r / "Users" / "ann" / "Library" / "Mobile Documents" / "x.jpg",
         r / "Users" / "ann" / "Library" / "Mobile Documents" / "x.jpg"},
        {r / "Users" / "ann" / "Library" / "CloudStorage" / "x.heic",
         r / "Users" / "ann" / "Library" / "CloudStorage" / "x.heic"},
        {r / ".timemachine" / "snap" / "x.jpg", r / ".timemachine" / "snap" / "x.jpg"},
        {r / "Pictures" / "IMG.JPG", r / "Pictures" / "IMG.JPG"},
        {r / "to-pictures" / "x.mov", r / "Pictures" / "x.mov"},  // the parent is resolved
        {r / "Pictures" / "link.jpg", r / "Pictures" / "link.jpg"},  // the last component is not
        {r / "Pictures" / "." / ".." / "Pictures" / "y.png", r / "Pictures" / "y.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(FS::admittedOutsidePath(c.path), c.admitted) << c.path;
}

// A file directly under the filesystem root is admitted as "/x.jpg".
TEST(AdmittedOutsidePath, FileAtTheTopOfTheTree) {
    // The real parent "/" does not double the slash; "/x.jpg" is not refused.
    EXPECT_EQ(FS::admittedOutsidePath("/x.jpg"), fs::path("/x.jpg"));
}
