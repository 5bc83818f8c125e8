#pragma once

#include <string>
#include <vector>

#include "photo-engine/reading/Asset.h"
#include "photo-engine/scan/LibraryComparison.h"
#include "photo-engine/scan/LibraryScanResult.h"

namespace snapwarden {

// Compares two scanned libraries photo by photo and album by album. Pure: it
// reads no file, changes neither input and never fails. Linear in the sizes
// of the two libraries.
namespace LibraryComparer {

LibraryComparison compare(const LibraryScanResult& source, const LibraryScanResult& other);

// "<name>|<whole seconds since 2001>|<original size>": the name composed and
// lower-cased, "-" for an unknown date or size.
std::string matchKey(const Asset& asset);

// A folder path as one lookup text: components composed, joined by U+001F.
std::string pathKey(const std::vector<std::string>& path);

}  // namespace LibraryComparer

}  // namespace snapwarden
