// The Messages database reader against the sqlite3 shell running the same SQL
// over the same file, in the same run.
//
// 1. messages(chat) on one chat of many messages (60% text, 30% body only,
//    5% reactions, 3% with attachments, 2% edited), indexed like a real
//    chat.db: messages per second (the bar to beat: 150,000), the ratio to the
//    shell (target <= 2x), peak RSS beside the bytes the records hold (the
//    read's own overhead should stay under 128 MiB).
//    Then contents(ofChat:) of the Messages source on the same chat against
//    the same shell run (target <= 2.5x).
// 2. chatStatistics() + chats() on many chats against the shell running the
//    same statements (target <= 1.3x).
//
//   SNAPWARDEN_BENCH_MESSAGES  messages in the one chat (default 1,000,000)
//   SNAPWARDEN_BENCH_CHATS     chats of the second database (default 5,000)
//   SNAPWARDEN_BENCH_DIR       folder to work in

#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "exhibit-engine/readers/MessagesDBSource.h"
#include "exhibit-engine/readers/MessagesDatabase.h"
#include "support/MessagesDatabaseBuilder.h"
#include "support/PlistWriter.h"
#include "support/TypedStreamBuilder.h"

namespace fs = std::filesystem;
using namespace benchsupport;
using testsupport::Cell;
using testsupport::MessagesDatabaseBuilder;

namespace {

// Builds one chat of count messages in a single transaction between begin() and commit(). The kind
// is i % 100: 0–59 are plain text, 60–89 have only the archived body, 90–94 are reactions aimed at
// the message before, 95–97 have the object-replacement character plus one attachment, and 98–99
// are edited. Odd i come from the one handle; even i are from me, with handle 0.
void buildLargeChat(const fs::path& path, std::int64_t count) {
    MessagesDatabaseBuilder b(path);
    b.begin();
    const auto ann = b.addHandle("+447700900123");
    const auto chat = b.addChat({.guid = "iMessage;-;+447700900123", .chatIdentifier = "+447700900123"});
    b.addMember(chat, ann);
    // Encoded once and shared by every body-only row, so building the database does not re-encode
    // it per message.
    const std::string body = testsupport::typedstream::attributedString("A message kept only in its archived body.");
    namespace pl = testsupport::plist;
    // One binary plist holding key "ec" that maps "0" to two earlier texts with their "d" values.
    // It is reused unchanged by every edited row.
    const std::string summary = pl::toBinaryPlist(pl::dict(
        {{"ec", pl::dict({{"0", pl::array({pl::dict({{"t", pl::str("before the edit")}, {"d", pl::integer(600000000)}}),
                                           pl::dict({{"t", pl::str("after the edit")}, {"d", pl::integer(600000100)}})})}})}}));
    for (std::int64_t i = 0; i < count; ++i) {
        // For example, i = 1234 gives kind 34 (plain text), i = 1262 gives 62 (body only), and i =
        // 1297 gives 97 (attachment).
        const int kind = static_cast<int>(i % 100);
        // The date is (600000000 + i) × 10^9, so i = 3 gives 600000003000000000. Dates rise
        // strictly with i, and at the default million messages they stay far below the int64
        // limit.
        MessagesDatabaseBuilder::MessageRow row{.guid = "M-" + std::to_string(i),
                                                .date = Cell::integer((600000000 + i) * 1000000000LL),
                                                .handleID = i % 2 ? ann : 0,
                                                .isFromMe = i % 2 ? 0 : 1};
        if (kind < 60) {
            row.text = "Message number " + std::to_string(i) + " with some ordinary words in it.";
        } else if (kind < 90) {
            row.attributedBody = body;
        } else if (kind < 95) {
            row.text = "Loved \u201Csomething\u201D";
            // Points at the guid of message i − 1. Reactions start at kind 90, so i − 1 is never
            // negative.
            row.associatedMessageGUID = "p:0/M-" + std::to_string(i - 1);
            row.associatedMessageType = 2000;
        } else if (kind < 98) {
            row.text = "\uFFFC";
        } else {
            row.text = "after the edit";
            // The edited date is 100 × 10^9 after the message's own date, matching the gap between
            // the two "d" values in the summary.
            row.dateEdited = Cell::integer((600000100 + i) * 1000000000LL);
            row.messageSummaryInfo = summary;
        }
        const auto id = b.addMessage(chat, row);
        // Only the U+FFFC rows get an attachment row and a join, so about 3% of the messages carry
        // attachments.
        if (kind >= 95 && kind < 98) {
            const auto a = b.addAttachment({.guid = "A-" + std::to_string(i),
                                            .filename = "~/Library/Messages/Attachments/ab/" + std::to_string(i) + ".jpg",
                                            .mimeType = "image/jpeg", .totalBytes = 123456, .transferName = "IMG.jpg"});
            b.joinAttachment(id, a);
        }
    }
    b.commit();
    b.close();
}

// Each chat c gets two handles and 20 messages. Every fourth chat (c % 4 == 0) is a group with
// style 43, the name "Group" and both handles as members. The rest use style 45 and have only the
// first handle as a member.
void buildManyChats(const fs::path& path, std::int64_t chats) {
    MessagesDatabaseBuilder b(path);
    b.begin();
    for (std::int64_t c = 0; c < chats; ++c) {
        // The phone handle is "+4477009" followed by 10000 + c, so c = 7 gives "+447700910007",
        // one distinct handle per chat.
        const auto h1 = b.addHandle("+4477009" + std::to_string(10000 + c)), h2 = b.addHandle("p" + std::to_string(c) + "@x");
        const bool group = c % 4 == 0;
        const auto chat = b.addChat({.guid = "chat-guid-" + std::to_string(c), .displayName = group ? "Group" : "",
                                     .style = group ? 43 : 45});
        b.addMember(chat, h1);
        if (group) b.addMember(chat, h2);
        // Messages with m % 3 == 0 come from the second handle. The last one (m = 19) has item
        // type 1 and other_handle set to the second handle. Dates are 600000000 + c·100 + m, so no
        // two messages share a date.
        for (int m = 0; m < 20; ++m)
            b.addMessage(chat, {.text = "hello", .date = Cell::integer(600000000 + c * 100 + m),
                                .handleID = m % 3 == 0 ? h2 : h1, .itemType = m == 19 ? 1 : 0,
                                .otherHandle = m == 19 ? h2 : 0});
    }
    b.commit();
    b.close();
}

// Inlines the chat id so the shell can run the reader's own statement. Only the first '?' is
// replaced, and SQL without one is returned unchanged.
std::string literal(std::string sql, std::int64_t chat) {
    const auto at = sql.find('?');
    if (at != std::string::npos) sql.replace(at, 1, std::to_string(chat));
    return sql;
}

// Each statement becomes its own shell argument ending in ';', and output goes to /dev/null. On
// failure it prints a message but still returns the elapsed seconds.
double shell(const fs::path& db, const std::vector<std::string>& statements) {
    std::vector<std::string> argv = {"sqlite3", "-readonly", db.string(), ".output /dev/null"};
    for (const auto& s : statements) argv.push_back(s + ";");
    const ToolRun run = timeTool(argv, ToolOutput::discard);
    if (!run.ok()) std::fprintf(stderr, "the sqlite3 shell failed\n");
    return run.seconds;
}

}  // namespace

int main() {
    const std::int64_t count = envNumber("SNAPWARDEN_BENCH_MESSAGES", 1000000);
    const std::int64_t chats = envNumber("SNAPWARDEN_BENCH_CHATS", 5000);
    // Both databases are built inside this scratch folder. The program exits with 1, and no
    // message, if the folder cannot be made.
    ScratchFolder dir(benchBase(), "messages-bench-");
    if (!dir) return 1;

    buildLargeChat(dir / "large.db", count);
    {
        auto db = courtleaf::MessagesDatabase::inPlace(dir / "large.db");
        // Uses chat 1, the same id that messages(1) asks for below.
        const std::string sql = literal(db->messageQuery(), 1);
        // The shell's second statement lists the attachments of chat 1 in message order and then
        // join-row order. It is paired with the message query as the shell's side of the work.
        const std::string attachmentsSQL =
            "SELECT maj.message_id, a.ROWID, a.guid, a.filename, a.mime_type, a.total_bytes, a.transfer_name FROM "
            "message_attachment_join maj JOIN attachment a ON a.ROWID = maj.attachment_id JOIN chat_message_join cmj "
            "ON cmj.message_id = maj.message_id WHERE cmj.chat_id = 1 ORDER BY maj.message_id, maj.rowid";
        // Best of two shell runs. This one time is the baseline for both messages(1) and
        // contents() below.
        const double shellTime = std::min(shell(dir / "large.db", {sql, attachmentsSQL}),
                                          shell(dir / "large.db", {sql, attachmentsSQL}));
        // The peak is a high-water mark, so the read's own cost is estimated as the rise in peak
        // minus what the records hold.
        const long before = peakKiB();
        const auto start = Clock::now();
        const auto records = db->messages(1);
        const double ours = secondsSince(start);
        const long after = peakKiB();
        // An estimate from capacities: the vector, each text, the optional guid and handle, the
        // attachments vector and each previous version. Memory held inside attachments beyond
        // their own size is not counted.
        std::size_t held = records.capacity() * sizeof(records[0]);
        for (const auto& r : records) {
            held += r.text.capacity() + (r.guid ? r.guid->capacity() : 0) + (r.handle ? r.handle->capacity() : 0);
            held += r.attachments.capacity() * sizeof(r.attachments[0]);
            for (const auto& v : r.previousVersions) held += sizeof(v) + v.text.capacity();
        }
        std::printf("messages(inChat:) on %zu messages: %.2f s, %.0f messages/s (bar: 150,000)\n", records.size(),
                    ours, records.size() / ours);
        std::printf("  sqlite3 shell, same SELECTs: %.2f s; ratio %.2fx (target <= 2x)\n", shellTime, ours / shellTime);
        // The overhead is clamped at zero. For example, a peak of 900 MiB after, 100 MiB before
        // and 700 MiB held gives 100 MiB.
        std::printf("  peak RSS %.1f MiB (before the read %.1f MiB); records hold %.1f MiB; overhead %.1f MiB "
                    "(target < 128 MiB)\n",
                    after / 1024.0, before / 1024.0, held / 1048576.0,
                    std::max(0.0, (after - before) / 1024.0 - held / 1048576.0));
        const courtleaf::SourceInfo info{courtleaf::SourceKind::macMessages, "bench", "", std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt};
        // The source wraps the same database object that was just read, so this time covers its
        // work on top of an already opened file.
        auto source = courtleaf::MessagesDBSource::make(db, info, std::nullopt, {}, {});
        const auto start2 = Clock::now();
        // Keyed by the chat's guid, the same string given to addChat, with both optional bounds
        // left empty.
        const auto contents = source->contents("iMessage;-;+447700900123", std::nullopt, std::nullopt);
        const double read = secondsSince(start2);
        std::printf("contents(ofChat:) on the same chat: %zu messages in %.2f s; ratio to the shell %.2fx (target "
                    "<= 2.5x); peak RSS %.1f MiB\n",
                    contents.messages.size(), read, read / shellTime, peakKiB() / 1024.0);
    }

    buildManyChats(dir / "chats.db", chats);
    {
        auto db = courtleaf::MessagesDatabase::inPlace(dir / "chats.db");
        std::size_t n = 0;
        // Best of three. n adds both list sizes and is printed as the number of entries.
        const double ours = bestOf(3, [&] {
            n = db->chatStatistics().size() + db->chats().size();
        });
        // The statements chats() and chatStatistics() run.
        const std::vector<std::string> statements = {
            "SELECT cmj.chat_id AS chat_id, COUNT(*) AS n, MIN(m.date) AS first, MAX(m.date) AS last FROM "
            "chat_message_join cmj JOIN message m ON m.ROWID = cmj.message_id WHERE (m.associated_message_type IS NULL "
            "OR m.associated_message_type NOT BETWEEN 2000 AND 3999) AND (m.item_type IS NULL OR m.item_type = 0) "
            "GROUP BY cmj.chat_id",
            "SELECT c.ROWID, c.guid, c.chat_identifier, c.display_name, c.service_name, c.style, c.group_id, "
            "c.last_addressed_handle, c.account_login FROM chat c ORDER BY c.ROWID",
            "SELECT chj.chat_id AS chat_id, h.id AS handle FROM chat_handle_join chj JOIN handle h ON h.ROWID = "
            "chj.handle_id ORDER BY chj.chat_id, chj.rowid",
            "SELECT cmj.chat_id AS chat_id, h.id AS handle, MIN(m.ROWID) AS first FROM chat_message_join cmj JOIN "
            "message m ON m.ROWID = cmj.message_id JOIN handle h ON h.ROWID = m.handle_id WHERE m.handle_id > 0 AND "
            "(m.is_from_me IS NULL OR m.is_from_me = 0) GROUP BY cmj.chat_id, h.id",
            "SELECT cmj.chat_id AS chat_id, h.id AS handle, MIN(m.ROWID) AS first FROM chat_message_join cmj JOIN "
            "message m ON m.ROWID = cmj.message_id JOIN handle h ON h.ROWID = m.other_handle WHERE m.item_type IN (1, "
            "3) AND m.other_handle > 0 GROUP BY cmj.chat_id, h.id"};
        // Best of two shell runs over all five statements. It is the baseline for both
        // chatStatistics() + chats() and conversations().
        const double shellTime = std::min(shell(dir / "chats.db", statements), shell(dir / "chats.db", statements));
        std::printf("chatStatistics() + chats() on %lld chats (%zu entries): %.3f s; shell %.3f s; ratio %.2fx "
                    "(target <= 1.3x)\n",
                    static_cast<long long>(chats), n, ours, shellTime, ours / shellTime);
        const courtleaf::SourceInfo info{courtleaf::SourceKind::macMessages, "bench", "", std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt};
        std::size_t conversations = 0;
        // The source is constructed inside the timed lambda, so its construction counts toward the
        // conversations() time.
        const double listed = bestOf(3, [&] {
            auto source = courtleaf::MessagesDBSource::make(db, info, std::nullopt, {}, {});
            conversations = source->conversations().size();
        });
        std::printf("conversations() on %zu chats: %.3f s; ratio to the shell %.2fx (target <= 1.3x)\n",
                    conversations, listed, listed / shellTime);
    }
    // Exits 0 whatever the ratios are; the targets are only printed.
    return 0;
}
