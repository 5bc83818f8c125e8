/*
 * Writes a chat database schema as one script shaped by Options: the schema generation, only the
 * required tables, upper-case names, views in place of tables, and indexes. Each add method then
 * builds an INSERT against the names table() answers and passes Cells to insert. insert binds them
 * by type and answers SQLite's last insert rowid. Callers chain those ids: addHandle and addChat
 * give the keys for addMember, addMessage gives the key for joinAttachment, and so on. begin and
 * commit let a test group many inserts into one transaction.
 */
#include "support/MessagesDatabaseBuilder.h"

#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Only ASCII letters are raised; every other byte is copied as it is.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The two opt overloads turn a missing value into NULL, and a present one into TEXT or INTEGER by
// its type.
Cell opt(const std::optional<std::string>& v) { return v ? Cell::text(*v) : Cell::null(); }
Cell opt(const std::optional<std::int64_t>& v) { return v ? Cell::integer(*v) : Cell::null(); }
// optBlob stores the bytes as a BLOB rather than TEXT, as readers of attributedBody and
// message_summary_info may require.
Cell optBlob(const std::optional<std::string>& v) { return v ? Cell::blob(*v) : Cell::null(); }

}  // namespace

// With upperCaseNames, "chat" becomes "Chat" and every other name is fully raised, so
// "chat_message_join" becomes "CHAT_MESSAGE_JOIN". The handle_data and attachment_data names used
// for views do not pass through here, so they stay lower case.
std::string MessagesDatabaseBuilder::table(std::string_view name) const {
    if (!options_.upperCaseNames) return std::string(name);
    if (name == "chat") return "Chat";
    return upper(name);
}

MessagesDatabaseBuilder::MessagesDatabaseBuilder(const std::filesystem::path& path)
    : MessagesDatabaseBuilder(path, Options{}) {}

MessagesDatabaseBuilder::MessagesDatabaseBuilder(const std::filesystem::path& path, Options options)
    : options_(options), db_(path) {
    // Fixtures need no durability: no syncs, the rollback journal in memory.
    db_.exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
    // The modern schema adds ten columns to message and a message_date column to
    // chat_message_join.
    const bool modern = options.schema == Schema::modern;
    std::string sql;
    sql += "CREATE TABLE " + table("message") +
           " (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT, replace INTEGER DEFAULT 0,"
           " service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT, country TEXT, attributedBody BLOB,"
           " version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, service TEXT, account TEXT, account_guid TEXT,"
           " error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER, date_delivered INTEGER,"
           " is_delivered INTEGER DEFAULT 0, is_finished INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0,"
           " is_read INTEGER DEFAULT 0, cache_has_attachments INTEGER DEFAULT 0, item_type INTEGER DEFAULT 0,"
           " other_handle INTEGER DEFAULT 0, group_title TEXT, group_action_type INTEGER DEFAULT 0";
    if (modern)
        sql += ", associated_message_guid TEXT, associated_message_type INTEGER DEFAULT 0,"
               " associated_message_emoji TEXT, destination_caller_id TEXT, thread_originator_guid TEXT,"
               " date_edited INTEGER DEFAULT 0, date_retracted INTEGER DEFAULT 0, message_summary_info BLOB,"
               " part_count INTEGER, is_stewie INTEGER DEFAULT 0";
    sql += ");\n";
    sql += "CREATE TABLE " + table("chat") +
           " (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, style INTEGER, state INTEGER, account_id TEXT,"
           " properties BLOB, chat_identifier TEXT, service_name TEXT, room_name TEXT, account_login TEXT,"
           " is_archived INTEGER DEFAULT 0, last_addressed_handle TEXT, display_name TEXT, group_id TEXT);\n";
    sql += "CREATE TABLE " + table("chat_message_join") +
           " (chat_id INTEGER, message_id INTEGER" + (modern ? ", message_date INTEGER DEFAULT 0" : "") + ");\n";
    // With onlyRequiredTables, the handle, attachment and join tables are absent, so addHandle,
    // addMember, addAttachment and joinAttachment throw from insert when their INSERT fails to
    // prepare.
    if (!options.onlyRequiredTables) {
        // With handleAsView, the data goes into handle_data, and handle is a view over it.
        // addHandle writes to the same handle_data name, because a plain SQLite view does not take
        // INSERTs.
        const std::string handle = options.handleAsView ? "handle_data" : table("handle");
        sql += "CREATE TABLE " + handle +
               " (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, country TEXT, service TEXT,"
               " uncanonicalized_id TEXT, person_centric_id TEXT);\n";
        if (options.handleAsView) sql += "CREATE VIEW handle AS SELECT * FROM handle_data;\n";
        sql += "CREATE TABLE " + table("chat_handle_join") + " (chat_id INTEGER, handle_id INTEGER);\n";
        const std::string attachment = options.attachmentAsView ? "attachment_data" : table("attachment");
        sql += "CREATE TABLE " + attachment +
               " (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, created_date INTEGER DEFAULT 0,"
               " filename TEXT, uti TEXT, mime_type TEXT, transfer_state INTEGER DEFAULT 0,"
               " is_outgoing INTEGER DEFAULT 0, transfer_name TEXT, total_bytes INTEGER DEFAULT 0);\n";
        if (options.attachmentAsView) sql += "CREATE VIEW attachment AS SELECT * FROM attachment_data;\n";
        sql += "CREATE TABLE " + table("message_attachment_join") + " (message_id INTEGER, attachment_id INTEGER);\n";
    }
    // The index names are fixed and lower case; only the tables they are built on follow table().
    if (options.indexes) {
        sql += "CREATE INDEX chat_message_join_idx_chat ON " + table("chat_message_join") + " (chat_id, message_id);\n";
        sql += "CREATE INDEX chat_message_join_idx_message_id ON " + table("chat_message_join") + " (message_id);\n";
        sql += "CREATE INDEX message_idx_date ON " + table("message") + " (date);\n";
        sql += "CREATE INDEX message_idx_handle ON " + table("message") + " (handle_id, date);\n";
        // This index is made only when message_attachment_join exists, that is, without
        // onlyRequiredTables.
        if (!options.onlyRequiredTables)
            sql += "CREATE INDEX message_attachment_join_idx_message_id ON " + table("message_attachment_join") +
                   " (message_id);\n";
    }
    db_.exec(sql);
}

// The SQL is passed with its length, so the string_view need not be NUL-terminated. values[i] is
// bound to parameter i + 1 according to the type it holds, and std::monostate becomes NULL.
std::int64_t MessagesDatabaseBuilder::insert(std::string_view sql, const std::vector<Cell>& values) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_.handle(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("fixture SQL failed: ") + sqlite3_errmsg(db_.handle()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        const auto& v = values[i].value;
        if (auto* n = std::get_if<std::int64_t>(&v)) sqlite3_bind_int64(statement, at, *n);
        else if (auto* d = std::get_if<double>(&v)) sqlite3_bind_double(statement, at, *d);
        else if (auto* t = std::get_if<std::string>(&v))
            sqlite3_bind_text(statement, at, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
        else if (auto* b = std::get_if<std::vector<std::uint8_t>>(&v))
            sqlite3_bind_blob(statement, at, b->data(), static_cast<int>(b->size()), SQLITE_TRANSIENT);
        else sqlite3_bind_null(statement, at);
    }
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("fixture insert failed: ") + sqlite3_errmsg(db_.handle()));
    // For the join tables, which have no declared key, this is still the new row's rowid; their
    // callers ignore it.
    return sqlite3_last_insert_rowid(db_.handle());
}

// Only id and service are set; country, uncanonicalized_id and person_centric_id stay NULL.
std::int64_t MessagesDatabaseBuilder::addHandle(std::string_view id, std::string_view service) {
    const std::string name = options_.handleAsView ? "handle_data" : table("handle");
    return insert("INSERT INTO " + name + " (id, service) VALUES (?, ?)",
                  {Cell::text(std::string(id)), Cell::text(std::string(service))});
}

// The eight values follow the column list in order; ChatRow's defaults supply "iMessage" and style
// 45 when a test leaves them out.
std::int64_t MessagesDatabaseBuilder::addChat(const ChatRow& r) {
    return insert("INSERT INTO " + table("chat") +
                      " (guid, chat_identifier, display_name, service_name, style, group_id, last_addressed_handle,"
                      " account_login) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  {opt(r.guid), opt(r.chatIdentifier), opt(r.displayName), opt(r.serviceName), opt(r.style),
                   opt(r.groupID), opt(r.lastAddressedHandle), opt(r.accountLogin)});
}

void MessagesDatabaseBuilder::addMember(std::int64_t chat, std::int64_t handle) {
    insert("INSERT INTO " + table("chat_handle_join") + " (chat_id, handle_id) VALUES (?, ?)",
           {Cell::integer(chat), Cell::integer(handle)});
}

std::int64_t MessagesDatabaseBuilder::addMessage(std::int64_t chat, const MessageRow& r) {
    // This list and the column list below must stay in the same order, 14 entries each. A
    // rawAttributedBody replaces the optional bytes, so a test can store, for example, a TEXT
    // value in attributedBody.
    std::vector<Cell> values = {opt(r.guid),
                                opt(r.text),
                                r.rawAttributedBody ? *r.rawAttributedBody : optBlob(r.attributedBody),
                                r.date,
                                r.dateRead,
                                r.dateDelivered,
                                Cell::integer(r.handleID),
                                opt(r.isFromMe),
                                opt(r.service),
                                opt(r.account),
                                Cell::integer(r.itemType),
                                Cell::integer(r.otherHandle),
                                opt(r.groupTitle),
                                Cell::integer(r.groupActionType)};
    std::string sql = "INSERT INTO " + table("message") +
                      " (guid, text, attributedBody, date, date_read, date_delivered, handle_id, is_from_me, service,"
                      " account, item_type, other_handle, group_title, group_action_type";
    std::string marks = "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
    // The old schema lacks these eight columns, so they are neither named nor bound there, and
    // MessageRow's modern-only fields are ignored.
    if (options_.schema == Schema::modern) {
        sql += ", date_edited, date_retracted, destination_caller_id, thread_originator_guid,"
               " associated_message_guid, associated_message_type, associated_message_emoji, message_summary_info";
        marks += ", ?, ?, ?, ?, ?, ?, ?, ?";
        values.insert(values.end(), {r.dateEdited, r.dateRetracted, opt(r.destinationCallerID),
                                     opt(r.threadOriginatorGUID), opt(r.associatedMessageGUID),
                                     Cell::integer(r.associatedMessageType), opt(r.associatedMessageEmoji),
                                     optBlob(r.messageSummaryInfo)});
    }
    const std::int64_t id = insert(sql + ") VALUES (" + marks + ")", values);
    // A chat of 0 leaves the message in no chat; joinMessage can add it to one later.
    if (chat != 0) joinMessage(chat, id);
    return id;
}

// chat_message_join has no unique constraint, so joining the same pair twice adds a second row. In
// the modern schema, message_date keeps its default of 0.
void MessagesDatabaseBuilder::joinMessage(std::int64_t chat, std::int64_t message) {
    insert("INSERT INTO " + table("chat_message_join") + " (chat_id, message_id) VALUES (?, ?)",
           {Cell::integer(chat), Cell::integer(message)});
}

// Like addHandle, this writes to attachment_data when attachment is a view. The columns not listed
// keep their defaults or NULL.
std::int64_t MessagesDatabaseBuilder::addAttachment(const AttachmentRow& r) {
    const std::string name = options_.attachmentAsView ? "attachment_data" : table("attachment");
    return insert("INSERT INTO " + name +
                      " (guid, filename, mime_type, total_bytes, transfer_name) VALUES (?, ?, ?, ?, ?)",
                  {opt(r.guid), opt(r.filename), opt(r.mimeType), opt(r.totalBytes), opt(r.transferName)});
}

void MessagesDatabaseBuilder::joinAttachment(std::int64_t message, std::int64_t attachment) {
    insert("INSERT INTO " + table("message_attachment_join") + " (message_id, attachment_id) VALUES (?, ?)",
           {Cell::integer(message), Cell::integer(attachment)});
}

// The temporary stream is opened with trunc and closed at the end of the statement, so an existing
// file is cut to zero bytes and a missing one is created empty.
void makeEmptyFile(const std::filesystem::path& path) { std::ofstream(path, std::ios::binary | std::ios::trunc); }

}  // namespace testsupport
