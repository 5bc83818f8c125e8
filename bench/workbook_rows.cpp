// The exhibit workbook's Messages rows: how many rows a second the sheet's
// provider makes on its own (redaction words set, replies, attachments,
// edits, group events between the messages), then the whole workbook written
// by the XLSX writer, so that the provider's share of the writing shows.
//
//   SNAPWARDEN_BENCH_MESSAGES   messages in the conversation (default 50,000)
//   SNAPWARDEN_BENCH_ROUNDS     rounds of each; the best counts (default 3)
//   SNAPWARDEN_BENCH_DIR        folder to work in (default $TMPDIR, else /var/tmp)

#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "exhibit-engine/bundle/ExhibitWorkbook.h"

using namespace benchsupport;
using namespace courtleaf;
namespace fs = std::filesystem;

namespace {

// Builds a group conversation of `count` messages whose features recur at fixed periods of the
// index, so that every kind of row the Messages sheet handles appears in a known share of the
// rows.
ExportSelection conversation(std::int64_t count) {
    ExportSelection s;
    s.conversation.id = "chat";
    s.conversation.title = "Family chat";
    s.conversation.isGroup = true;
    s.conversation.participants = {{"+15550100", "Ann Station", false}, {"+15550101", "Bob", false}};
    // Each message comes 37 seconds after the one before it, counted from this start: message 100
    // is at base + 3,700 s.
    const double base = 1704067200.0;
    for (std::int64_t i = 0; i < count; ++i) {
        Message m;
        m.id = "m" + std::to_string(i);
        m.guid = "G" + std::to_string(i);
        m.date = platform::Date::fromUnix(base + double(i) * 37);
        // Every third message (i = 0, 3, 6, ...) is the user's own, and the others alternate
        // between the two participants by the parity of i.
        const bool own = i % 3 == 0;
        m.isFromMe = own;
        m.sender = own ? Participant{"me@example.com", std::nullopt, true}
                       : Participant{i % 2 ? "+15550100" : "+15550101", i % 2 ? "Ann Station" : "Bob", false};
        // Every fifth message (i % 5 == 0) is WhatsApp and the rest are iMessage.
        m.service = i % 5 ? Service::iMessage : Service::whatsApp;
        m.source = SourceKind::iPhoneBackup;
        m.text = "Message number " + std::to_string(i) + ": see you at the station at eight, bring the documents " +
                 (i % 7 == 0 ? "مرحبا 🙂" : "");
        // Messages 1, 5, 9, ... reply to the GUID of the message just before them, and that
        // message always exists because i - 1 is at least 0.
        if (i % 4 == 1) m.replyToGUID = "G" + std::to_string(i - 1);
        // Every tenth message has an attachment, every 50th an edit and every 20th a reaction.
        // With the default 50,000 messages that is 5,000, 1,000 and 2,500.
        if (i % 10 == 0) m.attachments = {Attachment("a" + std::to_string(i), "IMG_" + std::to_string(i) + ".jpg",
                                                     "image/jpeg", 123456, std::nullopt, false)};
        if (i % 50 == 0) {
            m.isEdited = true;
            m.previousVersions = {{m.date, "first draft of the station plan"}};
        }
        if (i % 20 == 0) m.reactions = {"Loved by Bob"};
        s.messages.push_back(std::move(m));
        // A member-added event comes every 500 messages, which is 100 at the default, and it is
        // dated one second before the message with the same index.
        if (i % 500 == 0) {
            ConversationEvent e;
            e.id = "e" + std::to_string(i);
            e.date = platform::Date::fromUnix(base + double(i) * 37 - 1);
            e.kind = ConversationEvent::Kind::memberAdded;
            e.actor = Participant{"+15550100", "Ann Station", false};
            e.target = Participant{"+15550102", "Cy", false};
            s.conversation.events.push_back(e);
        }
    }
    return s;
}

}  // namespace

int main() {
    const std::int64_t count = envNumber("SNAPWARDEN_BENCH_MESSAGES", 50'000);
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const ScratchFolder scratch(benchBase(), "workbook-bench-");
    if (!scratch) {
        std::perror("mkdtemp");
        return 1;
    }
    const ExportSelection selection = conversation(count);
    ExhibitOptions options;
    options.timeZone = ZoneRef::named("Europe/Berlin");
    ExportDocumentInfo info;
    info.terms = RedactionTerms({"station"});
    info.sources = {SourceInfo{SourceKind::iPhoneBackup, "", "/backups/0000", "iPhone", "17.2", std::nullopt,
                               "me@example.com"}};
    std::vector<Redaction> redactions;
    // One words-only redaction of "station" for every third message, at the same indices as the
    // own messages: 50,000 messages give 16,667.
    for (std::size_t i = 0; i < selection.messages.size(); i += 3) {
        Redaction r(selection.messages[i].id, {}, false, false);
        r.terms = {"station"};
        r.wordsOnly = true;
        redactions.push_back(r);
    }
    PDFRenderOutput pdf;
    // Page numbers and Bates labels for each message, twelve messages to a page starting from page
    // 1: message 25 is on page 3 with label EX-100025.
    for (std::size_t i = 0; i < selection.messages.size(); ++i) {
        pdf.messagePages[selection.messages[i].id] = 1 + static_cast<int>(i / 12);
        pdf.messageBates[selection.messages[i].id] = "EX-" + std::to_string(100000 + i);
    }
    const platform::Date exportDate = platform::Date::now();

    // These start high so that each std::min keeps the fastest round. The three are timed
    // separately, so their bests may come from different rounds.
    double build = 1e300, provide = 1e300, write = 1e300;
    std::size_t rows = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        const auto sheets = ExhibitWorkbook::sheets(selection, options, redactions, {}, {}, pdf, info, exportDate,
                                                    std::string("Exhibit.pdf"));
        build = std::min(build, secondsSince(start));

        // The second sheet is read as the Messages sheet. Its rows are made by calling row(i), so
        // this loop times the provider alone.
        const XLSXSheet& messages = sheets[1];
        rows = messages.rowCount();
        std::size_t cells = 0;
        start = Clock::now();
        for (std::size_t i = 0; i < rows; ++i) cells += messages.row(i).size();
        provide = std::min(provide, secondsSince(start));
        // Fewer than 19 cells per row on average means the rows came out short, and the timings
        // would then not measure full rows.
        if (cells < rows * 19) {
            std::fprintf(stderr, "short rows\n");
            return 1;
        }

        XLSXWriter writer;
        writer.timeZone = options.timeZone.identifier();
        writer.modified = exportDate;
        writer.creator = "bench";
        start = Clock::now();
        // The writer asks the sheets for their rows again, so this time includes the provider's
        // work measured above.
        writer.write(sheets, scratch / "book.xlsx");
        write = std::min(write, secondsSince(start));
    }
    std::printf("%lld messages, %zu Messages rows, best of %d rounds\n", (long long)count, rows, rounds);
    std::printf("sheets prepared (redactions, names, GUID index, Summary): %.3f s\n", build);
    std::printf("Messages provider alone: %.3f s, %.0f rows/s\n", provide, double(rows) / provide);
    std::printf("whole workbook written (provider included): %.3f s, %.0f rows/s (%lld bytes)\n", write,
                double(rows) / write, (long long)fs::file_size(scratch / "book.xlsx"));
    // The provider's best time divided by the writer's best time; the two bests need not come from
    // the same round.
    std::printf("provider share of the writing: %.0f%%\n", 100.0 * provide / write);
    return 0;
}
