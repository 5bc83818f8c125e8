/*
 * Supplies the live engine gateway. Each call forwards straight to the photo engine's finder,
 * scanner or comparer, building a finder or scanner per call from the given options or stall
 * timeout. One instance is made on first use and handed to every caller.
 */
#include "app/model/AppServices.h"

#include "photo-engine/scan/LibraryComparer.h"

namespace snapwarden {

namespace {

class LiveEngine final : public EngineGateway {
public:
    FindResult find(const FinderOptions& options, const std::shared_ptr<CancelToken>& cancel,
                    const LibraryFinder::OnFound& onFound) override {
        return LibraryFinder(options).find(cancel, onFound);
    }
    LibraryScanResult scan(const std::filesystem::path& library, const std::shared_ptr<CancelToken>& cancel,
                           const LibraryScanner::Progress& progress, double stallTimeout) override {
        return LibraryScanner(stallTimeout).scan(library, cancel, progress);
    }
    LibraryComparison compare(const LibraryScanResult& source, const LibraryScanResult& other) override {
        return LibraryComparer::compare(source, other);
    }
    std::optional<FoundLibrary> inspect(const std::filesystem::path& folder) override {
        // A folder inspected here is marked as picked by the user.
        return LibraryFinder::inspect(folder, FoundLibrary::Origin::picked());
    }
};

}  // namespace

std::shared_ptr<EngineGateway> EngineGateway::live() {
    static const auto engine = std::make_shared<LiveEngine>();
    return engine;
}

}  // namespace snapwarden
