#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "photo-engine/disk/CancelToken.h"

namespace snapwarden {

// Waits of a salvage. The defaults are the real ones; tests pass smaller.
struct SalvageTiming {
    double poll = 0.05;            // between two looks at the shells and the rebuilt file
    double stallFloor = 60.0;      // the least stall limit, whatever the caller asks for
    double terminateGrace = 3.0;   // a shell asked to stop is killed after this long
    double toolCheckLimit = 30.0;  // the whole tool check, on its one-row database
};

// Rebuilds a damaged private database copy with a recovery-capable SQLite
// shell: one shell prints what `.recover` still finds, a second one, fed
// through a pipe, writes it into "recovered.sqlite" beside the copy. Rows the
// recovery could not attach to a table are then put back where exactly one
// table can hold them. Only files in the copy's working folder are written;
// the shells run with argument vectors in safe mode, never through a shell
// command line.
class Salvager {
public:
    struct Output {
        std::filesystem::path url;    // the rebuilt database
        std::int64_t rehomed = 0;     // rows moved out of "lost_and_found" into their tables
        std::int64_t unassigned = 0;  // rows left there: no single table fits them
        bool toolFailed = false;      // the reading shell ended badly; its output may have stopped early

        friend bool operator==(const Output&, const Output&) = default;
    };

    struct Failure {
        enum class Kind {
            noSpace,      // less free space than the rebuild needs
            unusable,     // nothing usable came out, or the rebuild stalled
            toolRefused,  // the shell is missing, cannot start, or cannot recover in safe mode
            cancelled,
        };
        Kind kind = Kind::unusable;
        std::int64_t needed = 0;     // for noSpace
        std::int64_t available = 0;  // for noSpace

        static Failure noSpace(std::int64_t needed, std::int64_t available) {
            return {Kind::noSpace, needed, available};
        }
        static Failure unusable() { return {Kind::unusable}; }
        static Failure toolRefused() { return {Kind::toolRefused}; }
        static Failure cancelled() { return {Kind::cancelled}; }

        friend bool operator==(const Failure&, const Failure&) = default;
    };

    using Result = std::variant<Output, Failure>;
    using Timing = SalvageTiming;
    using FreeBytes = std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;

    static constexpr std::int64_t headroom = 67'108'864;             // kept free beyond the copy's size
    static constexpr std::int64_t bytesPerExtraSecond = 16'777'216;  // the stall limit grows 1 s per 16 MiB
    static constexpr std::string_view rebuiltName = "recovered.sqlite";
    static constexpr std::string_view toolCheckName = "tool-check.sqlite";

    // The recovery-capable shell: the one installed with the running program
    // ("<prefix>/libexec/snapwarden/sqlite3-recover" beside "<prefix>/bin"),
    // else the one the build made (a program run from the build folder).
    static std::filesystem::path defaultToolPath();
    // Rewrites, in a private copy, every schema entry whose text is more than
    // one safe statement (Photos never writes such) to its first statement,
    // or removes it when not even that is safe, so that the rebuild, which
    // runs each entry's text, runs nothing else. Answers how many entries
    // changed; a schema that cannot be read changes nothing.
    static int neutralizeSchema(const std::filesystem::path& database);
    // Where the shell is installed for a program installed at `executable`.
    static std::filesystem::path installedToolPath(const std::filesystem::path& executable);

    // The shell every operation runs, by absolute path.
    std::filesystem::path toolPath = defaultToolPath();
    Timing timing{};
    // Free bytes for new files where a path lies; absent skips the space checks.
    FreeBytes freeBytes = standardFreeBytes();

    // Rebuilds `database` (a private copy; a "-wal" beside it belongs to it)
    // into `into`/"recovered.sqlite". `cancel` may be null. Never throws.
    Result salvage(const std::filesystem::path& database, const std::filesystem::path& into,
                   const std::shared_ptr<CancelToken>& cancel, double stallTimeout) const;

    // Whether the shell can run a recovery in safe mode at all, tried on a
    // one-row database "tool-check.sqlite" in `folder` (removed afterwards).
    bool toolWorks(const std::filesystem::path& folder) const;

    // Rewrites a destroyed SQLite header of a private copy in place (and
    // removes its "-wal" and "-shm"); true when it did. Never throws.
    static bool repairFirstPage(const std::filesystem::path& database);

    // Moves rows of "lost_and_found" into the one table that can hold them;
    // answers (rehomed, unassigned). Never throws; a cancel stops it with the
    // counts so far.
    static std::pair<std::int64_t, std::int64_t> rehomeLostRows(const std::filesystem::path& rebuilt,
                                                               const std::shared_ptr<CancelToken>& cancel);

    // Seconds the rebuilt file may stay the same size: the larger of
    // `stallTimeout` and `floor`, plus one second per 16 MiB of `total`.
    static double stallLimit(double stallTimeout, std::int64_t total, double floor = 60.0);

    static FreeBytes standardFreeBytes();
};

std::string_view toString(Salvager::Failure::Kind kind);

}  // namespace snapwarden
