/*
 * Creates and removes uniquely named scratch folders under $TMPDIR, and provides whole-file read
 * and write, tree copy and lookup of the shared sample data folder. The destructor restores owner
 * permissions before deleting, so trees a test made unreadable still go away.
 */
#include "support/TempDir.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir(std::string_view label) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + std::string(label) + "-XXXXXX";
    // mkdtemp replaces the six X's in place, so `pattern` becomes the path of the folder it
    // created, e.g. "/tmp/t-" plus six random characters.
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave folders without search permission behind.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        // Links are skipped because permission changes follow them, which would reach targets
        // outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // The error_code form keeps the destructor from throwing; whatever cannot be removed stays
    // behind.
    fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // trunc replaces any existing file instead of writing over its start.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    // The whole stream buffer is copied in one step.
    s << in.rdbuf();
    return s.str();
}

void copyTree(const fs::path& from, const fs::path& to) {
    // Throws std::filesystem::filesystem_error on failure.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

fs::path sharedDataDir() {
#ifdef SNAPWARDEN_SHARED_DATA
    fs::path p = SNAPWARDEN_SHARED_DATA;
#else
    fs::path p = "../shared/data";
#endif
    std::error_code ec;
    // weakly_canonical makes the path absolute; the relative default resolves against the working
    // directory, so tests find it only when run where ../shared/data exists.
    if (fs::is_directory(p, ec)) return fs::weakly_canonical(p, ec);
    return {};
}

}  // namespace testsupport
