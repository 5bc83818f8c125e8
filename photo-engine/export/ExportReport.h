#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "photo-engine/disk/Heartbeat.h"
#include "photo-engine/export/ExportPlan.h"
#include "photo-engine/reading/LibrarySnapshot.h"
#include "photo-engine/scan/OriginalsReport.h"

namespace snapwarden {

// One saved item as the report lists it.
struct ReportRow {
    PlannedItem item;
    std::vector<std::string> hashes;  // SHA-256 of each copied file; may be shorter than `paths`
    std::vector<std::string> paths;   // each copied file, relative to the export folder, as placed
    std::vector<std::int64_t> sizes;  // same order and length as `paths`
    std::string sidecar;              // relative to the export folder

    friend bool operator==(const ReportRow&, const ReportRow&) = default;
};

// The CSV report of an export: every copied file and every item not saved,
// with what the library knew about it. UTF-8 with a byte order mark, CR LF
// line ends, fields guarded against being read as formulas by spreadsheets.
// Written through a temporary file that a rename moves into place, so the
// final name never holds half a report.
struct Report {
    static constexpr const char* finishedName = "Snapwarden report.csv";
    static constexpr const char* unfinishedName = "Snapwarden report (not finished).csv";
    static constexpr const char* header =
        "status,file,album,original_name,date_created,favourite,hidden,caption,keywords,people,size_bytes,sha256,"
        "sidecar,details_lost,reason,uuid";
    static constexpr std::size_t chunkBytes = 1'048'576;  // written to the file in chunks of at least this
    static constexpr std::int64_t linesPerLook = 1000;    // lines between looks at the heartbeat

    // Why a report could not be written: the error number of the failing
    // call, or 0 when the export's stall watch had already given up.
    class WriteError : public std::exception {
    public:
        explicit WriteError(std::int32_t code);
        std::int32_t code() const { return code_; }
        std::string message() const;
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        std::int32_t code_;
        std::string text_;
    };

    // Writes `name` into `folder` through a temporary in `tmp`, replacing an
    // earlier report of that name only once the new one is on the medium.
    // Throws WriteError; leaves no temporary behind. `beat` may be null.
    static void write(const std::filesystem::path& folder, std::string_view name, const std::filesystem::path& tmp,
                      const std::vector<ReportRow>& rows, const std::vector<SkippedItem>& skipped,
                      const LibrarySnapshot& snapshot, const OriginalsReport& originals,
                      const std::shared_ptr<Heartbeat>& beat);

    // Appends the lines (header included) to `buffer`, counting them in
    // `lineCount` and writing the buffer to `fd` whenever it holds a chunk.
    // Throws WriteError.
    static void rows(const std::vector<ReportRow>& rows, const std::vector<SkippedItem>& skipped,
                     const LibrarySnapshot& snapshot, const OriginalsReport& originals, std::string& buffer,
                     std::int64_t& lineCount, const std::shared_ptr<Heartbeat>& beat, int fd);

    // One text made safe as a CSV field.
    static std::string field(std::string_view text);
};

}  // namespace snapwarden
