/*
 * Reads a Messages SQLite database into plain records for the source layer. A database is opened
 * through a SQLiteReader, as a private copy or in place, and must pass validate for its required
 * tables before it is returned. Later queries are built only from the tables and columns that
 * exist, reading absent ones as NULL, so partial schemas give fewer fields instead of errors.
 * chats merges chat rows with member and sender handles. messages runs one query per chat, decodes
 * each row through MessageRow and the attributed-body decoder, and then adds attachment records.
 * Handle cleaning, reaction GUID parsing and per-chat statistics are shared helpers.
 */
#include "exhibit-engine/readers/MessagesDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "exhibit-engine/model/HandleIdentity.h"
#include "platform/TextUnicode.h"
#include "exhibit-engine/readers/AttributedBodyDecoder.h"
#include "exhibit-engine/sqlite/AppleTimestamp.h"
#include "platform/Text.h"

namespace courtleaf {

namespace {

constexpr int sqliteInteger = 1;
constexpr int sqliteFloat = 2;

// Adds without wrapping: on overflow the result pins to INT64_MAX when b is positive, and to
// INT64_MIN otherwise.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// Lowercases only A to Z and leaves every other byte, including UTF-8 sequences, unchanged.
std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "Not a readable Messages database: " and the reasons it gives.
constexpr std::string_view prefix = "Not a readable Messages database: ";

}  // namespace

// --- Error ---------------------------------------------------------------------

MessagesDatabaseError::MessagesDatabaseError(std::string reason)
    : reason_(std::move(reason)), message_(std::string(prefix) + reason_) {}

MessagesDatabaseError MessagesDatabaseError::notAMessagesDatabase(std::string reason) {
    return MessagesDatabaseError(std::move(reason));
}

// --- Constants -------------------------------------------------------------------

const std::vector<std::string>& MessagesDatabase::requiredTables() {
    // validate accepts a database only if all three tables exist.
    static const std::vector<std::string> names = {"message", "chat", "chat_message_join"};
    return names;
}

const std::vector<std::string>& MessagesDatabase::viewedTables() {
    // Tables that viewIssue reports when a view has taken their place.
    static const std::vector<std::string> names = {"handle", "chat_handle_join", "attachment",
                                                   "message_attachment_join"};
    return names;
}

const std::vector<std::string>& MessagesDatabase::ownHandleCandidateColumns() {
    // ownHandle tries these in order; the first column that yields any handle decides.
    static const std::vector<std::string> names = {"destination_caller_id", "account"};
    return names;
}

// --- Opening ---------------------------------------------------------------------

std::shared_ptr<MessagesDatabase> MessagesDatabase::opened(std::shared_ptr<SQLiteReader> reader) {
    // validate runs before the database is returned. On failure it closes the reader and throws,
    // so no unvalidated MessagesDatabase is handed out.
    std::shared_ptr<MessagesDatabase> db(new MessagesDatabase(std::move(reader)));
    db->validate();
    return db;
}

std::shared_ptr<MessagesDatabase> MessagesDatabase::copying(const std::filesystem::path& database) {
    return opened(SQLiteReader::copying(database, 3));
}

std::shared_ptr<MessagesDatabase> MessagesDatabase::inPlace(const std::filesystem::path& database) {
    return opened(SQLiteReader::inPlace(database));
}

void MessagesDatabase::validate() {
    std::vector<std::string> missing;
    try {
        // A schema that cannot be read is reported as not a Messages database, and the reader is
        // closed first.
        missing = reader_->missingTables(requiredTables());
    } catch (const SQLiteReaderError&) {
        reader_->close();
        throw MessagesDatabaseError::notAMessagesDatabase("the database structure could not be read");
    }
    if (missing.empty()) return;
    reader_->close();
    // When every required table is missing, the database is called empty. Otherwise the missing
    // ones are listed, for example "the table(s) chat, chat_message_join are missing".
    if (missing.size() == requiredTables().size())
        throw MessagesDatabaseError::notAMessagesDatabase("the database is empty");
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
    throw MessagesDatabaseError::notAMessagesDatabase("the table(s) " + names + " are missing");
}

bool MessagesDatabase::hasColumn(std::string_view table, std::string_view column) {
    // The column name is lowercased before the lookup, so "ROWID" and "rowid" find the same entry.
    return reader_->columns(table).count(SQLiteRow::lowercased(column)) > 0;
}

std::string MessagesDatabase::column(std::string_view name, std::string_view table, std::string_view alias) {
    return reader_->columnOrNull(name, table, alias);
}

std::optional<std::string> MessagesDatabase::viewIssue() {
    // View names are kept lowercased. A failed query leaves the set empty, so no issue is
    // reported.
    std::set<std::string> views;
    try {
        reader_->query("SELECT name FROM sqlite_master WHERE type = 'view'", {}, [&](const SQLiteRow& r) {
            if (auto name = r.string("name")) views.insert(SQLiteRow::lowercased(*name));
        });
    } catch (const SQLiteReaderError&) {
    } catch (const Cancelled&) {
    }
    std::vector<std::string> reported;
    for (const std::string& table : viewedTables()) {
        if (!views.count(table)) continue;
        // A view name is reported only when no real table of that name exists, compared without
        // case.
        bool realTable = false;
        try {
            reader_->query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE",
                           {SQLiteValue::text(table)}, [&](const SQLiteRow&) { realTable = true; });
        } catch (const SQLiteReaderError&) {
            realTable = false;
        } catch (const Cancelled&) {
            realTable = false;
        }
        if (!realTable) reported.push_back(table);
    }
    if (reported.empty()) return std::nullopt;
    std::string names;
    for (std::size_t i = 0; i < reported.size(); ++i) names += (i ? ", " : "") + reported[i];
    return "the database has a view in place of the table(s) " + names +
           ", which Courtleaf does not read; senders, members or attachments may be missing and conversations may "
           "be split";
}

std::optional<std::int64_t> MessagesDatabase::messageCount() {
    std::optional<std::int64_t> count;
    try {
        // Any error or cancellation gives nothing, which readIssues treats as nothing to check.
        reader_->query("SELECT count(*) AS n FROM message", {}, [&](const SQLiteRow& r) { count = r.int64("n"); });
    } catch (const SQLiteReaderError&) {
        return std::nullopt;
    } catch (const Cancelled&) {
        return std::nullopt;
    }
    return count;
}

// Trims whitespace, then drops a leading "e:" or "p:" in any case when the text has at least three
// bytes and three scalars, so "E:x" gives "x". A bare "e:" stays whole and is rejected below,
// together with empty text and "0".
std::optional<std::string> MessagesDatabase::cleanHandle(const std::optional<std::string>& handle) {
    if (!handle) return std::nullopt;
    std::string text = platform::text::trimWhitespaceAndNewlines(*handle);
    if (text.empty()) return std::nullopt;
    if (text.size() >= 3 && platform::text::toScalars(text).size() >= 3) {
        const std::string head = lowerASCII(text.substr(0, 2));
        if (head == "e:" || head == "p:") text.erase(0, 2);
    }
    if (text.empty() || lowerASCII(text) == "e:" || text == "0") return std::nullopt;
    return text;
}

std::optional<std::string> MessagesDatabase::ownHandle() {
    try {
        // Any failure to check for the table gives no handle.
        if (!reader_->hasTable("message")) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    // When is_from_me exists, only sent messages are counted; otherwise every message is.
    const bool fromMe = hasColumn("message", "is_from_me");
    std::map<std::string, std::int64_t> counts;
    for (const std::string& column : ownHandleCandidateColumns()) {
        if (!hasColumn("message", column)) continue;
        // column comes only from ownHandleCandidateColumns, so the SQL holds one of those fixed
        // names.
        const std::string sql = "SELECT " + column + " AS value, COUNT(*) AS n FROM message " +
                                (fromMe ? "WHERE is_from_me = 1" : "") + " GROUP BY " + column;
        try {
            reader_->query(sql, {}, [&](const SQLiteRow& r) {
                const auto cleaned = cleanHandle(r.string("value"));
                if (!cleaned) return;
                std::int64_t& count = counts[*cleaned];
                // Counts for values that clean to the same text are merged; for example, "e:x" and
                // "x" both add to "x".
                if (auto n = r.int64("n")) count = saturatingAdd(count, *n);
            });
        } catch (const SQLiteReaderError&) {
        } catch (const Cancelled&) {
        }
        // account is consulted only when destination_caller_id yields no handle.
        if (!counts.empty()) break;
    }
    if (counts.empty()) return std::nullopt;
    struct Entry {
        std::string handle;
        std::int64_t count;
        bool phone;
    };
    std::vector<Entry> entries;
    for (const auto& [handle, count] : counts)
        entries.push_back({handle, count, HandleIdentity::isPhoneNumber(HandleIdentity::normalize(handle))});
    // Phone numbers come first, as HandleIdentity judges the normalized form, then higher counts,
    // then text order. So a phone used 5 times beats an address used 50 times.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.phone != b.phone) return a.phone;
        if (a.count != b.count) return a.count > b.count;
        return a.handle < b.handle;
    });
    return entries.front().handle;
}

// --- Chats ---------------------------------------------------------------------------

bool MessagesDatabase::ChatRecord::isGroup() const {
    // When a style is present, it alone decides: 43 is a group and any other value is not. Without
    // a style, a non-empty display name or more than one member handle makes a group.
    if (style) return *style == 43;
    return (displayName && !displayName->empty()) || handles.size() > 1;
}

// Keeps plain messages only: associated type outside 2000 to 3999 and item type 0, with NULL
// allowed for both. Each condition is dropped when its column is absent; with neither column, the
// filter is "1", which every row passes.
std::string MessagesDatabase::contentFilter(std::string_view alias) {
    const std::string a(alias);
    std::vector<std::string> conditions;
    if (hasColumn("message", "associated_message_type"))
        conditions.push_back("(" + a + ".associated_message_type IS NULL OR " + a +
                             ".associated_message_type NOT BETWEEN 2000 AND 3999)");
    if (hasColumn("message", "item_type"))
        conditions.push_back("(" + a + ".item_type IS NULL OR " + a + ".item_type = 0)");
    if (conditions.empty()) return "1";
    std::string out = conditions[0];
    for (std::size_t i = 1; i < conditions.size(); ++i) out += " AND " + conditions[i];
    return out;
}

std::map<std::int64_t, MessagesDatabase::ChatStatistics> MessagesDatabase::chatStatistics() {
    std::map<std::int64_t, ChatStatistics> out;
    if (!reader_->hasTable("chat_message_join")) return out;
    // A date is used only when it is numeric and within these bounds, compared directly when its
    // magnitude is at most 1e11 and against the bounds times 1e9 above that. Any other value
    // becomes NULL, which MIN and MAX ignore.
    const std::string lower = "-978307200.0", upper = "3187296000.0";
    const std::string d =
        hasColumn("message", "date")
            ? "CASE WHEN typeof(m.date) IN ('integer','real') AND ((abs(m.date) <= 1e11 AND m.date BETWEEN " + lower +
                  " AND " + upper + ")\n     OR (abs(m.date) > 1e11 AND m.date BETWEEN " + lower + " * 1e9 AND " +
                  upper + " * 1e9)) THEN m.date END"
            : "NULL";
    // COUNT(*) counts every filtered message joined to the chat, whether dated or not.
    const std::string sql = "SELECT cmj.chat_id AS chat_id, COUNT(*) AS n, MIN(" + d + ") AS first, MAX(" + d +
                            ") AS last\nFROM chat_message_join cmj JOIN message m ON m.ROWID = cmj.message_id\nWHERE " +
                            contentFilter("m") + " GROUP BY cmj.chat_id";
    reader_->query(sql, {}, [&](const SQLiteRow& r) {
        const auto chat = r.int64("chat_id");
        if (!chat) return;
        // Rows with a NULL chat id are skipped, and a NULL count becomes 0.
        out[*chat] = {r.int64("n").value_or(0), AppleTimestamp::dateAllowingZero(r.real("first")),
                      AppleTimestamp::dateAllowingZero(r.real("last"))};
    });
    return out;
}

std::vector<MessagesDatabase::ChatRecord> MessagesDatabase::chats() {
    std::vector<ChatRecord> out;
    if (!reader_->hasTable("chat")) return out;
    std::string sql = "SELECT c.ROWID AS rowid, ";
    const char* names[] = {"guid",     "chat_identifier",       "display_name", "service_name",
                           "style",    "group_id",              "last_addressed_handle", "account_login"};
    // Each optional column goes through column(), so the query still runs when some are absent.
    for (std::size_t i = 0; i < std::size(names); ++i) sql += (i ? ",\n       " : "") + column(names[i], "chat", "c");
    sql += "\nFROM chat c ORDER BY c.ROWID";
    reader_->query(sql, {}, [&](const SQLiteRow& r) {
        const auto rowID = r.int64("rowid");
        if (!rowID) return;
        ChatRecord c;
        c.rowID = *rowID;
        const auto guid = r.string("guid");
        // A chat with no GUID, or an empty one, gets "chat-<rowid>", for example "chat-7", so
        // every record has a key for the GUID cache.
        c.guid = guid && !guid->empty() ? *guid : "chat-" + std::to_string(*rowID);
        c.chatIdentifier = r.string("chat_identifier");
        c.displayName = r.repairedString("display_name");
        c.serviceName = r.string("service_name");
        c.style = r.int64("style");
        c.groupID = r.string("group_id");
        // An empty group id counts as none.
        if (c.groupID && c.groupID->empty()) c.groupID.reset();
        // The chat's own handle is last_addressed_handle, else account_login, each cleaned.
        c.ownHandle = cleanHandle(r.string("last_addressed_handle"));
        if (!c.ownHandle) c.ownHandle = cleanHandle(r.string("account_login"));
        out.push_back(std::move(c));
    });
    const auto members = memberHandles();
    const auto senders = senderHandles();
    for (ChatRecord& c : out) {
        if (auto it = members.find(c.rowID); it != members.end()) c.handles = it->second;
        // Handles are assigned before isGroup is asked, since without a style it counts them. Only
        // groups get former members.
        if (!c.isGroup()) continue;
        std::unordered_set<std::string> normal;
        // Former members are senders whose normalized handle matches no current member, kept in
        // order of first appearance.
        for (const std::string& h : c.handles) normal.insert(HandleIdentity::normalize(h));
        if (auto it = senders.find(c.rowID); it != senders.end())
            for (const std::string& h : it->second)
                if (!normal.count(HandleIdentity::normalize(h))) c.formerMembers.push_back(h);
    }
    return out;
}

std::map<std::int64_t, std::vector<std::string>> MessagesDatabase::memberHandles() {
    std::map<std::int64_t, std::vector<std::string>> out;
    if (!reader_->tableExists("chat_handle_join") || !reader_->tableExists("handle")) return out;
    if (!hasColumn("chat_handle_join", "chat_id") || !hasColumn("chat_handle_join", "handle_id") ||
        !hasColumn("handle", "id"))
        return out;
    reader_->query(
        "SELECT chj.chat_id AS chat_id, h.id AS handle FROM chat_handle_join chj\n"
        "JOIN handle h ON h.ROWID = chj.handle_id ORDER BY chj.chat_id, chj.rowid",
        {}, [&](const SQLiteRow& r) {
            const auto chat = r.int64("chat_id");
            const auto handle = r.string("handle");
            if (!chat || !handle) return;
            auto& list = out[*chat];
            // Duplicates of the exact same text are dropped, keeping the first in join-row order.
            if (std::find(list.begin(), list.end(), *handle) == list.end()) list.push_back(*handle);
        });
    return out;
}

std::map<std::int64_t, std::vector<std::string>> MessagesDatabase::senderHandles() {
    std::map<std::int64_t, std::vector<std::string>> out;
    if (!reader_->tableExists("chat_message_join") || !reader_->tableExists("handle")) return out;
    if (!hasColumn("message", "handle_id") || !hasColumn("handle", "id") ||
        !hasColumn("chat_message_join", "chat_id") || !hasColumn("chat_message_join", "message_id"))
        return out;
    // For each chat, each handle paired with the lowest message row it appears in.
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::string>>> found;
    const auto collect = [&](const SQLiteRow& r) {
        const auto chat = r.int64("chat_id");
        const auto handle = r.string("handle");
        if (!chat || !handle) return;
        // A missing row becomes INT64_MAX, so such a handle sorts last.
        found[*chat].emplace_back(r.int64("first").value_or(INT64_MAX), *handle);
    };
    // Collects received messages that have a sender handle; messages marked as from me are left
    // out when the column exists.
    reader_->query(std::string("SELECT cmj.chat_id AS chat_id, h.id AS handle, MIN(m.ROWID) AS first FROM "
                               "chat_message_join cmj\nJOIN message m ON m.ROWID = cmj.message_id JOIN handle h ON "
                               "h.ROWID = m.handle_id\nWHERE m.handle_id > 0 ") +
                       (hasColumn("message", "is_from_me") ? "AND (m.is_from_me IS NULL OR m.is_from_me = 0)" : "") +
                       " GROUP BY cmj.chat_id, h.id",
                   {}, collect);
    // Targets of group events (item types 1 and 3) count as senders too, so a member who was added
    // or removed but never wrote can still appear.
    if (hasColumn("message", "other_handle") && hasColumn("message", "item_type"))
        reader_->query(
            "SELECT cmj.chat_id AS chat_id, h.id AS handle, MIN(m.ROWID) AS first FROM chat_message_join cmj\n"
            "JOIN message m ON m.ROWID = cmj.message_id JOIN handle h ON h.ROWID = m.other_handle\n"
            "WHERE m.item_type IN (1, 3) AND m.other_handle > 0 GROUP BY cmj.chat_id, h.id",
            {}, collect);
    for (auto& [chat, list] : found) {
        // Sorting the (first row, handle) pairs orders handles by first appearance. Among
        // spellings equal after normalizing, only the earliest is kept.
        std::sort(list.begin(), list.end());
        std::unordered_set<std::string> kept;
        auto& result = out[chat];
        for (const auto& [first, handle] : list)
            if (kept.insert(HandleIdentity::normalize(handle)).second) result.push_back(handle);
    }
    return out;
}

// --- Messages ---------------------------------------------------------------------------

bool MessagesDatabase::MessageRecord::isReaction() const {
    // Associated types 2000 through 3999, both inclusive, mark a reaction.
    return associatedMessageType >= 2000 && associatedMessageType <= 3999;
}

bool MessagesDatabase::MessageRecord::isUnsent() const {
    // A retracted message is unsent. So is an edited one with no text, no attributed body and no
    // attachments. Attachments must already be filled in, which messages does after its row loop.
    if (dateRetracted) return true;
    return dateEdited && text.empty() && !hasAttributedBody && attachments.empty();
}

bool MessagesDatabase::MessageRecord::isEdited() const { return dateEdited && !isUnsent(); }

std::optional<std::string> MessagesDatabase::MessageRecord::reactionTargetGUID() const {
    if (!associatedMessageGUID) return std::nullopt;
    return MessagesDatabase::reactionTargetGUID(*associatedMessageGUID);
}

int MessagesDatabase::MessageRecord::reactionPart() const {
    return associatedMessageGUID ? MessagesDatabase::reactionPart(*associatedMessageGUID) : 0;
}

// "bp:G" gives "G", and "p:N/G" gives everything after the first slash. "p:" with no slash, and
// any other text, is returned unchanged.
std::string MessagesDatabase::reactionTargetGUID(std::string_view a) {
    if (a.starts_with("bp:")) return std::string(a.substr(3));
    if (a.starts_with("p:")) {
        const auto slash = a.find('/');
        if (slash == std::string_view::npos) return std::string(a);
        return std::string(a.substr(slash + 1));
    }
    return std::string(a);
}

int MessagesDatabase::reactionPart(std::string_view a) {
    // Reads N in "p:N/G" as a part index: an optional sign, 1 to 18 digits, value 0 to 10000,
    // otherwise 0. For example, "p:2/G" gives 2, while "p:-1/G" and "p:x/G" give 0. The 18-digit
    // cap keeps the value inside int64.
    if (!a.starts_with("p:")) return 0;
    const auto slash = a.find('/');
    if (slash == std::string_view::npos) return 0;
    std::string_view number = a.substr(2, slash - 2);
    bool negative = false;
    if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
        negative = number[0] == '-';
        number.remove_prefix(1);
    }
    if (number.empty() || number.size() > 18) return 0;
    std::int64_t value = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    if (value < 0 || value > 10000) return 0;
    return static_cast<int>(value);
}

// For a present column, gives the blob only when its length is at most maxBlobBytes, otherwise
// NULL, plus <name>_size with its length when it is a blob. An absent column gives two NULLs under
// the same names, so the result keeps one shape.
std::string MessagesDatabase::blobColumns(std::string_view name) {
    const std::string x(name);
    if (!hasColumn("message", x)) return "NULL AS " + x + ", NULL AS " + x + "_size";
    return "CASE WHEN length(m." + x + ") <= " + std::to_string(maxBlobBytes) + " THEN m." + x + " END AS " + x +
           ", CASE WHEN typeof(m." + x + ") = 'blob' THEN length(m." + x + ") END AS " + x + "_size";
}

std::string MessagesDatabase::messageQuery() {
    // The sender join needs the handle table and both id columns; the other-handle join needs that
    // and message.other_handle.
    const bool senderJoin =
        reader_->tableExists("handle") && hasColumn("message", "handle_id") && hasColumn("handle", "id");
    const bool otherJoin = senderJoin && hasColumn("message", "other_handle");
    const auto C = [&](const char* name) { return column(name, "message", "m"); };
    const std::string sep = ",\n       ";
    std::string sql = "SELECT m.ROWID AS rowid, ";
    sql += C("guid") + ", " + C("text") + ", " + blobColumns("attributedBody") + ", " + C("date") + sep;
    sql += C("date_read") + ", " + C("date_delivered") + ", " + C("date_edited") + ", " + C("date_retracted") + sep;
    sql += C("is_from_me") + ", " + C("service") + ", " + C("thread_originator_guid") + sep;
    sql += C("associated_message_guid") + ", " + C("associated_message_type") + ", " + C("associated_message_emoji") +
           sep;
    sql += C("item_type") + ", " + C("destination_caller_id") + ", " + C("account") + ", " +
           blobColumns("message_summary_info") + sep;
    sql += C("group_title") + ", " + C("group_action_type") + sep;
    // handle and other_handle_id are always in the result, as NULL when their join is not made.
    sql += std::string(senderJoin ? "h.id" : "NULL") + " AS handle, " + (otherJoin ? "oh.id" : "NULL");
    sql += " AS other_handle_id\nFROM chat_message_join cmj\nJOIN message m ON m.ROWID = cmj.message_id\n";
    sql += std::string(senderJoin ? "LEFT JOIN handle h ON h.ROWID = m.handle_id" : "") + "\n";
    sql += otherJoin ? "LEFT JOIN handle oh ON oh.ROWID = m.other_handle" : "";
    // Rows come ordered by date and then row id; contents sorts again after filtering.
    sql += "\nWHERE cmj.chat_id = ?\nORDER BY m.date, m.ROWID";
    return sql;
}

namespace {

// The result columns of the message query, read by position: the names are
// looked up once per query instead of once per value. The conversions are
// those of SQLiteRow (text repaired, a blob read as text only when it is
// valid UTF-8, NULL and missing columns give nothing).
class MessageRow {
public:
    // This order must match the names array in bind; columnCount sizes both arrays.
    enum Column {
        rowid, guid, text, attributedBody, attributedBodySize, date, dateRead, dateDelivered, dateEdited,
        dateRetracted, isFromMe, service, threadOriginatorGUID, associatedMessageGUID, associatedMessageType,
        associatedMessageEmoji, itemType, destinationCallerID, account, messageSummaryInfo, messageSummaryInfoSize,
        groupTitle, groupActionType, handle, otherHandleID, columnCount
    };

    // Column positions are resolved on the first row only and reused for the rest of the query's
    // rows. The statement pointer is refreshed on every row.
    void bind(const SQLiteRow& row) {
        statement_ = row.statement();
        if (resolved_) return;
        static constexpr const char* names[columnCount] = {
            "rowid", "guid", "text", "attributedbody", "attributedbody_size", "date", "date_read", "date_delivered",
            "date_edited", "date_retracted", "is_from_me", "service", "thread_originator_guid",
            "associated_message_guid", "associated_message_type", "associated_message_emoji", "item_type",
            "destination_caller_id", "account", "message_summary_info", "message_summary_info_size", "group_title",
            "group_action_type", "handle", "other_handle_id"};
        for (int c = 0; c < columnCount; ++c) {
            auto it = row.indexByName().find(names[c]);
            // A column absent from the result maps to -1, which type() reads as NULL.
            index_[c] = it == row.indexByName().end() ? -1 : it->second;
        }
        resolved_ = true;
    }

    int type(Column c) const { return index_[c] < 0 ? SQLITE_NULL : sqlite3_column_type(statement_, index_[c]); }
    std::optional<std::int64_t> int64(Column c) const {
        if (type(c) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int64(statement_, index_[c]);
    }
    bool flag(Column c) const { return int64(c).value_or(0) != 0; }
    // Only integer and float values are dates; text and blobs give none. allowingZero chooses
    // which AppleTimestamp conversion is used.
    std::optional<platform::Date> dateAt(Column c, bool allowingZero) const {
        const int t = type(c);
        if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return std::nullopt;
        const double value = sqlite3_column_double(statement_, index_[c]);
        return allowingZero ? AppleTimestamp::dateAllowingZero(value) : AppleTimestamp::date(value);
    }
    Bytes blob(Column c) const {
        if (type(c) == SQLITE_NULL) return {};
        const void* data = sqlite3_column_blob(statement_, index_[c]);
        const int size = sqlite3_column_bytes(statement_, index_[c]);
        // An empty blob is read as no bytes.
        if (!data || size < 1) return {};
        return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
    }
    bool present(Column c) const { return type(c) != SQLITE_NULL; }
    // Text that is not valid UTF-8 is repaired. A blob is repaired when repairBlob is set, and
    // otherwise accepted only if it is valid UTF-8.
    std::optional<std::string> string(Column c, bool repairBlob = false) const {
        const int t = type(c);
        if (t == SQLITE_NULL) return std::nullopt;
        if (t == SQLITE_BLOB) {
            const Bytes b = blob(c);
            const std::string_view bytes(reinterpret_cast<const char*>(b.data()), b.size());
            if (repairBlob) return platform::text::repairUTF8(bytes);
            if (!platform::text::isValidUTF8(bytes)) return std::nullopt;
            return std::string(bytes);
        }
        const unsigned char* text = sqlite3_column_text(statement_, index_[c]);
        if (!text) return std::nullopt;
        const int size = sqlite3_column_bytes(statement_, index_[c]);
        const std::string_view bytes(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size < 0 ? 0 : size));
        if (platform::text::isValidUTF8(bytes)) return std::string(bytes);
        return platform::text::repairUTF8(bytes);
    }

private:
    sqlite3_stmt* statement_ = nullptr;
    int index_[columnCount] = {};
    bool resolved_ = false;
};

// True only when the size column holds an integer above maxBlobBytes, which is the case where
// blobColumns measured a blob but gave NULL for its content.
bool oversized(const MessageRow& row, MessageRow::Column sizeColumn) {
    if (row.type(sizeColumn) != SQLITE_INTEGER) return false;
    const auto size = row.int64(sizeColumn);
    return size && *size > MessagesDatabase::maxBlobBytes;
}

void readMessageText(const MessageRow& row, MessagesDatabase::MessageRecord& m) {
    using C = MessageRow;
    const Bytes body = row.blob(C::attributedBody);
    const bool bodyOversized = oversized(row, C::attributedBodySize);
    const bool summaryOversized = oversized(row, C::messageSummaryInfoSize);
    // The plain text column wins. The attributed body is decoded only when that text is empty
    // after cleaning, first by unarchiving and then by scanning.
    m.text = AttributedBodyDecoder::cleaned(row.string(C::text).value_or(""));
    bool failed = false;
    const bool hasBody = !body.empty();
    if (m.text.empty() && hasBody) {
        std::optional<std::string> found = AttributedBodyDecoder::unarchivedText(body);
        if (!found) found = AttributedBodyDecoder::scannedText(body);
        if (found) m.text = AttributedBodyDecoder::cleaned(*found);
        else failed = true;
    }
    // An oversized body still counts as present, so a message with only such a body is not taken
    // as unsent. With no text, that message is flagged both undecodable and oversized.
    m.hasAttributedBody = hasBody || bodyOversized;
    m.bodyUndecodable = failed || (m.text.empty() && bodyOversized);
    m.oversizedData = (m.text.empty() && bodyOversized) || summaryOversized;
    const Bytes summary = row.blob(C::messageSummaryInfo);
    // Edit history is read only from a summary blob within the size limit, with the final text
    // passed in.
    if (!summary.empty()) m.previousVersions = MessagesDatabase::editHistory(summary, m.text);
}

}  // namespace

std::vector<MessagesDatabase::MessageRecord> MessagesDatabase::messages(std::int64_t chat) {
    std::vector<MessageRecord> out;
    if (!reader_->hasTable("message") || !reader_->hasTable("chat_message_join")) return out;
    std::unordered_set<std::int64_t> delivered;
    MessageRow row;
    using C = MessageRow;
    reader_->query(messageQuery(), {SQLiteValue::integer(chat)}, [&](const SQLiteRow& sqliteRow) {
        row.bind(sqliteRow);
        const auto rowID = row.int64(C::rowid);
        // A message joined to the chat more than once is read only once; rows without an id are
        // skipped.
        if (!rowID || !delivered.insert(*rowID).second) return;
        MessageRecord m;
        m.rowID = *rowID;
        m.guid = row.string(C::guid);
        readMessageText(row, m);
        // The main date allows zero, while the read, delivered, edited and retracted dates go
        // through the stricter conversion.
        m.date = row.dateAt(C::date, true);
        m.dateRead = row.dateAt(C::dateRead, false);
        m.dateDelivered = row.dateAt(C::dateDelivered, false);
        m.dateEdited = row.dateAt(C::dateEdited, false);
        m.dateRetracted = row.dateAt(C::dateRetracted, false);
        m.isFromMe = row.flag(C::isFromMe);
        m.service = row.string(C::service);
        m.handle = row.string(C::handle);
        m.threadOriginatorGUID = row.string(C::threadOriginatorGUID);
        m.associatedMessageGUID = row.string(C::associatedMessageGUID);
        m.associatedMessageType = row.int64(C::associatedMessageType).value_or(0);
        m.associatedMessageEmoji = row.string(C::associatedMessageEmoji);
        m.itemType = row.int64(C::itemType).value_or(0);
        m.groupActionType = row.int64(C::groupActionType).value_or(0);
        // Only the group title repairs invalid UTF-8 stored as a blob.
        m.groupTitle = row.string(C::groupTitle, true);
        m.otherHandle = row.string(C::otherHandleID);
        // The message's own handle is destination_caller_id, else account, each cleaned.
        m.ownHandle = cleanHandle(row.string(C::destinationCallerID));
        if (!m.ownHandle) m.ownHandle = cleanHandle(row.string(C::account));
        out.push_back(std::move(m));
    });
    // Attachments for the whole chat come from one query and are moved onto their messages by row
    // id.
    auto byMessage = attachments(chat);
    for (MessageRecord& m : out)
        if (auto it = byMessage.find(m.rowID); it != byMessage.end()) m.attachments = std::move(it->second);
    return out;
}

std::map<std::int64_t, std::vector<MessagesDatabase::AttachmentRecord>> MessagesDatabase::attachments(
    std::int64_t chat) {
    std::map<std::int64_t, std::vector<AttachmentRecord>> out;
    if (!reader_->tableExists("attachment") || !reader_->tableExists("message_attachment_join")) return out;
    if (!hasColumn("message_attachment_join", "message_id") || !hasColumn("message_attachment_join", "attachment_id"))
        return out;
    const auto C = [&](const char* name) { return column(name, "attachment", "a"); };
    const std::string sql = "SELECT maj.message_id AS message_id, a.ROWID AS rowid, " + C("guid") + ", " +
                            C("filename") + ",\n       " + C("mime_type") + ", " + C("total_bytes") + ", " +
                            C("transfer_name") +
                            "\nFROM message_attachment_join maj\nJOIN attachment a ON a.ROWID = "
                            "maj.attachment_id\nJOIN chat_message_join cmj ON cmj.message_id = maj.message_id\nWHERE "
                            "cmj.chat_id = ?\nORDER BY maj.message_id, maj.rowid";
    std::set<std::pair<std::int64_t, std::int64_t>> pairs;
    reader_->query(sql, {SQLiteValue::integer(chat)}, [&](const SQLiteRow& r) {
        const auto message = r.int64("message_id");
        const auto rowID = r.int64("rowid");
        // A (message, attachment) pair seen twice, for example through two chat_message_join rows,
        // is kept once; each message's list follows the join table's row order.
        if (!message || !rowID || !pairs.insert({*message, *rowID}).second) return;
        out[*message].push_back({*rowID, r.string("guid"), r.string("filename"), r.string("mime_type"),
                                 r.int64("total_bytes"), r.string("transfer_name")});
    });
    return out;
}

}  // namespace courtleaf
