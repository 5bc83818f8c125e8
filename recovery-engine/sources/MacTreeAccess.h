#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "recovery-engine/sources/SourceAccess.h"

namespace vantor {

// A folder tree laid out like a Mac home folder (this Mac's home, one user
// folder of a Time Machine snapshot, a copied home or Library folder) read as a
// source. Everything it hands out lies inside its root after link resolution,
// and every listing runs under `listTimeout`. Never writes.
class MacTreeAccess final : public SourceAccess {
public:
    // `rootIsLibrary`: the root is itself a Library folder, so store paths are
    // looked up without their leading "Library/".
    MacTreeAccess(VantorSource source, std::filesystem::path root, double listTimeout, bool rootIsLibrary);

    VantorSource source() const override { return source_; }
    const std::filesystem::path& root() const { return root_; }
    // The root fully resolved when the access was made; none when that failed.
    const std::optional<std::filesystem::path>& realRoot() const { return realRoot_; }
    double listTimeout() const { return listTimeout_; }
    bool rootIsLibrary() const { return rootIsLibrary_; }

    std::vector<StoreFile> storeFiles(const StoreLocation& location) const override;
    std::optional<StoreFile> companionFile(const std::string& name, const StoreFile& beside) const override;
    std::vector<StoreLocation::UnverifiedPlace> unverifiedFinds(const StoreLocation& location) const override;

private:
    std::filesystem::path resolve(const std::string& relativePath) const;
    std::optional<StoreFile> storeFile(const std::string& relativePath) const;
    std::vector<std::string> folderEntries(const std::string& relativePath) const;
    void collect(const StoreLocation::MacPath& place, std::vector<StoreFile>& into) const;

    VantorSource source_;
    std::filesystem::path root_;
    std::optional<std::filesystem::path> realRoot_;
    double listTimeout_;
    bool rootIsLibrary_;
};

}  // namespace vantor
