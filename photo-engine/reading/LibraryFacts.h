#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "photo-engine/reading/LibrarySnapshot.h"

// Diagnostics for developers, called by no screen: facts about a library's
// database, and how far its change journals agree with it. Both answer plain
// text lines and never change the library.
namespace snapwarden {

namespace LibraryFacts {

// Tables, Core Data entities, row counts, the codes in the columns that carry
// kinds and states, the columns the reader asks for that are missing, and the
// People counts of the library's database, read from a private copy. Throws
// the error of the private copy, of opening it, or of listing its tables.
std::vector<std::string> dump(const std::filesystem::path& library);

// The database side of the comparison: the library read from its database,
// or none (or a thrown error) when that fails. The answer's damage severity must be `none` for
// the comparison to go on.
using DatabaseReader = std::function<std::optional<LibrarySnapshot>(const std::filesystem::path& library)>;

// The three lines of the journal comparison for a library whose database
// reads cleanly, or one line saying why there is nothing to compare.
// `readDatabase` empty: the library reader with a stall limit of 180 seconds.
// Never fails.
std::vector<std::string> compareWithJournals(const std::filesystem::path& library,
                                             const DatabaseReader& readDatabase = {});

}  // namespace LibraryFacts

namespace JournalReader {

// What a database read and a journal read say about the same photos and
// albums: counts per field of the photos whose values differ, and of the
// albums whose paths or members differ. Three lines.
std::vector<std::string> compare(const LibrarySnapshot& database, const LibrarySnapshot& journals);

// Every album and folder that is not trashed, by its path (display titles
// from the top folder down, joined by U+0001), with the upper-case UUIDs of
// its photos. Of two albums with one path the later wins.
std::map<std::string, std::set<std::string>> albumContentsByPath(const LibrarySnapshot& snapshot);

// The separator of album path texts.
inline constexpr std::string_view albumPathSeparator = "\x01";

}  // namespace JournalReader
}  // namespace snapwarden
