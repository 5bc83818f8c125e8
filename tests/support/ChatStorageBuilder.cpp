/*
 * Collects rows for five WhatsApp-style tables through chained calls, and write turns them into
 * CREATE TABLE and INSERT statements on a fresh SQLite file. Row fields are pasted into the SQL as
 * they stand, so callers must pass valid SQL literals; quoted() makes one from plain text. The
 * without_ set drops whole tables or single columns before any SQL is built. One kept-column list
 * drives both a table's schema and its inserts, so a dropped column appears in neither. All
 * writing happens inside one transaction.
 */
#include "support/ChatStorageBuilder.h"

#include <utility>

#include "support/SQLiteFixture.h"

namespace testsupport {

namespace {

struct Column {
    const char* name;
    const char* type;
};

}  // namespace

// Doubles every single quote and wraps the result in quotes, so O'Brien becomes 'O''Brien'.
std::string ChatStorageBuilder::quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Each adder appends in call order and returns the builder so calls can chain. Nothing is checked
// until write, which passes pks through unchanged as Z_PK values.
ChatStorageBuilder& ChatStorageBuilder::session(Session s) {
    sessions_.push_back(std::move(s));
    return *this;
}
ChatStorageBuilder& ChatStorageBuilder::message(MessageRow m) {
    messages_.push_back(std::move(m));
    return *this;
}
ChatStorageBuilder& ChatStorageBuilder::media(MediaRow m) {
    media_.push_back(std::move(m));
    return *this;
}
ChatStorageBuilder& ChatStorageBuilder::member(Member m) {
    members_.push_back(std::move(m));
    return *this;
}
ChatStorageBuilder& ChatStorageBuilder::pushName(PushName p) {
    pushNames_.push_back(std::move(p));
    return *this;
}
// Names match exactly: a table name drops that table, and "TABLE.COLUMN" drops one column. An
// entry that names no table or column written here has no effect.
ChatStorageBuilder& ChatStorageBuilder::without(std::string tableOrColumn) {
    without_.insert(std::move(tableOrColumn));
    return *this;
}

void ChatStorageBuilder::write(const std::filesystem::path& path) const {
    SQLiteFixture db(path);
    // DELETE journal mode leaves no -wal file beside the database, and synchronous OFF skips
    // syncing to disk. BEGIN groups every insert into the single transaction committed at the end.
    db.exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF; BEGIN");
    // Writes one table: the columns kept, each row's values in column order.
    auto table = [&](const std::string& name, const std::vector<Column>& columns,
                     const std::vector<std::vector<std::string>>& rows) {
        // A dropped table is never created, and its collected rows are ignored.
        if (without_.count(name)) return;
        std::vector<std::size_t> kept;
        // Z_ENT and Z_OPT are created for every table but never given values, so they hold NULL in
        // each row.
        std::string create = "CREATE TABLE " + name + " (Z_ENT INTEGER, Z_OPT INTEGER";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (without_.count(name + "." + columns[i].name)) continue;
            kept.push_back(i);
            create += std::string(", ") + columns[i].name + " " + columns[i].type;
            // Only Z_PK gets PRIMARY KEY; as an INTEGER PRIMARY KEY it becomes the table's rowid.
            if (std::string(columns[i].name) == "Z_PK") create += " PRIMARY KEY";
        }
        db.exec(create + ")");
        // row[i] assumes each row vector lists its values in the same order as the columns, which
        // is how every row vector below is built.
        for (const auto& row : rows) {
            std::string names, values;
            for (std::size_t i : kept) {
                if (!names.empty()) {
                    names += ", ";
                    values += ", ";
                }
                names += columns[i].name;
                values += row[i];
            }
            db.exec("INSERT INTO " + name + " (" + names + ") VALUES (" + values + ")");
        }
    };

    std::vector<std::vector<std::string>> rows;
    for (const auto& s : sessions_)
        rows.push_back({std::to_string(s.pk), s.jid, s.partnerName, s.sessionType, s.groupInfo, s.removed});
    table("ZWACHATSESSION",
          {{"Z_PK", "INTEGER"}, {"ZCONTACTJID", "VARCHAR"}, {"ZPARTNERNAME", "VARCHAR"}, {"ZSESSIONTYPE", "INTEGER"},
           {"ZGROUPINFO", "INTEGER"}, {"ZREMOVED", "INTEGER"}},
          rows);
    rows.clear();
    for (const auto& m : messages_)
        rows.push_back({std::to_string(m.pk), std::to_string(m.chat), m.isFromMe, m.date, m.sentDate, m.text, m.type,
                        m.groupEventType, m.groupMember, m.mediaItem, m.stanzaID, m.fromJID, m.toJID, m.pushName,
                        m.parent});
    table("ZWAMESSAGE",
          {{"Z_PK", "INTEGER"}, {"ZCHATSESSION", "INTEGER"}, {"ZISFROMME", "INTEGER"}, {"ZMESSAGEDATE", "TIMESTAMP"},
           {"ZSENTDATE", "TIMESTAMP"}, {"ZTEXT", "VARCHAR"}, {"ZMESSAGETYPE", "INTEGER"}, {"ZGROUPEVENTTYPE", "INTEGER"},
           {"ZGROUPMEMBER", "INTEGER"}, {"ZMEDIAITEM", "INTEGER"}, {"ZSTANZAID", "VARCHAR"}, {"ZFROMJID", "VARCHAR"},
           {"ZTOJID", "VARCHAR"}, {"ZPUSHNAME", "VARCHAR"}, {"ZPARENTMESSAGE", "INTEGER"}},
          rows);
    rows.clear();
    for (const auto& m : media_)
        rows.push_back({std::to_string(m.pk), m.localPath, m.vcardString, m.vcardName, m.title, m.fileSize, m.latitude,
                        m.longitude});
    table("ZWAMEDIAITEM",
          {{"Z_PK", "INTEGER"}, {"ZMEDIALOCALPATH", "VARCHAR"}, {"ZVCARDSTRING", "VARCHAR"}, {"ZVCARDNAME", "VARCHAR"},
           {"ZTITLE", "VARCHAR"}, {"ZFILESIZE", "INTEGER"}, {"ZLATITUDE", "FLOAT"}, {"ZLONGITUDE", "FLOAT"}},
          rows);
    rows.clear();
    for (const auto& m : members_)
        rows.push_back({std::to_string(m.pk), std::to_string(m.chat), m.jid, m.contactName, m.firstName});
    table("ZWAGROUPMEMBER",
          {{"Z_PK", "INTEGER"}, {"ZCHATSESSION", "INTEGER"}, {"ZMEMBERJID", "VARCHAR"}, {"ZCONTACTNAME", "VARCHAR"},
           {"ZFIRSTNAME", "VARCHAR"}},
          rows);
    rows.clear();
    // Push names carry no pk, so Z_PK counts 1, 2, 3… in call order. jid and name are plain text
    // quoted here, unlike the literals of the other tables.
    std::int64_t pk = 0;
    for (const auto& p : pushNames_) rows.push_back({std::to_string(++pk), quoted(p.jid), quoted(p.name)});
    table("ZWAPROFILEPUSHNAME", {{"Z_PK", "INTEGER"}, {"ZJID", "VARCHAR"}, {"ZPUSHNAME", "VARCHAR"}}, rows);
    // Commit comes before close, so the file holds every table and row once write returns.
    db.exec("COMMIT");
    db.close();
}

}  // namespace testsupport
