// The workbook writer against python3-openpyxl's write-only mode, writing the
// same rows (8 mixed columns) in the same run; then this process's peak memory
// after 100,000 and after 1,000,000 rows (it should stay flat: rows are
// streamed). Target: at least 3 times openpyxl's speed.
//   SNAPWARDEN_BENCH_XLSX_ROWS (default 1,000,000)
#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "exhibit-engine/bundle/XLSXWriter.h"

using namespace benchsupport;
using courtleaf::XLSXCell;
namespace fs = std::filesystem;

namespace {

constexpr double base2024 = 1704067200.0;  // 2024-01-01 00:00:00 UTC

// A sheet of `rows` rows over eight columns, where the callback builds each row from its index
// when asked for it.
courtleaf::XLSXSheet sheetOf(std::int64_t rows) {
    std::vector<courtleaf::XLSXColumn> columns = {{"Date", 20, false},   {"Time", 10, false},  {"Duration", 10, false},
                                                  {"Count", 8, false},   {"Amount", 10, false}, {"Sender", 20, false},
                                                  {"Text", 60, true},    {"Note", 30, false}};
    return courtleaf::XLSXSheet("Messages", columns, rows, [](std::size_t i) {
        // Row i is 37·i seconds after the base, so row 100 is at 01:01:40 on the base day.
        const double at = base2024 + double(i) * 37.0;
        // The same instant fills both the date-time and the time columns. The duration cycles from
        // 0 to 3,599 seconds and the sender suffix repeats every 1,000 rows. Every seventh row's
        // note carries non-Latin text, an emoji, and the & and < that XML requires to be escaped.
        return std::vector<XLSXCell>{
            XLSXCell::dateTime(platform::Date::fromUnix(at)),
            XLSXCell::time(platform::Date::fromUnix(at)),
            XLSXCell::duration(double(i % 3600)),
            XLSXCell::number(double(i)),
            XLSXCell::number(double(i) * 0.25),
            XLSXCell::text("+4917612345" + std::to_string(i % 1000)),
            XLSXCell::text("Message number " + std::to_string(i) + ": see you at the station at eight, bring the documents"),
            XLSXCell::text(i % 7 == 0 ? "مرحبا 🙂 & <ok>" : "")};
    });
}

// The same rows written in openpyxl's write-only mode. Run with -c, sys.argv[1] is the output path
// and sys.argv[2] the row count. Rows without a note get None.
constexpr const char* openpyxlProgram = R"(
import datetime, sys
from openpyxl import Workbook
n = int(sys.argv[2])
wb = Workbook(write_only=True)
ws = wb.create_sheet("Messages")
ws.append(["Date", "Time", "Duration", "Count", "Amount", "Sender", "Text", "Note"])
base = datetime.datetime(2024, 1, 1)
for i in range(n):
    at = base + datetime.timedelta(seconds=i * 37)
    ws.append([at, at.time(), datetime.timedelta(seconds=i % 3600), i, i * 0.25, "+4917612345" + str(i % 1000),
               "Message number " + str(i) + ": see you at the station at eight, bring the documents",
               "مرحبا 🙂 & <ok>" if i % 7 == 0 else None])
wb.save(sys.argv[1])
)";

}  // namespace

int main() {
    const std::int64_t rows = envNumber("SNAPWARDEN_BENCH_XLSX_ROWS", 1'000'000);
    const ScratchFolder scratch(benchBase(), "xlsx-bench-");
    if (!scratch) {
        std::perror("mkdtemp");
        return 1;
    }
    courtleaf::XLSXWriter writer;
    writer.timeZone = "UTC";
    writer.modified = platform::Date::now();
    writer.creator = "bench";

    // A write of at most 100,000 rows comes first, so the peak after it can be compared with the
    // peak after the full write; equal peaks mean memory does not grow with the row count.
    const std::int64_t small = std::min<std::int64_t>(rows, 100'000);
    writer.write({sheetOf(small)}, scratch / "small.xlsx");
    std::printf("peak RSS after %lld rows: %ld KiB\n", (long long)small, peakKiB());

    const auto start = Clock::now();
    // Only this full write is timed; the small write before it falls outside the clock.
    writer.write({sheetOf(rows)}, scratch / "ours.xlsx");
    const double ours = secondsSince(start);
    std::printf("peak RSS after %lld rows: %ld KiB\n", (long long)rows, peakKiB());
    std::printf("XLSXWriter: %lld rows in %.2f s (%lld bytes)\n", (long long)rows, ours,
                (long long)fs::file_size(scratch / "ours.xlsx"));

    // Runs the script through a fixed interpreter path, so the time includes starting Python and
    // importing openpyxl.
    const ToolRun py = timeTool({"/usr/bin/python3", "-c", openpyxlProgram, (scratch / "openpyxl.xlsx").string(),
                                 std::to_string(rows)},
                                ToolOutput::keep);
    if (!py.ok()) {
        std::fprintf(stderr, "openpyxl failed: %s\n", py.result.err.c_str());
        return 1;
    }
    std::printf("openpyxl write-only: %.2f s (%lld bytes)\n", py.seconds,
                (long long)fs::file_size(scratch / "openpyxl.xlsx"));
    // A result above 1 means our writer is faster: openpyxl at 30 s against ours at 10 s gives
    // 3.00x.
    std::printf("speed-up: %.2fx (target at least 3x)\n", py.seconds / ours);
    return 0;
}
