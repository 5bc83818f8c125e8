// Populating the results screen's item table and album tree for a library of
// 100,000 photos in 1,000 albums, against the engine's own work of building
// the scan result it shows (the originals check of the same photos on disk,
// joined into a scan result), in the same run. Target: populating the models
// costs at most 0.2x that scan, and a scrolled table never builds all rows.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QTreeView>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "../BenchSupport.h"
#include "app/views/AlbumsTab.h"
#include "app/views/ItemTable.h"
#include "app/views/ViewTexts.h"
#include "photo-engine/scan/LibraryScanner.h"
#include "support/TempDir.h"

using namespace snapwarden;
namespace fs = std::filesystem;

namespace {

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void touch(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, "abc", 3) < 0) std::perror("write");
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int photos = static_cast<int>(benchsupport::envNumber("SNAPWARDEN_BENCH_APP_PHOTOS", 100'000));
    const int albums = static_cast<int>(benchsupport::envNumber("SNAPWARDEN_BENCH_APP_ALBUMS", 1'000));

    testsupport::TempDir dir("bench-app-models");
    const fs::path lib = dir.path() / "Bench.photoslibrary";
    const char hex[] = "0123456789ABCDEF";
    for (char h : std::string(hex, 16)) fs::create_directories(lib / "originals" / std::string(1, h));

    LibrarySnapshot snapshot(lib, "Bench");
    snapshot.assets.reserve(static_cast<std::size_t>(photos));
    for (int i = 0; i < photos; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "%c0000000-0000-4000-8000-%012d", hex[i % 16], i);
        Asset asset(i + 1, uuid, std::string(1, uuid[0]), std::string(uuid) + ".jpeg");
        asset.originalFileName = "IMG_" + std::to_string(i) + ".JPG";
        asset.dateCreated = platform::Date{600'000'000.0 + i * 60.0};
        asset.originalFileSize = 3;
        if (i % 50 != 7) touch(lib / "originals" / asset.directory / asset.fileName);
        snapshot.assets.push_back(std::move(asset));
    }
    // 1,000 albums in 100 folders, each album with its share of the photos.
    for (int f = 0; f < albums / 10; ++f)
        snapshot.albums.emplace_back(1'000'000 + f, std::nullopt, "Folder " + std::to_string(f), Album::Kind::folder(),
                                     std::nullopt);
    for (int a = 0; a < albums; ++a) {
        Album album(2'000'000 + a, std::nullopt, "Album " + std::to_string(a), Album::Kind::album(),
                    1'000'000 + a % std::max(1, albums / 10));
        for (int i = a; i < photos; i += albums) album.assetPKs.push_back(i + 1);
        snapshot.albums.push_back(std::move(album));
    }

    // The engine's work: the scan that makes the result the screen shows.
    LibraryScanner scanner(180);
    scanner.readStep = [&snapshot](const fs::path&, std::shared_ptr<CancelToken>, const LibraryScanner::Progress&,
                                   double) { return snapshot; };
    LibraryScanResult scan;
    scan = scanner.scan(lib);  // warm the caches
    double scanTime = 1e9;
    for (int run = 0; run < 3; ++run) scanTime = std::min(scanTime, seconds([&] { scan = scanner.scan(lib); }));

    // The views' work: the rows of "All Items" into the table model, the
    // first screens of cells, and the album tree model.
    auto shared = std::make_shared<const LibraryScanResult>(scan);
    ItemTable table;
    table.resize(900, 600);
    double populate = 1e9, tree = 1e9;
    std::size_t rowCount = 0;
    for (int run = 0; run < 3; ++run) {
        populate = std::min(populate, seconds([&] {
            auto rows = shared->itemRows();
            rowCount = rows.size();
            table.setRows(std::move(rows));
            // What a screen of scrolling asks for: 3 screens of 30 rows.
            auto* model = table.itemModel();
            for (int r = 0; r < 90; ++r)
                for (int c = 0; c < 3; ++c) (void)model->index(r, c).data(Qt::DisplayRole);
        }));
        tree = std::min(tree, seconds([&] {
            AlbumTreeModel model(ViewTexts::buildAlbumTree(shared->snapshot), shared->originals);
            QTreeView view;
            view.setModel(&model);
            view.expand(model.albumsHeading());
        }));
    }
    const double views = populate + tree;
    std::printf("scan result of %d photos in %d albums: %.3f s\n", photos, albums, scanTime);
    std::printf("item table: %zu rows in %.3f s (%.3f ms per 1,000 rows); album tree: %.3f s\n", rowCount, populate,
                populate * 1000.0 * 1000.0 / std::max<double>(1, static_cast<double>(rowCount)), tree);
    std::printf("models against the scan: ratio %.3f (target <= 0.2)\n", views / scanTime);
    return views <= 0.2 * scanTime ? 0 : 1;
}
