// One exhibit export of a long conversation held by three sources: the merge
// of the three per-source lists (the read's own work after the databases),
// then the export run with its attachment copies, the exhibit PDF, the
// workbook and the checksums, each phase timed by the export's own progress
// reports. Against it, in the same run: `cp -r` of the attachment files and
// `sha256sum` of every file of the finished folder. Prints each phase, the
// baseline and the ratio of (copy + checksums) to the baseline (target: at
// most 1.5; the PDF and the workbook have no baseline).
//
//   SNAPWARDEN_BENCH_MESSAGES      messages of the conversation (default 50000)
//   SNAPWARDEN_BENCH_ATTACHMENTS   attachment files (default 2000, 64 KiB each)
//   SNAPWARDEN_BENCH_DIR           folder to work in (default $TMPDIR, else /var/tmp)

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "exhibit-engine/library/LibraryExport.h"
#include "exhibit-engine/library/LibraryMerge.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using namespace benchsupport;

int main() {
    const std::int64_t count = envNumber("SNAPWARDEN_BENCH_MESSAGES", 50000);
    const std::int64_t attachments = std::min(envNumber("SNAPWARDEN_BENCH_ATTACHMENTS", 2000), count);
    ScratchFolder scratch(benchBase(), "library-export-");
    if (!scratch) {
        std::perror("scratch folder");
        return 1;
    }
    const fs::path files = scratch / "attachments";
    fs::create_directories(files);
    for (std::int64_t i = 0; i < attachments; ++i)
        if (!writeNoiseFile(files / ("a" + std::to_string(i) + ".bin"), 64 * 1024)) return 1;

    // Three sources: the Mac holds everything, each backup 70 % of it, half
    // of the shared messages without a GUID.
    std::vector<std::vector<Message>> lists(3);
    const char* entries[3] = {"mac", "backup-aaaaaaaaaaaa", "backup-bbbbbbbbbbbb"};
    const SourceKind kinds[3] = {SourceKind::macMessages, SourceKind::iPhoneBackup, SourceKind::iPhoneBackup};
    for (std::int64_t i = 0; i < count; ++i) {
        for (int s = 0; s < 3; ++s) {
            if (s > 0 && (i * 7 + s) % 10 >= 7) continue;
            Message m;
            m.id = std::string(entries[s]) + ":" + std::to_string(i + 1);
            if (i % 2 == 0) m.guid = "GUID-" + std::to_string(i);
            m.date = platform::Date{500000000.0 + 60.0 * static_cast<double>(i)};
            m.isFromMe = i % 3 == 0;
            m.sender = m.isFromMe ? Participant{"", std::nullopt, true} : Participant{"+447700900123", "Ann", false};
            m.service = Service::iMessage;
            m.text = "Message number " + std::to_string(i) + " about the arrangements for the week ahead.";
            m.source = kinds[s];
            m.evidenceID = m.guid ? "guid:" + *m.guid : "id:" + m.id;
            m.mergedIDs = {m.id};
            if (s == 0 && i % (count / attachments) == 0 && i / (count / attachments) < attachments) {
                const std::int64_t n = i / (count / attachments);
                Attachment a("att-" + std::to_string(n), "a" + std::to_string(n) + ".bin", "application/octet-stream",
                             64 * 1024, files / ("a" + std::to_string(n) + ".bin"));
                a.sourceEntryID = entries[s];
                m.attachments.push_back(a);
            }
            lists[s].push_back(std::move(m));
        }
    }

    const auto readStart = Clock::now();
    const MergedMessages merged = LibraryMerge::merge(lists);
    const double readSeconds = secondsSince(readStart);

    Conversation conversation;
    conversation.id = "iMessage;-;+447700900123";
    conversation.title = "Ann";
    conversation.participants = {Participant{"+447700900123", "Ann", false}, Participant{"", std::nullopt, true}};
    conversation.messageCount = count;
    ExportRequest request;
    request.conversationID = conversation.id;
    request.destinationFolder = scratch / "out";
    request.paperSize = ExhibitPageSize::a4;
    request.redactionTerms = {"arrangements"};
    ExportEnvironment environment({"arrangements"}, nullptr, nullptr, {}, CourtleafVersion::current());
    ExportWriters writers = ExportWriters::standard();
    std::mutex lock;
    std::vector<std::pair<std::string, Clock::time_point>> stages;
    const auto start = Clock::now();
    ExportSummary summary;
    try {
        summary = LibraryExport::performExport(request, conversation, merged, {}, {}, platform::Date::now(), environment,
                                               [&](double, const std::string& text) {
                                                   std::lock_guard guard(lock);
                                                   if (stages.empty() || stages.back().first != text)
                                                       stages.emplace_back(text, Clock::now());
                                               },
                                               writers);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "export failed: %s\n", e.what());
        return 1;
    }
    const auto end = Clock::now();
    const auto at = [&](const std::string& text) {
        for (const auto& [t, when] : stages)
            if (t == text) return when;
        return end;
    };
    const auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    const double copy = seconds(start, at("Creating the PDF"));
    const double pdf = seconds(at("Creating the PDF"), at("Creating the Excel workbook"));
    const double workbook = seconds(at("Creating the Excel workbook"), at("Computing checksums"));
    const double checksums = seconds(at("Computing checksums"), end);

    const auto cp = timeTool({"cp", "-r", files.string(), (scratch / "cp-copy").string()}, ToolOutput::discard);
    const auto sums = timeTool({"sh", "-c", "cd \"$0\" && find . -type f -print0 | xargs -0 sha256sum > /dev/null",
                                summary.folderURL.string()},
                               ToolOutput::discard);
    const double baseline = cp.seconds + sums.seconds;
    std::printf("messages %lld (merged %zu, %d duplicates), attachments %lld, pages %d\n",
                static_cast<long long>(count), merged.messages.size(), merged.duplicatesRemoved,
                static_cast<long long>(attachments), summary.pageCount);
    std::printf("read (merge of 3 sources) %.3f s\n", readSeconds);
    std::printf("copy %.3f s, PDF %.3f s, workbook %.3f s, checksums %.3f s\n", copy, pdf, workbook, checksums);
    std::printf("baseline: cp -r %.3f s + sha256sum %.3f s = %.3f s\n", cp.seconds, sums.seconds, baseline);
    std::printf("ratio (copy + checksums) / baseline: %.2f (target <= 1.5)\n",
                baseline > 0 ? (copy + checksums) / baseline : 0.0);
    return cp.ok() && sums.ok() ? 0 : 1;
}
