#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "photo-engine/export/Exporter.h"
#include "photo-engine/scan/LibraryScanResult.h"
#include "support/ScanFixtures.h"

namespace testsupport {

// A small library for export tests, named "Holiday": a folder "Trips" with the
// album "Summer", a top-level album "Family", a photo in both, two photos with
// the same original name in one album, a video, an unfiled photo, a hidden
// one, one without a date and one whose original is missing. Every original
// holds bytes of its own (a few cross the copy's 1 MiB chunk). `extraPhotos`
// more plain photos go into "Family".
struct ExportLibrary {
    explicit ExportLibrary(const std::filesystem::path& folder, int extraPhotos = 0);

    const std::filesystem::path& path() const { return library.path(); }
    // The scan result: the snapshot with its originals checked.
    snapwarden::LibraryScanResult scan() const;

    ScanLibrary library;
};

// Waits short enough for tests.
snapwarden::ExportTuning fastTuning();
snapwarden::PatienceTiming fastPatience();

// An exporter of a scan with the default options, fast timing and a short stall limit.
snapwarden::Exporter makeExporter(const snapwarden::LibraryScanResult& scan);

// Every file and folder below `root` by relative path: a file's content, or
// "<dir>" for a folder, "<link>" for anything else. The hidden records are
// left out unless asked for.
std::map<std::string, std::string> treeContents(const std::filesystem::path& root, bool withHidden = false);

std::string sha256OfFile(const std::filesystem::path& path);

}  // namespace testsupport
