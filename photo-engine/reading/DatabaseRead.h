#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "photo-engine/reading/LibraryReaderContext.h"
#include "photo-engine/reading/LibrarySnapshot.h"
#include "photo-engine/reading/ResolvedSchema.h"

namespace courtleaf {
class SQLiteReader;
}

namespace snapwarden {

// The database read: an open Photos database, whose tables the schema
// resolution found, read into a snapshot's assets, albums and People names.
// One reader serves every Photos version: a column the schema lacks is
// selected as "NULL AS" that column.
//
// Two modes, chosen by the context: a strict read (the first attempt on a
// database that looks sound) ends at the first failing step with that step's
// error; a tolerant read (on a salvaged database) marks a failing table
// unreadable, goes on, and counts everything missing as a loss.
//
// Every table and column name that comes from the library's file goes into
// SQL as a quoted identifier (columns qualified by their quoted table), so a
// crafted library cannot change what a query does.
class DatabaseRead {
public:
    using Context = LibraryReaderContext;

    // Fills the snapshot's assets, albums and people (assets and albums only
    // at the very end), may add one note, and updates the context. Throws
    // courtleaf::Cancelled, or in a strict read the first failing step's error.
    static void readDatabase(courtleaf::SQLiteReader& reader, const ResolvedSchema& schema, LibrarySnapshot& snapshot,
                             Context& context);

    // SQLite's quick check: true for "ok". A check stopped by its deadline
    // counts as passed. Throws courtleaf::Cancelled or the query's error.
    static bool quickCheck(courtleaf::SQLiteReader& reader);

    // A relative path that stays inside its folder: no leading "/", no NUL,
    // no ".." piece. The empty text is safe.
    static bool isSafeRelativePath(std::string_view path);

    // One step: refuses to start once the token is set; in a tolerant read a
    // failing body marks the table unreadable instead of ending the read.
    static void readStep(Context& context, const std::string& table, const std::function<void()>& body);

    // "<qualifier>.C AS C" for a column the set has (lower-cased), else
    // "NULL AS C"; the qualifier goes in as a quoted identifier.
    static std::vector<std::string> selectList(const std::vector<std::string>& columns, std::string_view qualifier,
                                               const std::set<std::string>& available);

    // The name of a person, following merges at most 16 times (which ends
    // cycles): the name reached, else the person's own name, else none.
    static std::optional<std::string> personName(std::int64_t key,
                                                 const std::unordered_map<std::int64_t, std::int64_t>& merges,
                                                 const std::unordered_map<std::int64_t, std::string>& names);

    // Whether a link table's links are lost: it was unreadable, or gave no row
    // while `expected` rows on its owning side say it should have.
    static bool linksLost(const std::optional<std::string>& table, std::int64_t expected, const Context& context);

    // Where a referenced original on a named volume lies: below the mounted
    // volume of that name (the first in mount order; names compare by
    // canonical equivalence), else under "/Volumes/<name>", where a Mac keeps
    // it (so the original is reported missing as usual).
    static std::string volumePath(const std::string& volumeName, const std::string& relativePath,
                                  const std::vector<MountedVolume>& mounted);

    // The mounted volumes of this machine with their names, asked in a guarded
    // run; empty when the run stalls or fails.
    static std::vector<MountedVolume> mountedVolumesOfThisMachine(double limit);
};

}  // namespace snapwarden
