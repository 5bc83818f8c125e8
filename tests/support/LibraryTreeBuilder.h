#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Builds folders laid out like Photos libraries of each layout, below a folder
// that stands for a disk or a home folder. Only names, kinds and sizes matter
// to the finder, so the files hold filler bytes, not real databases. Every
// call creates what is missing and answers the path it made.
class LibraryTreeBuilder {
public:
    explicit LibraryTreeBuilder(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // "database/Photos.sqlite" with `databaseBytes` bytes.
    std::filesystem::path modern(const std::filesystem::path& relative, std::size_t databaseBytes = 4096) const;
    // An older layout marked by one file below the library ("database/photos.db",
    // "AlbumData.xml", ...).
    std::filesystem::path legacy(const std::filesystem::path& relative,
                                 const std::string& marker = "database/photos.db") const;
    // No database, an "originals" folder with one photo.
    std::filesystem::path noDatabase(const std::filesystem::path& relative) const;
    // The two asset change journals of a library, with these sizes (0: empty
    // file; a negative size: no file).
    void journals(const std::filesystem::path& library, long snapshotBytes, long changeBytes) const;

    std::filesystem::path folder(const std::filesystem::path& relative) const;
    std::filesystem::path file(const std::filesystem::path& relative, const std::string& bytes = "x") const;

    // The relative path of a folder `depth` levels below the root
    // ("d1/d2/.../d<depth>"), with `leaf` appended when given.
    static std::filesystem::path atDepth(int depth, const std::filesystem::path& leaf = {});

    // A tree of exactly `folders` plain folders below `root`, filled breadth
    // first with `fanout` folders in each (names "f0", "f1", ...). Answers the
    // folders of the deepest level made, in creation order.
    static std::vector<std::filesystem::path> plainTree(const std::filesystem::path& root, std::size_t folders,
                                                        std::size_t fanout);

private:
    std::filesystem::path root_;
};

}  // namespace testsupport
