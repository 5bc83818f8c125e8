// The public merger: 50,000 messages read from 3 sources (70 % of them found
// again in each other source) through MessageMerger::merge and
// mergeConversations, against `sort` of the same records written as TSV lines
// in the same run (target: no slower than sort). Then "Messages as text" of
// the merged messages, timed.
//   SNAPWARDEN_BENCH_MERGE_MESSAGES (default 50,000)
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "BenchSupport.h"
#include "exhibit-engine/bundle/MessageMerger.h"
#include "exhibit-engine/bundle/TextAppendix.h"

using namespace benchsupport;
using namespace courtleaf;

namespace {

// Builds three sources of the same messages from a fixed seed, so every run of the bench merges
// identical input. Messages are ascending in date, 13 apart, and the first source holds all
// `count` of them.
std::vector<std::vector<Message>> sourcesOf(std::int64_t count) {
    std::mt19937 random(42);
    std::vector<Message> base;
    base.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        Message m;
        m.id = "m" + std::to_string(i);
        m.date = platform::Date{7e8 + double(i) * 13.0};
        m.isFromMe = i % 3 == 0;
        // Senders cycle through 17 handles (i % 17), the same 17 that the conversations below are
        // built from.
        m.sender.handle = m.isFromMe ? "me@example.com" : "+4917612345" + std::to_string(i % 17);
        m.sender.isMe = m.isFromMe;
        m.service = Service::iMessage;
        // Every fifth text carries an accented letter and an emoji, so the text output handles
        // multi-byte UTF-8.
        m.text = "Message " + std::to_string(i) + (i % 5 == 0 ? " Caf\u00e9 \U0001F600" : " see you at eight");
        // Only even-numbered messages get a GUID; odd ones have none in any source.
        if (i % 2 == 0) m.guid = "G" + std::to_string(i);
        base.push_back(std::move(m));
    }
    // The first source holds every message; the other two each hold a copy
    // of 70 % of them (the second without GUIDs, a second later).
    std::vector<std::vector<Message>> sources(3);
    const SourceKind kinds[] = {SourceKind::macMessages, SourceKind::iPhoneBackup, SourceKind::whatsAppBackup};
    for (std::size_t s = 0; s < 3; ++s) {
        for (const Message& m : base) {
            // For source 0 `random()` is never called, because `s > 0` short-circuits; sources 1
            // and 2 each keep about 70 %, about 35,000 of 50,000.
            if (s > 0 && random() % 100 >= 70) continue;
            Message c = m;
            c.id = m.id + "-" + std::to_string(s);
            c.source = kinds[s];
            // Source 2 loses its GUIDs and is shifted by 1.0, so its copies can only match by
            // fields other than GUID and exact date.
            if (s == 2) {
                c.guid.reset();
                c.date = c.date + 1.0;
            }
            sources[s].push_back(std::move(c));
        }
    }
    return sources;
}

}  // namespace

int main() {
    const std::int64_t count = envNumber("SNAPWARDEN_BENCH_MERGE_MESSAGES", 50'000);
    const ScratchFolder scratch(benchBase(), "merge-bench-");
    // False when the scratch folder could not be created; the bench then stops with status 1.
    if (!scratch) {
        std::perror("mkdtemp");
        return 1;
    }
    const auto sources = sourcesOf(count);
    std::size_t copies = 0;
    // With the default count this is about 50,000 + 2 × 35,000 = 120,000 copies.
    for (const auto& s : sources) copies += s.size();

    const auto tsv = scratch / "records.tsv";
    {
        std::ofstream out(tsv);
        for (const auto& s : sources) {
            for (const Message& m : s) {
                // One line per copy: date seconds, GUID or empty, handle, text, separated by tabs.
                out << m.date.seconds << '\t' << m.guid.value_or("") << '\t' << m.sender.handle << '\t' << m.text << '\n';
            }
        }
    }

    std::vector<Conversation> conversations;
    for (int s = 0; s < 3; ++s) {
        for (int k = 0; k < 17; ++k) {
            Conversation c;
            c.id = std::to_string(s) + "-" + std::to_string(k);
            // Source 1 writes each handle in a different form from sources 0 and 2 ("017612345…"
            // instead of "+4917612345…").
            c.participants = {{(s == 1 ? "017612345" : "+4917612345") + std::to_string(k), std::nullopt, false}};
            conversations.push_back(c);
        }
    }

    // Only the merge of messages and conversations is timed; building the sources and the TSV is
    // not.
    const auto start = Clock::now();
    const MergedMessages merged = MessageMerger::merge(sources);
    const auto groups = MessageMerger::mergeConversations(conversations);
    const double ours = secondsSince(start);
    std::printf("merge: %zu copies -> %zu messages (%d duplicates removed, %zu conversation groups) in %.3f s\n",
                copies, merged.messages.size(), merged.duplicatesRemoved, groups.size(), ours);
    // If every extra copy were removed, that would be about 70,000 of 120,000, or 58.3 %.
    std::printf("duplicate share: %.1f %%\n", 100.0 * merged.duplicatesRemoved / double(copies));

    // `-k1,1g` sorts on the first field, the date, as a general number.
    const ToolRun sorted = timeTool({"sort", "-t", "\t", "-k1,1g", "-o", (scratch / "sorted.tsv").string(), tsv.string()},
                                    ToolOutput::discard);
    if (!sorted.ok()) {
        std::fprintf(stderr, "sort failed\n");
        return 1;
    }
    std::printf("sort of the same %zu records: %.3f s; merge / sort = %.2f (target <= 1)\n", copies, sorted.seconds,
                ours / sorted.seconds);

    ExportSelection selection;
    selection.messages = merged.messages;
    ExhibitOptions options;
    options.timeZone = ZoneRef::named("Europe/Berlin");
    ExportDocumentInfo info;
    const auto textStart = Clock::now();
    // Timed on its own, apart from the merge, and fed only the merged messages.
    const std::string text = TextAppendix::write(selection, options, {}, {}, {}, info, platform::Date::now());
    std::printf("Messages as text of %zu messages: %zu bytes in %.3f s\n", merged.messages.size(), text.size(),
                secondsSince(textStart));
    return 0;
}
