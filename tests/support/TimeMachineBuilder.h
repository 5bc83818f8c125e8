#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Builds Time Machine backup trees below a folder that stands for a backup
// disk: Backups.backupdb/<Mac>/<YYYY-MM-DD-HHMMSS>/<Volume>/Users/<user>,
// the "Latest" link, in-progress and renamed snapshots, network images and
// links. Every call creates what is missing and answers the path it made.
class TimeMachineBuilder {
public:
    explicit TimeMachineBuilder(std::filesystem::path disk);

    const std::filesystem::path& disk() const { return disk_; }
    std::filesystem::path backupdb() const { return disk_ / "Backups.backupdb"; }

    // A snapshot folder of a Mac, e.g. snapshot("Mac", "2024-03-05-093015") or
    // snapshot("Mac", "2024-03-05-093015.inProgress").
    std::filesystem::path snapshot(const std::string& mac, const std::string& name) const;

    // A user folder in a snapshot; an empty volume puts "Users" straight into
    // the snapshot folder. Users named "Shared" or ".hidden" are made the same way.
    std::filesystem::path user(const std::string& mac, const std::string& snapshotName,
                               const std::string& volume, const std::string& user) const;

    // A user folder below any folder: <folder>/<volume>/Users/<user>.
    static std::filesystem::path userIn(const std::filesystem::path& snapshotFolder, const std::string& volume,
                                        const std::string& user);

    // The "Latest" link of a Mac, pointing at one of its snapshots.
    std::filesystem::path latest(const std::string& mac, const std::string& snapshotName) const;

    // A folder or a file below the disk (relative path).
    std::filesystem::path folder(const std::filesystem::path& relative) const;
    std::filesystem::path file(const std::filesystem::path& relative, const std::string& bytes = "x") const;

    // A symbolic link at `at` (relative to the disk) to `target` (as given).
    std::filesystem::path link(const std::filesystem::path& at, const std::filesystem::path& target) const;

private:
    std::filesystem::path disk_;
};

}  // namespace testsupport
