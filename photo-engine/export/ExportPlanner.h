#pragma once

#include <string_view>

#include "photo-engine/export/ExportOptions.h"
#include "photo-engine/export/ExportPlan.h"
#include "photo-engine/scan/LibraryScanResult.h"

namespace snapwarden {

// Turns a scan result and the user's export choices into an export plan: the
// folder tree (albums nested as in Photos under "Albums", then the special
// folders), one planned copy per photo per album folder with safe, unique
// names, the photos left out with their reasons, notes about the library's
// structure, and the plan identifier. Pure: reads only its arguments, never
// touches a disk, and may run on any thread.
namespace ExportPlanner {

inline constexpr std::string_view albumsFolder = "Albums";
inline constexpr std::string_view deepFolder = "Deep folders";
inline constexpr std::string_view unfiledFolder = "Not in any album";
inline constexpr std::string_view unknownDateFolder = "Unknown date";
inline constexpr std::string_view hiddenFolder = "Hidden";
inline constexpr std::string_view trashedFolder = "Recently Deleted";
inline constexpr std::string_view recoveredFolder = "Recovered without details";

// Longest planned folder path inside the export folder, in UTF-8 bytes.
inline constexpr std::size_t folderPathLimit = 640;
// Below this nesting depth the album tree is laid out where it stands.
inline constexpr int maxNestingDepth = 24;

// Year folders follow the Gregorian calendar in the current time zone, so the
// plan (and its identifier) depends on the zone.
ExportPlan plan(const LibraryScanResult& scan, const ExportOptions& options);
// The same with the year folders in the given time zone ("Europe/Berlin").
ExportPlan plan(const LibraryScanResult& scan, const ExportOptions& options, std::string_view timeZoneID);

}  // namespace ExportPlanner

}  // namespace snapwarden
