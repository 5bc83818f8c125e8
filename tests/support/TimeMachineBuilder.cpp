/*
 * Lays out a fake Time Machine disk inside a folder: per-Mac snapshot folders under the backup
 * database, user home folders inside them, a "Latest" link and arbitrary folders, files and links
 * relative to the disk root. Each call creates the folders it needs, so calls can come in any
 * order. latest is the exception: it throws when the link already exists.
 */
#include "support/TimeMachineBuilder.h"

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace testsupport {

TimeMachineBuilder::TimeMachineBuilder(fs::path disk) : disk_(std::move(disk)) { fs::create_directories(disk_); }

fs::path TimeMachineBuilder::snapshot(const std::string& mac, const std::string& name) const {
    const fs::path path = backupdb() / mac / name;
    fs::create_directories(path);
    return path;
}

fs::path TimeMachineBuilder::userIn(const fs::path& snapshotFolder, const std::string& volume,
                                    const std::string& user) {
    // An empty volume puts Users straight in the snapshot folder; volume "Macintosh HD" and user
    // "u" give "<snapshot>/Macintosh HD/Users/u".
    const fs::path path = (volume.empty() ? snapshotFolder : snapshotFolder / volume) / "Users" / user;
    fs::create_directories(path);
    return path;
}

fs::path TimeMachineBuilder::user(const std::string& mac, const std::string& snapshotName,
                                  const std::string& volume, const std::string& user) const {
    return userIn(snapshot(mac, snapshotName), volume, user);
}

fs::path TimeMachineBuilder::latest(const std::string& mac, const std::string& snapshotName) const {
    const fs::path at = backupdb() / mac / "Latest";
    fs::create_directories(at.parent_path());
    // The target is the bare snapshot name, a relative link resolved beside Latest in the Mac's
    // folder; the call throws if Latest already exists.
    fs::create_directory_symlink(snapshotName, at);
    return at;
}

fs::path TimeMachineBuilder::folder(const fs::path& relative) const {
    const fs::path path = disk_ / relative;
    fs::create_directories(path);
    return path;
}

fs::path TimeMachineBuilder::file(const fs::path& relative, const std::string& bytes) const {
    const fs::path path = disk_ / relative;
    writeFile(path, bytes);
    return path;
}

fs::path TimeMachineBuilder::link(const fs::path& at, const fs::path& target) const {
    const fs::path path = disk_ / at;
    fs::create_directories(path.parent_path());
    // The target is stored as given, so a relative target resolves from the link's own folder, not
    // from the disk root.
    fs::create_symlink(target, path);
    return path;
}

}  // namespace testsupport
