/*
 * Creates fixture folder trees below one root, joining each relative path to root_ and creating
 * the missing folders before writing filler files through writeFile. modern, legacy and noDatabase
 * each answer the library folder they made, and that full path is what journals expects as its
 * first argument. atDepth and plainTree are static, so they need no builder; plainTree takes its
 * own root and works breadth first with mkdir.
 */
#include "support/LibraryTreeBuilder.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace testsupport {

// The root is created at once, so every later folder or file call has a parent to build under.
LibraryTreeBuilder::LibraryTreeBuilder(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

fs::path LibraryTreeBuilder::modern(const fs::path& relative, std::size_t databaseBytes) const {
    const fs::path library = folder(relative);
    // Only the size matters: the file holds databaseBytes zero bytes (4096 by default), and an
    // existing file at that path is rewritten.
    writeFile(library / "database" / "Photos.sqlite", std::string(databaseBytes, '\0'));
    return library;
}

fs::path LibraryTreeBuilder::legacy(const fs::path& relative, const std::string& marker) const {
    const fs::path library = folder(relative);
    writeFile(library / marker, "legacy");
    return library;
}

fs::path LibraryTreeBuilder::noDatabase(const fs::path& relative) const {
    const fs::path library = folder(relative);
    // The photo's path and bytes are fixed, so each call puts the same single original into the
    // library.
    writeFile(library / "originals" / "A" / "A0000000-0000-4000-8000-000000000001.jpeg", "\xFF\xD8\xFF");
    return library;
}

// library is a full path, not one relative to root_, so the result of modern or legacy can be
// passed straight in. A size of 0 writes an empty file, and a negative size skips that file while
// still creating the journals folder.
void LibraryTreeBuilder::journals(const fs::path& library, long snapshotBytes, long changeBytes) const {
    const fs::path journals = library / "resources" / "journals";
    fs::create_directories(journals);
    if (snapshotBytes >= 0) writeFile(journals / "Asset-snapshot.plj", std::string(snapshotBytes, 'j'));
    if (changeBytes >= 0) writeFile(journals / "Asset-change.plj", std::string(changeBytes, 'j'));
}

// create_directories accepts folders that already exist, so calling folder twice for the same path
// answers the same path without error.
fs::path LibraryTreeBuilder::folder(const fs::path& relative) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path);
    return path;
}

fs::path LibraryTreeBuilder::file(const fs::path& relative, const std::string& bytes) const {
    const fs::path path = root_ / relative;
    writeFile(path, bytes);
    return path;
}

// The levels are named by their 1-based depth: atDepth(3, "x") gives "d1/d2/d3/x". A depth of 0 or
// less gives an empty path, or just the leaf when one is given.
fs::path LibraryTreeBuilder::atDepth(int depth, const fs::path& leaf) {
    fs::path path;
    for (int level = 1; level <= depth; ++level) path /= "d" + std::to_string(level);
    return leaf.empty() ? path : path / leaf;
}

// Works one level at a time, making up to fanout children per parent until exactly `folders`
// exist. For folders = 5 and fanout = 2 it makes root/f0 and root/f1, then root/f0/f0, root/f0/f1
// and root/f1/f0, and answers those last three. The names restart at f0 under each parent. With
// folders = 0 no folder is made and the answer is {root}.
std::vector<fs::path> LibraryTreeBuilder::plainTree(const fs::path& root, std::size_t folders, std::size_t fanout) {
    // With a fanout of zero, made would never grow and the while loop would never end.
    if (fanout == 0) throw std::invalid_argument("a tree needs a fanout of at least 1");
    fs::create_directories(root);
    std::vector<fs::path> level{root};
    std::vector<fs::path> next;
    std::size_t made = 0;
    while (made < folders) {
        next.clear();
        for (const auto& parent : level) {
            for (std::size_t i = 0; i < fanout && made < folders; ++i, ++made) {
                fs::path child = parent / ("f" + std::to_string(i));
                // mkdir directly: a hundred thousand folders go much faster
                // than through create_directories.
                if (::mkdir(child.c_str(), 0755) != 0 && errno != EEXIST) {
                    throw std::runtime_error("mkdir failed: " + child.native());
                }
                next.push_back(std::move(child));
            }
        }
        // After the swap, level holds the folders made in this pass, and that is what is answered
        // once the count is reached.
        level.swap(next);
    }
    return level;
}

}  // namespace testsupport
